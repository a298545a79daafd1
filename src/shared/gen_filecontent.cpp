/*
 * Reads text line by line and word by word into growable buffers the caller keeps, reads whole
 * files into NUL-terminated heap buffers, splits text into words, counts lines, appends formatted
 * text, copies a file onto a stream, and tells archive and ELF files by their first bytes. Every
 * buffer is grown with gen_realloc_hook and is the caller's to free with gen_free_hook, and files
 * are opened through the view-path layer (V_open, V_fopen). The recognizers read ahead and then
 * put the stream back where it was.
 */
#include "shared/gen_filecontent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/platform/platform_file.h"

namespace {

// First buffer size of gen_getline, and also what it adds when only the terminating NUL lacks
// room.
constexpr int32_t kFirstLineBuffer = 248;
// Fixed growth step of gen_getword, so a buffer that starts at 0 grows to 250, then 500, and so
// on.
constexpr int32_t kWordGrowth = 250;
// Largest file read whole: its size and the terminating NUL must fit in a
// signed 32-bit size.
constexpr int64_t kMaxWholeFile = INT32_MAX - 1;

// The C locale's whitespace set, whatever the locale: gen_split_words splits on it, while
// gen_getword uses gen_isspace.
bool c_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Grows *buf to new_size bytes, keeping its contents.
void grow(char** buf, int32_t* size, int32_t new_size)
{
    *buf = static_cast<char*>(gen_realloc_hook(*buf, new_size));
    *size = new_size;
}

// Size of a file that is to be read whole, or -1 (errno set).
int64_t whole_file_size(const char* path)
{
    gen_stat_record st;
    if (!path || V_stat(path, &st) != 0) return -1;
    // With the NUL added, a file of INT32_MAX bytes would not fit a signed 32-bit size, so
    // anything from that up fails with EFBIG.
    if (st.size < 0 || st.size > kMaxWholeFile) {
        errno = EFBIG;
        return -1;
    }
    return st.size;
}

// Reads up to count bytes, repeating short reads; the number read, or -1.
int64_t read_fully(int fd, char* buf, int64_t count)
{
    int64_t done = 0;
    // Stops early at end of file, so a file that shrank after its size was read gives fewer than
    // count bytes, never an error.
    while (done < count) {
        int64_t n = gen_read(fd, buf + done, static_cast<uint64_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

}  // namespace

// ---- lines and words ------------------------------------------------------------------

char* gen_getline(FILE* stream, char** buf, int32_t* size)
{
    // *buf and *size may start as nullptr and 0; the buffer is kept between calls. A line ends at
    // "\n", "\r" or "\r\n", and the terminator is never stored.
    if (!stream || !buf || !size) return nullptr;
    int32_t len = 0;
    bool ended = false;  // a terminator was read
    for (;;) {
        int c = std::getc(stream);
        if (c == EOF) break;
        if (c == '\n') {
            ended = true;
            break;
        }
        if (c == '\r') {
            ended = true;
            int d = std::getc(stream);
            // Looks one byte past a '\r' so that "\r\n" counts as one terminator; a byte that
            // cannot be pushed back would be lost, so the call fails instead.
            if (d != '\n' && d != EOF && std::ungetc(d, stream) == EOF) return nullptr;
            break;
        }
        // Keeps room for this byte and the NUL; sizes run 0, 248, 504 (248*2+8), 1016, and so on.
        if (*size - len < 2) {
            // Doubling past this point would overflow int32_t.
            if (*size > (INT32_MAX - 8) / 2) {
                // No larger buffer can be described: the line is given in
                // parts, the rest following as the next line.
                std::ungetc(c, stream);
                ended = true;
                break;
            }
            grow(buf, size, *size == 0 ? kFirstLineBuffer : *size * 2 + 8);
        }
        (*buf)[len++] = static_cast<char>(c);
    }
    // At end of file with nothing read the result is null; an empty line that had its terminator
    // gives "".
    if (!ended && len == 0) return nullptr;
    // After an empty first line no buffer exists yet, and a full buffer has no room for the NUL.
    if (!*buf || *size <= len) grow(buf, size, *size + kFirstLineBuffer);
    (*buf)[len] = '\0';
    return *buf;
}

// The result points into *buf, past any leading blanks. A '#' ends the line when cut_comments is
// set, then trailing spaces and tabs go; with skip_empty, lines left empty are passed over.
char* gen_getline_trimmed(FILE* stream, char** buf, int32_t* size, int skip_empty, int cut_comments)
{
    for (;;) {
        char* line = gen_getline(stream, buf, size);
        if (!line) return nullptr;
        while (*line == ' ' || *line == '\t') ++line;
        if (cut_comments) {
            char* hash = std::strchr(line, '#');
            if (hash) *hash = '\0';
        }
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) line[--n] = '\0';
        if (skip_empty && n == 0) continue;
        return line;
    }
}

// Skips leading whitespace, then reads up to the next whitespace byte, which is consumed and not
// pushed back. Null only when end of file comes before any word.
char* gen_getword(FILE* stream, char** buf, int32_t* size)
{
    if (!stream || !buf || !size) return nullptr;
    int c;
    do {
        c = std::getc(stream);
    } while (c != EOF && gen_isspace(c));
    if (c == EOF) return nullptr;
    int32_t len = 0;
    while (c != EOF && !gen_isspace(c)) {
        // Room for this byte and the NUL.
        if (len + 2 > *size) {
            // No larger buffer fits int32_t: the word is cut, and its rest is read as the next
            // word.
            if (*size > INT32_MAX - kWordGrowth) {
                std::ungetc(c, stream);
                break;
            }
            grow(buf, size, *size + kWordGrowth);
        }
        (*buf)[len++] = static_cast<char>(c);
        c = std::getc(stream);
    }
    (*buf)[len] = '\0';
    return *buf;
}

// Allocates a fresh buffer on each call, and that buffer is the caller's, also when stream is
// null.
char* gen_getline_alloc(FILE* stream)
{
    int64_t size = 1;
    char* buf = static_cast<char*>(gen_alloc_hook(1, 1));
    if (!buf || !stream) return buf;
    for (;;) {
        int64_t prev = size;
        // Sizes run 1, 2048, 4096, and so on; each fgets continues at prev-1, over the NUL that
        // the previous pass left.
        size = size == 1 ? 2048 : size * 2;
        // The next size, 2^31, would no longer fit fgets' int count, so a longer line comes back
        // in parts.
        if (size > INT_MAX) {
            break;  // fgets cannot be given more room; the line comes in parts
        }
        char* grown = static_cast<char*>(gen_realloc_hook(buf, size));
        if (!grown) return nullptr;
        buf = grown;
        // A sentinel: fgets writes a non-NUL byte at size-2 only when it filled the buffer. When
        // that byte is '\n' the line ended exactly there, otherwise more is to come. For example,
        // a 3000-byte line fills 2047 bytes of the first 2048, then the next pass continues at
        // offset 2047.
        buf[size - 2] = '\0';
        if (!std::fgets(buf + prev - 1, static_cast<int>(size - (prev - 1)), stream)) break;
        if (buf[size - 2] == '\0' || buf[size - 2] == '\n') break;
    }
    return buf;
}

// ---- whole files ---------------------------------------------------------------------

char* gen_read_first_line_of(const char* path)
{
    // Gives the first line without its terminator in a new buffer, or null for an empty or
    // unopenable file, with the buffer freed.
    FILE* f = V_fopen(path, "rt");
    if (!f) return nullptr;
    char* buf = nullptr;
    int32_t size = 0;
    char* line = gen_getline(f, &buf, &size);
    (void)V_fclose(f);
    if (!line) {
        gen_free_hook(buf);
        return nullptr;
    }
    return buf;
}

// The path is dir alone, or dir joined with one or both names. A failed join or read yields a copy
// of dflt.
char* gen_read_first_line(const char* dir, const char* name, const char* name2, const char* dflt)
{
    char* path;
    if (name && name2)
        path = gen_path_join3(dir, name, name2);
    else if (name || name2)
        path = gen_path_join(dir, name ? name : name2);
    else
        path = gen_strdup(dir);
    char* line = path ? gen_read_first_line_of(path) : nullptr;
    gen_free_hook(path);
    if (line) return line;
    return gen_strdup(dflt);
}

// A single gen_read, not repeated, so fewer than count bytes may come back even before end of
// file.
int64_t gen_read_file_head(const char* path, void* buf, uint64_t count)
{
    int fd = V_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int64_t n = gen_read(fd, buf, count);
    ::close(fd);
    return n;
}

// The outputs are cleared first, so on any failure the caller holds nullptr and 0. The size is
// read before the open, so at most that many bytes are read.
int gen_read_file(const char* path, char** buf, int32_t* size)
{
    if (buf) *buf = nullptr;
    if (size) *size = 0;
    if (!buf || !size) return -1;
    int64_t len = whole_file_size(path);
    if (len < 0) return -1;
    int fd = V_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    char* data = static_cast<char*>(gen_alloc_hook(1, static_cast<uint64_t>(len) + 1));
    int64_t got = read_fully(fd, data, len);
    ::close(fd);
    if (got < 0) {
        gen_free_hook(data);
        return -1;
    }
    data[got] = '\0';
    *buf = data;
    *size = static_cast<int32_t>(got);
    return 0;
}

// Exits the program when the file cannot be sized, opened or read. An empty file gets the same
// exit, since got is then 0.
static char* read_whole(const char* path)
{
    int64_t len = whole_file_size(path);
    int fd =
        len < 0 ? -1 : V_open(path, kvt_open_flags_from_windows(KVT_WIN_O_RDONLY | KVT_WIN_O_NOINHERIT), 0);
    char* data = nullptr;
    int64_t got = -1;
    if (fd >= 0) {
        data = static_cast<char*>(gen_alloc_hook(1, static_cast<uint64_t>(len) + 1));
        got = read_fully(fd, data, len);
        ::close(fd);
    }
    if (got <= 0) {
        gen_free_hook(data);
        gen_fatal_exit(1, "Cannot open file '%s'\n", path);
        return nullptr;
    }
    data[got] = '\0';
    return data;
}

char* gen_read_whole_file(const char* path)
{
    return read_whole(path);
}

// Reads the same bytes as gen_read_whole_file.
char* gen_read_whole_file_text(const char* path)
{
    // Text translation does not exist on this host.
    return read_whole(path);
}

// A file that cannot be sized gives null with *count 0; its words are split by gen_split_words.
char** gen_read_words_file(const char* path, int32_t* count)
{
    if (count) *count = 0;
    int64_t len = whole_file_size(path);
    if (len < 0) return nullptr;
    char* data = static_cast<char*>(gen_alloc_hook(1, static_cast<uint64_t>(len) + 3));
    int fd = V_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
        int64_t got = read_fully(fd, data, len);
        data[got > 0 ? got : 0] = '\0';
        ::close(fd);
    }
    char** words = gen_split_words(data, count);
    gen_free_hook(data);
    return words;
}

// Two passes: the first counts words to size the array, the second copies them. The array ends
// with a nullptr at index n. Empty or null text gives null, while text of whitespace only gives an
// array holding just the nullptr.
char** gen_split_words(const char* text, int32_t* count)
{
    if (count) *count = 0;
    if (!text || !*text) return nullptr;
    int32_t n = 0;
    for (const char* p = text; *p;) {
        while (*p && c_space(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        ++n;
        while (*p && !c_space(static_cast<unsigned char>(*p))) ++p;
    }
    char** words = static_cast<char**>(gen_alloc_hook(static_cast<uint64_t>(n) + 2, sizeof(char*)));
    int32_t i = 0;
    for (const char* p = text; *p;) {
        while (*p && c_space(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        const char* s = p;
        while (*p && !c_space(static_cast<unsigned char>(*p))) ++p;
        words[i++] = gen_strndup(s, p - s);
    }
    words[i] = nullptr;
    if (count) *count = n;
    return words;
}

// count must not exceed the number of entries, since each of the first count entries is freed
// before the array itself.
void gen_free_string_array(char** array, int32_t count)
{
    if (!array) return;
    for (int32_t i = 0; i < count; ++i) gen_free_hook(array[i]);
    gen_free_hook(array);
}

// Counts newlines, plus one for a last line without a terminator: "a\nb" gives 2, "a\n" gives 1,
// an empty file 0. The count stops at INT32_MAX, and a file that cannot be opened also counts 0.
int32_t gen_count_lines(const char* path)
{
    FILE* f = V_fopen(path, "rt");
    if (!f) return 0;
    int32_t lines = 0;
    int c, last = '\n';
    while ((c = std::getc(f)) != EOF) {
        if (c == '\n' && lines < INT32_MAX) ++lines;
        last = c;
    }
    if (last != '\n' && lines < INT32_MAX) ++lines;
    (void)V_fclose(f);
    return lines;
}

// Appends to the file rather than replacing it. Success means the flush and the close both worked
// and the stream shows no error.
int gen_write_file_printf(const char* path, const char* fmt, ...)
{
    FILE* f = V_fopen(path, "at");
    if (!f) return -1;
    va_list ap;
    va_start(ap, fmt);
    (void)gen_vfprintf(f, fmt, ap);
    va_end(ap);
    // A text that did not reach the file is a failure, not a success.
    bool failed = std::fflush(f) != 0 || std::ferror(f);
    if (V_fclose(f) != 0) failed = true;
    return failed ? -1 : 0;
}

// Copies in 8 KiB pieces, retrying reads that EINTR cut short. Any read or short write fails at
// once, and the flush decides the result.
int gen_copy_file_to_stream(const char* path, FILE* stream)
{
    if (!stream) return -1;
    int fd = V_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    char buf[8192];
    for (;;) {
        int64_t n = gen_read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0 || std::fwrite(buf, 1, static_cast<size_t>(n), stream) != static_cast<size_t>(n)) {
            ::close(fd);
            return -1;
        }
    }
    int r = std::fflush(stream) == 0 ? 0 : -1;
    ::close(fd);
    return r;
}

int gen_copy_file_to_stream_text(const char* path, FILE* stream)
{
    return gen_copy_file_to_stream(path, stream);
}

// The extension comes from TARVOSYM, ".sym" when it is unset; one leading dot is dropped before
// gen_replace_extension gets it.
char* gen_symbol_file_name(const char* program)
{
    const char* ext = gen_getenv_default("TARVOSYM", ".sym");
    if (*ext == '.') ++ext;
    return gen_replace_extension(program, ext);
}

// ---- recognition ---------------------------------------------------------------------

namespace {

struct Magic {
    const char* text;
    int code;
};
// Archive headers and the code gen_archive_kind gives for each full match.
constexpr Magic kMagics[] = {
    {"!<arch>\n", 2},
    {"<aiaff>\n", 3},
    {"!<elfa>\n", 4},
    {"!<arch64>\n", 5},
};
// The same headers with a '\r' inserted before the '\n'.
constexpr const char* kDamaged[] = {"!<arch>\r\n", "!<elfa>\r\n", "<aiaff>\r\n", "!<arch64>\r\n"};

bool starts_with(const char* b, size_t n, const char* m, size_t len)
{
    return n >= len && std::memcmp(b, m, len) == 0;
}

}  // namespace

// Returns 1 for a null stream or when the first four bytes begin none of the headers, 2 to 5 for a
// full header, 6 for a header with "\r\n" after reporting it, and 0 when the start looks like a
// header but neither form matches. Eleven bytes cover the longest form, "!<arch64>\r\n".
int gen_archive_kind(FILE* stream, const char* name)
{
    if (!stream) return 1;
    int64_t pos = gen_ftell64(stream);
    char b[12] = {};
    size_t n = std::fread(b, 1, 11, stream);
    int code = 0;
    bool any4 = false;
    for (const Magic& m : kMagics) any4 = any4 || starts_with(b, n, m.text, 4);
    if (!any4) {
        code = 1;
    } else {
        for (const Magic& m : kMagics) {
            if (starts_with(b, n, m.text, std::strlen(m.text))) {
                code = m.code;
                break;
            }
        }
        if (code == 0) {
            for (const char* d : kDamaged) {
                if (starts_with(b, n, d, std::strlen(d))) {
                    gen_error(
                        "archive file '%s' has had carriage-returns (\\r)\n\tinserted before "
                        "new-lines (\\n) and is unusable.\n\tNOTE: This can be caused by some "
                        "Windows archive managers, which\n\tcan corrupt binary files unless "
                        "automatic CR/LF conversion is\n\texplicitly disabled.\n",
                        name ? name : "<unknown>");
                    code = 6;
                    break;
                }
            }
        }
    }
    // A short read sets end of file, which is cleared with any error. When ftell failed, the
    // stream stays where the read left it.
    std::clearerr(stream);
    if (pos >= 0) (void)gen_fseek64(stream, pos, SEEK_SET);
    return code;
}

// 1 only when the first four bytes are the ELF magic (0x7F 'E' 'L' 'F'); the position is put back
// as in gen_archive_kind.
int gen_is_elf_file(FILE* stream)
{
    if (!stream) return 0;
    int64_t pos = gen_ftell64(stream);
    unsigned char b[4] = {};
    size_t n = std::fread(b, 1, 4, stream);
    std::clearerr(stream);
    if (pos >= 0) (void)gen_fseek64(stream, pos, SEEK_SET);
    return (n == 4 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F') ? 1 : 0;
}
