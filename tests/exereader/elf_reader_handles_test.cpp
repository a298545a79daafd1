// Handles, load addresses, the extra reads, type texts and the dump of the
// executable reader.
#include <gtest/gtest.h>

#include <string>

#include "elf_builder.h"
#include "elf_images.h"
#include "exereader/elf_reader.h"
#include "exereader/elf_reader_symbols.h"
#include "support/message_capture.h"
#include "support/test_support.h"

using namespace elftest;

namespace {

// Match the order in which makeHImage adds its sections.
constexpr int32_t kText = 1;
constexpr int32_t kData = 2;

// Owns one reader over a temporary stream; r stays null if the stream cannot be made or opening
// fails.
struct Reader {
    elf_reader* r = nullptr;
    explicit Reader(const std::string& bytes, const char* name = "image")
    {
        FILE* f = memStream(bytes);
        uint32_t code = 0;
        if (f) r = elf_reader_open_stream(f, &code, name, true);
    }
    explicit Reader(elf_reader* reader) : r(reader) {}
    ~Reader() { elf_reader_destroy(r, 3); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
};

}  // namespace

TEST(ReaderExtras, Read24AlignAndStrings)
{
    for (bool big : {true, false}) {
        // Each pass restores the process-wide byte order, so the big-endian pass does not carry
        // into the little-endian one.
        ByteOrderGuard order;
        HImage im = makeHImage(big);
        Reader rd(im.img);
        elf_reader* r = rd.r;
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(r->seek_to_position(kData, 0));
        // .data starts 01 02 03, read as one 24-bit value in the image's byte order.
        EXPECT_EQ(elf_reader_read24(r), big ? 0x010203u : 0x030201u);
        EXPECT_EQ(r->curr_position.offset, 3u);

        char buf[10];
        // "ab" fits, so the result is its length, 2, while the position moves past the NUL from 3
        // to 6.
        EXPECT_EQ(elf_reader_read_string(r, buf, 10), 2);
        EXPECT_STREQ(buf, "ab");
        // Does not fit: "a" is kept, the count is of every byte read.
        EXPECT_EQ(elf_reader_read_string(r, buf, 2), 4);
        EXPECT_STREQ(buf, "a");
        EXPECT_EQ(r->curr_position.offset, 10u);
        // No NUL before the end of the section: reading stops there.
        EXPECT_EQ(elf_reader_read_string(r, buf, 2), 3);
        EXPECT_EQ(r->curr_position.offset, 13u);

        ASSERT_TRUE(r->seek_to_position(kText, 13));
        // 13 rounds up to 16, skipping 3 bytes; an offset already on the boundary, or a
        // non-positive alignment, skips nothing.
        EXPECT_EQ(elf_reader_align(r, 4), 3);
        EXPECT_EQ(r->curr_position.offset, 16u);
        ASSERT_TRUE(r->seek_to_position(kText, 12));
        EXPECT_EQ(elf_reader_align(r, 4), 0);
        EXPECT_EQ(r->curr_position.offset, 12u);
        EXPECT_EQ(elf_reader_align(r, 0), 0);
        EXPECT_EQ(elf_reader_align(r, -4), 0);
    }
}

TEST(ReaderExtras, TypeTextsAndPendingErrors)
{
    struct Case {
        uint16_t type;
        const char* text;
    };
    for (const Case& c : {Case{1, "relocatable"}, Case{2, "executable"}, Case{3, "shared library"},
                          Case{4, "<<unknown elf type>>"}}) {
        ByteOrderGuard order;
        HImage im = makeHImage(false, c.type);
        Reader rd(im.img);
        ASSERT_NE(rd.r, nullptr);
        EXPECT_STREQ(elf_reader_type_text(rd.r), c.text);
    }
    // A null reader gets the same unknown-type text as type 4.
    EXPECT_STREQ(elf_reader_type_text(nullptr), "<<unknown elf type>>");

    ByteOrderGuard order;
    HImage im = makeHImage(false);
    Reader rd(im.img);
    ASSERT_NE(rd.r, nullptr);
    rd.r->pending_error = ELF_READER_NOT_ELF;
    kvt_test::MessageCapture messages;
    elf_reader_report_pending_error(rd.r);
    ASSERT_EQ(messages.texts().size(), 1u);
    // The prefix is the name given by Reader's default argument; reporting then clears
    // pending_error.
    EXPECT_EQ(messages.texts()[0], "image: Not a valid ELF file");
    EXPECT_EQ(rd.r->pending_error, 0u);
}

TEST(ReaderExtras, LoadAddressesThroughProgramHeaders)
{
    ByteOrderGuard order;
    HImage im = makeHImage(true);
    Reader rd(im.img);
    elf_reader* r = rd.r;
    ASSERT_NE(r, nullptr);
    uint64_t textOff = r->section_headers[kText].sh_offset;
    uint64_t dataOff = r->section_headers[kData].sh_offset;
    const genelf_progheader* p = elf_reader_program_header_of_offset(r, textOff + 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->p_paddr, 0x8001000u);
    // The header without file contents is not in the offset table, so only two entries remain.
    EXPECT_EQ(r->pheader_offset_table.count, 2);
    EXPECT_EQ(elf_reader_program_header_of_offset(r, dataOff)->p_paddr, 0x9002000u);
    // One byte before .text and one past .data's 13 bytes both fall outside every loaded range.
    EXPECT_EQ(elf_reader_program_header_of_offset(r, textOff - 1), nullptr);
    EXPECT_EQ(elf_reader_program_header_of_offset(r, dataOff + 13), nullptr);

    // Without load_addresses: section addresses.
    EXPECT_EQ(elf_reader_load_address(r, elf_position{kText, 4}), 0x1004u);
    r->load_addresses = true;
    // With load_addresses the physical address is used: 0x8001000 + 4.
    EXPECT_EQ(elf_reader_load_address(r, elf_position{kText, 4}), 0x8001004u);
    EXPECT_EQ(elf_reader_load_address(r, elf_position{kData, 1}), 0x9002001u);
    // Section -1 and section 9 both give 0.
    EXPECT_EQ(elf_reader_load_address(r, elf_position{-1, 4}), 0u);
    EXPECT_EQ(elf_reader_load_address(r, elf_position{9, 4}), 0u);
    genelf_wide_symbol sym;
    sym.st_shndx = kData;
    sym.st_value = 0x2004;
    // The image is not relocatable, so the value 0x2004 is already an address; adding 1 gives
    // 0x2005.
    EXPECT_EQ(elf_reader_symbol_load_address(r, &sym, 1), 0x2005u);  // not relocatable
    EXPECT_EQ(elf_reader_symbol_load_address(r, nullptr, 1), 0u);

    HImage rel = makeHImage(true, 1);
    Reader rr(rel.img);
    ASSERT_NE(rr.r, nullptr);
    rr.r->load_addresses = true;
    sym.st_value = 4;
    // In the relocatable image the value is an offset into .data: 0x9002000 + 4 + 1.
    EXPECT_EQ(elf_reader_symbol_load_address(rr.r, &sym, 1), 0x9002005u);
    sym.st_shndx = 50;
    EXPECT_EQ(elf_reader_symbol_load_address(rr.r, &sym, 1), 0u);
    rr.r->load_addresses = false;
    sym.st_shndx = kData;
    // Without load_addresses the section address is used: 0x2000 + 4 + 1.
    EXPECT_EQ(elf_reader_symbol_load_address(rr.r, &sym, 1), 0x2005u);
}

TEST(ReaderExtras, HandlesKeepTheirOwnPositions)
{
    ByteOrderGuard order;
    kvt_test::TempDirEnv dir;
    HImage im = makeHImage(false);
    std::string path = dir.file("image.elf");
    // The image is written to a real path because switching to a new handle opens the file again.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(im.img.data(), 1, im.img.size(), f), im.img.size());
    fclose(f);
    uint32_t code = 0;
    Reader rd(elf_reader_open(path.c_str(), &code));
    elf_reader* r = rd.r;
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->seek_to_position(kData, 3));
    r->switch_to_handle(2);
    EXPECT_EQ(r->current_handle, 2);
    // A newly opened handle starts with no position and its own stream.
    EXPECT_EQ(r->curr_position.section, -1);
    ASSERT_NE(r->handles[2], nullptr);
    EXPECT_NE(r->handles[2], r->handles[0]);
    ASSERT_TRUE(r->seek_to_position(kText, 0x10));
    // Little-endian bytes 10 11 12 of .text.
    EXPECT_EQ(elf_reader_read24(r), 0x121110u);
    r->switch_to_handle(0);
    // Switching back restores handle 0's own position, unaffected by reads on handle 2.
    EXPECT_EQ(r->curr_position.section, kData);
    EXPECT_EQ(r->curr_position.offset, 3u);
    char buf[4];
    EXPECT_EQ(elf_reader_read_string(r, buf, 4), 2);
    EXPECT_STREQ(buf, "ab");
    r->switch_to_handle(2);
    // Handle 2 is still just past its 3-byte read at 0x10.
    EXPECT_EQ(r->curr_position.offset, 0x13u);
    EXPECT_EQ(elf_reader_read24(r), 0x151413u);

    // One handle shared by all numbers: the stream is positioned instead.
    Reader one(im.img, nullptr);
    ASSERT_NE(one.r, nullptr);
    one.r->only_one_handle = true;
    ASSERT_TRUE(one.r->seek_to_position(kText, 8));
    one.r->switch_to_handle(1);
    EXPECT_EQ(one.r->handles[1], one.r->handles[0]);
    ASSERT_TRUE(one.r->seek_to_position(kText, 0x20));
    one.r->switch_to_handle(0);
    // Each handle's saved position is sought again on the shared stream: offset 8 gives 08 09 0A,
    // and 0x20 gives 20 21 22.
    EXPECT_EQ(elf_reader_read24(one.r), 0x0A0908u);
    one.r->switch_to_handle(1);
    EXPECT_EQ(elf_reader_read24(one.r), 0x222120u);
    one.r->handles[1] = nullptr;  // shared with handle 0, closed once

    // Out-of-range numbers and a file that cannot be opened again are the
    // reader's internal errors.
    {
        ExitRecorder exits;
        kvt_test::MessageCapture messages;
        r->switch_to_handle(4);
        r->switch_to_handle(-1);
        // The recorder lets both failed switches return; current_handle stays 2.
        EXPECT_EQ(exits.codes().size(), 2u);
        EXPECT_EQ(r->current_handle, 2);
        ASSERT_FALSE(messages.texts().empty());
        EXPECT_NE(messages.texts()[0].find("Assertion failure (number >= 0 && number < max_handles)"),
                  std::string::npos);
        // With the file removed, handle 3 has no stream and cannot be opened.
        ASSERT_EQ(remove(path.c_str()), 0);
        messages.clear();
        r->switch_to_handle(3);
        EXPECT_EQ(exits.codes().size(), 3u);
        ASSERT_EQ(messages.texts().size(), 1u);
        EXPECT_EQ(messages.texts()[0].rfind("Internal error: elf_reader::switch_to_handle: cannot open `", 0),
                  0u);
        EXPECT_EQ(r->handles[3], nullptr);
    }
}

TEST(ReaderExtras, DetachedTeardownLeavesBorrowedPiecesAlone)
{
    ByteOrderGuard order;
    HImage im = makeHImage(false);
    FILE* f = memStream(im.img);
    ASSERT_NE(f, nullptr);
    uint32_t code = 0;
    // Opened directly rather than through Reader, because the test tears it down detached and
    // frees the pieces itself.
    elf_reader* r = elf_reader_open_stream(f, &code, "image", true);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(elf_reader_program_header_of_offset(r, r->section_headers[kText].sh_offset)->p_type, 1u);
    genelf_header* header = r->header;
    char* name = r->filename;
    genelf_progheader* ph = r->program_headers;
    genelf_secheader* sh = r->section_headers;
    char* names = r->section_names;
    elf_symbol_tables* syms = r->symbols;
    elf_reader_destroy_detached(r);
    // Everything borrowed is still there and still ours to free.
    EXPECT_EQ(header->e_shnum, 4u);
    EXPECT_EQ(sh[kText].sh_addr, 0x1000u);
    EXPECT_STREQ(name, "image");
    // The stream is still open and usable after the detached teardown.
    EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);
    fclose(f);
    delete header;
    gen_free_hook(name);
    gen_free_hook(ph);
    gen_free_hook(sh);
    gen_free_hook(names);
    elf_reader_destroy_symbols(syms, 1);
}

TEST(ReaderExtras, DumpAroundThePosition)
{
    ByteOrderGuard order;
    HImage im = makeHImage(false);
    Reader rd(im.img);
    elf_reader* r = rd.r;
    ASSERT_NE(r, nullptr);
    // .text sits at 0xA0 (52-byte header plus three 32-byte program headers is 0x94, rounded up to
    // 16), so offset 0x25 is file offset 0xC5.
    ASSERT_EQ(r->section_headers[kText].sh_offset % 16, 0u);
    ASSERT_TRUE(r->seek_to_position(kText, 0x25));
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    elf_reader_dump_to(r, out);
    rewind(out);
    std::string text;
    char chunk[512];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
    fclose(out);
    // The position is kept.
    EXPECT_EQ(r->curr_position.section, kText);
    EXPECT_EQ(r->curr_position.offset, 0x25u);
    // Reading after the dump starts at 0x25, so the dump left the position where it was.
    EXPECT_EQ(elf_reader_read24(r), 0x272625u);

    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    // Rows 0x10 to 0x60, one caret line under the 0x20 row, a header of three lines, and two
    // closing blank lines.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0].rfind("Elf reader at ", 0), 0u);
    EXPECT_NE(lines[0].find(" reading \"image\":"), std::string::npos);
    EXPECT_EQ(lines[1], "  File offset:     0xc5");
    EXPECT_EQ(lines[2], "  Section offset:  Section 1 (.text), offset 0x25");
    EXPECT_EQ(lines[3], "000000b0: 000010: 1011 1213 1415 1617 1819 1a1b 1c1d 1e1f  ................");
    EXPECT_EQ(lines[4], "000000c0: 000020: 2021 2223 2425 2627 2829 2a2b 2c2d 2e2f   !\"#$%&'()*+,-./");
    // Both carets mark byte 0x25. In the hex column the row prefix is 18 characters and byte 5
    // sits 12 further on, giving column 30. In the text column, which starts at 59, byte 5 gives
    // column 64.
    EXPECT_EQ(lines[5], std::string(30, ' ') + "^" + std::string(33, ' ') + "^");
    EXPECT_EQ(lines[6].substr(0, 22), "000000d0: 000030: 3031");
    EXPECT_EQ(lines[7].substr(0, 18), "000000e0: 000040: ");
    EXPECT_EQ(lines[8].substr(0, 18), "000000f0: 000050: ");
    EXPECT_EQ(lines[9], "00000100: 000060: 6061 6263 6465 6667 6869 6a6b 6c6d 6e6f  `abcdefghijklmno");
    EXPECT_EQ(lines[10], "");
    EXPECT_EQ(lines[11], "");

    // Near the start of the section the dump starts there and ends with
    // the section; the short line keeps the character column.
    ASSERT_TRUE(r->seek_to_position(kData, 2));
    out = tmpfile();
    ASSERT_NE(out, nullptr);
    elf_reader_dump_to(r, out);
    rewind(out);
    text.clear();
    while ((n = fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
    fclose(out);
    // The expected text leaves out each row's 10-character file-offset column; the caret at 23 =
    // 10 + 8 + 5 marks byte 2 ("03"). The 9 spaces keep the character column where a full row
    // would put it.
    const std::string expected = "000000: 0102 0361 6200 6162 6300 7879 7a" + std::string(9, ' ') +
                                 "...ab.abc.xyz\n" + std::string(23, ' ') + "^" + std::string(37, ' ') +
                                 "^\n\n\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}
