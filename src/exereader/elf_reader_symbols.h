// Services of the executable reader above its symbol tables: positions
// relative to a symbol, indexes of the symbols by name and by address, the
// relocations of one section applied to words read from the file, merging
// a secondary file's symbols, and short texts for positions.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include "exereader/elf_reader.h"

// A position relative to a symbol: with a symbol (an index into the
// SHT_SYMTAB records) the offset counts from its value; with -1 the offset
// is a plain target address.
struct elf_symbol_position {
    int32_t symbol = -1;
    uint64_t offset = 0;
};

// Orders names by their characters, not their addresses, so a lookup with any equal string finds
// the entry. Both pointers must be NUL-terminated and must stay alive as long as the map does.
struct elf_name_less {
    bool operator()(const char* a, const char* b) const { return strcmp(a, b) < 0; }
};
// Orders symbols by wide section index, then by value. All symbols of one section are therefore
// contiguous, reserved section values sort after every real section, and symbols equal in both
// fields are all kept by the multiset.
struct elf_symbol_address_less {
    bool operator()(const genelf_wide_symbol* a, const genelf_wide_symbol* b) const
    {
        if (a->st_shndx != b->st_shndx) return a->st_shndx < b->st_shndx;
        return a->st_value < b->st_value;
    }
};

// Symbols by name (duplicates kept, in insertion order among equals) and by
// (wide section index, value). They point into the reader's tables.
struct elf_symbol_name_index {
    std::multimap<const char*, const genelf_wide_symbol*, elf_name_less> entries;
};
struct elf_symbol_address_index {
    // Holds only symbols that had a readable name when indexed, and it must not outlive the tables
    // it was built from.
    std::multiset<const genelf_wide_symbol*, elf_symbol_address_less> entries;
};

// One relocation record; its place is the key in elf_relocation_index::relocations, not a member
// here.
struct elf_relocation {
    uint64_t r_info = 0;  // symbol index in the high 32 bits, type in the low 32
    // Read from RELA records and 0 for REL ones; elf_reader_resolve_relocation adds it to the
    // symbol's value or position.
    int64_t addend = 0;
};

// The relocations that apply to one section, by place.
struct elf_relocation_index {
    // The reader whose stream read_relocated reads and whose symbols resolve the records. It is
    // set by elf_reader_load_relocations and needed by every use after that.
    elf_reader* reader = nullptr;
    // Keyed by each record's r_offset; a place holds at most one record.
    std::map<uint64_t, elf_relocation> relocations;
    // True when addends come from the records. It is false for REL sections and whenever the
    // reader has stored_addends, and then the word read from the file is added.
    bool rela = false;
    // The section the relocations apply to, matched against each relocation section's sh_info; it
    // is -1 until a load.
    int32_t target = -1;
};

// Symbols and positions.
const genelf_wide_symbol* elf_reader_symbol(const elf_reader* reader, int32_t index);
// Gives -1 for a pointer that is not exactly one of the SHT_SYMTAB records.
int32_t elf_reader_symbol_index(const elf_reader* reader, const genelf_wide_symbol* symbol);
const char* elf_reader_symbol_name(const elf_reader* reader, const genelf_wide_symbol* symbol);
const char* elf_reader_dynsym_name(const elf_reader* reader, const genelf_wide_symbol* symbol);
uint64_t elf_reader_symbol_address(const elf_reader* reader, const genelf_wide_symbol* symbol,
                                   uint64_t offset);
uint64_t elf_reader_section_address(const elf_reader* reader, elf_position pos);
// On failure out holds section -1 and the given offset.
[[nodiscard]] bool elf_reader_symbol_to_position(const elf_reader* reader, elf_position* out,
                                                 const genelf_wide_symbol* symbol, uint64_t offset);
[[nodiscard]] bool elf_reader_symbol_position(const elf_reader* reader, elf_symbol_position* out,
                                              const genelf_wide_symbol* symbol, bool absolute);
// hint -1 accepts any section; otherwise a symbol in another section fails.
[[nodiscard]] bool elf_reader_position_in_section(elf_reader* reader, elf_position* out,
                                                  elf_symbol_position pos, int32_t hint);
[[nodiscard]] bool elf_reader_position_section(elf_reader* reader, int32_t* section, elf_symbol_position pos);
[[nodiscard]] bool elf_reader_position_offset(elf_reader* reader, uint64_t* offset, elf_symbol_position pos,
                                              int32_t hint);
[[nodiscard]] bool elf_reader_symbol_position_in_named_section(elf_reader* reader, elf_position* out,
                                                               elf_symbol_position pos,
                                                               const char* section_name);
[[nodiscard]] bool elf_reader_offset_in_symbol_section(const elf_reader* reader, uint64_t* offset,
                                                       elf_symbol_position pos, int32_t hint);
[[nodiscard]] bool elf_reader_position_difference(const elf_reader* reader, int64_t* difference,
                                                  elf_symbol_position a, elf_symbol_position b);
[[nodiscard]] bool elf_reader_seek_symbol(elf_reader* reader, const genelf_wide_symbol* symbol,
                                          uint64_t offset);

// Indexes.
void elf_reader_index_symbols(const elf_reader* reader, elf_symbol_name_index* names,
                              elf_symbol_address_index* addresses);
void elf_reader_index_symbols_filtered(const elf_reader* reader, elf_symbol_name_index* names,
                                       elf_symbol_address_index* addresses,
                                       bool (*skip)(const genelf_wide_symbol* symbol, const char* name));
void elf_reader_index_dynamic_symbols(const elf_reader* reader, elf_symbol_name_index* names,
                                      elf_symbol_address_index* addresses);
// Of several symbols with the same name, returns the first inserted.
const genelf_wide_symbol* elf_reader_symbol_by_name(const elf_symbol_name_index* names, const char* name,
                                                    const char** stored_name);
const genelf_wide_symbol* elf_reader_symbol_at(const elf_symbol_address_index* addresses,
                                               const elf_reader* reader, elf_position pos);
const genelf_wide_symbol* elf_reader_symbol_at_position(const elf_symbol_address_index* addresses,
                                                        elf_reader* reader, elf_symbol_position pos);
const genelf_wide_symbol* elf_reader_symbol_before(const elf_symbol_address_index* addresses,
                                                   const elf_reader* reader, elf_position pos);
const genelf_wide_symbol* elf_reader_symbol_before_position(const elf_symbol_address_index* addresses,
                                                            elf_reader* reader, elf_symbol_position pos);
// Only symbols in the position's section count, and a tie goes to the later symbol.
const genelf_wide_symbol* elf_reader_nearest_symbol(const elf_symbol_address_index* addresses,
                                                    const elf_reader* reader, elf_position pos);
const genelf_wide_symbol* elf_reader_nearest_symbol_to_position(const elf_symbol_address_index* addresses,
                                                                elf_reader* reader, elf_symbol_position pos);

// Relocations.
[[nodiscard]] bool elf_reader_load_relocations(elf_reader* reader, elf_relocation_index* index,
                                               int32_t target);
// Returns false, with out holding value as an address, when no relocation lies at place.
[[nodiscard]] bool elf_reader_resolve_relocation(const elf_relocation_index* index, elf_symbol_position* out,
                                                 uint64_t place, uint64_t value);
uint32_t elf_reader_relocation_type(const elf_relocation_index* index, uint64_t place);
[[nodiscard]] bool elf_reader_read_relocated_word(const elf_relocation_index* index,
                                                  elf_symbol_position* out);
[[nodiscard]] bool elf_reader_read_relocated32(const elf_relocation_index* index, elf_symbol_position* out);
// Reads 32 bits whatever the file's class.
[[nodiscard]] bool elf_reader_read_pointer(const elf_relocation_index* index, elf_position* out,
                                           const char* section_name);

// Other.
void elf_reader_merge_secondary(elf_reader* primary, const elf_reader* secondary);
void elf_reader_replace_symbols(elf_symbol_tables* tables, const elf_symbol_tables* other);
void elf_reader_destroy_symbols(elf_symbol_tables* tables, uint32_t flags);
const char* elf_position_text(elf_position pos);
const char* elf_position_short_text(elf_position pos);
elf_position elf_position_plus(elf_position pos, int32_t delta);
elf_position elf_position_plus(int32_t delta, elf_position pos);
