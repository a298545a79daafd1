// The reader object: opening, positioning, address queries, the sorted
// address table and overlaps, and hostile or cut-off files.
#include "exereader/elf_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "elf_builder.h"
#include "elf_images.h"
#include "support/message_capture.h"
#include "support/test_support.h"

using namespace elftest;

namespace {

// Opens in-memory bytes as a stream named "image". It returns null if the stream cannot be made,
// and error receives the code from a failed open.
elf_reader* openBytes(const std::string& bytes, uint32_t* error)
{
    FILE* f = memStream(bytes);
    if (!f) return nullptr;
    return elf_reader_open_stream(f, error, "image", true);
}

// Owns one reader and destroys it when it goes out of scope. Copying is deleted so the reader is
// never destroyed twice.
struct ReaderPtr {
    elf_reader* r = nullptr;
    explicit ReaderPtr(elf_reader* reader) : r(reader) {}
    ~ReaderPtr() { elf_reader_destroy(r, 3); }
    ReaderPtr(const ReaderPtr&) = delete;
    ReaderPtr& operator=(const ReaderPtr&) = delete;
    elf_reader* operator->() const { return r; }
};

}  // namespace

TEST(ElfReaderOpen, FailuresGiveTheirCodeOrAReport)
{
    kvt_test::TempDirEnv env;
    std::string missing = env.file("missing.elf");
    std::string text = env.file("text.txt");
    kvt_test::writeFile(text, "this is no ELF file at all");
    std::string shortElf = env.file("short.elf");
    kvt_test::writeFile(shortElf, std::string("\x7F"
                                              "ELF",
                                              4));
    // The count of open descriptors is taken before the failed opens and checked afterward, so
    // that any leaked descriptor shows.
    int fds = kvt_test::openDescriptorCount();
    struct Case {
        std::string path;
        uint32_t code;
        const char* text;
    } cases[] = {
        {missing, 1, "Cannot open file"},
        {env.path(), 1, "Cannot open file"},
        {text, 2, "Not a valid ELF file"},
    };
    for (const auto& c : cases) {
        uint32_t code = 0;
        // With a code pointer, a failure returns the code quietly. With null, it sends one code-3
        // message of the form "path: reason" instead.
        EXPECT_EQ(elf_reader_open(c.path.c_str(), &code), nullptr);
        EXPECT_EQ(code, c.code) << c.path;
        kvt_test::MessageCapture cap;
        EXPECT_EQ(elf_reader_open(c.path.c_str(), nullptr), nullptr);
        ASSERT_EQ(cap.messages().size(), 1u);
        EXPECT_EQ(cap.messages()[0].code, 3u);
        EXPECT_EQ(cap.messages()[0].text, c.path + ": " + c.text);
    }
    {
        // The magic alone: the library reports the short file.
        kvt_test::MessageCapture cap;
        ErrorFlag flag;
        uint32_t code = 0;
        EXPECT_EQ(elf_reader_open(shortElf.c_str(), &code), nullptr);
        EXPECT_EQ(code, 2u);
        EXPECT_EQ(flag.value(), -1);
    }
    EXPECT_EQ(kvt_test::openDescriptorCount(), fds);
    // 0 has its own text, and any code outside the table gives "Invalid error code".
    EXPECT_STREQ(elf_reader_error_text(0), "No error in ELF reader");
    EXPECT_STREQ(elf_reader_error_text(7), "Invalid error code");
}

TEST(ElfReaderOpen, ReadsBothClassesAndByteOrders)
{
    for (int cls : {32, 64}) {
        ByteOrderGuard order;
        // ELF32 is tested big-endian and ELF64 little-endian, so both classes and both byte orders
        // run.
        bool big = cls == 32;
        Image im = makeImage({cls, big});
        kvt_test::TempDirEnv env;
        std::string path = env.file("image.elf");
        kvt_test::writeFile(path, im.img);
        uint32_t code = 0;
        ReaderPtr r(elf_reader_open(path.c_str(), &code));
        ASSERT_NE(r.r, nullptr);
        EXPECT_EQ(r->elf_class, cls);
        EXPECT_EQ(r->big_endian, big);
        EXPECT_FALSE(r->relocatable);
        EXPECT_TRUE(elf_reader_is_executable(r.r));
        EXPECT_EQ(r->header->e_shnum, 9u);
        EXPECT_EQ(r->current_handle, 0);
        EXPECT_EQ(r->code_unit, 1);

        int32_t idx = -5;
        genelf_secheader* s = elf_reader_find_section(r.r, &idx, ".text");
        ASSERT_NE(s, nullptr);
        // The image holds two sections named .text, and the search returns the lower index.
        EXPECT_EQ(idx, 1);  // the lower of the two
        EXPECT_EQ(s->sh_offset, im.b.sectionOffsets[1]);
        idx = -5;
        // On a miss the index is left untouched, so it still reads -5.
        EXPECT_EQ(elf_reader_find_section(r.r, &idx, ".nothing"), nullptr);
        EXPECT_EQ(idx, -5);

        const elf_symbol_tables* t = r->symbols;
        ASSERT_EQ(t->symtab_count, 3u);
        EXPECT_STREQ(t->symtab_strings + t->symtab[1].st_name, "main");
        EXPECT_EQ(t->symtab[2].st_value, 0x2000u);
        EXPECT_EQ(t->symtab[2].st_shndx, 3u);
        EXPECT_EQ(t->dynsym_count, 2u);
        EXPECT_STREQ(t->dynsym_strings + t->dynsym[1].st_name, "main");

        // After open: at the image start, which no section holds.
        EXPECT_EQ(r->curr_position.section, -1);
        EXPECT_EQ(r->curr_position.offset, 0u);

        // Positioned at .data: the words read follow the file's byte order.
        ASSERT_TRUE(r->seek_to_position(3, 0));
        char buf[4] = {};
        EXPECT_EQ(elf_reader_read_bytes(r.r, 4, buf), 4);
        EXPECT_EQ(memcmp(buf, "DATA", 4), 0);
        EXPECT_EQ(r->curr_position.offset, 4u);
        ASSERT_TRUE(r->seek_to_position(1, 4));
        // The bytes at .text offset 4 are 04 05 06 07, so the 32-bit value depends on the byte
        // order.
        EXPECT_EQ(genelf_read32(r->stream), big ? 0x04050607u : 0x07060504u);
    }
}

TEST(ElfReaderOpen, FileWithoutSymbolsOpens)
{
    ImageOptions o;
    o.symbols = false;
    uint32_t code = 0;
    kvt_test::MessageCapture cap;
    ReaderPtr r(openBytes(makeImage(o).img, &code));
    ASSERT_NE(r.r, nullptr);
    // Without symbols the tables are empty and null, and the open succeeds with no message.
    EXPECT_EQ(r->symbols->symtab_count, 0u);
    EXPECT_EQ(r->symbols->symtab, nullptr);
    EXPECT_EQ(r->symbols->dynsym_count, 0u);
    EXPECT_TRUE(cap.messages().empty());
}

TEST(ElfReaderOpen, BadStringTableLinkEndsTheProgram)
{
    Image im = makeImage({});
    // Sets the string-table link of section 5 to 40, past the section count.
    im.b.patch(im.img, im.b.sectionHeaderOffset(5) + shLinkOff(64), 40, 4);
    // With the default exit behavior the process ends with code 1 and the message, so the check
    // runs in a child process.
    auto child = kvt_test::runInChild([&] {
        elf_reader* r = openBytes(im.img, nullptr);
        elf_reader_destroy(r, 3);
        return 0;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_NE(child.err.find("Invalid link to symbol table string table"), std::string::npos);

    // When the exit hook returns, the open fails cleanly.
    kvt_test::MessageCapture cap;
    // With the exit hook recorded, the hook returns, the open fails with code 2, and one code-3
    // message is left.
    ExitRecorder exits;
    uint32_t code = 0;
    EXPECT_EQ(openBytes(im.img, &code), nullptr);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(exits.codes(), std::vector<int32_t>{1});
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].code, 3u);
}

TEST(ElfReaderPosition, FileOffsetsMapToSections)
{
    Image im = makeImage({32, true});
    ReaderPtr r(openBytes(im.img, nullptr));
    ASSERT_NE(r.r, nullptr);
    // File offset 0 lies in the ELF header, inside no section. The seek fails and the position
    // stays {-1, 0}.
    EXPECT_FALSE(elf_reader_seek_file_offset(r.r, 0));
    EXPECT_EQ(r->curr_position.section, -1);
    EXPECT_EQ(r->curr_position.offset, 0u);

    // .bss (2) has the same file offset as .data (3) but holds no bytes.
    ASSERT_EQ(im.b.sectionOffsets[2], im.b.sectionOffsets[3]);
    // .bss holds no file bytes, so the offset is given to .data, and the stream moves to the
    // matching file offset.
    EXPECT_TRUE(elf_reader_seek_file_offset(r.r, im.b.sectionOffsets[3] + 3));
    EXPECT_EQ(r->curr_position.section, 3);
    EXPECT_EQ(r->curr_position.offset, 3u);
    EXPECT_EQ(ftell(r->stream), static_cast<long>(im.b.sectionOffsets[3] + 3));
    // Within the current section the section is kept.
    EXPECT_TRUE(elf_reader_seek_file_offset(r.r, im.b.sectionOffsets[3] + 7));
    EXPECT_EQ(r->curr_position.section, 3);
    EXPECT_EQ(r->curr_position.offset, 7u);
    EXPECT_TRUE(elf_reader_seek_file_offset(r.r, im.b.sectionOffsets[1] + 0x3F));
    EXPECT_EQ(r->curr_position.section, 1);
    // An offset of all ones is past the file and is refused.
    EXPECT_FALSE(elf_reader_seek_file_offset(r.r, ~uint64_t{0}));
}

TEST(ElfReaderPosition, SeekToPositionTable)
{
    Image im = makeImage({});
    ReaderPtr r(openBytes(im.img, nullptr));
    ASSERT_NE(r.r, nullptr);
    uint64_t dataSize = r->section_headers[3].sh_size;
    struct Case {
        int32_t section;
        uint64_t offset;
        bool ok;
    } cases[] = {
        {3, 0, true},
        {3, dataSize, true},
        {3, dataSize + 1, false},
        {-1, 5, true},
        {-1, ~uint64_t{0}, false},
        {3, uint64_t{1} << 63, false},
        {9, 0, false},
        {-2, 0, false},
        {INT32_MAX, 0, false},
    };
    for (const auto& c : cases) {
        // Each case starts from {1, 2}, so a failed seek can be checked for leaving both the
        // position and the stream unchanged.
        ASSERT_TRUE(r->seek_to_position(1, 2));
        EXPECT_EQ(r->seek_to_position(c.section, c.offset), c.ok) << c.section << " " << c.offset;
        // A section of -1 treats the offset as a raw file offset. Offset 1 << 63, section 9 (equal
        // to the section count) and negative sections are all refused.
        elf_position want = c.ok ? elf_position{c.section, c.offset} : elf_position{1, 2};
        EXPECT_EQ(r->curr_position.section, want.section);
        EXPECT_EQ(r->curr_position.offset, want.offset);
        uint64_t file =
            c.ok ? (c.section == -1 ? c.offset : r->section_headers[c.section].sh_offset + c.offset)
                 : r->section_headers[1].sh_offset + 2;
        EXPECT_EQ(static_cast<uint64_t>(ftell(r->stream)), file);
    }
}

TEST(ElfReaderAddress, LocateAndSectionOfAddress)
{
    Image im = makeImage({});
    ReaderPtr r(openBytes(im.img, nullptr));
    ASSERT_NE(r.r, nullptr);
    elf_position p;
    // .text starts at 0x1000, so 0x1010 is offset 0x10. 0x30FF falls in section 2.
    EXPECT_EQ(elf_reader_section_of_address(r.r, 0x1010), 1);
    ASSERT_TRUE(elf_reader_locate_address(r.r, &p, 0x1010, -1));
    EXPECT_EQ(p.section, 1);
    EXPECT_EQ(p.offset, 0x10u);
    EXPECT_TRUE(elf_reader_locate_address(r.r, &p, 0x30FF, -1));
    EXPECT_EQ(p.section, 2);

    // One past the end of .data, which no section follows directly.
    EXPECT_FALSE(elf_reader_locate_address(r.r, &p, 0x2008, -1));
    EXPECT_EQ(p.section, -1);
    EXPECT_EQ(p.offset, 0x2008u);
    // With section 3 as a hint, the end offset 8 is accepted. Addresses past it or below the start
    // fail, as do the hints 9 and -7.
    ASSERT_TRUE(elf_reader_locate_address(r.r, &p, 0x2008, 3));
    EXPECT_EQ(p.section, 3);
    EXPECT_EQ(p.offset, 8u);
    EXPECT_FALSE(elf_reader_locate_address(r.r, &p, 0x2009, 3));
    EXPECT_FALSE(elf_reader_locate_address(r.r, &p, 0x1FFF, 3));
    EXPECT_FALSE(elf_reader_locate_address(r.r, &p, 0xFFF, -1));
    EXPECT_FALSE(elf_reader_locate_address(r.r, &p, 0x1000, 9));
    EXPECT_FALSE(elf_reader_locate_address(r.r, &p, 0x1000, -7));
    EXPECT_EQ(elf_reader_section_of_address(r.r, 0x5000), -1);
    // Not allocated: never found by address.
    EXPECT_EQ(r->section_address_table.count, 3);
}

TEST(ElfReaderAddress, Machine118CountsCodeInTwoByteUnits)
{
    Image im = makeImage({32, false, 118});
    ReaderPtr r(openBytes(im.img, nullptr));
    ASSERT_NE(r.r, nullptr);
    EXPECT_TRUE(r->machine_118);
    EXPECT_EQ(r->code_unit, 2);
    elf_position p;
    // Addresses count 2-byte units here: 0x10 units past 0x1000 are byte offset 0x20.
    ASSERT_TRUE(elf_reader_locate_address(r.r, &p, 0x1010, -1));
    EXPECT_EQ(p.section, 1);
    EXPECT_EQ(p.offset, 0x20u);
    // 0x40 bytes are 0x20 units: 0x101F is the last, 0x1020 is past it.
    EXPECT_TRUE(elf_reader_locate_address(r.r, &p, 0x101F, -1));
    EXPECT_FALSE(elf_reader_locate_address(r.r, &p, 0x1020, -1));
    // With a hint, the end of the section is allowed: 0x20 units give byte offset 0x40.
    EXPECT_TRUE(elf_reader_locate_address(r.r, &p, 0x1020, 1));
    EXPECT_EQ(p.offset, 0x40u);
    // Far above the section: the byte offset would wrap to a small number.
    EXPECT_FALSE(elf_reader_locate_address(r.r, &p, 0x1000 + (uint64_t{1} << 63), 1));
    // Only executable sections are in the address table.
    EXPECT_FALSE(elf_reader_locate_address(r.r, &p, 0x2000, -1));
}

TEST(ElfReaderAddress, MachineFacts)
{
    struct Case {
        uint16_t machine;
        uint32_t reloc;
    } cases[] = {{40, 3}, {4, 4}, {52, 4}, {183, 261}, {62, 0}, {118, 0}};
    for (const auto& c : cases) {
        ReaderPtr r(openBytes(makeImage({64, false, c.machine}).img, nullptr));
        ASSERT_NE(r.r, nullptr);
        EXPECT_EQ(r->pcrel32_reloc_type, c.reloc) << c.machine;
        EXPECT_EQ(r->machine_118, c.machine == 118);
    }
}

TEST(ElfReaderAddress, RelocatableFilesHaveNoAddresses)
{
    // Both type 1 and type 7 images are treated as relocatable.
    for (uint16_t type : {uint16_t{1}, uint16_t{7}}) {
        ReaderPtr r(openBytes(makeImage({64, false, 62, type}).img, nullptr));
        ASSERT_NE(r.r, nullptr);
        EXPECT_TRUE(r->relocatable);
        EXPECT_TRUE(elf_reader_is_relocatable(r.r));
        elf_position p;
        EXPECT_FALSE(elf_reader_locate_address(r.r, &p, 0x1010, -1));
        EXPECT_EQ(elf_reader_section_of_address(r.r, 0x2000), -1);
        // The address table is built but left empty, so every address lookup fails.
        EXPECT_TRUE(r->section_table_built);
        EXPECT_TRUE(r->section_address_table.empty());
    }
}

TEST(ElfReaderAddress, OverlappingSectionsAreDroppedWithOneWarning)
{
    ElfBuilder b(64, false);
    // Each section gets flags 3, a chosen address, and size bytes of data.
    auto add = [&](const char* name, uint64_t addr, size_t size) {
        Section s;
        s.name = name;
        s.flags = 3;
        s.addr = addr;
        s.data = std::string(size, 'z');
        return b.addSection(s);
    };
    uint32_t a = add(".a", 0x1000, 0x10);
    uint32_t bb = add(".b", 0x1000, 0x10);
    uint32_t c = add(".c", 0x1008, 0x10);
    uint32_t d = add(".d", 0x1010, 0x10);
    ReaderPtr r(openBytes(b.build(), nullptr));
    ASSERT_NE(r.r, nullptr);
    kvt_test::MessageCapture cap;
    // Sorting the equal .a and .b puts .b first, so .a is the one dropped.
    EXPECT_EQ(elf_reader_section_of_address(r.r, 0x1004), static_cast<int32_t>(bb));
    EXPECT_EQ(cap.texts(),
              (std::vector<std::string>{"Section `.a' will be ignored because it overlaps `.b'",
                                        "Section `.c' will be ignored because it overlaps `.b'"}));
    EXPECT_EQ(cap.messages()[0].code, 4u);
    // A dropped section gets address all ones and size 0, so it matches no address.
    EXPECT_EQ(r->section_headers[a].sh_addr, ~uint64_t{0});
    EXPECT_EQ(r->section_headers[a].sh_size, 0u);
    EXPECT_EQ(r->section_headers[c].sh_size, 0u);
    EXPECT_EQ(r->section_address_table.count, 2);
    // The table is built at the first lookup. A later lookup reuses it and adds no warning.
    EXPECT_EQ(elf_reader_section_of_address(r.r, 0x1014), static_cast<int32_t>(d));
    EXPECT_EQ(cap.messages().size(), 2u);  // built once
}

TEST(ElfReaderAddress, InternalAssertionOnASecondBuild)
{
    ReaderPtr r(openBytes(makeImage({}).img, nullptr));
    ASSERT_NE(r.r, nullptr);
    // The first call builds the table. The second fails the reader's assertion, sends a code-1
    // message and calls the exit hook with 1.
    elf_reader_build_section_address_table(r.r, nullptr);
    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    elf_reader_build_section_address_table(r.r, nullptr);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].code, 1u);
    EXPECT_NE(cap.messages()[0].text.find("Internal error: src/exereader/elf_reader:"), std::string::npos);
    EXPECT_NE(cap.messages()[0].text.find(": Assertion failure (section_address_table.empty())"),
              std::string::npos);
    EXPECT_EQ(exits.codes(), std::vector<int32_t>{1});
}

TEST(ElfReaderError, KindsLevelsAndLongFormats)
{
    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    // Level 2 prints nothing. Level 1 gives code 4 and level 0 gives code 3. An internal error
    // adds the "Internal error: " prefix and code 1.
    elf_reader_error(false, 2, "silent");
    elf_reader_error(false, 1, "warn %d", 7);
    elf_reader_error(false, 0, "error %s", "x");
    elf_reader_error(true, 1, "inside %d", 1);
    std::string long199(199, 'a');
    std::string long210(210, 'b');
    std::string long300(300, 'c');
    // A 199-character internal message keeps its prefix. At 210 characters the prefix is dropped.
    // A 300-character message is replaced by a fixed text.
    elf_reader_error(true, 1, long199.c_str());
    elf_reader_error(true, 1, long210.c_str());
    elf_reader_error(false, 1, long300.c_str());
    ASSERT_EQ(cap.messages().size(), 6u);
    EXPECT_EQ(cap.messages()[0].code, 4u);
    EXPECT_EQ(cap.messages()[0].text, "warn 7");
    EXPECT_EQ(cap.messages()[1].code, 3u);
    EXPECT_EQ(cap.messages()[1].text, "error x");
    EXPECT_EQ(cap.messages()[2].code, 1u);
    EXPECT_EQ(cap.messages()[2].text, "Internal error: inside 1");
    EXPECT_EQ(cap.messages()[3].text, "Internal error: " + long199);
    EXPECT_EQ(cap.messages()[4].text, long210);
    EXPECT_EQ(cap.messages()[5].text, "Error message too long!");
    // Of all these calls, only one reaches the exit hook, with code 1.
    EXPECT_EQ(exits.codes(), std::vector<int32_t>{1});
}

// ---------------------------------------------------------------------------
// The sorted table

namespace {

// sh_addr is the key the array sorts and searches on. sh_name records each header's starting
// index, so the order after sorting can be checked.
std::vector<genelf_secheader> headersWithKeys(const std::vector<uint64_t>& keys)
{
    std::vector<genelf_secheader> h(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        h[i].sh_addr = keys[i];
        h[i].sh_name = static_cast<uint32_t>(i);  // identity
    }
    return h;
}

}  // namespace

TEST(PtrArray, QuicksortSortsEveryPatternWithTies)
{
    for (int n = 2; n <= 12; ++n) {
        for (uint32_t seed = 0; seed < 40; ++seed) {
            std::vector<uint64_t> keys;
            // A linear congruential step. seed % 4 + 1 gives between 1 and 4 distinct keys, which
            // forces many ties.
            uint32_t x = seed * 2654435761u + static_cast<uint32_t>(n);
            for (int i = 0; i < n; ++i) {
                x = x * 1103515245u + 12345u;
                keys.push_back((x >> 16) % (seed % 4 + 1));  // few distinct keys: many ties
            }
            auto h = headersWithKeys(keys);
            ptr_array<genelf_secheader> a;
            for (auto& e : h) ptr_array_append(&a, &e);
            // After sorting, the keys must not decrease and the ids must be a permutation of
            // 0..n-1.
            ptr_array_sort(&a);
            std::vector<uint32_t> ids;
            for (int i = 0; i < a.count; ++i) {
                if (i > 0) {
                    EXPECT_LE(a.items[i - 1]->sh_addr, a.items[i]->sh_addr) << n << "/" << seed;
                }
                ids.push_back(a.items[i]->sh_name);
            }
            std::sort(ids.begin(), ids.end());
            for (int i = 0; i < n; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], static_cast<uint32_t>(i));
            ptr_array_free(&a);
        }
    }
}

TEST(PtrArray, TieOrderOfTheExactSteps)
{
    // Worked by hand from the steps: small arrays swap on >=, so three
    // equal keys end reversed; the partitioning form moves its pivot.
    struct Case {
        std::vector<uint64_t> keys;
        std::vector<uint32_t> order;
    } cases[] = {
        {{5, 5}, {1, 0}},
        {{5, 5, 5}, {2, 1, 0}},
        {{1, 2, 1}, {2, 0, 1}},
        {{3, 3, 3, 3, 3, 3}, {4, 5, 3, 0, 1, 2}},
    };
    for (const auto& c : cases) {
        auto h = headersWithKeys(c.keys);
        ptr_array<genelf_secheader> a;
        for (auto& e : h) ptr_array_append(&a, &e);
        ptr_array_sort(&a);
        std::vector<uint32_t> got;
        for (int i = 0; i < a.count; ++i) got.push_back(a.items[i]->sh_name);
        EXPECT_EQ(got, c.order) << c.keys.size();
        ptr_array_free(&a);
    }
}

TEST(PtrArray, FindGivesTheFirstEqualOrTheLastSmaller)
{
    auto h = headersWithKeys({10, 20, 20, 30});
    ptr_array<genelf_secheader> a;
    // Searching an empty array returns null.
    EXPECT_EQ(ptr_array_find(&a, 10), nullptr);
    for (auto& e : h) ptr_array_append(&a, &e);
    // Four appends make the first allocation, which holds 16 entries.
    EXPECT_EQ(a.capacity, 16);
    struct Case {
        uint64_t key;
        int want;  // index, -1 none
    } cases[] = {{5, -1}, {10, 0}, {15, 0}, {20, 1}, {25, 2}, {30, 3}, {99, 3}};
    for (const auto& c : cases) {
        genelf_secheader* got = ptr_array_find(&a, c.key);
        genelf_secheader* want = c.want < 0 ? nullptr : &h[static_cast<size_t>(c.want)];
        EXPECT_EQ(got, want) << c.key;
    }
    ptr_array_free(&a);
    // Freeing nulls the items and zeroes the count.
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.count, 0);
}

// ---------------------------------------------------------------------------
// Hostile and cut-off files

TEST(ElfReaderHostile, CutOffAtEveryLengthFailsCleanly)
{
    for (int cls : {32, 64}) {
        Image im = makeImage({cls, cls == 32});
        kvt_test::MessageCapture cap;
        ExitRecorder exits;
        ErrorFlag flag;
        // Every prefix shorter than the whole file is tried. Each must fail with code 2 and no
        // exit, and destroying the null result must be accepted.
        for (size_t len = 0; len < im.img.size(); ++len) {
            flag.reset();
            uint32_t code = 0;
            elf_reader* r = openBytes(im.img.substr(0, len), &code);
            // The section-header table ends the file: every cut loses some.
            EXPECT_EQ(r, nullptr) << cls << " " << len;
            EXPECT_EQ(code, 2u) << len;
            elf_reader_destroy(r, 3);
        }
        EXPECT_TRUE(exits.codes().empty());
        // The whole image still opens, so the failures above come from the cuts alone.
        ReaderPtr whole(openBytes(im.img, nullptr));
        EXPECT_NE(whole.r, nullptr);
    }
}

TEST(ElfReaderHostile, CutOffFilesEndWithCodeOneWithoutTheFlag)
{
    Image im = makeImage({64, false});
    // The cut points are inside the ELF header, just after a 64-byte header, 4 bytes into section
    // 5, and one byte short of the end.
    for (size_t len : {size_t{20}, size_t{64}, im.b.sectionOffsets[5] + 4, im.img.size() - 1}) {
        // Without an error flag or an exit hook, a cut-off file ends the process with code 1. Each
        // cut runs in a child process.
        auto child = kvt_test::runInChild([&] {
            elf_reader* r = openBytes(im.img.substr(0, len), nullptr);
            elf_reader_destroy(r, 3);
            return 0;
        });
        EXPECT_TRUE(child.exited) << len;
        EXPECT_EQ(child.exitCode, 1) << len << child.err;
    }
}

TEST(ElfReaderHostile, SizesFromTheFileNeverDriveLargeAllocations)
{
    for (int cls : {32, 64}) {
        int w = cls == 32 ? 4 : 8;
        Image im = makeImage({cls, false});
        std::vector<std::string> bad;
        std::string s = im.img;  // a huge string table
        // The sizes patched below are standard ELF header and section-header fields. Each one
        // claims far more than the file holds.
        im.b.patch(s, im.b.sectionHeaderOffset(6) + shSizeOff(cls), 0x7FFFFFF0u, w);
        bad.push_back(s);
        s = im.img;  // a huge symbol table
        im.b.patch(s, im.b.sectionHeaderOffset(5) + shSizeOff(cls), 0x7FFFFFF0u, w);
        bad.push_back(s);
        s = im.img;  // extended numbering with 2^32 - 1 sections
        // e_shnum of 0 sends the count to sh_size of section header 0, which is set to 0xFFFFFFFF
        // here.
        im.b.patch(s, cls == 32 ? 48 : 60, 0, 2);
        im.b.patch(s, im.b.shoff + shSizeOff(cls), 0xFFFFFFFFu, w);
        bad.push_back(s);
        s = im.img;  // a name-table index past the table
        im.b.patch(s, cls == 32 ? 50 : 62, 200, 2);
        bad.push_back(s);
        s = im.img;  // program headers out of the file
        im.b.patch(s, cls == 32 ? 44 : 56, 0xFFFF, 2);
        im.b.patch(s, cls == 32 ? 28 : 32, 0x100, w);
        bad.push_back(s);
        s = im.img;  // a section header entry smaller than the record
        im.b.patch(s, cls == 32 ? 46 : 58, 8, 2);
        bad.push_back(s);
        for (size_t i = 0; i < bad.size(); ++i) {
            kvt_test::MessageCapture cap;
            ExitRecorder exits;
            ErrorFlag flag;
            AllocCounter allocs;
            uint32_t code = 0;
            elf_reader* r = openBytes(bad[i], &code);
            EXPECT_EQ(r, nullptr) << cls << " case " << i;
            EXPECT_EQ(code, 2u);
            // Each bad file must be refused with code 2 and no exit, before any allocation reaches
            // 64 KiB.
            EXPECT_LT(allocs.largest(), 64 * 1024u) << cls << " case " << i;
            EXPECT_TRUE(exits.codes().empty());
            elf_reader_destroy(r, 3);
        }
    }
}

TEST(ElfReaderHostile, SectionCountBeyondSignedIndicesIsRefused)
{
    Image im = makeImage({64, false});
    // e_shnum is 0, and the count taken from section header 0 is 0x80000000, one past INT32_MAX.
    im.b.patch(im.img, 60, 0, 2);
    im.b.patch(im.img, im.b.shoff + shSizeOff(64), 0x80000000u, 8);
    kvt_test::MessageCapture cap;
    ErrorFlag flag;
    uint32_t code = 0;
    EXPECT_EQ(openBytes(im.img, &code), nullptr);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(flag.value(), -1);
}

TEST(ElfReaderHostile, SectionsBeyondAnyFileOffsetHoldNoPosition)
{
    Image im = makeImage({64, false});
    // Offset 24 in an ELF64 section header is sh_offset. .bss is moved near the top of the signed
    // 64-bit range.
    im.b.patch(im.img, im.b.sectionHeaderOffset(2) + 24, 0x7FFFFFFFFFFFFFF0ull, 8);  // .bss sh_offset
    ReaderPtr r(openBytes(im.img, nullptr));
    ASSERT_NE(r.r, nullptr);
    ASSERT_TRUE(r->seek_to_position(3, 1));
    // Without a flag the failed seek ends the program as a checked seek does.
    auto child = kvt_test::runInChild([&] {
        (void)r->seek_to_position(2, 0x8);
        return 0;
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_NE(child.err.find("seek failed to 0x7ffffffffffffff8 in file"), std::string::npos) << child.err;

    ErrorFlag flag;
    kvt_test::MessageCapture cap;
    // 0x7FFFFFFFFFFFFFF0 + 0x20 overflows the signed range and is refused before the stream is
    // touched, so the flag stays 0.
    EXPECT_FALSE(r->seek_to_position(2, 0x20));  // past the signed 64-bit range
    EXPECT_EQ(flag.value(), 0);
    // 0x7FFFFFFFFFFFFFF8 fits the range, but the system refuses the seek and the flag becomes -1.
    EXPECT_FALSE(r->seek_to_position(2, 0x8));  // a seek the system refuses
    EXPECT_EQ(flag.value(), -1);
    EXPECT_FALSE(elf_reader_seek_file_offset(r.r, 0x7FFFFFFFFFFFFFF8ull));
    // After all three failures, the position and the stream are still at {3, 1}.
    EXPECT_EQ(r->curr_position.section, 3);
    EXPECT_EQ(r->curr_position.offset, 1u);
    EXPECT_EQ(ftell(r->stream), static_cast<long>(r->section_headers[3].sh_offset + 1));
}

TEST(ElfReaderHostile, NamesOutsideTheNameTableMatchNothing)
{
    Image im = makeImage({});
    // .data's name offset is set past the name table, so .data cannot be found by name.
    im.b.patch(im.img, im.b.sectionHeaderOffset(3), 0x7FFFFFFF, 4);  // .data's sh_name
    ReaderPtr r(openBytes(im.img, nullptr));
    ASSERT_NE(r.r, nullptr);
    int32_t idx = -1;
    EXPECT_EQ(elf_reader_find_section(r.r, &idx, ".data"), nullptr);
    // The empty name matches section 0.
    EXPECT_EQ(elf_reader_find_section(r.r, &idx, ""), &r->section_headers[0]);
}
