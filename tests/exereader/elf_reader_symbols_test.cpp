// Symbol positions, symbol indexes, relocations and secondary symbol tables
// of the executable reader, over images written by the test writer.
#include "exereader/elf_reader_symbols.h"

#include <gtest/gtest.h>

#include <string>

#include "elf_builder.h"
#include "elf_images.h"
#include "support/message_capture.h"
#include "support/test_support.h"

using namespace elftest;

namespace {

// Section indexes of the image.
constexpr int32_t kText = 1;
// The section numbers that follow match the section order that makeSymImage writes. The tests
// index symbols, relocations and headers by these values.
constexpr int32_t kData = 2;
constexpr int32_t kSymtab = 3;
constexpr int32_t kRel = 5;

// Owns one reader opened from an in-memory copy of the bytes. r stays null when the stream or the
// open fails, and the tests check that before use. Copying is deleted so each reader is destroyed
// exactly once.
struct Reader {
    elf_reader* r = nullptr;
    explicit Reader(const std::string& bytes)
    {
        FILE* f = memStream(bytes);
        uint32_t code = 0;
        if (f) r = elf_reader_open_stream(f, &code, "image", true);
    }
    ~Reader() { elf_reader_destroy(r, 3); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
};

}  // namespace

// Runs every check twice, once with type 1 (the relocatable image) and once with type 2 (the image
// holding addresses), so both ways of counting symbol values are covered.
TEST(ReaderSymbols, SymbolsPositionsAndAddresses)
{
    for (uint16_t type : {uint16_t{1}, uint16_t{2}}) {
        SCOPED_TRACE(type);
        ByteOrderGuard order;
        SymImage im = makeSymImage(32, true, type, false);
        Reader rd(im.img);
        elf_reader* r = rd.r;
        ASSERT_NE(r, nullptr);
        // Symbol 1 is "lo". Its tests below place it at .text offset 0x100, which is address
        // 0x1100.
        const genelf_wide_symbol* lo = elf_reader_symbol(r, 1);
        ASSERT_NE(lo, nullptr);
        // Indexes below 0 or at 7 and above are refused with null rather than read past the table.
        EXPECT_EQ(elf_reader_symbol(r, -1), nullptr);
        EXPECT_EQ(elf_reader_symbol(r, 7), nullptr);
        EXPECT_EQ(elf_reader_symbol_index(r, lo), 1);
        // A symbol that does not live in the reader's table has no index, so -1 is the answer.
        genelf_wide_symbol stranger;
        EXPECT_EQ(elf_reader_symbol_index(r, &stranger), -1);
        EXPECT_STREQ(elf_reader_symbol_name(r, lo), "lo");
        EXPECT_EQ(elf_reader_symbol_name(r, elf_reader_symbol(r, 0)), std::string(""));

        // Addresses are the same whether the file counts values from the
        // section (relocatable) or holds addresses.
        EXPECT_EQ(elf_reader_symbol_address(r, lo, 2), 0x1102u);
        EXPECT_EQ(elf_reader_symbol_address(r, nullptr, 2), 0u);
        // .data starts at 0x2000, so offset 3 is 0x2003. A section of -1 or past the table gives
        // 0.
        EXPECT_EQ(elf_reader_section_address(r, elf_position{kData, 3}), 0x2003u);
        EXPECT_EQ(elf_reader_section_address(r, elf_position{-1, 3}), 0u);
        EXPECT_EQ(elf_reader_section_address(r, elf_position{99, 3}), 0u);

        elf_position p;
        // lo sits at .text offset 0x100, so adding 8 gives 0x108.
        ASSERT_TRUE(elf_reader_symbol_to_position(r, &p, lo, 8));
        EXPECT_EQ(p.section, kText);
        EXPECT_EQ(p.offset, 0x108u);
        // 0x100 + 0x20 = 0x120 is the end of .text, and that end is still accepted. One byte more
        // fails and sets the section to -1.
        EXPECT_TRUE(elf_reader_symbol_to_position(r, &p, lo, 0x20));  // exactly sh_size
        EXPECT_FALSE(elf_reader_symbol_to_position(r, &p, lo, 0x21));
        EXPECT_EQ(p.section, -1);

        elf_symbol_position sp;
        ASSERT_TRUE(elf_reader_symbol_position(r, &sp, lo, false));
        EXPECT_EQ(sp.symbol, 1);
        // With the flag set, the symbol is turned into a plain address: symbol -1 and offset
        // 0x1100.
        ASSERT_TRUE(elf_reader_symbol_position(r, &sp, lo, true));
        EXPECT_EQ(sp.symbol, -1);
        EXPECT_EQ(sp.offset, 0x1100u);
        EXPECT_FALSE(elf_reader_symbol_position(r, &sp, &stranger, false));

        // A plain address converts like locate_address (which finds nothing
        // in a relocatable file without a hint).
        elf_position viaLocate;
        // The type 2 image finds 0x2005 by address, while the relocatable image does not.
        // position_in_section with symbol -1 must agree with it in both cases.
        bool located = elf_reader_locate_address(r, &viaLocate, 0x2005, -1);
        EXPECT_EQ(located, type == 2);
        EXPECT_EQ(elf_reader_position_in_section(r, &p, elf_symbol_position{-1, 0x2005}, -1), located);
        EXPECT_EQ(p.section, viaLocate.section);
        EXPECT_EQ(p.offset, viaLocate.offset);
        // Symbol 4 is at .data offset 4, so adding 2 gives 6.
        ASSERT_TRUE(elf_reader_position_in_section(r, &p, elf_symbol_position{4, 2}, kData));
        EXPECT_EQ(p.offset, 6u);
        p = elf_position{7, 7};
        // The symbol lies in .data, so asking for it in .text fails. The same holds for the
        // unknown symbol 50.
        EXPECT_FALSE(elf_reader_position_in_section(r, &p, elf_symbol_position{4, 2}, kText));
        EXPECT_FALSE(elf_reader_position_in_section(r, &p, elf_symbol_position{50, 2}, -1));
        EXPECT_EQ(p.section, 7) << "untouched for a missing symbol";

        int32_t sec = -5;
        ASSERT_TRUE(elf_reader_position_section(r, &sec, elf_symbol_position{4, 0}));
        EXPECT_EQ(sec, kData);
        // The address 0x1010 maps to .text only in the type 2 image. When the lookup fails, sec
        // keeps kData from the previous call, which the next check relies on.
        EXPECT_EQ(elf_reader_position_section(r, &sec, elf_symbol_position{-1, 0x1010}), type == 2);
        EXPECT_EQ(sec, type == 2 ? kText : kData);
        EXPECT_FALSE(elf_reader_position_section(r, &sec, elf_symbol_position{-1, 0x9000}));
        uint64_t off = 0;
        // Symbol 2 is at .text 0x110, so adding 1 gives 0x111. A section of -1 accepts the
        // symbol's own section.
        ASSERT_TRUE(elf_reader_position_offset(r, &off, elf_symbol_position{2, 1}, -1));
        EXPECT_EQ(off, 0x111u);
        // The same lookup by section name: symbol 4 is at .data offset 4, so adding 1 gives 5. A
        // different name or an unknown name fails.
        ASSERT_TRUE(elf_reader_symbol_position_in_named_section(r, &p, elf_symbol_position{4, 1}, ".data"));
        EXPECT_EQ(p.offset, 5u);
        EXPECT_FALSE(elf_reader_symbol_position_in_named_section(r, &p, elf_symbol_position{4, 1}, ".text"));
        EXPECT_FALSE(elf_reader_symbol_position_in_named_section(r, &p, elf_symbol_position{4, 1}, ".nope"));
        ASSERT_TRUE(elf_reader_offset_in_symbol_section(r, &off, elf_symbol_position{2, 3}, kText));
        EXPECT_EQ(off, 0x113u);
        EXPECT_FALSE(elf_reader_offset_in_symbol_section(r, &off, elf_symbol_position{2, 3}, kData));

        int64_t diff = 0;
        // (0x1100 + 0) - (0x1110 + 4) = -0x14.
        ASSERT_TRUE(
            elf_reader_position_difference(r, &diff, elf_symbol_position{1, 0}, elf_symbol_position{2, 4}));
        EXPECT_EQ(diff, -0x14);
        // The symbols lie in two different sections, and no difference is produced.
        EXPECT_FALSE(
            elf_reader_position_difference(r, &diff, elf_symbol_position{1, 0}, elf_symbol_position{4, 0}));
        // Symbol 4 against a plain address works: 0x2004 - 0x2000 = 4.
        ASSERT_TRUE(elf_reader_position_difference(r, &diff, elf_symbol_position{4, 0},
                                                   elf_symbol_position{-1, 0x2000}));
        EXPECT_EQ(diff, 4);

        // Seeking to symbol 4 puts the stream at .data offset 4. Reading 4 bytes then leaves it at
        // offset 8.
        ASSERT_TRUE(elf_reader_seek_symbol(r, elf_reader_symbol(r, 4), 0));
        char buf[4] = {};
        EXPECT_EQ(elf_reader_read_bytes(r, 4, buf), 4);
        EXPECT_EQ(std::string(buf, 4), "1234");
        EXPECT_EQ(r->curr_position.section, kData);
        EXPECT_EQ(r->curr_position.offset, 8u);
    }
}

TEST(ReaderSymbols, PositionTexts)
{
    EXPECT_STREQ(elf_position_text(elf_position{-1, 0x20}), "NoSec:0x20");
    EXPECT_STREQ(elf_position_text(elf_position{3, 0x20}), "SecOff:3:0x20");
    EXPECT_STREQ(elf_position_short_text(elf_position{-1, 0xABC}), "0xabc");
    EXPECT_STREQ(elf_position_short_text(elf_position{12, 0}), "12:0x0");
    // 0x10 - 4 = 0xC. The addition takes its operands in either order: 6 + 0x10 = 0x16.
    elf_position p = elf_position_plus(elf_position{2, 0x10}, -4);
    EXPECT_EQ(p.section, 2);
    EXPECT_EQ(p.offset, 0xCu);
    EXPECT_EQ(elf_position_plus(6, elf_position{-1, 0x10}).offset, 0x16u);
}

TEST(ReaderSymbols, IndexesByNameAndAddress)
{
    for (uint16_t type : {uint16_t{1}, uint16_t{2}}) {
        SCOPED_TRACE(type);
        ByteOrderGuard order;
        // This image is 64-bit and little-endian, and it carries RELA entries.
        SymImage im = makeSymImage(64, false, type, true);
        Reader rd(im.img);
        elf_reader* r = rd.r;
        ASSERT_NE(r, nullptr);
        elf_symbol_name_index names;
        elf_symbol_address_index addrs;
        // Builds both indexes in one pass over the symbol table.
        elf_reader_index_symbols(r, &names, &addrs);
        // The local symbol is left out; both "lo" symbols are in.
        EXPECT_EQ(names.entries.size(), 5u);
        EXPECT_EQ(addrs.entries.size(), 5u);
        const char* stored = nullptr;
        // stored is set to the index's own copy of the matched name.
        EXPECT_EQ(elf_reader_symbol_by_name(&names, "lo", &stored), elf_reader_symbol(r, 1));
        EXPECT_STREQ(stored, "lo");
        EXPECT_EQ(elf_reader_symbol_by_name(&names, "loc", nullptr), nullptr);
        // "d" is symbol 4, the symbol at .data offset 4.
        EXPECT_EQ(elf_reader_symbol_by_name(&names, "d", nullptr), elf_reader_symbol(r, 4));

        auto at = [&](uint64_t off) { return elf_position{kText, off}; };
        // symbol_at wants an exact match: 0x110 is symbol 2, and 0x104 holds no symbol.
        EXPECT_EQ(elf_reader_symbol_at(&addrs, r, at(0x110)), elf_reader_symbol(r, 2));
        EXPECT_EQ(elf_reader_symbol_at(&addrs, r, at(0x104)), nullptr);
        // symbol_before takes the last symbol at or below the key, so 0x100 itself returns lo.
        EXPECT_EQ(elf_reader_symbol_before(&addrs, r, at(0x10F)), elf_reader_symbol(r, 1));
        EXPECT_EQ(elf_reader_symbol_before(&addrs, r, at(0x100)), elf_reader_symbol(r, 1));
        // Equal distance goes to the later symbol.
        EXPECT_EQ(elf_reader_nearest_symbol(&addrs, r, at(0x108)), elf_reader_symbol(r, 2));
        // 0x107 is 7 bytes from lo and 9 bytes from symbol 2, so lo wins. 0x11F lies past symbol
        // 2, which is therefore the nearest.
        EXPECT_EQ(elf_reader_nearest_symbol(&addrs, r, at(0x107)), elf_reader_symbol(r, 1));
        EXPECT_EQ(elf_reader_nearest_symbol(&addrs, r, at(0x11F)), elf_reader_symbol(r, 2));
        // Symbol 5 lies nearer to .text 0x20 than lo does.
        EXPECT_EQ(elf_reader_nearest_symbol(&addrs, r, at(0x20)), elf_reader_symbol(r, 5));
        // Nothing in the key's section: none, even with symbols elsewhere.
        EXPECT_EQ(elf_reader_nearest_symbol(&addrs, r, elf_position{kSymtab, 0}), nullptr);
        // In .data, offset 1 is nearest to symbol 6 and offset 3 is nearest to symbol 4 at offset
        // 4.
        EXPECT_EQ(elf_reader_nearest_symbol(&addrs, r, elf_position{kData, 1}), elf_reader_symbol(r, 6));
        EXPECT_EQ(elf_reader_nearest_symbol(&addrs, r, elf_position{kData, 3}), elf_reader_symbol(r, 4));

        // A plain address locates nothing in a relocatable file.
        EXPECT_EQ(elf_reader_symbol_at_position(&addrs, r, elf_symbol_position{-1, 0x1110}),
                  type == 2 ? elf_reader_symbol(r, 2) : nullptr);
        // {2, 2} is .text 0x112, and the last symbol at or before it is symbol 2.
        EXPECT_EQ(elf_reader_symbol_before_position(&addrs, r, elf_symbol_position{2, 2}),
                  elf_reader_symbol(r, 2));
        // {1, 7} is .text 0x107, which is nearer to lo at 0x100 than to symbol 2 at 0x110.
        EXPECT_EQ(elf_reader_nearest_symbol_to_position(&addrs, r, elf_symbol_position{1, 7}),
                  elf_reader_symbol(r, 1));
        EXPECT_EQ(elf_reader_nearest_symbol_to_position(&addrs, r, elf_symbol_position{-1, 0x9000}), nullptr);

        // Any binding, less what the callback skips.
        elf_symbol_name_index all;
        // The callback returns true for the names to leave out. Here only "w" is dropped, whatever
        // its binding.
        elf_reader_index_symbols_filtered(r, &all, nullptr, [](const genelf_wide_symbol*, const char* name) {
            return strcmp(name, "w") == 0;
        });
        // The null symbol's name is the empty one at offset 0.
        EXPECT_EQ(all.entries.size(), 6u);
        EXPECT_NE(elf_reader_symbol_by_name(&all, "loc", nullptr), nullptr);
        EXPECT_EQ(elf_reader_symbol_by_name(&all, "w", nullptr), nullptr);
        // Passing null for both indexes is accepted and fills nothing.
        elf_reader_index_symbols(r, nullptr, nullptr);  // nothing to fill

        elf_symbol_name_index dyn;
        // This image gives no dynamic symbols, so the dynamic index stays empty.
        elf_reader_index_dynamic_symbols(r, &dyn, nullptr);
        EXPECT_TRUE(dyn.entries.empty());
    }
}

TEST(ReaderSymbols, Relocations)
{
    // Covers both byte orders, both classes, and both REL and RELA entries.
    struct Case {
        int cls;
        bool big;
        bool rela;
    };
    for (const Case& c :
         {Case{32, true, false}, Case{32, false, true}, Case{64, false, true}, Case{64, true, false}}) {
        // The trace key joins class and kind, e.g. 321 for ELF32 RELA and 640 for ELF64 REL.
        SCOPED_TRACE(c.cls * 10 + c.rela);
        ByteOrderGuard order;
        SymImage im = makeSymImage(c.cls, c.big, 1, c.rela);
        Reader rd(im.img);
        elf_reader* r = rd.r;
        ASSERT_NE(r, nullptr);
        // The stream is moved to .data offset 2 first, so the test can check that loading
        // relocations restores the reader's position.
        ASSERT_TRUE(r->seek_to_position(kData, 2));
        elf_relocation_index rel;
        ASSERT_TRUE(elf_reader_load_relocations(r, &rel, kText));
        EXPECT_EQ(rel.target, kText);
        EXPECT_EQ(rel.rela, c.rela);
        // The relocations are kept by place in .text. This image holds four of them.
        EXPECT_EQ(rel.relocations.size(), 4u);
        EXPECT_EQ(r->curr_position.section, kData);
        EXPECT_EQ(r->curr_position.offset, 2u);

        // The relocation at place 4 has type 3. Place 5 has no relocation, so the type is 0.
        EXPECT_EQ(elf_reader_relocation_type(&rel, 4), 3u);
        EXPECT_EQ(elf_reader_relocation_type(&rel, 5), 0u);
        elf_symbol_position sp;
        // Not PC-relative, on a word holding 8: REL adds the word.
        ASSERT_TRUE(elf_reader_resolve_relocation(&rel, &sp, 0, 8));
        EXPECT_EQ(sp.symbol, 4);
        // The relocation at place 0 names symbol 4. REL takes its addend from the word (8), while
        // RELA takes it from the entry (0).
        EXPECT_EQ(sp.offset, c.rela ? 0u : 8u);
        ASSERT_TRUE(elf_reader_resolve_relocation(&rel, &sp, 12, 7));
        // At place 12, the RELA addend from the entry is 0x20, while REL uses the word 7.
        EXPECT_EQ(sp.offset, c.rela ? 0x20u : 7u);
        // PC-relative: the symbol's value less the place.
        ASSERT_TRUE(elf_reader_resolve_relocation(&rel, &sp, 4, 0x40));
        EXPECT_EQ(sp.symbol, -1);
        EXPECT_EQ(sp.offset, 0xFCu);
        // Place 2 has no relocation. The result is false, and the word itself is returned as a
        // plain value.
        EXPECT_FALSE(elf_reader_resolve_relocation(&rel, &sp, 2, 0x55));
        EXPECT_EQ(sp.symbol, -1);
        EXPECT_EQ(sp.offset, 0x55u);

        // Words read from the section.
        ASSERT_TRUE(r->seek_to_position(kText, 0));
        // Reads one word at .text 0 through the relocation there. The stream advances by the word
        // size, which is class / 8.
        ASSERT_TRUE(elf_reader_read_relocated_word(&rel, &sp));
        EXPECT_EQ(sp.symbol, 4);
        EXPECT_EQ(r->curr_position.offset, static_cast<uint64_t>(c.cls / 8));
        elf_position pos;
        ASSERT_TRUE(r->seek_to_position(kText, 0));
        // The pointer read must resolve into the named section. It always reads 4 bytes, so the
        // stream ends at offset 4 in both classes.
        ASSERT_TRUE(elf_reader_read_pointer(&rel, &pos, ".data"));
        EXPECT_EQ(pos.section, kData);
        // REL adds the word read (4 bytes: the high half of an ELF64
        // big-endian word is 0).
        EXPECT_EQ(pos.offset, !c.rela && c.cls == 32 ? 6u : 4u);
        EXPECT_EQ(r->curr_position.offset, 4u);

        // A PC-relative relocation naming no symbol is the reader's error.
        {
            ExitRecorder exits;
            kvt_test::MessageCapture messages;
            // The relocation at place 8 names symbol 99, which is not in the table. The reader
            // reports it and calls the exit hook with 1, and the call returns false.
            EXPECT_FALSE(elf_reader_resolve_relocation(&rel, &sp, 8, 0));
            ASSERT_EQ(exits.codes().size(), 1u);
            EXPECT_EQ(exits.codes()[0], 1);
            ASSERT_EQ(messages.texts().size(), 1u);
            EXPECT_EQ(messages.texts()[0], "Relocation at 0x8 has invalid symbol number 99\n");
        }

        // With stored_addends set, every load comes back with rela false, even for an image with
        // RELA entries.
        r->stored_addends = true;
        elf_relocation_index stored;
        ASSERT_TRUE(elf_reader_load_relocations(r, &stored, kText));
        EXPECT_FALSE(stored.rela);
        elf_relocation_index none;
        // .data has no relocations, so the load fails. The target is still recorded.
        EXPECT_FALSE(elf_reader_load_relocations(r, &none, kData));
        EXPECT_EQ(none.target, kData);
    }
}

// The index takes the 24-bit symbol of an ELF32 r_info as signed: 0xFFFFFF
// is -1, no symbol. A 32-bit addend is sign-extended.
TEST(ReaderSymbols, Elf32RelocationSymbolsAreSigned)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        // Each entry is 12 bytes, so +4 is r_info and +8 is the addend of the entry at place 0.
        // +36 is the fourth entry, the one at place 12.
        ByteOrderGuard order;
        SymImage im = makeSymImage(32, big, 1, true);
        std::string img = im.img;
        const uint64_t at = im.b.sectionOffsets[kRel];
        // The entries at .text 0 and 12 (12 bytes each: place, info, addend).
        im.b.patch(img, at + 4, 0xFFFFFF02, 4);
        im.b.patch(img, at + 8, 0xFFFFFFFC, 4);
        // The symbol field 0x800001 has its top bit set, so it is sign-extended to 0xFF800001. The
        // type stays 5.
        im.b.patch(img, at + 36 + 4, 0x80000105, 4);
        Reader rd(img);
        ASSERT_NE(rd.r, nullptr);
        elf_relocation_index rel;
        ASSERT_TRUE(elf_reader_load_relocations(rd.r, &rel, kText));
        EXPECT_EQ(rel.relocations.at(0).r_info, 0xFFFFFFFF'00000002u);
        EXPECT_EQ(rel.relocations.at(0).addend, -4);
        EXPECT_EQ(rel.relocations.at(12).r_info, 0xFF800001'00000005u);
        EXPECT_EQ(rel.relocations.at(12).addend, 0x20);
        elf_symbol_position sp;
        // With no symbol, the result is a plain value made of the entry's addend: -4.
        ASSERT_TRUE(elf_reader_resolve_relocation(&rel, &sp, 0, 8));
        EXPECT_EQ(sp.symbol, -1);
        EXPECT_EQ(sp.offset, static_cast<uint64_t>(-4));
    }
}

TEST(ReaderSymbols, RelocationSectionsBeyondTheFileAreRefused)
{
    ByteOrderGuard order;
    SymImage im = makeSymImage(32, false, 1, false);
    std::string img = im.img;
    // sh_size of the relocation section: far beyond the file.
    im.b.patch(img, im.b.sectionHeaderOffset(kRel) + 20, 0x7FFFFFF8, 4);
    Reader rd(img);
    ASSERT_NE(rd.r, nullptr);
    ErrorFlag flag;
    AllocCounter counter;
    elf_relocation_index rel;
    // The load must fail before allocating. The error flag reads -1 and the allocation count stays
    // at 0.
    EXPECT_FALSE(elf_reader_load_relocations(rd.r, &rel, kText));
    EXPECT_EQ(flag.value(), -1);
    EXPECT_TRUE(rel.relocations.empty());
    EXPECT_EQ(counter.allocations(), 0u);
}

TEST(ReaderSymbols, MergingASecondaryFile)
{
    ByteOrderGuard order;
    // The primary has no symbols and its sections in another order: .data
    // first, and no .strtab-named section for the secondary's .symtab.
    ElfBuilder pb(32, true);
    Section data;
    data.name = ".data";
    data.data = "xxxx";
    pb.addSection(data);
    Section text;
    text.name = ".text";
    text.data = std::string(0x120, '\0');
    pb.addSection(text);
    Section dup = data;
    pb.addSection(dup);
    std::string primaryImg = pb.build();
    SymImage sec = makeSymImage(32, true, 1, false);
    Reader primary(primaryImg);
    Reader secondary(sec.img);
    ASSERT_NE(primary.r, nullptr);
    ASSERT_NE(secondary.r, nullptr);
    ASSERT_EQ(primary.r->symbols->symtab_count, 0u);
    AllocCounter counter;
    // The merge copies the secondary's 7 symbols into the empty primary table and rewrites each
    // st_shndx to the primary's index of the same name.
    elf_reader_merge_secondary(primary.r, secondary.r);
    EXPECT_TRUE(primary.r->secondary_symbols);
    ASSERT_EQ(primary.r->symbols->symtab_count, 7u);
    EXPECT_STREQ(elf_reader_symbol_name(primary.r, elf_reader_symbol(primary.r, 2)), "hi");
    EXPECT_EQ(elf_reader_symbol(primary.r, 1)->st_shndx, 2u);  // .text
    // Symbol 4 is in the secondary's .data. Among the two primary sections with that name, the
    // lower index wins.
    EXPECT_EQ(elf_reader_symbol(primary.r, 4)->st_shndx, 1u);  // .data: the first of two
    EXPECT_EQ(elf_reader_symbol(primary.r, 0)->st_shndx, 0u);
    EXPECT_EQ(secondary.r->symbols->symtab[1].st_shndx, 1u) << "the secondary keeps its own";

    // Replacing a table that has symbols is an internal error.
    ExitRecorder exits;
    kvt_test::MessageCapture messages;
    // A second merge finds a non-empty table. It reports an internal error and calls the exit
    // hook, and the table is left as it was.
    elf_reader_merge_secondary(primary.r, secondary.r);
    ASSERT_EQ(exits.codes().size(), 1u);
    ASSERT_FALSE(messages.texts().empty());
    EXPECT_EQ(messages.texts()[0], "Internal error: Tried to replace a non-empty symbol table");
    EXPECT_EQ(elf_reader_symbol(primary.r, 1)->st_shndx, 2u);

    // A secondary section whose name matches nothing moves its symbols to 0.
    Reader other(primaryImg);
    SymImage sec2 = makeSymImage(32, true, 1, false);
    std::string img2 = sec2.img;
    Reader secondary2(img2);
    // Rename .data of the secondary by pointing its name at ".text"+1.
    ElfBuilder pb2(32, true);
    Section only;
    only.name = ".text";
    only.data = "t";
    pb2.addSection(only);
    std::string onlyText = pb2.build();
    Reader primary2(onlyText);
    // The primary holds only .text. Symbols from the secondary's .data get section 0, while .text
    // symbols map to 1.
    elf_reader_merge_secondary(primary2.r, secondary2.r);
    EXPECT_EQ(elf_reader_symbol(primary2.r, 4)->st_shndx, 0u);
    EXPECT_EQ(elf_reader_symbol(primary2.r, 1)->st_shndx, 1u);
}
