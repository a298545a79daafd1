// The target executable reader: opening, the symbol tables built at open,
// positioning, the address table and address queries, reporting.
#include "exereader/elf_reader.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "exereader/elf_reader_symbols.h"
#include "exereader/genelf_internal.h"
#include "shared/gen_file.h"
#include "shared/gen_format.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"

namespace {

// ELF e_machine values that set_machine_facts maps to a PC-relative relocation type or an address
// unit.
constexpr uint16_t kMachineArm = 40;
constexpr uint16_t kMachine68k = 4;
constexpr uint16_t kMachineColdFire = 52;
constexpr uint16_t kMachineAArch64 = 183;
constexpr uint16_t kMachine118 = 118;

// The reader's assertion: an internal report of kind 0 naming the module,
// the line and the condition.
void reader_assert(bool cond, const char* cond_text, int line)
{
    if (cond) return;
    char fmt[256];
    (void)gen_snprintf(fmt, sizeof fmt, "src/exereader/elf_reader:%%d: Assertion failure (%s)", cond_text);
    // The condition text is already inside fmt, and only the line number fills its %d. Kind 0
    // makes elf_reader_error end the program after the report.
    elf_reader_error(true, 0, fmt, line);
}

const char* section_name(const elf_reader* r, const genelf_secheader* s)
{
    // Looks the name up by its sh_name offset in the section-name table read at open. The lookup
    // is bounded by section_names_size.
    return genelf_name_at(r->section_names, r->section_names_size, s->sh_name);
}

// Ends an open that failed: the code to the caller or a report, then the
// reader is destroyed (closing a stream it owns).
elf_reader* fail_open(elf_reader* r, uint32_t* error, uint32_t code)
{
    // With an error pointer the caller gets the code and nothing is printed. Without one, the file
    // name and the code's text are reported.
    if (error)
        *error = code;
    else
        elf_reader_report_error(r->filename, elf_reader_error_text(code));
    // Flag bit 0 deletes the reader object itself, after its stream and tables are released.
    elf_reader_destroy(r, 3);
    return nullptr;
}

void set_machine_facts(elf_reader* r)
{
    // Only machine 118 changes the address unit, and it also marks the reader, so that allocated
    // non-code sections use the code unit too. Every other machine keeps the default unit.
    switch (r->header->e_machine) {
        case kMachineArm:
            r->pcrel32_reloc_type = 3;
            break;
        case kMachine68k:
        case kMachineColdFire:
            r->pcrel32_reloc_type = 4;
            break;
        case kMachineAArch64:
            r->pcrel32_reloc_type = 261;
            break;
        case kMachine118:
            r->code_unit = 2;
            r->machine_118 = true;
            break;
        default:
            break;
    }
}

// Reads the first section of this type as a symbol table with its linked
// string table. False when the file is bad (after a report).
bool load_symbol_table(elf_reader* r, uint32_t type, uint32_t* count, genelf_wide_symbol** syms,
                       uint64_t* strings_size, char** strings)
{
    const genelf_header* h = r->header;
    uint32_t idx = 0;
    while (idx < h->e_shnum && r->section_headers[idx].sh_type != type) ++idx;
    // A missing table is not a failure, and its count and pointers keep their values. The report
    // for a missing SYMTAB has kind 2, which elf_reader_error drops without any output.
    if (idx == h->e_shnum) {
        if (type == GENELF_SHT_SYMTAB) elf_reader_error(false, 2, "Unable to find symbol table");
        return true;
    }
    // The library reports read errors through its own policy, so a change in the error serial is
    // what marks a failed read.
    uint32_t serial = genelf_error_serial();
    uint64_t n = 0;
    // The section offsets already count from the start of the file.
    *syms = genelf_readXsymbols_wide(r->filename, r->stream, 0, nullptr, h, r->section_headers, idx,
                                     r->elf_class, &n);
    if (genelf_error_serial() != serial) return false;
    // The reader keeps symbol counts as 32-bit values.
    if (n > UINT32_MAX) {
        genelf_error("ELF file has too many symbols (%I64u)", n);
        return false;
    }
    *count = static_cast<uint32_t>(n);
    uint32_t link = r->section_headers[idx].sh_link;
    // The link is checked before it is used as an index into the section headers.
    if (link >= h->e_shnum) {
        elf_reader_error(false, 0, "Invalid link to symbol table string table");
        return false;
    }
    const genelf_secheader& strtab = r->section_headers[link];
    if (!genelf_check_extent(r->stream, strtab.sh_offset, 1, strtab.sh_size, "string table")) return false;
    // Reading the string table moves the stream, so the caller's position is saved and then
    // restored after the read.
    elf_position kept = r->curr_position;
    // One NUL beyond the table ends every name that starts inside it.
    *strings = static_cast<char*>(genelf_alloc(strtab.sh_size + 1));
    *strings_size = strtab.sh_size;
    // The string table is read from its own start, section link at offset 0.
    if (!r->seek_to_position(static_cast<int32_t>(link), 0)) return false;
    int64_t got = elf_reader_read_bytes(r, strtab.sh_size, *strings);
    // The position is restored before the read is checked, so the caller's position survives a
    // short read too.
    reader_assert(r->seek_to_position(kept.section, kept.offset), "seek_to_position(curr_position)",
                  __LINE__);
    if (got < 0 || static_cast<uint64_t>(got) != strtab.sh_size) {
        genelf_error("read failed, unexpected EOF");
        return false;
    }
    return true;
}

void free_symbol_tables(elf_symbol_tables* t)
{
    if (!t) return;
    gen_free_hook(t->symtab);
    gen_free_hook(t->symtab_strings);
    gen_free_hook(t->dynsym);
    gen_free_hook(t->dynsym_strings);
    delete t;
}

}  // namespace

elf_reader::elf_reader()
{
    // Pending errors are turned into text by elf_reader_error_text unless error_text is replaced.
    error_text = elf_reader_error_text;
    for (auto& p : saved_positions) p = elf_position{};
}

bool elf_reader::seek_to_position(int32_t section, uint64_t offset)
{
    // An offset with the top bit set cannot be a stream offset and is rejected.
    if (static_cast<int64_t>(offset) < 0) return false;
    uint64_t target = offset;
    // A section of -1 means offset is a plain file offset; any other negative section is rejected.
    // An offset equal to the section size, one past its end, is accepted.
    if (section >= 0) {
        if (!header || static_cast<uint32_t>(section) >= header->e_shnum) return false;
        const genelf_secheader& s = section_headers[section];
        if (offset > s.sh_size) return false;
        // A section placed where no stream can reach holds no position.
        if (s.sh_offset > static_cast<uint64_t>(INT64_MAX) - offset) return false;
        target = s.sh_offset + offset;
    } else if (section != -1) {
        return false;
    }
    // curr_position changes only after the seek succeeds.
    if (!genelf_detail::seek(stream, target, nullptr)) return false;
    curr_position = elf_position{section, offset};
    return true;
}

elf_reader* elf_reader_open(const char* filename, uint32_t* error)
{
    // A null name or a directory fails as CANNOT_OPEN without any open. A stream opened here is
    // passed on as owned, so destroy closes it.
    FILE* f = filename && gen_isdir(filename) != 1 ? V_fopen(filename, "rb") : nullptr;
    if (!f) {
        if (error)
            *error = ELF_READER_CANNOT_OPEN;
        else
            elf_reader_report_error(filename, elf_reader_error_text(ELF_READER_CANNOT_OPEN));
        return nullptr;
    }
    return elf_reader_open_stream(f, error, filename, true);
}

elf_reader* elf_reader_open_stream(FILE* stream, uint32_t* error, const char* filename, bool owns_stream)
{
    auto* r = new elf_reader;
    r->filename = gen_strdup(filename);
    r->stream = stream;
    r->handles[0] = stream;
    r->owns_stream = owns_stream;
    r->current_handle = 0;
    // The stream's current position is where the image starts. Every section offset is later moved
    // by this start to make it a file offset.
    int64_t start = stream ? gen_ftell64(stream) : -1;
    if (start < 0 || !genelf_is_elf(stream, filename)) return fail_open(r, error, ELF_READER_NOT_ELF);
    auto image = static_cast<uint64_t>(start);

    // Every failure below has been reported through the ELF library's error
    // policy (or the reader's); when that returned, the open fails.
    r->elf_class = elf_file_class(stream, image, filename);
    r->header = genelf_readXheader(stream, image, nullptr, r->elf_class);
    if (!r->header) return fail_open(r, error, ELF_READER_NOT_ELF);
    genelf_header* h = r->header;
    // Section numbers are held as int32_t, so the count must fit that type.
    if (h->e_shnum > static_cast<uint32_t>(INT32_MAX)) {
        genelf_error("ELF file has too many sections (%u)", h->e_shnum);
        return fail_open(r, error, ELF_READER_NOT_ELF);
    }
    // EI_DATA 2 is the big-endian encoding; elf_reader_read24 relies on this flag.
    r->big_endian = h->e_ident[GENELF_EI_DATA] == 2;
    // Types 1 and 7 are the same relocatable test that elf_reader_is_relocatable makes.
    r->relocatable = h->e_type == 1 || h->e_type == 7;
    set_machine_facts(r);

    if (h->e_phnum != 0) {
        r->program_headers =
            genelf_readXprogheader(stream, nullptr, h->e_phnum, h->e_phoff, h->e_phentsize, r->elf_class);
        if (!r->program_headers) return fail_open(r, error, ELF_READER_NOT_ELF);
    }

    (void)gen_safe_fseek64(filename, stream, start, SEEK_SET);
    // Section headers and names are read after the stream is rewound to the image start. A count
    // that differs from e_shnum fails the open.
    uint32_t nsec = genelf_read_sections_and_names(stream, &r->section_headers, &r->section_names);
    if (nsec != h->e_shnum) return fail_open(r, error, ELF_READER_NOT_ELF);
    for (uint32_t i = 0; i < nsec; ++i) {
        // An offset that would overflow when moved to a file offset makes the file invalid.
        if (!genelf_detail::add_offset(image, r->section_headers[i].sh_offset,
                                       &r->section_headers[i].sh_offset))
            return fail_open(r, error, ELF_READER_NOT_ELF);
    }
    // This size bounds every section-name lookup.
    if (nsec != 0) r->section_names_size = r->section_headers[h->e_shstrndx].sh_size;

    r->symbols = new elf_symbol_tables;
    elf_symbol_tables* t = r->symbols;
    t->reader = r;
    // SYMTAB is loaded before DYNSYM; a bad file in either table fails the whole open.
    if (!load_symbol_table(r, GENELF_SHT_SYMTAB, &t->symtab_count, &t->symtab, &t->symtab_strings_size,
                           &t->symtab_strings) ||
        !load_symbol_table(r, GENELF_SHT_DYNSYM, &t->dynsym_count, &t->dynsym, &t->dynsym_strings_size,
                           &t->dynsym_strings))
        return fail_open(r, error, ELF_READER_NOT_ELF);

    (void)elf_reader_seek_file_offset(r, image);
    return r;
}

void elf_reader_destroy(elf_reader* reader, uint32_t flags)
{
    if (!reader) return;
    // In one-handle mode, handles 1 and up hold the same stream as handle 0 (switch_to_handle
    // stores it), so they are not closed here.
    if (!reader->only_one_handle) {
        for (int32_t h = 1; h < max_handles; ++h) {
            if (reader->handles[h]) (void)gen_safe_fclose(reader->filename, nullptr, reader->handles[h]);
            reader->handles[h] = nullptr;
        }
    }
    // Handle 0 is closed only when the reader owns its stream; a borrowed stream stays open.
    if (reader->handles[0] && reader->owns_stream)
        (void)gen_safe_fclose(reader->filename, nullptr, reader->handles[0]);
    reader->handles[0] = nullptr;
    reader->stream = nullptr;
    delete reader->header;
    reader->header = nullptr;
    gen_free_and_null(&reader->filename);
    gen_free_and_null(&reader->program_headers);
    gen_free_and_null(&reader->section_headers);
    gen_free_and_null(&reader->section_names);
    free_symbol_tables(reader->symbols);
    reader->symbols = nullptr;
    ptr_array_free(&reader->section_address_table);
    ptr_array_free(&reader->pheader_offset_table);
    // Without bit 0 the object is left in place with its contents released.
    if (flags & 1) delete reader;
}

genelf_secheader* elf_reader_find_section(elf_reader* reader, int32_t* index, const char* name)
{
    if (!reader || !reader->header || !name) return nullptr;
    // A linear search that returns the first section with this name. The index is written only
    // when a section matches.
    for (uint32_t i = 0; i < reader->header->e_shnum; ++i) {
        genelf_secheader* s = &reader->section_headers[i];
        if (strcmp(section_name(reader, s), name) == 0) {
            if (index) *index = static_cast<int32_t>(i);
            return s;
        }
    }
    return nullptr;
}

bool elf_reader_seek_file_offset(elf_reader* reader, uint64_t offset)
{
    // An offset beyond any stream's reach lies in no section.
    if (offset > static_cast<uint64_t>(INT64_MAX) || !genelf_detail::seek(reader->stream, offset, nullptr))
        return false;
    // The current section is tried first, which is the cheap case when moving within it. The other
    // sections are searched only when that fails.
    uint32_t nsec = reader->header ? reader->header->e_shnum : 0;
    int32_t cur = reader->curr_position.section;
    if (cur >= 0 && static_cast<uint32_t>(cur) < nsec) {
        const genelf_secheader& s = reader->section_headers[cur];
        // An offset before the section's start gives a negative d here and fails the check.
        auto d = static_cast<int64_t>(offset - s.sh_offset);
        if (d >= 0 && static_cast<uint64_t>(d) < s.sh_size) {
            reader->curr_position.offset = static_cast<uint64_t>(d);
            return true;
        }
    }
    for (uint32_t i = 0; i < nsec; ++i) {
        const genelf_secheader& s = reader->section_headers[i];
        // NOBITS sections have no bytes in the file, so no file offset can lie in them; only the
        // low four bits of the type are compared.
        if ((s.sh_type & 0xF) == GENELF_SHT_NOBITS) continue;
        if (s.sh_offset <= offset && offset - s.sh_offset < s.sh_size) {
            reader->curr_position = elf_position{static_cast<int32_t>(i), offset - s.sh_offset};
            return true;
        }
    }
    // The stream has moved even though false is returned. The position is recorded as section -1
    // at the file offset, as seek_to_position(-1, offset) would record it.
    reader->curr_position = elf_position{-1, offset};
    return false;
}

int32_t elf_reader_address_unit(const elf_reader* reader, uint64_t flags)
{
    // Addresses count in units, while section sizes count in bytes, so size / unit is a section's
    // length in addresses. Code sections, and every allocated section on machine 118, use the code
    // unit.
    if ((flags & GENELF_SHF_EXECINSTR) || (reader->machine_118 && (flags & GENELF_SHF_ALLOC)))
        return reader->code_unit;
    return reader->data_unit;
}

void elf_reader_build_section_address_table(elf_reader* reader, bool (*filter)(const genelf_secheader*))
{
    ptr_array<genelf_secheader>& table = reader->section_address_table;
    // The table is built only once; a second build is reported and then ignored.
    reader_assert(table.empty(), "section_address_table.empty()", __LINE__);
    if (!table.empty()) return;
    // The flag is set even when the table stays empty, so lookups do not try to build it again.
    reader->section_table_built = true;
    // Relocatable files have no fixed section addresses, so every address lookup on them finds
    // nothing.
    if (reader->relocatable || !reader->header) return;
    // Index 0 is the null section header.
    for (uint32_t i = 1; i < reader->header->e_shnum; ++i) {
        genelf_secheader* s = &reader->section_headers[i];
        if (s->sh_size == 0 || !(s->sh_flags & GENELF_SHF_ALLOC)) continue;
        if (filter && !filter(s)) continue;
        if (reader->machine_118 && !(s->sh_flags & GENELF_SHF_EXECINSTR)) continue;
        ptr_array_append(&table, s);
    }
    // The pass below measures each entry's start from the start of the last section kept, so it
    // depends on this sorted order.
    ptr_array_sort(&table);
    if (table.count < 2) return;
    int32_t dropped = 0;
    genelf_secheader* k = table.items[0];
    for (int32_t e = 1; e < table.count; ++e) {
        genelf_secheader* entry = table.items[e];
        auto unit = static_cast<uint64_t>(elf_reader_address_unit(reader, k->sh_flags));
        // The entry starts inside k's address range. For example, k at 0x1000 with 0x100 bytes and
        // unit 2 covers 0x80 addresses, so an entry at 0x1040 overlaps it.
        if (entry->sh_addr - k->sh_addr < k->sh_size / unit) {
            elf_reader_error(false, 1, "Section `%s' will be ignored because it overlaps `%s'",
                             section_name(reader, entry), section_name(reader, k));
            // The section header itself is changed, so it also looks empty to every other user of
            // the headers. Its all-ones address lets the re-sort move the dropped entries to the
            // end, where cutting the count removes them.
            entry->sh_addr = ~uint64_t{0};
            entry->sh_size = 0;
            ++dropped;
        } else {
            k = entry;
        }
    }
    if (dropped != 0) {
        ptr_array_sort(&table);
        table.count -= dropped;
    }
}

int32_t elf_reader_section_of_address(elf_reader* reader, uint64_t address)
{
    // The table is built lazily and without a filter.
    if (!reader->section_table_built) elf_reader_build_section_address_table(reader, nullptr);
    const ptr_array<genelf_secheader>& table = reader->section_address_table;
    int32_t i = ptr_array_find_index(&table, address);
    if (i < 0) return -1;
    // When the found entry starts at the same address as the one before it, the index is looked up
    // again by that start address.
    if (i > 0 && table.items[i - 1]->sh_addr == table.items[i]->sh_addr)
        i = ptr_array_find_index(&table, table.items[i]->sh_addr);
    for (;;) {
        const genelf_secheader* s = table.items[i];
        auto unit = static_cast<uint64_t>(elf_reader_address_unit(reader, s->sh_flags));
        // Unsigned subtraction makes an address below sh_addr wrap to a huge value, so it fails
        // the test. The result is the section's index, taken from its place in section_headers.
        if (address - s->sh_addr < s->sh_size / unit)
            return static_cast<int32_t>(s - reader->section_headers);
        // Later entries are tried only while they start below the address.
        if (i + 1 >= table.count || table.items[i + 1]->sh_addr >= address) return -1;
        ++i;
    }
}

bool elf_reader_locate_address(elf_reader* reader, elf_position* pos, uint64_t address, int32_t hint)
{
    *pos = elf_position{-1, address};
    int32_t sec = hint;
    // A hint of -1 looks the section up. Any other hint is used directly after the range check.
    if (hint == -1) {
        sec = elf_reader_section_of_address(reader, address);
        if (sec == -1) return false;
    }
    if (sec < 0 || !reader->header || static_cast<uint32_t>(sec) >= reader->header->e_shnum) return false;
    const genelf_secheader& s = reader->section_headers[sec];
    if (s.sh_addr > address) return false;
    auto unit = static_cast<uint64_t>(elf_reader_address_unit(reader, s.sh_flags));
    uint64_t d = address - s.sh_addr;
    // Compared in address units first, so that the byte offset cannot wrap.
    if (d > s.sh_size / unit) return false;
    uint64_t byte_offset = d * unit;
    // One past the end of the section is accepted only with an explicit hint. For example, for a
    // 0x100-byte section with unit 1, sh_addr + 0x100 succeeds with its hint but fails a lookup.
    if (byte_offset > s.sh_size || (byte_offset == s.sh_size && hint == -1)) return false;
    *pos = elf_position{sec, byte_offset};
    return true;
}

int64_t elf_reader_read_bytes(elf_reader* reader, uint64_t count, void* buf)
{
    if (count == 0) return 0;
    int64_t got = gen_safe_fread64(nullptr, buf, 1, static_cast<int64_t>(count), reader->stream);
    // The offset grows by the bytes actually read, without checking the section's end, so a read
    // can carry it past the section.
    if (got > 0) reader->curr_position.offset += static_cast<uint64_t>(got);
    return got;
}

bool elf_reader_is_relocatable(const elf_reader* reader)
{
    return reader && reader->header && (reader->header->e_type == 1 || reader->header->e_type == 7);
}

bool elf_reader_is_executable(const elf_reader* reader)
{
    return reader && reader->header && (reader->header->e_type == 2 || reader->header->e_type == 8);
}

const char* elf_reader_error_text(uint32_t code)
{
    switch (code) {
        case 0:
            return "No error in ELF reader";
        case ELF_READER_CANNOT_OPEN:
            return "Cannot open file";
        case ELF_READER_NOT_ELF:
            return "Not a valid ELF file";
        default:
            return "Invalid error code";
    }
}

void elf_reader_report_error(const char* filename, const char* text)
{
    if (filename)
        gen_error("%s: %s", filename, text);
    else
        gen_error("%s", text);
}

void elf_reader_error(bool internal, int32_t kind, const char* fmt, ...)
{
    // Kind 2 produces no output and never exits.
    if (kind == 2) return;
    char text[256];
    // A format of 256 characters or more is replaced by fixed text, and the arguments then go
    // unused. Internal formats under 200 characters get the "Internal error: " prefix, which still
    // leaves room within the buffer.
    size_t len = strlen(fmt);
    if (len >= sizeof text)
        (void)gen_snprintf(text, sizeof text, "%s", "Error message too long!");
    else if (internal && len < 200)
        (void)gen_snprintf(text, sizeof text, "Internal error: %s", fmt);
    else
        (void)gen_snprintf(text, sizeof text, "%s", fmt);
    // Output already written to stdout appears before the message.
    fflush(stdout);
    // Internal reports use level 1, kind 1 uses level 4, and every other kind uses level 3.
    uint32_t level = internal ? 1 : kind == 1 ? 4 : 3;
    va_list ap;
    va_start(ap, fmt);
    gen_message_hook(level, text, ap);
    va_end(ap);
    // Kind 0 ends the program with code 1.
    if (kind == 0) gen_exit_hook(1);
}

// ---------------------------------------------------------------------------
// Handles

void elf_reader::switch_to_handle(int32_t number)
{
    bool in_range = number >= 0 && number < max_handles;
    reader_assert(in_range, "number >= 0 && number < max_handles", __LINE__);
    reader_assert(filename != nullptr || only_one_handle, "filename != NULL || only_one_handle", __LINE__);
    if (!in_range || (filename == nullptr && !only_one_handle)) return;
    // The current position is saved under the old handle before the switch.
    if (current_handle >= 0 && current_handle < max_handles) saved_positions[current_handle] = curr_position;
    if (handles[number]) {
        elf_position p = saved_positions[number];
        // In one-handle mode all handles share one stream, so the saved position has to be sought
        // again. Otherwise each handle's own stream is still where it was left.
        if (only_one_handle) {
            bool ok = seek_to_position(p.section, p.offset);
            reader_assert(ok, "seek_to_position(curr_position)", __LINE__);
            if (!ok) return;
        } else {
            stream = handles[number];
        }
        curr_position = p;
    } else {
        // A handle used for the first time starts at file offset 0, as section -1.
        curr_position = elf_position{-1, 0};
        if (only_one_handle) {
            bool ok = seek_to_position(-1, 0);
            reader_assert(ok, "seek_to_position(curr_position)", __LINE__);
            if (!ok) return;
        } else {
            // Each new handle opens its own stream by file name, which is why a file name is
            // required outside one-handle mode.
            FILE* f = V_fopen(filename, "rb");
            if (!f) {
                // Kind 0 makes this report end the program.
                elf_reader_error(true, 0, "elf_reader::switch_to_handle: cannot open `%s': %s", filename,
                                 strerror(errno));
                return;
            }
            stream = f;
        }
        // In one-handle mode the shared stream is recorded under the new number too.
        handles[number] = stream;
    }
    current_handle = number;
}

void elf_reader_destroy_detached(elf_reader* reader)
{
    if (!reader) return;
    // The nulled pointers and handles are neither freed nor closed by destroy. Only the address
    // tables are released, and then the object is deleted.
    reader->stream = nullptr;
    reader->header = nullptr;
    reader->filename = nullptr;
    reader->program_headers = nullptr;
    reader->section_headers = nullptr;
    reader->section_names = nullptr;
    reader->symbols = nullptr;
    for (FILE*& h : reader->handles) h = nullptr;
    elf_reader_destroy(reader, 3);
}

const char* elf_reader_type_text(const elf_reader* reader)
{
    // A null reader or header is matched as 0xFFFF, which gives the unknown text.
    switch (reader && reader->header ? reader->header->e_type : 0xFFFF) {
        case 2:
        case 8:
            return "executable";
        case 1:
        case 7:
            return "relocatable";
        case 3:
            return "shared library";
        default:
            return "<<unknown elf type>>";
    }
}

void elf_reader_report_pending_error(elf_reader* reader)
{
    // The code is turned into text through the error_text hook and then cleared.
    elf_reader_report_error(reader->filename, reader->error_text(reader->pending_error));
    reader->pending_error = 0;
}

// ---------------------------------------------------------------------------
// Load addresses

void elf_reader_build_pheader_offset_table(elf_reader* reader)
{
    ptr_array<genelf_progheader>& table = reader->pheader_offset_table;
    reader_assert(table.empty(), "pheader_offset_table.empty()", __LINE__);
    if (!table.empty()) return;
    // The flag is set even when no headers are added, so lookups do not try to build the table
    // again.
    reader->pheader_table_built = true;
    uint32_t n = reader->header && reader->program_headers ? reader->header->e_phnum : 0;
    for (uint32_t i = 0; i < n; ++i) {
        genelf_progheader* p = &reader->program_headers[i];
        // Only type 1 (loadable) segments with nonzero file and memory sizes are kept.
        if (p->p_filesz != 0 && p->p_memsz != 0 && p->p_type == 1) ptr_array_append(&table, p);
    }
    ptr_array_sort(&table);
}

const genelf_progheader* elf_reader_program_header_of_offset(elf_reader* reader, uint64_t offset)
{
    if (!reader->pheader_table_built) elf_reader_build_pheader_offset_table(reader);
    const ptr_array<genelf_progheader>& table = reader->pheader_offset_table;
    int32_t i = ptr_array_find_index(&table, offset);
    if (i < 0) return nullptr;
    // The first of a run of equal offsets.
    const uint64_t found_offset = table.items[i]->p_offset;
    while (i > 0 && table.items[i - 1]->p_offset == found_offset) --i;
    for (;;) {
        const genelf_progheader* p = table.items[i];
        // The segment's memory size bounds the match, so offsets past the file bytes but within
        // p_memsz still match. An offset below p_offset wraps and fails the test.
        if (offset - p->p_offset < p->p_memsz) return p;
        if (i + 1 >= table.count || table.items[i + 1]->p_offset >= offset) return nullptr;
        ++i;
    }
}

namespace {

// p_paddr - p_vaddr of the program header holding the section's contents.
uint64_t load_delta(elf_reader* reader, const genelf_secheader& s)
{
    // For example, a segment with p_vaddr 0x1000 and p_paddr 0x80001000 gives a delta of
    // 0x80000000. A section containing no segment gets a delta of 0.
    const genelf_progheader* p = elf_reader_program_header_of_offset(reader, s.sh_offset);
    return p ? p->p_paddr - p->p_vaddr : 0;
}

}  // namespace

uint64_t elf_reader_load_address(elf_reader* reader, elf_position pos)
{
    // When load addresses are off, this is the plain section address.
    if (!reader->load_addresses) return elf_reader_section_address(reader, pos);
    if (pos.section < 0 || !reader->header || static_cast<uint32_t>(pos.section) >= reader->header->e_shnum)
        return 0;
    const genelf_secheader& s = reader->section_headers[pos.section];
    // The section's address plus the offset, moved by the delta of the segment that holds the
    // section.
    return s.sh_addr + pos.offset + load_delta(reader, s);
}

uint64_t elf_reader_symbol_load_address(elf_reader* reader, const genelf_wide_symbol* symbol, uint64_t offset)
{
    if (!reader->load_addresses) return elf_reader_symbol_address(reader, symbol, offset);
    if (!symbol) return 0;
    // Outside relocatable files st_value is already an address. In relocatable files it counts
    // from the start of its section.
    if (!elf_reader_is_relocatable(reader)) return symbol->st_value + offset;
    if (!reader->header || symbol->st_shndx >= reader->header->e_shnum) return 0;
    const genelf_secheader& s = reader->section_headers[symbol->st_shndx];
    return s.sh_addr + symbol->st_value + offset + load_delta(reader, s);
}

// ---------------------------------------------------------------------------
// Extra reads

namespace {

// One byte at the current position, or -1 at the end of the file.
int read_byte(elf_reader* reader)
{
    unsigned char b = 0;
    if (elf_reader_read_bytes(reader, 1, &b) != 1) return -1;
    return b;
}

// The size of the current section, or none (-1: the reader stops at the
// end of the file only).
bool current_section_size(const elf_reader* reader, uint64_t* size)
{
    int32_t sec = reader->curr_position.section;
    if (sec < 0 || !reader->header || static_cast<uint32_t>(sec) >= reader->header->e_shnum) return false;
    *size = reader->section_headers[sec].sh_size;
    return true;
}

}  // namespace

// For example, the bytes 12 34 56 give 0x123456 in big-endian and 0x563412 in little-endian.
uint32_t elf_reader_read24(elf_reader* reader)
{
    uint32_t value = 0;
    for (int i = 0; i < 3; ++i) {
        int c = read_byte(reader);
        // A byte past the end reads as 0xFF, like the library's fields.
        auto byte = static_cast<uint32_t>(c < 0 ? 0xFF : c);
        if (reader->big_endian)
            value = value << 8 | byte;
        else
            value |= byte << (8 * i);
    }
    return value;
}

int32_t elf_reader_align(elf_reader* reader, int32_t n)
{
    // A step of 0 or less has no multiple to reach.
    if (n <= 0) return 0;
    // Alignment counts from the section's start, or from the file's start when the section is -1.
    // For example, offset 13 with n = 4 skips 3 bytes.
    int64_t r = static_cast<int64_t>(reader->curr_position.offset) % n;
    if (r == 0) return 0;
    auto skip = static_cast<int32_t>(n - r);
    // The skip count is returned even when the end of the file came first.
    for (int32_t i = 0; i < skip; ++i)
        if (read_byte(reader) < 0) break;
    return skip;
}

// Stores up to size - 1 characters and a NUL. A string that fits gives its
// length. One that does not is cut (a NUL after size - 1 characters when
// size is above 0) and the reading goes on to its NUL, the end of the
// current section or the end of the file; the result is then the number of
// bytes read, its NUL included.
int64_t elf_reader_read_string(elf_reader* reader, char* buffer, int64_t size)
{
    int64_t stored = 0;
    int64_t read = 0;
    // When size is 1 or less, nothing is stored here and the reading goes straight to the skip
    // loop below.
    while (stored < size - 1) {
        int c = read_byte(reader);
        if (c < 0) {
            buffer[stored] = '\0';
            return stored;
        }
        ++read;
        if (c == 0) {
            buffer[stored] = '\0';
            return stored;
        }
        buffer[stored++] = static_cast<char>(c);
    }
    if (size > 0) buffer[stored] = '\0';
    uint64_t end = 0;
    // Outside a section, the skip stops only at a NUL or at the end of the file. For example, size
    // 4 with "hello" stores "hel" and returns 6.
    bool bounded = current_section_size(reader, &end);
    while (!bounded || reader->curr_position.offset < end) {
        int c = read_byte(reader);
        if (c < 0) break;
        ++read;
        if (c == 0) break;
    }
    return read;
}

// ---------------------------------------------------------------------------
// Dump

namespace {

void put_char(int ch, void* context)
{
    putc(ch, static_cast<FILE*>(context));
}

// Formats through gen_vformat, so the I64 length modifier used in the dump is understood.
void print(FILE* out, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    (void)gen_vformat(out, put_char, fmt, ap);
    va_end(ap);
}

}  // namespace

void elf_reader_dump(elf_reader* reader)
{
    // Dumps to stdout and flushes it.
    elf_reader_dump_to(reader, stdout);
    fflush(stdout);
}

void elf_reader_dump_to(elf_reader* reader, FILE* out)
{
    // The file offset is saved so the reader can be put back at the end of the dump.
    int64_t fpos = gen_ftell64(reader->stream);
    uint64_t F = fpos < 0 ? 0 : static_cast<uint64_t>(fpos);
    uint64_t O = reader->curr_position.offset;
    int32_t S = reader->curr_position.section;
    print(out, "Elf reader at %p reading \"%s\":\n", static_cast<void*>(reader),
          reader->filename ? reader->filename : "unknown filename");
    print(out, "  File offset:     0x%I64x\n", F);
    uint64_t end = 0;
    // Without a current section there is no end to dump to: only the
    // offsets are shown.
    if (S >= 0 && current_section_size(reader, &end)) {
        print(out, "  Section offset:  Section %d (%s), offset 0x%I64x\n", S,
              section_name(reader, &reader->section_headers[S]), O);
        uint64_t c = F % 16;
        uint64_t line = 0;
        uint64_t lead = 0;
        // Lines line up on file offsets that are multiples of 16, starting one line before the
        // line holding the position. For example, O = 0x40 at F = 0x1043 starts at section offset
        // 0x2D, which is file offset 0x1030. Near the section's start, lead blank slots keep that
        // column alignment instead.
        if (c + 16 <= O) {
            line = O - c - 16;
        } else {
            lead = (c - O) & 15;
        }
        // At most 64 bytes past the position are shown, and this end stops at UINT64_MAX instead
        // of wrapping.
        uint64_t stop = O > UINT64_MAX - 64 ? UINT64_MAX : O + 64;
        bool more = reader->seek_to_position(S, line);
        while (more) {
            uint64_t slots = 16 - lead;
            // A line never runs past the end of the section.
            if (slots > end - line) slots = end - line;
            // Each line shows its file offset, then its section offset.
            print(out, "%08I64x: %06I64x: ", static_cast<uint64_t>(gen_ftell64(reader->stream)), line);
            for (uint64_t k = 0; k < lead; ++k) print(out, (k & 1) ? "   " : "  ");
            uint64_t got = 0;
            for (uint64_t k = lead; k < lead + slots; ++k) {
                int b = read_byte(reader);
                if (b < 0) break;
                // Bytes are grouped in pairs, with a space after each odd column.
                print(out, "%02x%s", b, (k & 1) ? " " : "");
                ++got;
            }
            // A line cut short by the end of the section keeps the
            // character column (and the marker) where full lines have it.
            for (uint64_t k = lead + got; k < 16; ++k) print(out, (k & 1) ? "   " : "  ");
            print(out, " ");
            // The line is read again for its character column; a failed seek ends the dump after
            // this line.
            more = reader->seek_to_position(S, line);
            for (uint64_t k = 0; k < lead; ++k) print(out, " ");
            for (uint64_t k = 0; k < got; ++k) {
                int b = read_byte(reader);
                // Non-printing bytes are shown as dots.
                print(out, "%c", b >= 0x20 && b < 0x7F ? b : '.');
            }
            print(out, "\n");
            uint64_t line_end = line + got;
            // Carets mark the current byte in both columns. The hex column of slot k is 2k + k/2
            // after an 18-character prefix, and the character column starts 59 characters in; for
            // example, k = 5 puts the first caret at column 30.
            if (O >= line && O < line_end) {
                int k = static_cast<int>(lead + (O - line));
                int h = k / 2 + 2 * k;
                print(out, "%*s^%*s^\n", h + 18, "", 40 - h + k, "");
            }
            // The dump stops on a short read, at the end of the section, or once the line passes
            // stop.
            if (got < slots || line_end >= end || line_end > stop) break;
            line = line_end;
            lead = 0;
        }
    }
    // The dump moved the stream, so the saved file offset is sought again below.
    print(out, "\n\n");
    (void)elf_reader_seek_file_offset(reader, F);
}
