// The procedural ELF library: byte order, scalar fields, headers, section
// and program headers, symbols and relocation records of ELF32 and ELF64
// files of either byte order, read from stdio streams into generic records.
//
// Names beginning with elf_ work on ELF32 records, with elf64_ on ELF64
// records and with genelf_ on either class, taking the class (32 or 64) and
// giving the X form: the ELF64 layout, into which ELF32 records are widened.
//
// Error policy: every error goes through genelf_error. With an error flag
// registered (genelf_set_error_flag) the flag becomes -1 and the function
// returns its failure value; otherwise the program ends with exit code 1.
// Every size, count and offset taken from a file is checked against the
// size of the file before anything is allocated or read for it.
//
// A file offset argument whose bits are all ones means: read at the current
// position. An entry size of 0 means the record's own size. Arrays returned
// as new belong to the caller, who frees them through gen_free_hook.
//
// Not thread-safe: the byte order and the error flag are process-wide.
#pragma once

#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Constants of the file format used by the library and its callers.

inline constexpr uint64_t GENELF_NO_OFFSET = ~uint64_t{0};  // read at the current position

inline constexpr int GENELF_EI_CLASS = 4;
inline constexpr int GENELF_EI_DATA = 5;
inline constexpr uint32_t GENELF_SHT_SYMTAB = 2;
inline constexpr uint32_t GENELF_SHT_NOBITS = 8;
inline constexpr uint32_t GENELF_SHT_DYNSYM = 11;
inline constexpr uint32_t GENELF_SHT_SYMTAB_SHNDX = 18;
inline constexpr uint64_t GENELF_SHF_ALLOC = 2;
inline constexpr uint64_t GENELF_SHF_EXECINSTR = 4;
inline constexpr uint32_t GENELF_SHN_LORESERVE = 0xFF00;
inline constexpr uint32_t GENELF_SHN_XINDEX = 0xFFFF;

// Byte orders of genelf_byte_order.
inline constexpr uint32_t GENELF_ORDER_UNSET = 0;
inline constexpr uint32_t GENELF_ORDER_MSB = 1;
inline constexpr uint32_t GENELF_ORDER_LSB = 2;

// ---------------------------------------------------------------------------
// Records, in host byte order once read. Field order and widths are those of
// the standard's records.

struct elf32_header {
    uint8_t e_ident[16] = {};
    uint16_t e_type = 0;
    uint16_t e_machine = 0;
    uint32_t e_version = 0;
    uint32_t e_entry = 0;
    uint32_t e_phoff = 0;
    uint32_t e_shoff = 0;
    uint32_t e_flags = 0;
    uint16_t e_ehsize = 0;
    uint16_t e_phentsize = 0;
    uint16_t e_phnum = 0;
    uint16_t e_shentsize = 0;
    uint16_t e_shnum = 0;
    uint16_t e_shstrndx = 0;
};

struct elf64_header {
    uint8_t e_ident[16] = {};
    uint16_t e_type = 0;
    uint16_t e_machine = 0;
    uint32_t e_version = 0;
    uint64_t e_entry = 0;
    uint64_t e_phoff = 0;
    uint64_t e_shoff = 0;
    uint32_t e_flags = 0;
    uint16_t e_ehsize = 0;
    uint16_t e_phentsize = 0;
    uint16_t e_phnum = 0;
    uint16_t e_shentsize = 0;
    uint16_t e_shnum = 0;
    uint16_t e_shstrndx = 0;
};

// The X header: the ELF64 layout with the section count and the name-table
// index widened, holding the real values under extended numbering.
struct genelf_header {
    uint8_t e_ident[16] = {};
    uint16_t e_type = 0;
    uint16_t e_machine = 0;
    uint32_t e_version = 0;
    uint64_t e_entry = 0;
    uint64_t e_phoff = 0;
    uint64_t e_shoff = 0;
    uint32_t e_flags = 0;
    uint16_t e_ehsize = 0;
    uint16_t e_phentsize = 0;
    uint16_t e_phnum = 0;
    uint16_t e_shentsize = 0;
    uint32_t e_shnum = 0;
    uint32_t e_shstrndx = 0;
};

struct elf32_secheader {
    uint32_t sh_name = 0;
    uint32_t sh_type = 0;
    uint32_t sh_flags = 0;
    uint32_t sh_addr = 0;
    uint32_t sh_offset = 0;
    uint32_t sh_size = 0;
    uint32_t sh_link = 0;
    uint32_t sh_info = 0;
    uint32_t sh_addralign = 0;
    uint32_t sh_entsize = 0;
};

struct elf64_secheader {
    uint32_t sh_name = 0;
    uint32_t sh_type = 0;
    uint64_t sh_flags = 0;
    uint64_t sh_addr = 0;
    uint64_t sh_offset = 0;
    uint64_t sh_size = 0;
    uint32_t sh_link = 0;
    uint32_t sh_info = 0;
    uint64_t sh_addralign = 0;
    uint64_t sh_entsize = 0;
};
using genelf_secheader = elf64_secheader;

struct elf32_progheader {
    uint32_t p_type = 0;
    uint32_t p_offset = 0;
    uint32_t p_vaddr = 0;
    uint32_t p_paddr = 0;
    uint32_t p_filesz = 0;
    uint32_t p_memsz = 0;
    uint32_t p_flags = 0;
    uint32_t p_align = 0;
};

struct elf64_progheader {
    uint32_t p_type = 0;
    uint32_t p_flags = 0;
    uint64_t p_offset = 0;
    uint64_t p_vaddr = 0;
    uint64_t p_paddr = 0;
    uint64_t p_filesz = 0;
    uint64_t p_memsz = 0;
    uint64_t p_align = 0;
};
using genelf_progheader = elf64_progheader;

struct elf32_symbol {
    uint32_t st_name = 0;
    uint32_t st_value = 0;
    uint32_t st_size = 0;
    uint8_t st_info = 0;
    uint8_t st_other = 0;
    uint16_t st_shndx = 0;
};

struct elf64_symbol {
    uint32_t st_name = 0;
    uint8_t st_info = 0;
    uint8_t st_other = 0;
    uint16_t st_shndx = 0;
    uint64_t st_value = 0;
    uint64_t st_size = 0;
};
using genelf_symbol = elf64_symbol;

// A symbol with its section index widened to 32 bits: ordinary indices
// unchanged, the reserved values 0xFF00..0xFFFF mapped to
// 0xFFFFFF00..0xFFFFFFFF, SHN_XINDEX resolved through SYMTAB_SHNDX.
struct genelf_wide_symbol {
    uint32_t st_name = 0;
    uint8_t st_info = 0;
    uint8_t st_other = 0;
    uint32_t st_shndx = 0;
    uint64_t st_value = 0;
    uint64_t st_size = 0;
};

struct elf32_rel {
    uint32_t r_offset = 0;
    uint32_t r_info = 0;
};
struct elf64_rel {
    uint64_t r_offset = 0;
    uint64_t r_info = 0;
};
using genelf_rel = elf64_rel;

struct elf32_rela {
    uint32_t r_offset = 0;
    uint32_t r_info = 0;
    int32_t r_addend = 0;
};
struct elf64_rela {
    uint64_t r_offset = 0;
    uint64_t r_info = 0;
    int64_t r_addend = 0;
};
using genelf_rela = elf64_rela;

struct elf32_dyn {
    int32_t d_tag = 0;
    uint32_t d_val = 0;
};
struct elf64_dyn {
    int64_t d_tag = 0;
    uint64_t d_val = 0;
};
using genelf_dyn = elf64_dyn;

// Five-field record: a 32-bit field, three address-width fields and a
// 32-bit field, packed on file (20 or 32 bytes per entry).
struct elf32_record5 {
    uint32_t r5_word0 = 0;
    uint32_t r5_addr1 = 0;
    uint32_t r5_addr2 = 0;
    uint32_t r5_addr3 = 0;
    uint32_t r5_word4 = 0;
};
struct elf64_record5 {
    uint32_t r5_word0 = 0;
    uint64_t r5_addr1 = 0;
    uint64_t r5_addr2 = 0;
    uint64_t r5_addr3 = 0;
    uint32_t r5_word4 = 0;
};
using genelf_record5 = elf64_record5;

// ---------------------------------------------------------------------------
// Error policy and allocation

// With a flag registered: stores -1 in it and returns. Otherwise ends the
// program with code 1, with the system's error text when errno is set.
// fmt takes at most one argument.
void genelf_error(const char* fmt, ...);
// Registers the error flag (null: none) and clears it.
void genelf_set_error_flag(int32_t* flag);
int32_t* genelf_error_flag();
// Number of errors raised through this library so far. A caller compares it
// before and after a call to tell a failure from an empty result when
// errors return instead of ending the program.
uint32_t genelf_error_serial();
void genelf_overflow();   // "ELF file overflow"
void genelf_bad_class();  // "Unexpected elfbits"
// Null for size 0; else zero-filled storage through the allocation hook.
void* genelf_alloc(uint64_t size);
void* genelf_alloc_zeroed(uint64_t size);

// Bytes of the stream from its current position to its end, or -1 when the
// stream cannot tell its size.
int64_t genelf_bytes_left(FILE* stream);
// Whether count entries of entsize bytes fit between the file offset (all
// ones: the current position) and the end of the file. When they do not,
// "ELF file too short for <what>" goes through genelf_error.
[[nodiscard]] bool genelf_check_extent(FILE* stream, uint64_t offset, uint64_t count, uint64_t entsize,
                                       const char* what);

// Reads size bytes into buf, allocating them when buf is null (size 0 then
// gives null). A short read, or a size beyond the end of the file, is an
// error ("read failed, unexpected EOF" / "read failed"); an allocated
// buffer is freed and the result is null.
void* genelf_read_bytes(FILE* stream, void* buf, uint64_t size);
uint32_t* genelf_read_words(FILE* stream, uint32_t* buf, uint64_t count);

// ---------------------------------------------------------------------------
// Byte order and scalar fields

uint32_t genelf_byte_order();
void genelf_set_byte_order(uint32_t order);

int genelf_getc(FILE* stream);
// A byte read at the end of the file counts as 0xFF. Order 0 is an error
// ("internal, endian not set") and yields 0.
uint16_t genelf_read16(FILE* stream);
uint32_t genelf_read32(FILE* stream);
uint64_t genelf_read64(FILE* stream);
void genelf_write16(FILE* stream, uint16_t value);
void genelf_write32(FILE* stream, uint32_t value);
void genelf_write64(FILE* stream, uint64_t value);

// ---------------------------------------------------------------------------
// Identification

// The next 4 bytes are 7F 'E' 'L' 'F'. With a stream the position is kept;
// without one the named file is opened (failure ends the program).
bool genelf_is_elf(FILE* stream, const char* name);
// 32 or 64 by EI_CLASS, -1 for anything else, for a file without the ELF
// magic, and for a named file that cannot be opened or is shorter than the
// 16 identification bytes. With a stream the position is kept.
int32_t elf_file_class(FILE* stream, uint64_t image_offset, const char* name);
bool genelf_is_big_endian(FILE* stream, const char* name);

// ---------------------------------------------------------------------------
// Headers

// Read the header at the stream's position; false on a short read or a bad
// magic number (both reported). They set the process-wide byte order.
[[nodiscard]] bool elf_readheader_fields(FILE* stream, elf32_header* hdr);
[[nodiscard]] bool elf64_readheader_fields(FILE* stream, elf64_header* hdr);
elf32_header* elf_readheader(FILE* stream, elf32_header* hdr);
elf64_header* elf64_readheader(FILE* stream, elf64_header* hdr);
elf64_header* genelf_readheader(FILE* stream, elf64_header* hdr, int32_t elf_class);
elf64_header* elf_header_to_elf64(const elf32_header* in, elf64_header* out);
elf32_header* elf64_header_to_elf(const elf64_header* in, elf32_header* out);
// The X header at the stream's position, with extended section numbering
// resolved from section 0.
genelf_header* genelf_readXheader(FILE* stream, uint64_t image_offset, genelf_header* hdr, int32_t elf_class);

// ---------------------------------------------------------------------------
// Section headers

elf32_secheader* elf_readsecheader(FILE* stream, elf32_secheader* buf, uint64_t count, uint64_t offset,
                                   uint64_t entsize);
elf64_secheader* elf64_readsecheader(FILE* stream, elf64_secheader* buf, uint64_t count, uint64_t offset,
                                     uint64_t entsize);
genelf_secheader* elf_secheader_to_X(genelf_secheader* out, const elf32_secheader* in, uint64_t count);
genelf_secheader* genelf_readXsecheader(FILE* stream, genelf_secheader* buf, uint64_t count, uint64_t offset,
                                        uint64_t entsize, int32_t elf_class);
// Narrows one X section header; false (after genelf_overflow) when a field
// does not fit.
[[nodiscard]] bool genelf_secheader_to_elf(const genelf_secheader* in, elf32_secheader* out);
// The section headers and the section-name table of the image at the
// stream's position; the names carry one NUL beyond the table's size. The
// result is the section count, 0 when nothing could be read.
uint32_t genelf_read_sections_and_names(FILE* stream, genelf_secheader** sections, char** names);
uint32_t elf_read_secheaders_as_elf(FILE* stream, elf32_secheader** sections, char** names);

// The name of a section in a name table of names_size bytes: "" when the
// offset lies outside the table.
const char* genelf_name_at(const char* names, uint64_t names_size, uint64_t offset);

// Section names and contents straight from the file.
char* genelf_read_section_name(FILE* stream, uint32_t names_index, const genelf_secheader* sections,
                               uint32_t section_index, uint64_t image_offset);
char* genelf_read_section_name_at0(FILE* stream, uint32_t names_index, const genelf_secheader* sections,
                                   uint32_t section_index);
genelf_secheader* genelf_find_section_header(FILE* stream, const char* name, uint64_t image_offset);
genelf_secheader* genelf_find_section_header_at0(FILE* stream, const char* name);
genelf_secheader* genelf_find_section_header_in_file(const char* file_name, const char* section_name);
// 0 with the data, -1 (no header, short file), -2 (no such section), -3 (no
// storage).
int32_t genelf_read_section_contents(FILE* stream, const char* name, uint64_t image_offset, uint64_t* size,
                                     void** data);

// ---------------------------------------------------------------------------
// Program headers

elf32_progheader* elf_readprogheader(FILE* stream, elf32_progheader* buf, uint64_t count, uint32_t offset,
                                     uint64_t entsize);
elf64_progheader* elf64_readprogheader(FILE* stream, elf64_progheader* buf, uint64_t count, uint64_t offset,
                                       uint64_t entsize);
genelf_progheader* elf_progheader_to_X(genelf_progheader* out, const elf32_progheader* in, uint64_t count);
genelf_progheader* genelf_readXprogheader(FILE* stream, genelf_progheader* buf, uint64_t count,
                                          uint64_t offset, uint64_t entsize, int32_t elf_class);
elf32_progheader* genelf_progheader_to_elf(const genelf_progheader* in, elf32_progheader* out,
                                           uint64_t count);

// ---------------------------------------------------------------------------
// Section index mapping

uint32_t genelf_shndx_to_wide(uint32_t shndx);
uint32_t genelf_shndx_from_wide(uint32_t wide);

// ---------------------------------------------------------------------------
// Symbols

void elf_readsymbol_fields(FILE* stream, elf32_symbol* sym, uint64_t entsize);
void elf64_readsymbol_fields(FILE* stream, elf64_symbol* sym, uint64_t entsize);
elf32_symbol* elf_readsymbol(FILE* stream, elf32_symbol* buf, uint64_t count, uint64_t offset,
                             uint64_t entsize);
elf64_symbol* elf64_readsymbol(FILE* stream, elf64_symbol* buf, uint64_t count, uint64_t offset,
                               uint64_t entsize);
genelf_symbol* elf_symbol_to_X(genelf_symbol* buf, const elf32_symbol* in, uint64_t count);
// Cuts st_value and st_size to their low 32 bits without a check.
elf32_symbol* genelf_symbol_to_elf(const genelf_symbol* in, uint64_t count);
genelf_symbol* genelf_readXsymbol(FILE* stream, genelf_symbol* buf, uint64_t count, uint64_t offset,
                                  uint64_t entsize, int32_t elf_class);
genelf_wide_symbol* genelf_readXsymbol_wide(FILE* stream, genelf_wide_symbol* rec, uint64_t entsize,
                                            int32_t elf_class, uint32_t ext_index);
// The words of the SYMTAB_SHNDX section linked to the symbol table, or null;
// their number goes to *count (may be null). The stream's position is kept.
uint32_t* genelf_read_symtab_shndx(const char* name, FILE* stream, uint64_t image_offset,
                                   const genelf_header* hdr, const genelf_secheader* sections,
                                   uint32_t symtab_index, uint64_t* count = nullptr);
genelf_wide_symbol* genelf_readXsymbols_wide(const char* name, FILE* stream, uint64_t image_offset,
                                             genelf_wide_symbol* buf, const genelf_header* hdr,
                                             const genelf_secheader* sections, uint32_t symtab_index,
                                             int32_t elf_class, uint64_t* count);
// The strings come with one NUL beyond the table's size.
uint64_t genelf_read_symbol_table(FILE* stream, genelf_symbol** symbols, char** strings);
uint64_t elf_read_symbol_and_string_table(FILE* stream, elf32_symbol** symbols, char** strings);
uint64_t elf_read_symbol_names(FILE* stream, uint64_t** name_offsets, char** names, uint64_t* names_size,
                               uint32_t flags, uint8_t** flag_bytes);
genelf_symbol* genelf_Xsymbol_from_wide(genelf_symbol* buf, const genelf_wide_symbol* in, uint64_t count,
                                        uint32_t* ext_words);

// Name filters of elf_read_symbol_names (null names answer false).
bool genelf_is_temporary_label(const char* name);
bool genelf_is_linkonce_section(const char* section_name);
bool genelf_is_caller_or_callee(const char* name);
bool genelf_is_lxtda(const char* name);

// ---------------------------------------------------------------------------
// Relocation, dynamic and five-field records

elf32_rel* elf_readrel(FILE* stream, elf32_rel* buf, uint64_t count, uint64_t offset);
elf64_rel* elf64_readrel(FILE* stream, elf64_rel* buf, uint64_t count, uint64_t offset);
uint64_t elf_rinfo_to_X(uint32_t r_info);
genelf_rel* elf_rel_to_X(genelf_rel* out, const elf32_rel* in, uint64_t count);
genelf_rel* genelf_readXrel(FILE* stream, genelf_rel* buf, uint64_t count, uint64_t offset,
                            int32_t elf_class);

elf32_rela* elf_readrela(FILE* stream, elf32_rela* buf, uint64_t count, uint64_t offset);
elf64_rela* elf64_readrela(FILE* stream, elf64_rela* buf, uint64_t count, uint64_t offset);
genelf_rela* elf_rela_to_X(genelf_rela* out, const elf32_rela* in, uint64_t count);
genelf_rela* genelf_readXrela(FILE* stream, genelf_rela* buf, uint64_t count, uint64_t offset,
                              int32_t elf_class);

elf32_dyn* elf_readdyn(FILE* stream, elf32_dyn* buf, uint64_t count, uint64_t offset);
elf64_dyn* elf64_readdyn(FILE* stream, elf64_dyn* buf, uint64_t count, uint64_t offset);
genelf_dyn* elf_dyn_to_X(genelf_dyn* out, const elf32_dyn* in, uint64_t count);
genelf_dyn* genelf_readXdyn(FILE* stream, genelf_dyn* buf, uint64_t count, uint64_t offset,
                            int32_t elf_class);

elf32_record5* elf_readrecord5(FILE* stream, elf32_record5* buf, uint64_t count, uint64_t offset);
elf64_record5* elf64_readrecord5(FILE* stream, elf64_record5* buf, uint64_t count, uint64_t offset);
genelf_record5* elf_record5_to_X(genelf_record5* out, const elf32_record5* in, uint64_t count);
genelf_record5* genelf_readXrecord5(FILE* stream, genelf_record5* buf, uint64_t count, uint64_t offset,
                                    int32_t elf_class);

// symbol << 8 | type; the symbol must fit 24 bits and the type 8 bits.
uint32_t genelf_rinfo_to_elf(uint64_t r_info);
