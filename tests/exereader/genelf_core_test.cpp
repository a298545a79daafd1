// Byte order, error policy, identification, headers, section and program
// headers of the ELF library.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "elf_builder.h"
#include "exereader/genelf.h"
#include "shared/gen_alloc.h"
#include "support/message_capture.h"
#include "support/test_support.h"

using namespace elftest;

namespace {

// Header field offsets of the two classes.
struct HeaderLayout {
    // Offsets of e_shoff, e_shentsize, e_shnum, e_shstrndx, e_phentsize and e_phnum in the ELF
    // header. Width is the byte size (4 or 8) of address-sized fields, used when patching sh_size.
    uint64_t shoff, shentsize, shnum, shstrndx, phentsize, phnum;
    int width;
};
constexpr HeaderLayout kH32{32, 46, 48, 50, 42, 44, 4};
constexpr HeaderLayout kH64{40, 58, 60, 62, 54, 56, 8};

// Offsets of sh_size and sh_link in a section header.
uint64_t shSizeOff(int cls)
{
    return cls == 32 ? 20 : 32;
}
uint64_t shLinkOff(int cls)
{
    return cls == 32 ? 24 : 40;
}
// Offset of sh_offset in a section header.
uint64_t shOffsetOff(int cls)
{
    return cls == 32 ? 16 : 24;
}

// Builds an image with a 16-byte .text and a 4-byte .data. The tests read four sections from it,
// with the name table at index 3 and .data at index 2.
ElfBuilder twoSections(int cls, bool big)
{
    ElfBuilder b(cls, big);
    Section text;
    text.name = ".text";
    text.flags = 6;
    text.addr = 0x1000;
    text.data = std::string(16, '\x90');
    b.addSection(text);
    Section data;
    data.name = ".data";
    data.flags = 3;
    data.addr = 0x2000;
    data.data = "DATA";
    b.addSection(data);
    return b;
}

// Owns one memory stream and closes it only if it was made. Copying is deleted, so the FILE is
// closed exactly once.
struct Stream {
    explicit Stream(const std::string& bytes) : f(memStream(bytes)) {}
    ~Stream()
    {
        if (f) fclose(f);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    FILE* f;
};

}  // namespace

// Byte order is global state set by the last header read. After the 32-bit big-endian header, the
// four data bytes read as 0x01020304; after the 64-bit little-endian one, they read as 0x04030201.
TEST(GenelfByteOrder, FollowsTheLastHeaderRead)
{
    ByteOrderGuard order;
    Stream be(twoSections(32, true).build());
    Stream le(twoSections(64, false).build());
    Stream data(std::string("\x01\x02\x03\x04", 4));

    elf32_header h32;
    ASSERT_NE(elf_readheader(be.f, &h32), nullptr);
    EXPECT_EQ(genelf_read32(data.f), 0x01020304u);

    genelf_header hx;
    ASSERT_NE(genelf_readXheader(le.f, 0, &hx, 64), nullptr);
    // The first read consumed all four bytes.
    rewind(data.f);
    EXPECT_EQ(genelf_read32(data.f), 0x04030201u);
    EXPECT_EQ(hx.e_shnum, 4u);
    EXPECT_EQ(hx.e_shstrndx, 3u);
}

// EI_DATA values 0 and 3 are neither LSB nor MSB. The header read still succeeds and sets LSB,
// overriding the MSB set just before and the image's own big-endian layout.
TEST(GenelfByteOrder, UnknownDataEncodingsReadLeastSignificantFirst)
{
    ByteOrderGuard order;
    for (char ei_data : {'\0', '\x03'}) {
        std::string img = twoSections(32, true).build();
        img[GENELF_EI_DATA] = ei_data;
        Stream s(img);
        Stream data(std::string("\x01\x02\x03\x04", 4));
        genelf_set_byte_order(GENELF_ORDER_MSB);
        elf32_header h;
        ASSERT_TRUE(elf_readheader_fields(s.f, &h));
        EXPECT_EQ(genelf_byte_order(), GENELF_ORDER_LSB);
        EXPECT_EQ(genelf_read32(data.f), 0x04030201u);
    }
}

// Missing bytes read as 0xFF. In LSB order the single 0x12 plus three missing bytes gives
// 0xFFFFFF12, and every read after the end is all ones.
TEST(GenelfByteOrder, EndOfFileBytesReadAsAllOnes)
{
    ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_LSB);
    Stream s(std::string("\x12", 1));
    EXPECT_EQ(genelf_read32(s.f), 0xFFFFFF12u);
    EXPECT_EQ(genelf_read64(s.f), ~uint64_t{0});
    EXPECT_EQ(genelf_read16(s.f), 0xFFFFu);
}

// With no order set, a read reports "internal, endian not set" with code 2 (errno is 0), records
// exit code 1, returns 0 and leaves the stream at 0.
TEST(GenelfByteOrder, UnsetOrderIsAnInternalError)
{
    ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_UNSET);
    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    Stream s(std::string("\x01\x02\x03\x04", 4));
    errno = 0;
    EXPECT_EQ(genelf_read32(s.f), 0u);
    EXPECT_EQ(ftell(s.f), 0);  // nothing consumed
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].text, "internal, endian not set");
    EXPECT_EQ(cap.messages()[0].code, 2u);
    EXPECT_EQ(exits.codes(), std::vector<int32_t>{1});
}

// Expected bytes: 01 02 and 03 04 05 06 in MSB order, then 0E down to 07 in LSB order. With the
// order unset, the 32-bit write emits nothing and the 64-bit write emits 22 11 and six zeros,
// giving 2+4+8+8 = 22 bytes.
TEST(GenelfByteOrder, WritesFollowTheOrder)
{
    ByteOrderGuard order;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    genelf_set_byte_order(GENELF_ORDER_MSB);
    genelf_write16(f, 0x0102);
    genelf_write32(f, 0x03040506);
    genelf_set_byte_order(GENELF_ORDER_LSB);
    genelf_write64(f, 0x0708090A0B0C0D0Eull);
    genelf_set_byte_order(GENELF_ORDER_UNSET);
    {
        kvt_test::MessageCapture cap;
        ExitRecorder exits;
        genelf_write32(f, 0xFFFFFFFF);  // refused
        genelf_write64(f, 0x1122);      // least significant byte first
        // Only the refused 32-bit write reports; the 64-bit write goes out silently.
        EXPECT_EQ(cap.texts(), std::vector<std::string>{"internal, endian not set"});
    }
    rewind(f);
    unsigned char got[22] = {};
    ASSERT_EQ(fread(got, 1, sizeof got, f), 22u);
    const unsigned char want[22] = {1, 2, 3, 4,    5,    6, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,
                                    9, 8, 7, 0x22, 0x11, 0, 0,    0,    0,    0,    0};
    EXPECT_EQ(memcmp(got, want, sizeof want), 0);
    fclose(f);
}

// genelf_error formats printf-style. It reports code 102 when errno is set and 2 when errno is 0,
// and each call records exit code 1.
TEST(GenelfErrorPolicy, ExitsWithOrWithoutTheSystemTextOrSetsTheFlag)
{
    {
        kvt_test::MessageCapture cap;
        ExitRecorder exits;
        errno = ENOENT;
        genelf_error("bad %s", "thing");
        errno = 0;
        genelf_error("plain");
        ASSERT_EQ(cap.messages().size(), 2u);
        EXPECT_EQ(cap.messages()[0].code, 102u);
        EXPECT_EQ(cap.messages()[0].text, "bad thing");
        EXPECT_EQ(cap.messages()[1].code, 2u);
        EXPECT_EQ(cap.messages()[1].text, "plain");
        EXPECT_EQ(exits.codes(), (std::vector<int32_t>{1, 1}));
    }
    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    ErrorFlag flag;
    // With the flag installed, an overflow sets -1, raises the error serial by exactly one, and
    // neither prints nor exits.
    uint32_t serial = genelf_error_serial();
    genelf_overflow();
    EXPECT_EQ(flag.value(), -1);
    EXPECT_EQ(genelf_error_serial(), serial + 1);
    EXPECT_TRUE(cap.messages().empty());
    EXPECT_TRUE(exits.codes().empty());
}

TEST(GenelfErrorPolicy, EndsTheProcessWithCodeOne)
{
    // Run in a real child, so the process itself must end with code 1 and the message on its error
    // output.
    auto r = kvt_test::runInChild([] {
        errno = 0;
        genelf_bad_class();
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Unexpected elfbits"), std::string::npos);
}

// The class comes back as 32 or 64 only when the magic is present and all 16 identification bytes
// are read. Ten bytes give -1 and exactly sixteen give 64. A class byte of 0, a directory or a
// missing file gives -1, and all of these pass silently.
TEST(GenelfIdentify, FileClassOfNamedFiles)
{
    kvt_test::TempDirEnv env;
    std::string img32 = twoSections(32, true).build();
    std::string img64 = twoSections(64, false).build();
    std::string class0 = img32;
    class0[GENELF_EI_CLASS] = 0;
    std::string nomagic = img32;
    nomagic[0] = 'X';  // fifth byte still says ELF32
    struct Case {
        const char* name;
        std::string bytes;
        int32_t want;
    } cases[] = {
        {"e32", img32, 32},
        {"e64", img64, 64},
        {"class0", class0, -1},
        {"nomagic", nomagic, -1},
        {"short", img64.substr(0, 10), -1},
        {"exact16", img64.substr(0, 16), 64},
        {"empty", "", -1},
    };
    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    for (const auto& c : cases) {
        std::string path = env.file(c.name);
        kvt_test::writeFile(path, c.bytes);
        EXPECT_EQ(elf_file_class(nullptr, 0, path.c_str()), c.want) << c.name;
    }
    EXPECT_EQ(elf_file_class(nullptr, 0, env.path().c_str()), -1);  // a directory
    EXPECT_EQ(elf_file_class(nullptr, 0, env.file("missing").c_str()), -1);
    EXPECT_TRUE(cap.messages().empty());
    EXPECT_TRUE(exits.codes().empty());
}

// The offset argument says where the identification starts, apart from the stream's position,
// which is restored. At 8 the image begins and gives 64; at 3 there is no magic.
TEST(GenelfIdentify, StreamFormsKeepThePosition)
{
    std::string img = twoSections(64, true).build();
    Stream s(std::string(8, 'x') + img);
    ASSERT_EQ(fseek(s.f, 5, SEEK_SET), 0);
    EXPECT_EQ(elf_file_class(s.f, 8, "img"), 64);
    EXPECT_EQ(ftell(s.f), 5);
    EXPECT_EQ(elf_file_class(s.f, 3, "img"), -1);  // no magic there, whatever the fifth byte says
    EXPECT_EQ(ftell(s.f), 5);
    ASSERT_EQ(fseek(s.f, 8, SEEK_SET), 0);
    // genelf_is_elf looks at the current position, 8 here, and leaves it unchanged.
    EXPECT_TRUE(genelf_is_elf(s.f, "img"));
    EXPECT_EQ(ftell(s.f), 8);
    ASSERT_EQ(fseek(s.f, 3, SEEK_SET), 0);
    EXPECT_FALSE(genelf_is_elf(s.f, "img"));
    EXPECT_FALSE(genelf_is_big_endian(s.f, "img"));  // looks at offset 0: not ELF there
    EXPECT_EQ(ftell(s.f), 3);
    Stream be(img);
    // Here the big-endian image starts at offset 0.
    EXPECT_TRUE(genelf_is_big_endian(be.f, "img"));
}

// e_shnum 0 and e_shstrndx 0xFFFF are patched in, with section 0's sh_size set to 4 and sh_link
// set to the name table index. genelf_readXheader takes the real count and index from there.
TEST(GenelfHeaders, ExtendedSectionNumbering)
{
    for (int cls : {32, 64}) {
        ByteOrderGuard order;
        const HeaderLayout& L = cls == 32 ? kH32 : kH64;
        ElfBuilder b = twoSections(cls, cls == 32);
        std::string img = b.build();
        b.patch(img, L.shnum, 0, 2);
        b.patch(img, L.shstrndx, 0xFFFF, 2);
        b.patch(img, b.shoff + shSizeOff(cls), 4, L.width);
        b.patch(img, b.shoff + shLinkOff(cls), b.shstrndx, 4);

        Stream s(img);
        genelf_header hx;
        ASSERT_NE(genelf_readXheader(s.f, 0, &hx, cls), nullptr);
        EXPECT_EQ(hx.e_shnum, 4u);
        EXPECT_EQ(hx.e_shstrndx, b.shstrndx);

        rewind(s.f);
        genelf_secheader* secs = nullptr;
        char* names = nullptr;
        EXPECT_EQ(genelf_read_sections_and_names(s.f, &secs, &names), 4u);
        ASSERT_NE(secs, nullptr);
        // Section 3 is the name table, and its size bounds the lookup of section 2's name.
        EXPECT_STREQ(genelf_name_at(names, secs[3].sh_size, secs[2].sh_name), ".data");
        gen_free_hook(secs);
        gen_free_hook(names);

        // The fixed-class readers do not resolve extended numbering. Each reports "Too many ELF
        // sections" and records exit 1.
        kvt_test::MessageCapture cap;
        ExitRecorder exits;
        errno = 0;
        rewind(s.f);
        if (cls == 32) {
            EXPECT_EQ(elf_readheader(s.f, nullptr), nullptr);
            EXPECT_EQ(cap.texts(), std::vector<std::string>{"elf_readheader: Too many ELF sections"});
        } else {
            EXPECT_EQ(elf64_readheader(s.f, nullptr), nullptr);
            EXPECT_EQ(cap.texts(), std::vector<std::string>{"elf64_readheader: Too many ELF sections"});
        }
        EXPECT_EQ(exits.codes(), std::vector<int32_t>{1});
    }
}

// A count of 0xFFFFFFFF in section 0's sh_size is refused with the flag set. No allocation reaches
// 1024 bytes, and every allocation is freed.
TEST(GenelfHeaders, HostileExtendedCountIsRefusedBeforeAllocation)
{
    ElfBuilder b = twoSections(64, false);
    std::string img = b.build();
    b.patch(img, kH64.shnum, 0, 2);
    b.patch(img, b.shoff + shSizeOff(64), 0xFFFFFFFFu, 8);
    Stream s(img);
    kvt_test::MessageCapture cap;
    ErrorFlag flag;
    AllocCounter allocs;
    genelf_secheader* secs = nullptr;
    char* names = nullptr;
    EXPECT_EQ(genelf_read_sections_and_names(s.f, &secs, &names), 0u);
    EXPECT_EQ(secs, nullptr);
    EXPECT_EQ(flag.value(), -1);
    EXPECT_LT(allocs.largest(), 1024u);
    EXPECT_EQ(allocs.allocations(), allocs.frees());

    // Section 0 itself out of the file: the header cannot be completed.
    b.patch(img, kH64.shoff, img.size() + 8, 8);
    Stream s2(img);
    flag.reset();
    EXPECT_EQ(genelf_readXheader(s2.f, 0, nullptr, 64), nullptr);
    EXPECT_EQ(flag.value(), -1);
}

// The magic is broken at byte 1. Class 32 reports the bad magic, class 16 reports the class, and
// genelf_readheader with class 16 stays silent: exactly two texts are captured.
TEST(GenelfHeaders, BadMagicAndClass)
{
    std::string img = twoSections(32, false).build();
    img[1] = 'X';
    Stream s(img);
    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    errno = 0;
    EXPECT_EQ(genelf_readXheader(s.f, 0, nullptr, 32), nullptr);
    EXPECT_EQ(genelf_readXheader(s.f, 0, nullptr, 16), nullptr);
    EXPECT_EQ(genelf_readheader(s.f, nullptr, 16), nullptr);  // no report
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"bad elf magic number", "Unexpected elfbits"}));
}

TEST(GenelfSections, EntrySizes)
{
    ByteOrderGuard order;
    ElfBuilder b = twoSections(32, true);
    // Entries of 50 bytes exceed the 40-byte ELF32 section header. Reading steps by the entry
    // size, so the fields of entries 1 and 2 still line up.
    b.shentsize = 50;
    std::string img = b.build();
    Stream s(img);
    genelf_secheader* secs = nullptr;
    char* names = nullptr;
    ASSERT_EQ(genelf_read_sections_and_names(s.f, &secs, &names), 4u);
    EXPECT_EQ(secs[1].sh_addr, 0x1000u);
    EXPECT_EQ(secs[2].sh_addr, 0x2000u);
    EXPECT_EQ(secs[2].sh_offset, b.sectionOffsets[2]);
    EXPECT_STREQ(names + secs[1].sh_name, ".text");
    gen_free_hook(secs);
    gen_free_hook(names);

    kvt_test::MessageCapture cap;
    // Entry sizes smaller than the header (39, 63, or 20 for class 32) give null without any
    // message.
    EXPECT_EQ(elf_readsecheader(s.f, nullptr, 2, b.shoff, 39), nullptr);
    EXPECT_EQ(elf64_readsecheader(s.f, nullptr, 2, b.shoff, 63), nullptr);
    EXPECT_EQ(genelf_readXsecheader(s.f, nullptr, 2, b.shoff, 20, 32), nullptr);
    EXPECT_TRUE(cap.messages().empty());
}

TEST(GenelfProgramHeaders, EntrySizesAndCounts)
{
    for (int cls : {32, 64}) {
        ByteOrderGuard order;
        ElfBuilder b = twoSections(cls, cls == 64);
        // Entry sizes larger than the standard 32 and 56 bytes. Fields are still found by stepping
        // over each whole entry.
        b.phentsize = cls == 32 ? 40 : 64;
        b.addProgramHeader(ProgramHeader{1, 5, 0, 0x1000, 0x200, 0x300, 0x1000});
        b.addProgramHeader(ProgramHeader{2, 6, 0x10, 0x2000, 4, 4, 8});
        std::string img = b.build();
        Stream s(img);
        genelf_header h;
        ASSERT_NE(genelf_readXheader(s.f, 0, &h, cls), nullptr);
        genelf_progheader* ph =
            genelf_readXprogheader(s.f, nullptr, h.e_phnum, h.e_phoff, h.e_phentsize, cls);
        ASSERT_NE(ph, nullptr);
        EXPECT_EQ(ph[0].p_type, 1u);
        EXPECT_EQ(ph[0].p_flags, 5u);
        EXPECT_EQ(ph[0].p_memsz, 0x300u);
        EXPECT_EQ(ph[0].p_align, 0x1000u);
        EXPECT_EQ(ph[1].p_type, 2u);
        EXPECT_EQ(ph[1].p_flags, 6u);
        EXPECT_EQ(ph[1].p_offset, 0x10u);
        EXPECT_EQ(ph[1].p_vaddr, 0x2000u);
        // p_paddr was not given, yet it is expected to equal p_vaddr.
        EXPECT_EQ(ph[1].p_paddr, 0x2000u);

        elf32_progheader narrow[2];
        // When every value fits in 32 bits, narrowing returns the destination array.
        EXPECT_EQ(genelf_progheader_to_elf(ph, narrow, 2), narrow);
        EXPECT_EQ(narrow[1].p_flags, 6u);
        gen_free_hook(ph);

        long before = ftell(s.f);
        // A count of zero gives null and does not move the stream.
        EXPECT_EQ(genelf_readXprogheader(s.f, nullptr, 0, h.e_phoff, h.e_phentsize, cls), nullptr);
        EXPECT_EQ(ftell(s.f), before);

        kvt_test::MessageCapture cap;
        ExitRecorder exits;
        errno = 0;
        // An entry size one byte below the standard is refused with a message and a recorded exit.
        EXPECT_EQ(genelf_readXprogheader(s.f, nullptr, 2, h.e_phoff, cls == 32 ? 31 : 55, cls), nullptr);
        EXPECT_EQ(cap.texts(), std::vector<std::string>{cls == 32 ? "elf_readprogheader(): phentsize"
                                                                  : "elf64_readprogheader(): phentsize"});
    }
}

// Each conversion meets a value of 2^32, reports "ELF file overflow" and records exit 1.
// 0xFFFFFFFF still fits and is copied unchanged.
TEST(GenelfNarrowing, ValuesAbove32BitsOverflow)
{
    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    errno = 0;
    genelf_secheader wide;
    wide.sh_addr = 0x100000000ull;
    elf32_secheader narrow;
    EXPECT_FALSE(genelf_secheader_to_elf(&wide, &narrow));
    genelf_progheader ph;
    ph.p_vaddr = 0x100000000ull;
    EXPECT_EQ(genelf_progheader_to_elf(&ph, nullptr, 1), nullptr);
    elf64_header h;
    h.e_entry = 0x100000000ull;
    EXPECT_EQ(elf64_header_to_elf(&h, nullptr), nullptr);
    EXPECT_EQ(cap.texts(), std::vector<std::string>(3, "ELF file overflow"));
    EXPECT_EQ(exits.codes(), std::vector<int32_t>(3, 1));

    wide.sh_addr = 0xFFFFFFFFu;
    EXPECT_TRUE(genelf_secheader_to_elf(&wide, &narrow));
    EXPECT_EQ(narrow.sh_addr, 0xFFFFFFFFu);
}

TEST(GenelfSections, NameTableIndexAndExtentAreChecked)
{
    for (int cls : {32, 64}) {
        const HeaderLayout& L = cls == 32 ? kH32 : kH64;
        ElfBuilder b = twoSections(cls, false);
        std::string good = b.build();

        // Three corruptions of the name table: index 9 with only four sections, size 0, and offset
        // 0x7FFFFFF0, far past the end of the file.
        std::string badIndex = good;
        b.patch(badIndex, L.shstrndx, 9, 2);
        std::string emptyNames = good;
        b.patch(emptyNames, b.sectionHeaderOffset(b.shstrndx) + shSizeOff(cls), 0, L.width);
        std::string farNames = good;
        b.patch(farNames, b.sectionHeaderOffset(b.shstrndx) + shOffsetOff(cls), 0x7FFFFFF0u, L.width);

        struct Case {
            const std::string* img;
            const char* message;
        } cases[] = {
            {&badIndex, "ELF section string table index 9 is out of range"},
            {&emptyNames, "ELF section string table is empty"},
            {&farNames, "ELF file too short for section names"},
        };
        for (const auto& c : cases) {
            Stream s(*c.img);
            kvt_test::MessageCapture cap;
            ExitRecorder exits;
            AllocCounter allocs;
            errno = 0;
            genelf_secheader* secs = nullptr;
            char* names = nullptr;
            // Each reports its own message and records exit 1. Both outputs stay null, and no
            // allocation reaches 4096 bytes.
            EXPECT_EQ(genelf_read_sections_and_names(s.f, &secs, &names), 0u) << c.message;
            EXPECT_EQ(secs, nullptr);
            EXPECT_EQ(names, nullptr);
            EXPECT_EQ(cap.texts(), std::vector<std::string>{c.message});
            EXPECT_EQ(exits.codes(), std::vector<int32_t>{1});
            EXPECT_LT(allocs.largest(), 4096u);
        }
    }
}

TEST(GenelfSections, ReadBytesRefusesWhatTheFileCannotHold)
{
    Stream s(std::string(10, 'a'));
    ErrorFlag flag;
    AllocCounter allocs;
    // Eleven bytes from a ten-byte stream are refused before any allocation. Exactly ten succeed
    // and leave the flag at 0.
    EXPECT_EQ(genelf_read_bytes(s.f, nullptr, 11), nullptr);
    EXPECT_EQ(flag.value(), -1);
    EXPECT_EQ(allocs.allocations(), 0u);
    flag.reset();
    void* p = genelf_read_bytes(s.f, nullptr, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "aaaaaaaaaa", 10), 0);
    gen_free_hook(p);
    EXPECT_EQ(flag.value(), 0);
}

TEST(GenelfSections, SectionNameFromTheFileIsBounded)
{
    // A name table of 6 bytes at offset 2, and names at 0, 3 and 9.
    Stream s(std::string("xxab\0cdefgh", 11));
    // Only the sh_offset and sh_size of entry 0, and the sh_name of entries 1 to 3, are set. The
    // table covers bytes 2 to 7, "ab", NUL, "cde".
    genelf_secheader secs[4];
    secs[0].sh_offset = 2;
    secs[0].sh_size = 6;
    secs[1].sh_name = 0;
    secs[2].sh_name = 3;  // "cde", cut at the end of the table
    secs[3].sh_name = 9;  // outside the table
    auto name = [&](uint32_t i) {
        return kvt_test::takeString(genelf_read_section_name(s.f, 0, secs, i, 0));
    };
    EXPECT_EQ(name(1), "ab");
    EXPECT_EQ(name(2), "cde");
    EXPECT_EQ(name(3), "");
    // Once the size exceeds the file, the name runs to the end of the file.
    secs[0].sh_size = 100;  // table claims more than the file holds
    EXPECT_EQ(name(2), "cdefgh");
    // The stream is returned to where it was.
    EXPECT_EQ(ftell(s.f), 0);
}

TEST(GenelfSections, FindHeaderAndContents)
{
    ByteOrderGuard order;
    kvt_test::TempDirEnv env;
    ElfBuilder b = twoSections(64, true);
    std::string img = b.build();
    std::string path = env.file("image.elf");
    kvt_test::writeFile(path, img);

    // Looks a section up by name in a named file. An absent name or an absent file gives null.
    genelf_secheader* h = genelf_find_section_header_in_file(path.c_str(), ".data");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->sh_addr, 0x2000u);
    EXPECT_EQ(h->sh_size, 4u);
    gen_free_hook(h);
    EXPECT_EQ(genelf_find_section_header_in_file(path.c_str(), ".bss"), nullptr);
    EXPECT_EQ(genelf_find_section_header_in_file(env.file("missing").c_str(), ".data"), nullptr);

    Stream s(img);
    uint64_t size = 0;
    void* data = nullptr;
    // Returns 0 with the size and a buffer the caller frees. An absent name gives -2 and leaves
    // data null.
    EXPECT_EQ(genelf_read_section_contents(s.f, ".data", 0, &size, &data), 0);
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(memcmp(data, "DATA", 4), 0);
    gen_free_hook(data);
    rewind(s.f);
    EXPECT_EQ(genelf_read_section_contents(s.f, ".nothing", 0, &size, &data), -2);
    EXPECT_EQ(data, nullptr);

    // Contents that the file does not hold are refused before allocation.
    std::string cut = img;
    // A size of 0x40000000 for .data, far beyond the file. The read returns -1 before allocating
    // that much.
    b.patch(cut, b.sectionHeaderOffset(2) + shSizeOff(64), 0x40000000u, 8);
    Stream c(cut);
    ErrorFlag flag;
    AllocCounter allocs;
    EXPECT_EQ(genelf_read_section_contents(c.f, ".data", 0, &size, &data), -1);
    EXPECT_LT(allocs.largest(), 4096u);
}

TEST(GenelfSections, NarrowedTablesAndAFileWithoutSections)
{
    ElfBuilder b = twoSections(32, false);
    Stream s(b.build());
    elf32_secheader* secs = nullptr;
    char* names = nullptr;
    ASSERT_EQ(elf_read_secheaders_as_elf(s.f, &secs, &names), 4u);
    EXPECT_EQ(secs[2].sh_addr, 0x2000u);
    EXPECT_STREQ(names + secs[2].sh_name, ".data");
    gen_free_hook(secs);
    gen_free_hook(names);

    // No sections at all: reported through the library's error path (an
    // input can reach it, so it is no assertion).
    std::string none = b.build();
    // Zero e_shnum and e_shoff: the narrowed reader reports "no section headers", records exit 1,
    // returns 0 and leaves secs null.
    b.patch(none, kH32.shnum, 0, 2);
    b.patch(none, kH32.shoff, 0, 4);
    Stream n(none);
    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    errno = 0;
    EXPECT_EQ(elf_read_secheaders_as_elf(n.f, &secs, &names), 0u);
    EXPECT_EQ(secs, nullptr);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"elf_read_secheaders_as_elf: no section headers"});
    EXPECT_EQ(exits.codes(), std::vector<int32_t>{1});
}
