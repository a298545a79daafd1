// The executable reader and the ELF library over arbitrary bytes: with the
// library's error flag registered every bad file ends in a failure result,
// never in the end of the process, an out-of-bounds access or a leak; what
// opens answers its queries inside its own sections.
// Seeds named bad_* are meant not to open (the archives among them are
// there for the archive test).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "../fuzz_verdict.h"
#include "exereader/elf_reader.h"
#include "exereader/elf_reader_symbols.h"
#include "exereader/genelf.h"
#include "shared/gen_alloc.h"
#include "shared/genout.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

// Holds the code last handed to the exit hook; the entry point checks it after each input and sets
// it back to zero, so a code from one input never carries into the next.
int32_t g_exit_code = 0;
void record_exit(int32_t code)
{
    g_exit_code = code;
}

// Aborts instead of returning, so the fuzzer reports any broken promise as a crash.
void check(bool ok)
{
    if (!ok) abort();
}

// Serves the input as a read-only stream over the fuzzer's own buffer; the cast only fits
// fmemopen's non-const parameter.
FILE* open_bytes(const uint8_t* data, size_t size)
{
    return fmemopen(const_cast<uint8_t*>(data), size, "rb");
}

// The symbol queries, indexes and relocations over whatever opened.
void exercise_symbols(elf_reader* r)
{
    const elf_symbol_tables* t = r->symbols;
    elf_symbol_name_index names;
    elf_symbol_address_index addrs;
    elf_reader_index_symbols(r, &names, &addrs);
    elf_symbol_name_index dyn;
    elf_reader_index_dynamic_symbols(r, &dyn, nullptr);
    // At most 32 symbols are probed: a table of 100 gives 32, a table of 5 gives 5.
    uint32_t n = t->symtab_count < 32 ? t->symtab_count : 32;
    for (uint32_t i = 0; i < n; ++i) {
        const genelf_wide_symbol* s = elf_reader_symbol(r, static_cast<int32_t>(i));
        // Fetching symbol i and asking for its index must give back i.
        check(elf_reader_symbol_index(r, s) == static_cast<int32_t>(i));
        const char* name = elf_reader_symbol_name(r, s);
        if (name) (void)elf_reader_symbol_by_name(&names, name, nullptr);
        elf_position p;
        if (elf_reader_symbol_to_position(r, &p, s, 1)) {
            // A mapped symbol must land inside its section; an offset equal to sh_size is allowed.
            check(p.offset <= r->section_headers[p.section].sh_size);
            (void)elf_reader_symbol_at(&addrs, r, p);
            (void)elf_reader_symbol_before(&addrs, r, p);
            (void)elf_reader_nearest_symbol(&addrs, r, p);
            (void)elf_reader_seek_symbol(r, s, 0);
        }
        elf_symbol_position sp{static_cast<int32_t>(i), 2};
        uint64_t off = 0;
        int64_t diff = 0;
        (void)elf_reader_offset_in_symbol_section(r, &off, sp, -1);
        (void)elf_reader_position_difference(r, &diff, sp, elf_symbol_position{0, 0});
        (void)elf_reader_nearest_symbol_to_position(&addrs, r, sp);
        (void)elf_reader_symbol_address(r, s, 3);
    }
    // Relocations are loaded for at most the first 16 sections; a section whose relocations do not
    // load is skipped.
    uint32_t nsec = r->header->e_shnum < 16 ? r->header->e_shnum : 16;
    for (uint32_t target = 0; target < nsec; ++target) {
        elf_relocation_index rel;
        if (!elf_reader_load_relocations(r, &rel, static_cast<int32_t>(target))) continue;
        int k = 0;
        for (const auto& entry : rel.relocations) {
            // At most 16 relocations are resolved per section.
            if (++k > 16) break;
            elf_symbol_position sp;
            // A PC-relative relocation naming no symbol reaches the exit
            // hook, which returns here.
            (void)elf_reader_resolve_relocation(&rel, &sp, entry.first, 4);
        }
        // The relocated word is read only after the reader has been placed at the start of the
        // target section.
        if (r->seek_to_position(static_cast<int32_t>(target), 0)) {
            elf_symbol_position sp;
            (void)elf_reader_read_relocated_word(&rel, &sp);
        }
    }
}

// Load addresses, the extra reads and the dump.
void exercise_extras(elf_reader* r)
{
    r->load_addresses = true;
    uint32_t nsec = r->header->e_shnum < 16 ? r->header->e_shnum : 16;
    for (uint32_t i = 0; i < nsec; ++i) {
        (void)elf_reader_load_address(r, elf_position{static_cast<int32_t>(i), 1});
        if (!r->seek_to_position(static_cast<int32_t>(i), 0)) continue;
        char buf[8];
        (void)elf_reader_read_string(r, buf, sizeof buf);
        (void)elf_reader_read24(r);
        (void)elf_reader_align(r, 8);
    }
    (void)elf_reader_type_text(r);
    // The dump runs only when section 1 exists and the reader can seek to its middle, so a size of
    // 10 seeks to offset 5; its output is discarded.
    if (nsec > 1 && r->seek_to_position(1, r->section_headers[1].sh_size / 2)) {
        FILE* sink = fopen("/dev/null", "w");
        if (sink) {
            elf_reader_dump_to(r, sink);
            fclose(sink);
        }
    }
}

void exercise_reader(elf_reader* r, const uint8_t* data, size_t size)
{
    const genelf_header* h = r->header;
    // Any reader that opened must have a header, and a section table whenever the header counts
    // sections.
    check(h != nullptr);
    check(h->e_shnum == 0 || r->section_headers != nullptr);
    uint32_t nsec = h->e_shnum < 64 ? h->e_shnum : 64;
    for (uint32_t i = 0; i < nsec; ++i) {
        const genelf_secheader& s = r->section_headers[i];
        // The name is looked up in the section-name table at the section's sh_name.
        const char* name = genelf_name_at(r->section_names, r->section_names_size, s.sh_name);
        int32_t idx = -1;
        check(elf_reader_find_section(r, &idx, name) != nullptr);
        // An index up to i is accepted, so a name that is repeated may resolve to an earlier
        // section.
        check(idx >= 0 && static_cast<uint32_t>(idx) <= i);
        if (r->seek_to_position(static_cast<int32_t>(i), 0)) {
            uint8_t buf[16];
            // At most 16 bytes are read, fewer for a smaller section.
            uint64_t n = s.sh_size < sizeof buf ? s.sh_size : sizeof buf;
            (void)elf_reader_read_bytes(r, n, buf);
        }
        (void)elf_reader_seek_file_offset(r, s.sh_offset);
        // For sh_addr 0x100 and sh_size 0x20 the probes are 0x100, 0x11F, 0x120 (one past the end)
        // and 0x101; with sh_size 0 the second probe wraps to sh_addr - 1.
        const uint64_t probes[] = {s.sh_addr, s.sh_addr + s.sh_size - 1, s.sh_addr + s.sh_size,
                                   s.sh_addr + 1};
        for (uint64_t a : probes) {
            // Each address is tried with no hint (-1) and with its own section as the hint.
            for (int32_t hint : {-1, static_cast<int32_t>(i)}) {
                elf_position p;
                if (elf_reader_locate_address(r, &p, a, hint)) {
                    check(p.section >= 0 && static_cast<uint32_t>(p.section) < h->e_shnum);
                    check(p.offset <= r->section_headers[p.section].sh_size);
                }
            }
        }
    }
    if (size >= 8) {
        uint64_t a = 0;
        // The last eight bytes are read backwards, so the final byte becomes the top byte: if they
        // are 00 01 .. 07, the address is 0x0706050403020100.
        for (int i = 0; i < 8; ++i) a = a << 8 | data[size - 1 - i];
        elf_position p;
        (void)elf_reader_locate_address(r, &p, a, -1);
    }
    const elf_symbol_tables* t = r->symbols;
    check(t != nullptr);
    for (uint32_t i = 0; i < t->symtab_count && i < 64; ++i)
        (void)genelf_name_at(t->symtab_strings, t->symtab_strings_size, t->symtab[i].st_name);
    exercise_symbols(r);
    exercise_extras(r);
}

// The library routines run on a fresh stream over the same bytes.
void exercise_library(const uint8_t* data, size_t size)
{
    FILE* s = open_bytes(data, size);
    if (!s) return;
    genelf_symbol* syms = nullptr;
    char* strs = nullptr;
    (void)genelf_read_symbol_table(s, &syms, &strs);
    gen_free_hook(syms);
    gen_free_hook(strs);

    // Each reader is rewound first, because the call before it moved the stream's position.
    rewind(s);
    uint64_t* offs = nullptr;
    char* names = nullptr;
    uint64_t names_size = 0;
    uint8_t* flags = nullptr;
    uint64_t n = elf_read_symbol_names(s, &offs, &names, &names_size, 15, &flags);
    // Every returned name offset must lie inside the returned name buffer.
    for (uint64_t i = 0; i < n; ++i) check(offs[i] < names_size);
    gen_free_hook(offs);
    gen_free_hook(names);
    gen_free_hook(flags);

    rewind(s);
    genelf_secheader* secs = nullptr;
    char* sec_names = nullptr;
    (void)genelf_read_sections_and_names(s, &secs, &sec_names);
    gen_free_hook(secs);
    gen_free_hook(sec_names);

    // The record readers with a count and an offset taken from the input.
    if (size >= 12) {
        int32_t cls = (data[8] & 1) ? 64 : 32;
        uint64_t count = data[9] & 0x3F;
        // Bit 0 of byte 8 picks the class and bit 1 the byte order; byte 9 gives a count of 0 to
        // 63, and bytes 10 and 11 give an offset, high byte first, so 01 02 gives 0x102.
        uint64_t offset = static_cast<uint64_t>(data[10]) << 8 | data[11];
        // The byte order is set before the record readers run.
        genelf_set_byte_order((data[8] & 2) ? GENELF_ORDER_MSB : GENELF_ORDER_LSB);
        gen_free_hook(genelf_readXrel(s, nullptr, count, offset, cls));
        gen_free_hook(genelf_readXrela(s, nullptr, count, offset, cls));
        gen_free_hook(genelf_readXdyn(s, nullptr, count, offset, cls));
        gen_free_hook(genelf_readXrecord5(s, nullptr, count, offset, cls));
        gen_free_hook(genelf_readXprogheader(s, nullptr, count, offset, data[8] >> 2, cls));
        const char* fix = genelf_read_master_linefix(s, offset, cls);
        // The result must be present and hold at most 28 characters.
        check(fix != nullptr && strlen(fix) <= 28);
    }

    // The archive test keeps the stream's position.
    rewind(s);
    (void)genelf_is_elf_archive(s, "fuzz");
    check(ftell(s) == 0);
    fclose(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Static, so the flag registered with the library stays valid from one run to the next.
    static int32_t error_flag = 0;
    gen_message_hook = quiet;
    // The exit hook records the code and returns, so a fatal report does not end the process.
    gen_exit_hook = record_exit;
    genelf_set_error_flag(&error_flag);
    // Empty inputs and inputs over 1 MiB are skipped.
    if (size == 0 || size > (1u << 20)) return 0;

    FILE* s = open_bytes(data, size);
    if (!s) return 0;
    uint32_t code = 0;
    elf_reader* r = elf_reader_open_stream(s, &code, "fuzz", true);
    kvt_fuzz::verdict(r != nullptr);
    if (r) {
        exercise_reader(r, data, size);
    } else {
        // A failed open must give code 2.
        check(code == 2);
    }
    elf_reader_destroy(r, 3);
    // The library routines run on every input, whether or not the reader opened.
    exercise_library(data, size);
    // Only the reader's own fatal report of a bad string-table link reaches
    // the exit hook; it returns here and the open has failed.
    check(g_exit_code == 0 || g_exit_code == 1);
    g_exit_code = 0;
    return 0;
}
