/*
 * Implements UTString on reference-counted blocks whose header word sits 8 bytes before the text.
 * new_plain and new_growable build blocks, addRef and release keep the count, and release frees a
 * block when its last reference goes. Assignments build the new block before releasing the old
 * one, so a source that points into the old text stays readable. Appends go through grow, which
 * extends a writable block in place or copies it into a larger growable block and hands the old
 * block back for release after the write. Edits first call makeWritable.
 */
#include "shared/libcxxutil/ut_string.h"

#include <bit>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"

namespace {

// The two shared constants: plain blocks with empty text and one reference
// that is never released, so they are never freed.
// Each is one array: the header word (40: plain, one reference; its low byte
// comes first on a little-endian host), then the empty text.
static_assert(std::endian::native == std::endian::little);
// raw holds the header word in bytes 0 to 7 and the text from byte 8. The zero bytes after the
// header give the empty text. The reference set up here is never released, so the header never
// drops below 40 and neither constant reaches gen_free_hook.
struct StaticBlock {
    alignas(8) char raw[16];
    char* text() { return raw + UTString::kPlain; }
};
StaticBlock g_null = {{UTString::kPlain + UTString::kRef}};
StaticBlock g_empty = {{UTString::kPlain + UTString::kRef}};

// memcpy reads the unaligned word without aliasing the char buffer. Only the low 32 bits are kept,
// and they hold count * 32 + type.
inline int32_t read_header(const char* p)
{
    int64_t h;
    memcpy(&h, p - 8, sizeof h);
    return static_cast<int32_t>(h);
}

inline void write_header(char* p, int32_t v)
{
    int64_t h = v;
    memcpy(p - 8, &h, sizeof h);
}

// The two words in front of the header of a growable block.
inline char* end_of_text(const char* p)
{
    char* e;
    memcpy(&e, p - 24, sizeof e);
    return e;
}
inline void set_end_of_text(char* p, char* e)
{
    memcpy(p - 24, &e, sizeof e);
}
inline char* end_of_storage(const char* p)
{
    char* e;
    memcpy(&e, p - 16, sizeof e);
    return e;
}
inline void set_end_of_storage(char* p, char* e)
{
    memcpy(p - 16, &e, sizeof e);
}

// A growable block with exactly one reference. It is the only header that grow and makeWritable
// change in place.
constexpr int32_t kWritable = UTString::kGrowable + UTString::kRef;  // 56

// A new growable block with one reference holding the first len bytes of
// src and room for a text of at least `text_len` bytes; the text ends at
// text_len.
char* new_growable(const char* src, uint64_t len, uint64_t text_len)
{
    // Storage is twice the text plus its NUL, plus 7. For text_len 10, n is 11 and storage is 29,
    // so 18 more bytes fit before a copy. No NUL is written at t + text_len. That byte comes from
    // the allocation.
    const uint64_t n = text_len + 1;
    const uint64_t storage = 2 * n + 7;
    char* a = static_cast<char*>(gen_alloc_hook(1, UTString::kGrowable + storage));
    char* t = a + UTString::kGrowable;
    if (len) memcpy(t, src, len);
    set_end_of_text(t, t + text_len);
    set_end_of_storage(t, t + storage);
    write_header(t, kWritable);
    return t;
}

char* new_plain(const char* src, uint64_t n)
{
    // One extra byte for the NUL after n bytes. Only the header is written here.
    char* a = static_cast<char*>(gen_alloc_hook(1, n + UTString::kPlain + 1));
    char* t = a + UTString::kPlain;
    if (n && src) memcpy(t, src, n);
    write_header(t, UTString::kPlain + UTString::kRef);
    return t;
}

// Length of the quoted form of n bytes. Counting stops once it passes
// INT32_MAX: no text of that length can be made, so the rest need not be read.
uint64_t quoted_length(const char* s, uint64_t n)
{
    // Two bytes for the surrounding quotes, plus one backslash before each '\\' or '"'. For a"b, n
    // 3 gives 6, which is "a\"b" with its quotes.
    uint64_t k = n + 2;
    for (uint64_t i = 0; i < n && k <= static_cast<uint64_t>(INT32_MAX); ++i)
        if (s[i] == '\\' || s[i] == '"') ++k;
    return k;
}

// Writes exactly quoted_length(s, n) bytes and no NUL after the closing quote.
void write_quoted(char* out, const char* s, uint64_t n)
{
    *out++ = '"';
    for (uint64_t i = 0; i < n; ++i) {
        if (s[i] == '\\' || s[i] == '"') *out++ = '\\';
        *out++ = s[i];
    }
    *out = '"';
}

bool is_arg_special(char c)
{
    return c == ' ' || c == '\t' || c == '"' || c == '\'';
}

}  // namespace

// Adds one reference, which is 32, to the header word.
void UTString::addRef(char* p)
{
    write_header(p, read_header(p) + kRef);
}

void UTString::release(char* p)
{
    // h is now the header without this reference. Above kRef, at least one reference remains.
    // Otherwise h is just the block type, 8 or 24, which is also the offset back to the start of
    // the allocation.
    const int32_t h = read_header(p) - kRef;
    if (h > kRef) {
        write_header(p, h);
        return;
    }
    gen_free_hook(p - (h & 31));
}

UTString::UTString() : p_(g_null.text())
{
    addRef(p_);
}

UTString::UTString(const char* text) : p_(nullptr)
{
    // NULL gives the null string and "" gives the empty string.
    setPlain(text, text ? strlen(text) : 0);
}

UTString::UTString(const char* text, int32_t n) : p_(nullptr)
{
    // setPlain copies all n bytes. For a plain block, length is found with strlen, so a NUL inside
    // the n bytes shortens the visible text.
    setPlain(text, (text && n > 0) ? static_cast<uint64_t>(n) : 0);
}

UTString::UTString(const UTString& other) : p_(other.p_)
{
    addRef(p_);
}

UTString::~UTString()
{
    release(p_);
}

// Points p_ at a new value for n bytes of text without releasing the old one.
void UTString::setPlain(const char* text, uint64_t n)
{
    if (!text) {
        p_ = g_null.text();
        addRef(p_);
    } else if (n == 0 || text[0] == '\0') {
        p_ = g_empty.text();
        addRef(p_);
    } else {
        p_ = new_plain(text, n);
    }
}

UTString& UTString::operator=(const UTString& other)
{
    // Same block: nothing changes. Otherwise addRef runs before release, so the new block is
    // counted before the old one can be freed.
    if (p_ == other.p_) return *this;
    char* old = p_;
    p_ = other.p_;
    addRef(p_);
    release(old);
    return *this;
}

UTString& UTString::operator=(const char* text)
{
    // setPlain copies text before the old block is released, so a pointer into this string's own
    // text, such as c_str() + 2, still works.
    if (text == p_) return *this;
    char* old = p_;
    setPlain(text, text ? strlen(text) : 0);
    release(old);
    return *this;
}

void UTString::assign(const char* text, int32_t n)
{
    char* old = p_;
    setPlain(text, (text && n > 0) ? static_cast<uint64_t>(n) : 0);
    release(old);
}

void UTString::assignConcat(const char* a, const char* b, const char* c)
{
    const uint64_t la = a ? strlen(a) : 0, lb = b ? strlen(b) : 0, lc = c ? strlen(c) : 0;
    char* old = p_;
    // For example, ("ab", NULL, "c") gives "abc". ("", NULL) gives the empty string, and three
    // NULLs give the null string.
    if (la + lb + lc == 0) {
        p_ = (a || b || c) ? g_empty.text() : g_null.text();
        addRef(p_);
    } else {
        p_ = new_plain(nullptr, la + lb + lc);
        if (la) memcpy(p_, a, la);
        if (lb) memcpy(p_ + la, b, lb);
        if (lc) memcpy(p_ + la + lb, c, lc);
    }
    release(old);
}

void UTString::assignQuoted(const char* text, int32_t n)
{
    char* old = p_;
    if (!text || n < 1) {
        p_ = g_null.text();
        addRef(p_);
    } else if (text[0] == '\0') {
        p_ = g_empty.text();
        addRef(p_);
    } else {
        const uint64_t k = quoted_length(text, static_cast<uint64_t>(n));
        if (k > static_cast<uint64_t>(INT32_MAX)) {
            // A text stays below 2^31 bytes: beyond that there is no memory for it.
            OUT_OF_MEM(k);
            return;  // only when a replaced exit hook returned: the old text stands
        }
        p_ = new_plain(nullptr, k);
        write_quoted(p_, text, static_cast<uint64_t>(n));
    }
    release(old);
}

// "" has length 0 and so gives the null string, not the two quote characters that appendQuoted("")
// appends.
void UTString::assignQuoted(const char* text)
{
    if (!text) return;
    const size_t len = strlen(text);
    assignQuoted(text, len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len));
}

char* UTString::allocate(int32_t n)
{
    char* old = p_;
    p_ = new_plain(nullptr, n > 0 ? static_cast<uint64_t>(n) : 0);
    release(old);
    return p_;
}

void UTString::clear()
{
    // Already null: skips the addRef/release pair on g_null.
    if (p_ == g_null.text()) return;
    char* old = p_;
    p_ = g_null.text();
    addRef(p_);
    release(old);
}

int32_t UTString::header() const
{
    return read_header(p_);
}

int32_t UTString::length() const
{
    // The low five bits give the block type. A growable block knows its length from its
    // end-of-text word, and a plain one is measured with strlen.
    if ((read_header(p_) & 31) == kGrowable) return static_cast<int32_t>(end_of_text(p_) - p_);
    return static_cast<int32_t>(strlen(p_));
}

bool UTString::isNull() const
{
    // Pointer identity: the empty string reads as "" but is not null.
    return p_ == g_null.text();
}

int32_t UTString::compare(const UTString& other) const
{
    // The null and empty strings compare equal, because both point at a NUL.
    return strcmp(p_, other.p_);
}

int32_t UTString::compare(const char* text) const
{
    return strcmp(p_, text ? text : "");
}

bool UTString::operator==(const UTString& other) const
{
    return p_ == other.p_ || strcmp(p_, other.p_) == 0;
}

bool UTString::operator==(const char* text) const
{
    if (text == p_) return true;
    // NULL equals both the null and the empty string.
    if (!text) return p_[0] == '\0';
    return strcmp(p_, text) == 0;
}

uint32_t UTString::hash(const char* text, uint32_t n)
{
    // A modulus of 0 has no meaningful result: 0, not a division by zero.
    if (!text || n == 0) return 0;
    uint32_t h = 0;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s; ++s) {
        // Each byte shifts the hash left by four bits and is added in. Any top nibble is folded
        // into bits 4 to 7 and then cleared, so h stays below 2^28. For "ab", h = 97, then 97 * 16
        // + 98 = 1650, and the result is 1650 % n.
        h = (h << 4) + *s;
        const uint32_t g = h & 0xF0000000u;
        if (g) {
            h ^= g >> 24;
            h ^= g;
        }
    }
    return h % n;
}

int32_t UTString::find(char c, int32_t pos) const
{
    const int32_t len = length();
    if (pos < 0 || pos >= len) return -1;
    // The search covers only len - pos bytes, so searching for '\0' gives -1.
    const void* hit = memchr(p_ + pos, c, static_cast<size_t>(len - pos));
    return hit ? static_cast<int32_t>(static_cast<const char*>(hit) - p_) : -1;
}

int32_t UTString::find(const char* text, int32_t pos) const
{
    const int32_t len = length();
    // pos may equal len, where an empty text is found.
    if (!text || pos < 0 || pos > len) return -1;
    const char* hit = strstr(p_ + pos, text);
    return hit ? static_cast<int32_t>(hit - p_) : -1;
}

int32_t UTString::rfind(const char* text, int32_t end_pos) const
{
    const int32_t len = length();
    if (!text) return -1;
    if (end_pos == -1) end_pos = len;
    if (end_pos < 0 || end_pos > len) return -1;
    const int32_t tl = static_cast<int32_t>(strlen(text));
    // Starting at end_pos - tl, a match ends at or before end_pos. In "abcab", searching for "ab"
    // with end_pos 4 tests 2, then 1, then 0, and returns 0. A text longer than end_pos gives -1.
    for (int32_t i = end_pos - tl; i >= 0; --i)
        if (memcmp(p_ + i, text, static_cast<size_t>(tl)) == 0) return i;
    return -1;
}

UTString UTString::substr(int32_t pos, int32_t count) const
{
    const int32_t len = length();
    // For an out-of-range pos or a count of 0 the result is the null string.
    if (pos < 0 || pos >= len || count == 0) return UTString();
    if (count < 0 || count > len - pos) count = len - pos;
    // The whole text shares this block instead of copying it. For example, "hello".substr(1, 10)
    // clamps count to 4 and gives "ello".
    if (pos == 0 && count == len) return *this;
    return UTString(p_ + pos, count);
}

int32_t UTString::copyTo(char* buf, int32_t pos, int32_t n) const
{
    const int32_t len = length();
    // A position beyond the text would give a negative count.
    if (!buf || pos < 0 || pos > len) return 0;
    // The count includes the NUL. With length 5 and pos 2, it copies 4 bytes: "llo" and the NUL. A
    // smaller n cuts off the NUL, and a negative n other than -1 copies nothing.
    int32_t k = len + 1 - pos;
    if (n != -1 && n < k) k = n < 0 ? 0 : n;
    memcpy(buf, p_ + pos, static_cast<size_t>(k));
    return k;
}

// ---- Appending -----------------------------------------------------------------

char* UTString::grow(uint64_t n, char** old)
{
    *old = nullptr;
    const uint64_t len = static_cast<uint64_t>(length());
    // Written as a subtraction so that len + n cannot overflow.
    if (n > static_cast<uint64_t>(INT32_MAX) - len) {
        // A text stays below 2^31 bytes, as its length is a signed 32-bit
        // number: beyond that there is no memory for it.
        OUT_OF_MEM(len + n);
        return nullptr;  // only when a replaced exit hook returned: nothing changed
    }
    if (read_header(p_) == kWritable) {
        char* e = end_of_text(p_);
        // Strictly greater, leaving room for the n bytes plus a NUL at e[n].
        if (static_cast<uint64_t>(end_of_storage(p_) - e) > n) {
            e[n] = '\0';
            set_end_of_text(p_, e + n);
            return e;
        }
    }
    char* t = new_growable(p_, len, len + n);
    *old = p_;
    p_ = t;
    return t + len;
}

char* UTString::appendSpace(int32_t n)
{
    char* old;
    // The old block is released at once, since the caller writes only into the returned space.
    char* at = grow(n < 0 ? 0 : static_cast<uint64_t>(n), &old);
    if (old) release(old);
    return at;
}

void UTString::append(const char* text, int32_t n)
{
    if (!text || n <= 0) return;
    char* old;
    char* at = grow(static_cast<uint64_t>(n), &old);
    if (!at) return;
    // The copy runs before the old block is released, so text may point into it.
    memcpy(at, text, static_cast<size_t>(n));
    if (old) release(old);
}

void UTString::append(const char* text)
{
    if (!text) return;
    const size_t len = strlen(text);
    append(text, len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len));
}

void UTString::append(const UTString& other)
{
    // A copy keeps the other block alive when it is this string's own.
    UTString keep(other);
    append(keep.p_, keep.length());
}

void UTString::append(char c)
{
    // A NUL is dropped, so it never enters the counted text.
    if (c == '\0') return;
    append(&c, 1);
}

void UTString::appendQuoted(const char* text, int32_t n)
{
    if (!text || n <= 0) return;
    const uint64_t k = quoted_length(text, static_cast<uint64_t>(n));
    char* old;
    // quoted_length may exceed INT32_MAX. grow then reports out of memory.
    char* at = grow(k, &old);
    if (!at) return;
    write_quoted(at, text, static_cast<uint64_t>(n));
    if (old) release(old);
}

void UTString::appendQuoted(const char* text)
{
    if (!text) return;
    const size_t len = strlen(text);
    if (len == 0) {
        // An empty text appends "" as two quote characters, unlike appendQuoted(text, 0), which
        // appends nothing.
        append("\"\"", 2);
        return;
    }
    appendQuoted(text, len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len));
}

void UTString::appendArg(const char* text, int32_t n)
{
    if (!text) return;
    // strnlen stops at the first NUL within n bytes. For example, "a b" is appended as "a b" in
    // quotes, and "ab" as it stands.
    const size_t m = n < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(n));
    const int32_t len = m > INT32_MAX ? INT32_MAX : static_cast<int32_t>(m);
    bool special = false;
    for (int32_t i = 0; i < len && !special; ++i) special = is_arg_special(text[i]);
    if (special)
        appendQuoted(text, len);
    else
        append(text, len);
}

namespace {
struct FormatTarget {
    char* at;
    int32_t left;
};
// Bytes beyond the count measured in the first pass are dropped, so the second pass cannot write
// past the grown space.
void format_sink(int ch, void* context)
{
    auto* t = static_cast<FormatTarget*>(context);
    if (t->left > 0) {
        *t->at++ = static_cast<char>(ch);
        --t->left;
    }
}
}  // namespace

void UTString::vappendf(const char* fmt, va_list ap)
{
    if (!fmt) return;
    va_list measure;
    // A va_list is used up by one pass, so the measuring pass gets its own copy.
    va_copy(measure, ap);
    const int32_t n = gen_vformat(nullptr, nullptr, fmt, measure);
    va_end(measure);
    if (n <= 0) return;
    char* old;
    FormatTarget t{grow(static_cast<uint64_t>(n), &old), n};
    if (!t.at) return;
    (void)gen_vformat(&t, format_sink, fmt, ap);
    if (old) release(old);
}

void UTString::appendf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vappendf(fmt, ap);
    va_end(ap);
}

void UTString::vsprintf(const char* fmt, va_list ap)
{
    // Keeps the old block alive while clear and vappendf run.
    UTString keep(*this);  // the arguments may point into the old text
    clear();
    vappendf(fmt, ap);
}

void UTString::sprintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsprintf(fmt, ap);
    va_end(ap);
}

// ---- Editing --------------------------------------------------------------------

char* UTString::makeWritable()
{
    // A shared growable block (header 88) or a plain block is copied into a new growable block
    // with room for the same text.
    if (read_header(p_) == kWritable) return p_;
    const uint64_t len = static_cast<uint64_t>(length());
    char* t = new_growable(p_, len, len);
    char* old = p_;
    p_ = t;
    release(old);
    return p_;
}

void UTString::setAt(int32_t index, char c)
{
    const int32_t len = length();
    if (index < 0 || index >= len) return;
    makeWritable();
    p_[index] = c;
    // Writing a NUL truncates the text. The rest is zeroed and the end moves, so length agrees
    // with strlen. For example, "hello".setAt(2, 0) gives "he" with length 2.
    if (c == '\0') {
        memset(p_ + index, 0, static_cast<size_t>(len - index));
        set_end_of_text(p_, p_ + index);
    }
}

char UTString::replaceAt(int32_t index, char c)
{
    const int32_t len = length();
    if (index < 0 || index >= len) return 0;
    const char was = p_[index];
    setAt(index, c);
    return was;
}

void UTString::erase(int32_t pos, int32_t count)
{
    const int32_t len = length();
    if (count == 0 || count < -1 || pos < 0 || pos >= len) return;
    makeWritable();
    // count -1, or one past the end, erases to the end. For example, "hello".erase(1, 2) moves
    // "lo" to 1, zeroes the last two bytes and gives "hlo".
    const int32_t k = (count == -1 || count > len - pos) ? len - pos : count;
    memmove(p_ + pos, p_ + pos + k, static_cast<size_t>(len - pos - k));
    memset(p_ + len - k, 0, static_cast<size_t>(k));
    set_end_of_text(p_, p_ + len - k);
}

void UTString::replace(int32_t pos, int32_t count, const char* text)
{
    const int32_t len = length();
    if (pos < 0 || pos > len || count < 0) return;
    if (!text) text = "";
    // A text inside this string's own block is copied first: the block may
    // move or change below.
    UTString own;
    // Copying the text first keeps it readable while grow or memmove change or move this block.
    if (text >= p_ && text <= p_ + len) {
        own = UTString(text);
        text = own.p_;
    }
    const int32_t tl = static_cast<int32_t>(strlen(text));
    // The count is clamped to the text. For example, "hello".replace(1, 3, "XY") has m 3, tail 1
    // and tl 2. 'o' moves to 3, the length becomes 4, and "XY" gives "hXYo".
    const int32_t m = count > len - pos ? len - pos : count;
    const int32_t tail = len - pos - m;
    if (tl > m) {
        char* old;
        // grow has already moved the end by tl - m. The tail then shifts right within the larger
        // text.
        if (!grow(static_cast<uint64_t>(tl - m), &old)) return;
        if (old) release(old);
        memmove(p_ + pos + tl, p_ + pos + m, static_cast<size_t>(tail));
    } else {
        makeWritable();
        memmove(p_ + pos + tl, p_ + pos + m, static_cast<size_t>(tail));
        const int32_t nl = len - (m - tl);
        memset(p_ + nl, 0, static_cast<size_t>(m - tl));
        set_end_of_text(p_, p_ + nl);
    }
    memcpy(p_ + pos, text, static_cast<size_t>(tl));
}

UTString UTString::wrap(int32_t width, const char* first_prefix, const char* cont_prefix,
                        int32_t* breaks) const
{
    UTString out(first_prefix);
    int32_t nbreaks = 0;
    // One column is kept free, so a line holds at most width - 1 characters including its prefix.
    const int32_t base_width = width > 0 ? width - 1 : 0;
    int32_t usable = base_width - (first_prefix ? static_cast<int32_t>(strlen(first_prefix)) : 0);
    const int32_t cont_len = cont_prefix ? static_cast<int32_t>(strlen(cont_prefix)) : 0;
    const char* r = p_;
    int32_t rlen = length();
    for (;;) {
        int32_t cand = -1;
        bool forced = false;
        const int32_t lim = rlen - 1 < usable ? rlen - 1 : usable;
        // The scan stops at the last blank within usable. When there is none, it goes on to the
        // first blank after it, which gives an overlong line. The last byte is never a candidate,
        // so a trailing blank never causes a break.
        for (int32_t i = 0; i < rlen - 1 && (i < lim || cand < 0); ++i) {
            const char c = r[i];
            if (c == '\n') {
                cand = i;
                forced = true;
                break;
            }
            if (c == ' ' || c == '\t') cand = i;
        }
        // With width 11 and no prefixes, "aaa bbb ccc" breaks at the blank at 7. The rest, "ccc",
        // fits, so the result is "aaa bbb\nccc" with 1 break. The blank or newline at a break is
        // replaced by "\n" and cont_prefix.
        if (cand >= 0 && (forced || rlen > usable)) {
            out.append(r, cand);
            out.append('\n');
            out.append(cont_prefix);
            r += cand + 1;
            rlen -= cand + 1;
            ++nbreaks;
            usable = base_width - cont_len;
        } else {
            out.append(r, rlen);
            break;
        }
    }
    if (breaks) *breaks = nbreaks;
    return out;
}

void UTString::wrapInPlace(int32_t width, const char* first_prefix, const char* cont_prefix, int32_t* breaks)
{
    *this = wrap(width, first_prefix, cont_prefix, breaks);
}

// ---- Free operators ---------------------------------------------------------------

bool operator<(const UTString& a, const UTString& b)
{
    return a.compare(b) < 0;
}

bool operator<(const UTString& a, const char* b)
{
    return b ? a.compare(b) < 0 : false;
}

UTString operator+(const UTString& a, const UTString& b)
{
    // c_str of a null string is "", not NULL, so adding two null strings gives the empty string.
    UTString r;
    r.assignConcat(a.c_str(), b.c_str());
    return r;
}

UTString operator+(const char* a, const UTString& b)
{
    UTString r;
    r.assignConcat(a, b.c_str());
    return r;
}

UTString operator+(const UTString& a, const char* b)
{
    UTString r;
    r.assignConcat(a.c_str(), b);
    return r;
}
