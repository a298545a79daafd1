// An open target executable: an ELF32 or ELF64 file of either byte order,
// read through one stdio stream. It tells where in the file a target
// address lies (a section and a byte offset in it), where a named section
// lies, and what the bytes at a position are. It only reads.
#pragma once

#include <cstdint>
#include <cstdio>

#include "exereader/genelf.h"
#include "shared/gen_alloc.h"

// A place in the file: with a section index the offset counts from the start
// of that section's contents; with -1 it is a plain file offset (positions)
// or a plain target address (located addresses).
struct elf_position {
    int32_t section = -1;
    uint64_t offset = 0;
};

// A growable array of record pointers; it owns its storage, never the
// records.
template <class T>
struct ptr_array {
    T** items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;

    bool empty() const { return count == 0; }
};

// Sort keys: section headers by address, program headers by file offset.
inline uint64_t ptr_array_key(const genelf_secheader* s)
{
    return s->sh_addr;
}
inline uint64_t ptr_array_key(const genelf_progheader* p)
{
    return p->p_offset;
}

template <class T>
void ptr_array_init(ptr_array<T>* a, int32_t capacity)
{
    a->count = 0;
    a->capacity = capacity > 0 ? capacity : 0;
    a->items = a->capacity > 0
                   ? static_cast<T**>(gen_alloc_hook(static_cast<uint64_t>(a->capacity), sizeof(T*)))
                   : nullptr;
}

template <class T>
void ptr_array_append(ptr_array<T>* a, T* item)
{
    if (a->count == a->capacity) {
        int32_t cap = a->capacity == 0 ? 16 : a->capacity * 2;
        a->items = static_cast<T**>(gen_realloc_array(a->items, static_cast<uint64_t>(cap), sizeof(T*)));
        a->capacity = cap;
    }
    a->items[a->count++] = item;
}

// Sorts items [first, end) by key. Not stable; the order of equal keys
// follows from these exact steps, and decides which of two overlapping
// sections is dropped.
template <class T>
void ptr_array_quicksort(ptr_array<T>* a, int32_t first, int32_t end)
{
    T** it = a->items;
    auto key = [it](int32_t i) { return ptr_array_key(it[i]); };
    auto swap = [it](int32_t x, int32_t y) {
        T* t = it[x];
        it[x] = it[y];
        it[y] = t;
    };
    int32_t n = end - first;
    if (n < 6) {
        for (int32_t p = first; p <= end - 2; ++p)
            for (int32_t q = p + 1; q < end; ++q)
                if (key(p) >= key(q)) swap(p, q);
        return;
    }
    int32_t mid = first + (n + (n & 1)) / 2;
    int32_t i = first;
    int32_t j = end - 1;
    while (i < j) {
        while (i < mid && key(i) < key(mid)) ++i;
        while (mid < j && key(mid) < key(j)) --j;
        if (i != j) {
            swap(i, j);
            if (i == mid) {
                mid = j;
                ++i;
            } else {
                if (j == mid)
                    mid = i;
                else
                    ++i;
                --j;
            }
        }
    }
    if (mid - first > 1) ptr_array_quicksort(a, first, mid);
    if (mid < end - 1) ptr_array_quicksort(a, mid + 1, end);
}

template <class T>
void ptr_array_sort(ptr_array<T>* a)
{
    if (a->count >= 2) ptr_array_quicksort(a, 0, a->count);
}

// The index of the first entry whose key equals the key sought, else of the
// last entry with a smaller key; -1 when there is none.
template <class T>
int32_t ptr_array_find_index(const ptr_array<T>* a, uint64_t key)
{
    if (a->count == 0) return -1;
    int64_t lo = 0;
    int64_t hi = a->count - 1;
    while (lo <= hi) {
        int64_t mid = (lo + hi) / 2;
        if (ptr_array_key(a->items[mid]) < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    if (lo == a->count || key < ptr_array_key(a->items[lo])) --lo;
    return static_cast<int32_t>(lo);
}

// The entry ptr_array_find_index names; null when there is none.
template <class T>
T* ptr_array_find(const ptr_array<T>* a, uint64_t key)
{
    int32_t i = ptr_array_find_index(a, key);
    return i < 0 ? nullptr : a->items[i];
}

template <class T>
void ptr_array_free(ptr_array<T>* a)
{
    gen_free_hook(a->items);
    a->items = nullptr;
    a->count = 0;
    a->capacity = 0;
}

struct elf_reader;

// The symbol tables built at open: the first SHT_SYMTAB section and its
// linked string table, then the same for the first SHT_DYNSYM section.
// Absent tables are empty. String tables carry one NUL beyond their size.
struct elf_symbol_tables {
    elf_reader* reader = nullptr;
    uint32_t symtab_count = 0;
    genelf_wide_symbol* symtab = nullptr;
    uint64_t symtab_strings_size = 0;
    char* symtab_strings = nullptr;
    uint32_t dynsym_count = 0;
    genelf_wide_symbol* dynsym = nullptr;
    uint64_t dynsym_strings_size = 0;
    char* dynsym_strings = nullptr;
};

inline constexpr int32_t max_handles = 4;

struct elf_reader {
    elf_reader();
    elf_reader(const elf_reader&) = delete;
    elf_reader& operator=(const elf_reader&) = delete;

    // Positions the stream at a section and an offset in its contents (up to
    // and including sh_size), or with section -1 at a file offset. False,
    // with nothing changed, for any position outside those.
    [[nodiscard]] bool seek_to_position(int32_t section, uint64_t offset);
    // Makes handle number (0 .. max_handles - 1) current: its own stream,
    // opened from filename when first used, and its own saved position.
    void switch_to_handle(int32_t number);

    const char* (*error_text)(uint32_t code) = nullptr;
    ptr_array<genelf_secheader> section_address_table;
    bool section_table_built = false;
    ptr_array<genelf_progheader> pheader_offset_table;
    bool pheader_table_built = false;
    bool secondary_symbols = false;
    char* filename = nullptr;
    FILE* stream = nullptr;
    genelf_header* header = nullptr;
    genelf_progheader* program_headers = nullptr;
    genelf_secheader* section_headers = nullptr;  // sh_offset counts from the start of the file
    char* section_names = nullptr;                // one NUL beyond section_names_size
    uint64_t section_names_size = 0;
    elf_symbol_tables* symbols = nullptr;
    bool big_endian = true;
    int32_t elf_class = 0;
    bool relocatable = false;
    bool owns_stream = false;
    uint32_t pcrel32_reloc_type = 0;
    bool only_one_handle = false;
    bool load_addresses = false;
    bool stored_addends = false;
    int32_t code_unit = 1;
    int32_t data_unit = 1;
    bool machine_118 = false;
    uint32_t pending_error = 0;
    elf_position curr_position;
    FILE* handles[max_handles] = {};
    elf_position saved_positions[max_handles];
    int32_t current_handle = -1;
};

// Error codes of an open that failed.
inline constexpr uint32_t ELF_READER_CANNOT_OPEN = 1;
inline constexpr uint32_t ELF_READER_NOT_ELF = 2;

// Opens the file (viewpath, "rb"). On failure the result is null and the
// code goes to *error, or, without an error pointer, "<file>: <text>" is
// reported. A malformed file is reported through the ELF library's error
// policy; when that returns (an error flag is registered), open fails with
// code 2.
elf_reader* elf_reader_open(const char* filename, uint32_t* error);
// The same on a stream standing at the start of the image.
elf_reader* elf_reader_open_stream(FILE* stream, uint32_t* error, const char* filename, bool owns_stream);
// Closes what the reader opened and frees what it holds; bit 0 of flags
// frees the reader itself (callers pass 3).
void elf_reader_destroy(elf_reader* reader, uint32_t flags);

// The first section with this name (lowest index) and its index, or null.
genelf_secheader* elf_reader_find_section(elf_reader* reader, int32_t* index, const char* name);
// Positions the stream at a file offset; true when a section holds it.
[[nodiscard]] bool elf_reader_seek_file_offset(elf_reader* reader, uint64_t offset);
// Section and byte offset of a target address; hint -1 searches all
// sections.
[[nodiscard]] bool elf_reader_locate_address(elf_reader* reader, elf_position* pos, uint64_t address,
                                             int32_t hint);
int32_t elf_reader_section_of_address(elf_reader* reader, uint64_t address);
// Reads count bytes at the stream's position and advances curr_position.
int64_t elf_reader_read_bytes(elf_reader* reader, uint64_t count, void* buf);
// Address units of a section with these flags.
int32_t elf_reader_address_unit(const elf_reader* reader, uint64_t flags);
// Fills section_address_table (allocated sections by address, overlaps
// dropped). filter may be null.
void elf_reader_build_section_address_table(elf_reader* reader, bool (*filter)(const genelf_secheader*));

bool elf_reader_is_relocatable(const elf_reader* reader);
bool elf_reader_is_executable(const elf_reader* reader);

const char* elf_reader_error_text(uint32_t code);
void elf_reader_report_error(const char* filename, const char* text);
// The reader's own reports: kind 0 an error that ends the program, kind 1
// a warning, kind 2 nothing. Internal reports are prefixed
// "Internal error: ".
void elf_reader_error(bool internal, int32_t kind, const char* fmt, ...);

// ---------------------------------------------------------------------------
// Handles, load addresses, extra reads and the dump.

// Clears everything the reader borrowed (stream, header, file name, program
// and section headers, names, symbol tables, handles) without freeing it,
// then destroys the reader.
void elf_reader_destroy_detached(elf_reader* reader);
// "executable", "relocatable", "shared library" or "<<unknown elf type>>".
const char* elf_reader_type_text(const elf_reader* reader);
// Reports the file name with the text of pending_error and clears it.
void elf_reader_report_pending_error(elf_reader* reader);
// Fills pheader_offset_table: the loadable program headers with contents,
// by file offset.
void elf_reader_build_pheader_offset_table(elf_reader* reader);
// The loadable program header whose memory image holds the file offset.
const genelf_progheader* elf_reader_program_header_of_offset(elf_reader* reader, uint64_t offset);
// Section addresses translated to load addresses through the program
// headers when load_addresses is set.
uint64_t elf_reader_load_address(elf_reader* reader, elf_position pos);
uint64_t elf_reader_symbol_load_address(elf_reader* reader, const genelf_wide_symbol* symbol,
                                        uint64_t offset);
// Three bytes in the file's own byte order.
uint32_t elf_reader_read24(elf_reader* reader);
// Skips to the next multiple of n in the current section; the bytes skipped.
int32_t elf_reader_align(elf_reader* reader, int32_t n);
// Reads a NUL-terminated string into buffer (size bytes); see the source
// for the count returned when it does not fit.
int64_t elf_reader_read_string(elf_reader* reader, char* buffer, int64_t size);
// A hexadecimal dump of the bytes around the current position on standard
// output (elf_reader_dump_to: on the given stream). The position is kept.
void elf_reader_dump(elf_reader* reader);
void elf_reader_dump_to(elf_reader* reader, FILE* out);
