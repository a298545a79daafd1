// File content helpers: line and word readers, whole-file readers, words,
// appending, copying into a stream and recognition by first bytes.
#include "shared/gen_filecontent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

using kvt_test::MessageCapture;
using kvt_test::TempDirEnv;

// A stream holding the bytes, positioned at the start.
FILE* streamOf(const std::string& bytes)
{
    // tmpfile gives an anonymous read-write file that the C library removes on close, so each
    // caller only has to fclose the returned stream.
    FILE* s = tmpfile();
    // An empty string writes nothing and leaves a zero-length file for the empty-stream cases.
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), s);
    // Readers start from the current position, so without the rewind every read would begin at end
    // of file.
    rewind(s);
    return s;
}

// Owns the buffer that the line and word readers grow through p and size. The destructor hands it
// to gen_free_hook whatever size it reached, including when an ASSERT leaves the test early.
struct Buffer {
    char* p = nullptr;
    // A null pointer with size zero is the state the readers receive on their first call, and the
    // growth tests measure from it.
    int32_t size = 0;
    ~Buffer() { gen_free_hook(p); }
};

// Collects each line gen_getline returns until it gives null. Each line is copied into a
// std::string at once, because the next call may reuse or move the shared buffer.
std::vector<std::string> allLines(const std::string& bytes)
{
    FILE* s = streamOf(bytes);
    Buffer b;
    std::vector<std::string> r;
    while (char* l = gen_getline(s, &b.p, &b.size)) r.push_back(l);
    fclose(s);
    return r;
}

// A lone CR, a lone LF and CR LF each end a line. A last line without a terminator is still
// returned, and a terminator at the very end adds no empty line. For example "\r\r\n\n" gives
// three empty lines: one for the lone CR, one for CR LF and one for LF. In the NUL case the line
// holds "a", NUL, "b", but allLines copies it as a C string, so only "a" is compared.
TEST(GenGetline, LineEndsOfEveryKind)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string in;
        V lines;
    };
    const Case cases[] = {
        {"mixed ends", "a\r\nb\nc", V{"a", "b", "c"}},
        {"carriage return alone", "a\rx", V{"a", "x"}},
        {"empty stream", "", V{}},
        {"one empty line", "\n", V{""}},
        {"empty lines of each kind", "\r\r\n\n", V{"", "", ""}},
        {"final terminator", "abc\n", V{"abc"}},
        {"carriage return at the end", "abc\r", V{"abc"}},
        {"carriage returns in a row", "a\r\rb", V{"a", "", "b"}},
        {"NUL bytes are kept in the line", std::string("a\0b\n", 4), V{"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(allLines(c.in), c.lines);
    }
}

// Each case reads one line of the given length and checks the buffer size that follows. The first
// allocation is 248 bytes, enough for 247 characters plus the terminator. A longer line makes the
// size grow to twice the old size plus eight for as long as it does not fit. For 100000 characters
// that runs 248, 504, 1016, 2040, 4088, 8184, 16376, 32760, 65528, 131064. The following "next"
// line and the final null show that growing loses no input.
TEST(GenGetline, BufferGrowsToTwiceItsSizePlusEight)
{
    struct Case {
        size_t length;
        int32_t size;
    };
    for (const Case& c : {Case{0, 248}, Case{1, 248}, Case{247, 248}, Case{248, 504}, Case{300, 504},
                          Case{1000, 1016}, Case{100000, 131064}}) {
        SCOPED_TRACE(c.length);
        const std::string line(c.length, 'x');
        FILE* s = streamOf(line + "\nnext\n");
        Buffer b;
        char* l = gen_getline(s, &b.p, &b.size);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(std::string(l), line);
        EXPECT_EQ(b.size, c.size);
        EXPECT_STREQ(gen_getline(s, &b.p, &b.size), "next");
        EXPECT_EQ(gen_getline(s, &b.p, &b.size), nullptr);
        fclose(s);
    }
}

// With both flags set, gen_getline_trimmed skips the comment-only line and the blank line, cuts a
// '#' comment together with the blanks before it, and strips leading and trailing blanks and tabs,
// so " x = 1 # note" comes back as "x = 1". With both flags clear, the first line keeps its
// comment but loses its leading blanks, and the blank line comes back as an empty string.
TEST(GenGetline, TrimmedLinesWordsAndUnboundedLines)
{
    FILE* s = streamOf("  # comment only\n\n x = 1 # note\n\tlast\t\n");
    Buffer b;
    EXPECT_STREQ(gen_getline_trimmed(s, &b.p, &b.size, 1, 1), "x = 1");
    EXPECT_STREQ(gen_getline_trimmed(s, &b.p, &b.size, 1, 1), "last");
    EXPECT_EQ(gen_getline_trimmed(s, &b.p, &b.size, 1, 1), nullptr);
    // The second pass reads the same stream again and reuses the buffer left by the first pass.
    rewind(s);
    EXPECT_STREQ(gen_getline_trimmed(s, &b.p, &b.size, 0, 0), "# comment only");
    EXPECT_STREQ(gen_getline_trimmed(s, &b.p, &b.size, 0, 0), "");
    fclose(s);

    // gen_getword splits on spaces, tabs, CR, LF and form feed, and the last word ends at end of
    // stream after the trailing blanks. The 600-character word plus its terminator needs 601
    // bytes, which three steps of 250 cover, giving 750.
    const std::string longWord(600, 'w');
    s = streamOf("  foo\tbar\r\n\f baz " + longWord + "  ");
    Buffer w;
    std::vector<std::string> words;
    while (char* word = gen_getword(s, &w.p, &w.size)) words.push_back(word);
    EXPECT_EQ(words, (std::vector<std::string>{"foo", "bar", "baz", longWord}));
    EXPECT_EQ(w.size, 750);  // grown in steps of 250
    fclose(s);

    // gen_getline_alloc returns a new allocation on each call. That allocation keeps the line's
    // '\n' and has no length cap, as the 5000-character line shows. After the unterminated "last"
    // it returns an empty string rather than null, and every result is released with
    // gen_free_hook.
    const std::string longLine(5000, 'L');
    s = streamOf("abc\n" + longLine + "\nlast");
    for (const std::string& expected :
         {std::string("abc\n"), longLine + "\n", std::string("last"), std::string()}) {
        char* l = gen_getline_alloc(s);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(std::string(l), expected);
        gen_free_hook(l);
    }
    fclose(s);
}

// ---- whole files --------------------------------------------------------------------

TEST(GenReadFirstLine, LineOrDefault)
{
    TempDirEnv env;
    kvt_test::writeFile(env.file("first"), "one\r\ntwo\n");
    kvt_test::writeFile(env.file("blank"), "\nsecond\n");
    kvt_test::writeFile(env.file("empty"), "");
    // The nested directories let the directory argument and the two names join into a three-part
    // path: d/e, then f.
    mkdir(env.file("d").c_str(), 0755);
    mkdir(env.file("d/e").c_str(), 0755);
    kvt_test::writeFile(env.file("d/e/f"), "deep");
    struct Case {
        const char* name;
        const char* n1;
        const char* n2;
        const char* dflt;
        const char* result;  // nullptr: NULL
    };
    // Every case reads from the temporary directory, and the non-null names are appended to it as
    // path parts, so "second name only" reaches the same file as "first". An empty first line is a
    // result of its own, while an empty or missing file falls back to the default.
    const Case cases[] = {
        {"first line", "first", nullptr, "dflt", "one"},
        {"empty first line is no default", "blank", nullptr, "dflt", ""},
        {"empty file gives the default", "empty", nullptr, "dflt", "dflt"},
        {"missing file gives the default", "missing", nullptr, "dflt", "dflt"},
        {"no default", "missing", nullptr, nullptr, nullptr},
        {"second name only", nullptr, "first", "dflt", "one"},
        {"three parts", "d/e", "f", nullptr, "deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* r = gen_read_first_line(env.path().c_str(), c.n1, c.n2, c.dflt);
        if (c.result) {
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r, c.result);
            // Even when the default is returned, it comes back as a separate copy, which is why
            // every non-null result can be passed to gen_free_hook.
            EXPECT_NE(r, c.dflt);
        } else {
            EXPECT_EQ(r, nullptr);
        }
        gen_free_hook(r);
    }
    // With both names null, the first argument is taken as the whole path of the file.
    char* r = gen_read_first_line(env.file("first").c_str(), nullptr, nullptr, "x");
    EXPECT_STREQ(r, "one");
    gen_free_hook(r);
    // gen_read_first_line_of has no default, so an empty file yields null.
    EXPECT_EQ(gen_read_first_line_of(env.file("empty").c_str()), nullptr);
}

// Holds the largest count times size seen by recordingAlloc. It is reset before each read so that
// every case is measured on its own.
uint64_t g_largest_request = 0;
// Holds the allocator that was installed before the swap. recordingAlloc forwards to it, so
// requests are still served.
gen_alloc_fn g_real_alloc = nullptr;
void* recordingAlloc(uint64_t count, uint64_t size)
{
    if (count * size > g_largest_request) g_largest_request = count * size;
    return g_real_alloc(count, size);
}

TEST(GenReadFile, ReadsWholeFilesAndRefusesHugeOnes)
{
    TempDirEnv env;
    const std::string f = env.file("f");
    const std::string data = std::string("abc\0def", 7) + std::string(10000, 'z');
    kvt_test::writeFile(f, data);
    char* buf = nullptr;
    int32_t size = -1;
    // gen_read_file returns 0 and the byte count without the terminator. The buffer holds every
    // byte, including the embedded NUL, followed by a NUL at buf[size].
    ASSERT_EQ(gen_read_file(f.c_str(), &buf, &size), 0);
    EXPECT_EQ(size, static_cast<int32_t>(data.size()));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), data);
    EXPECT_EQ(buf[size], '\0');
    gen_free_hook(buf);

    kvt_test::writeFile(env.file("empty"), "");
    // An empty file succeeds with size 0 and a buffer holding only the terminator.
    ASSERT_EQ(gen_read_file(env.file("empty").c_str(), &buf, &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_STREQ(buf, "");
    gen_free_hook(buf);

    // buf still holds the freed pointer from the empty-file read, so the null check shows that the
    // failure path clears it.
    EXPECT_EQ(gen_read_file(env.file("missing").c_str(), &buf, &size), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);

    // Sizes whose low 32 bits are negative or small must not turn into an
    // allocation or a silently cut read.
    for (int64_t big : {int64_t{3} << 30, (int64_t{4} << 30) + 100, int64_t{INT32_MAX}}) {
        // 3 << 30 is 3221225472, whose low 32 bits read as a negative int32_t. (4 << 30) + 100 has
        // low bits of just 100. INT32_MAX fits an int32_t, but adding one byte for the terminator
        // does not.
        SCOPED_TRACE(big);
        const std::string h = env.file("huge");
        int fd = open(h.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate gives the file its length without writing the bytes.
        ASSERT_EQ(ftruncate(fd, big), 0);
        close(fd);
        // This is taken before the ScopedHook replaces gen_alloc_hook, so recordingAlloc calls the
        // previous allocator rather than itself.
        g_real_alloc = gen_alloc_hook;
        g_largest_request = 0;
        int r = 0;
        {
            // The inner braces end the swap right after the read, before the EXPECTs run.
            kvt_test::ScopedHook<gen_alloc_fn> recording(gen_alloc_hook, recordingAlloc);
            r = gen_read_file(h.c_str(), &buf, &size);
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(buf, nullptr);
        // Any allocation near the file size would exceed 1 MiB, so this shows the size was refused
        // before anything was allocated for it.
        EXPECT_LT(g_largest_request, uint64_t{1} << 20);
    }
}

TEST(GenReadFile, WholeFileReadersEndTheProgramOnFailure)
{
    TempDirEnv env;
    kvt_test::writeFile(env.file("f"), "contents");
    kvt_test::writeFile(env.file("empty"), "");
    char* w = gen_read_whole_file(env.file("f").c_str());
    EXPECT_STREQ(w, "contents");
    gen_free_hook(w);
    w = gen_read_whole_file_text(env.file("f").c_str());
    EXPECT_STREQ(w, "contents");
    gen_free_hook(w);
    for (const char* name : {"empty", "missing"}) {
        SCOPED_TRACE(name);
        const std::string p = env.file(name);
        // The whole-file readers end the process, so each failing call runs in a child. An empty
        // file fails the same way as a missing one: exit code 1 and the 'Cannot open file' text in
        // the child's error output.
        auto r = kvt_test::runInChild([&] {
            (void)gen_read_whole_file(p.c_str());
            return 0;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("Cannot open file '" + p + "'\n"), std::string::npos) << r.err;
    }
}

TEST(GenWords, SplitAndReadWords)
{
    int32_t count = -1;
    // Runs of spaces, tabs and newlines separate words. The array gets a null entry after the last
    // word, and gen_free_string_array takes the count to free each word.
    char** words = gen_split_words("  a bb\t\n  c  ", &count);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(words[0], "a");
    EXPECT_STREQ(words[1], "bb");
    EXPECT_STREQ(words[2], "c");
    EXPECT_EQ(words[3], nullptr);
    gen_free_string_array(words, count);

    // Null and empty input give no array. The count is checked after the empty-string call, where
    // it must have dropped from the earlier 3 to 0.
    EXPECT_EQ(gen_split_words(nullptr, &count), nullptr);
    EXPECT_EQ(gen_split_words("", &count), nullptr);
    EXPECT_EQ(count, 0);
    // Input of blanks only gives a non-null array holding just the null entry, and the count
    // pointer may be null.
    words = gen_split_words("   ", nullptr);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words[0], nullptr);
    gen_free_string_array(words, 0);

    TempDirEnv env;
    // The file's words are split the same way, with CR included as a separator: "-x", "one",
    // "two".
    kvt_test::writeFile(env.file("w"), "-x one\n two\r\n");
    words = gen_read_words_file(env.file("w").c_str(), &count);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(words[2], "two");
    gen_free_string_array(words, count);
    EXPECT_EQ(gen_read_words_file(env.file("missing").c_str(), &count), nullptr);
}

TEST(GenFileText, CountAppendCopyAndSymbolNames)
{
    TempDirEnv env;
    struct Case {
        const char* text;
        int32_t lines;
    };
    // A last line counts whether or not it ends in '\n', and each '\n' of "\n\n" counts as one
    // line. A missing file counts like an empty one, as 0.
    for (const Case& c : {Case{"a\nb", 2}, Case{"a\nb\n", 2}, Case{"", 0}, Case{"\n\n", 2}, Case{"x", 1}}) {
        SCOPED_TRACE(c.text);
        kvt_test::writeFile(env.file("c"), c.text);
        EXPECT_EQ(gen_count_lines(env.file("c").c_str()), c.lines);
    }
    EXPECT_EQ(gen_count_lines(env.file("missing").c_str()), 0);

    const std::string log = env.file("log");
    // gen_write_file_printf appends: the second call adds after the first line instead of
    // replacing it, and "%I64x" prints 255 as ff.
    EXPECT_EQ(gen_write_file_printf(log.c_str(), "first %d\n", 1), 0);
    EXPECT_EQ(gen_write_file_printf(log.c_str(), "second %s 0x%I64x\n", "two", int64_t{255}), 0);
    EXPECT_EQ(kvt_test::readFile(log), "first 1\nsecond two 0xff\n");
    // Opening the directory for writing gives -1, and /dev/full fails at the write, also giving
    // -1.
    EXPECT_EQ(gen_write_file_printf(env.path().c_str(), "x"), -1);
    EXPECT_EQ(gen_write_file_printf("/dev/full", "%s", "lost"), -1);

    const std::string src = env.file("src");
    const std::string data(20000, 'k');
    kvt_test::writeFile(src, data);
    // Both copies land in the same stream, so 20000 bytes written twice leave it at position
    // 40000.
    FILE* out = tmpfile();
    EXPECT_EQ(gen_copy_file_to_stream(src.c_str(), out), 0);
    EXPECT_EQ(gen_copy_file_to_stream_text(src.c_str(), out), 0);
    EXPECT_EQ(ftell(out), 40000);
    EXPECT_EQ(gen_copy_file_to_stream(env.file("missing").c_str(), out), -1);
    EXPECT_EQ(gen_copy_file_to_stream(env.path().c_str(), out), -1);  // read error
    fclose(out);

    struct SymCase {
        const char* tarvosym;  // nullptr: unset
        const char* result;
    };
    // With TARVOSYM unset or empty, the extension becomes .sym. Otherwise its value replaces the
    // extension with or without a leading dot, so "x" and ".dbg" both give a single dot.
    for (const SymCase& c : {SymCase{nullptr, "/p/prog.sym"}, SymCase{"", "/p/prog.sym"},
                             SymCase{".dbg", "/p/prog.dbg"}, SymCase{"x", "/p/prog.x"}}) {
        SCOPED_TRACE(c.tarvosym ? c.tarvosym : "unset");
        if (c.tarvosym)
            setenv("TARVOSYM", c.tarvosym, 1);
        else
            unsetenv("TARVOSYM");
        char* n = gen_symbol_file_name("/p/prog.exe");
        EXPECT_STREQ(n, c.result);
        gen_free_hook(n);
    }
    // The variable is removed so that later tests do not inherit the last value.
    unsetenv("TARVOSYM");
}

// ---- recognition ------------------------------------------------------------------------

TEST(GenArchiveKind, FirstBytesTable)
{
    const std::string damaged =
        "archive file 'lib.a' has had carriage-returns (\\r)\n\tinserted before new-lines (\\n) and is "
        "unusable.\n\tNOTE: This can be caused by some Windows archive managers, which\n\tcan corrupt "
        "binary files unless automatic CR/LF conversion is\n\texplicitly disabled.\n";
    struct Case {
        const char* name;
        std::string bytes;
        int code;
        bool message;
    };
    // Each full magic string followed by '\n' has its own code, from 2 to 5. The same string with
    // '\r' before the '\n' gives 6 and one message of code 3 naming the file. A start that matches
    // only the first four bytes, "!<ar", gives 0, while ELF bytes, two bytes or nothing give 1.
    const Case cases[] = {
        {"archive", "!<arch>\nrest", 2, false},
        {"aiaff", "<aiaff>\n", 3, false},
        {"elfa", "!<elfa>\nxx", 4, false},
        {"arch64", "!<arch64>\n", 5, false},
        {"archive with CR", "!<arch>\r\n", 6, true},
        {"elfa with CR", "!<elfa>\r\nabc", 6, true},
        {"aiaff with CR", "<aiaff>\r\n", 6, true},
        {"arch64 with CR", "!<arch64>\r\n", 6, true},
        {"first four then junk", "!<arXXXXXXX", 0, false},
        {"first four only", "!<ar", 0, false},
        {"ELF",
         "\x7f"
         "ELF\x02\x01\x01",
         1, false},
        {"short", "!<", 1, false},
        {"empty", "", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three filler bytes before the content, with the stream placed after them, check two
        // things: recognition reads from the current position, and it puts the stream back there
        // afterwards.
        FILE* s = streamOf("ZZZ" + c.bytes);
        fseek(s, 3, SEEK_SET);
        MessageCapture cap;
        EXPECT_EQ(gen_archive_kind(s, "lib.a"), c.code);
        EXPECT_EQ(ftell(s), 3);
        if (c.message) {
            ASSERT_EQ(cap.messages().size(), 1u);
            EXPECT_EQ(cap.messages()[0].code, 3u);
            EXPECT_EQ(cap.texts()[0], damaged);
        } else {
            EXPECT_TRUE(cap.messages().empty());
        }
        fclose(s);
    }
    MessageCapture cap;
    FILE* s = streamOf("!<arch>\r\n");
    // A null file name appears as '<unknown>' in the message.
    EXPECT_EQ(gen_archive_kind(s, nullptr), 6);
    ASSERT_EQ(cap.texts().size(), 1u);
    EXPECT_EQ(cap.texts()[0].rfind("archive file '<unknown>' has had", 0), 0u);
    fclose(s);
    // A null stream gives 1, the same as unrecognized bytes.
    EXPECT_EQ(gen_archive_kind(nullptr, "x"), 1);
}

TEST(GenArchiveKind, ElfTest)
{
    struct Case {
        std::string bytes;
        int elf;
    };
    // Only the four bytes 0x7f, 'E', 'L', 'F' at the start count. Three bytes, a wrong fourth byte
    // or an empty stream give 0, and each stream is left at offset 0.
    for (const Case& c : {Case{"\x7f"
                               "ELF",
                               1},
                          Case{"\x7f"
                               "ELFxyz",
                               1},
                          Case{"\x7f"
                               "EL",
                               0},
                          Case{"\x7f"
                               "ELG",
                               0},
                          Case{"", 0}}) {
        FILE* s = streamOf(c.bytes);
        EXPECT_EQ(gen_is_elf_file(s), c.elf);
        EXPECT_EQ(ftell(s), 0);
        fclose(s);
    }
    // A null stream gives 0 instead of being read.
    EXPECT_EQ(gen_is_elf_file(nullptr), 0);
}

}  // namespace
