/*
 * Builds strings in growable storage. gen_asprintf and gen_vasprintf format into a new heap block,
 * StringBuffer appends, quotes, reads and edits text, and AutoFreePool frees the blocks registered
 * with it when it is destroyed. Both kinds of formatting run through gen_vformat with a sink that
 * receives one character at a time. A StringBuffer keeps its unread text between read and write
 * inside storage from base to end and keeps the bytes from write to end zero, so its text is
 * terminated. Consumed text stays in the storage until detach, a copy or clear.
 */
#include "shared/gen_strbuf.h"

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

// ---- Allocating format ----------------------------------------------------------

namespace {

constexpr int32_t kStackChars = 1024;

// The first 1024 characters go to local; only output beyond that reaches the heap block overflow,
// whose length and capacity are tracked apart.
struct AsprintfState {
    char local[kStackChars];
    int32_t used = 0;
    char* overflow = nullptr;
    uint64_t overflow_used = 0;
    uint64_t overflow_cap = 0;
};

void asprintf_sink(int ch, void* context)
{
    auto* st = static_cast<AsprintfState*>(context);
    if (st->used < kStackChars) {
        st->local[st->used++] = static_cast<char>(ch);
        return;
    }
    // The first character past local raises the capacity from 0 to 2, then to 6, 14 and 30 as
    // output continues.
    if (st->overflow_used + 1 > st->overflow_cap) {
        // Sizes are 64-bit, so the doubling cannot wrap to a negative size.
        st->overflow_cap = 2 * (st->overflow_cap + 1);
        st->overflow = static_cast<char*>(gen_realloc_array(st->overflow, st->overflow_cap, 1));
    }
    st->overflow[st->overflow_used++] = static_cast<char>(ch);
}

}  // namespace

char* gen_vasprintf(const char* fmt, va_list ap)
{
    // A null format is reported and yields null, whereas appendVFormat ignores it silently.
    if (!fmt) {
        gen_error("[%s]: Format was NULL (illegal).", "gen_asprintf");
        return nullptr;
    }
    AsprintfState st;
    (void)gen_vformat(&st, asprintf_sink, fmt, ap);
    const uint64_t total = static_cast<uint64_t>(st.used) + st.overflow_used;
    char* out = static_cast<char*>(gen_alloc_hook(total + 1, 1));
    memcpy(out, st.local, static_cast<size_t>(st.used));
    if (st.overflow_used) memcpy(out + st.used, st.overflow, st.overflow_used);
    gen_free_hook(st.overflow);
    out[total] = '\0';
    return out;
}

char* gen_asprintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* r = gen_vasprintf(fmt, ap);
    va_end(ap);
    return r;
}

// ---- StringBuffer ------------------------------------------------------------------

namespace {
char* alloc_zeroed(uint64_t n)
{
    return static_cast<char*>(gen_alloc_hook(n, 1));
}

// A zeroed block of size bytes that starts with the len bytes of text.
char* zeroed_copy(const char* text, uint64_t len, uint64_t size)
{
    char* s = alloc_zeroed(size);
    if (len) memcpy(s, text, static_cast<size_t>(len));
    return s;
}
}  // namespace

void StringBuffer::adopt(char* storage, uint64_t cap, uint64_t len)
{
    base = storage;
    end = storage + cap;
    read = storage;
    write = storage + len;
}

StringBuffer::StringBuffer()
{
    adopt(alloc_zeroed(8), 8, 0);
}

StringBuffer::StringBuffer(int32_t cap)
{
    if (cap < 1) cap = 1;
    adopt(alloc_zeroed(static_cast<uint64_t>(cap)), static_cast<uint64_t>(cap), 0);
}

StringBuffer::StringBuffer(const char* text)
{
    if (!text) text = "";
    const uint64_t len = strlen(text);
    adopt(zeroed_copy(text, len, len + 1), len + 1, len);
}

StringBuffer::StringBuffer(const char* text, int32_t n)
{
    // A null text or negative n gives a one-byte empty buffer; otherwise the capacity is n + 1
    // even when the text ends sooner, so "ab" with n = 5 puts 2 bytes into 6.
    if (!text || n < 0) n = 0;
    const uint64_t len = n ? strnlen(text, static_cast<size_t>(n)) : 0;
    adopt(zeroed_copy(text, len, static_cast<uint64_t>(n) + 1), static_cast<uint64_t>(n) + 1, len);
}

StringBuffer::StringBuffer(const StringBuffer& other)
{
    // Only the unread text is copied, into a block of exactly its length plus the terminator.
    const uint64_t len = static_cast<uint64_t>(other.write - other.read);
    adopt(zeroed_copy(other.read, len, len + 1), len + 1, len);
}

StringBuffer::~StringBuffer()
{
    gen_free_hook(base);
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other)
{
    if (this == &other) return *this;
    const uint64_t len = static_cast<uint64_t>(other.write - other.read);
    // A new block first: the source stays readable while it is copied.
    char* s = zeroed_copy(other.read, len, len + 1);
    gen_free_hook(base);
    adopt(s, len + 1, len);
    return *this;
}

StringBuffer& StringBuffer::operator=(const char* text)
{
    if (!text) text = "";
    const uint64_t len = strlen(text);
    char* s = zeroed_copy(text, len, len + 1);
    gen_free_hook(base);
    adopt(s, len + 1, len);
    return *this;
}

// Moves the unread text and the NUL at write down to base and hands the storage to the caller,
// leaving null pointers. delete_self deletes the object, so it must have been made with new.
char* StringBuffer::detach(bool delete_self)
{
    char* s = base;
    if (s) {
        const size_t len = static_cast<size_t>(write - read);
        memmove(s, read, len + 1);
    }
    base = end = read = write = nullptr;
    if (delete_self) delete this;
    return s;
}

// After refusing growth when old + n would pass INT32_MAX, sets the capacity to 2 * old + n,
// clamped; a capacity of 8 grown by 1 becomes 17. read and write keep their offsets, and the bytes
// from write on are zeroed.
void StringBuffer::grow(int32_t n)
{
    const uint64_t old_cap = static_cast<uint64_t>(end - base);
    const uint64_t need = old_cap + static_cast<uint64_t>(n < 0 ? 0 : n);
    if (need > INT32_MAX) {
        // A buffer stays below 2^31 bytes: beyond that there is no memory for it.
        OUT_OF_MEM(need);
        return;
    }
    uint64_t cap = 2 * old_cap + static_cast<uint64_t>(n < 0 ? 0 : n);
    if (cap > INT32_MAX) cap = INT32_MAX;
    const ptrdiff_t r = read - base;
    const ptrdiff_t w = write - base;
    char* s = static_cast<char*>(gen_realloc_hook(base, static_cast<int64_t>(cap)));
    if (!s) return;  // only when a replaced exit hook returned: the old block stands
    memset(s + w, 0, cap - static_cast<uint64_t>(w));
    base = s;
    end = s + cap;
    read = s + r;
    write = s + w;
}

// When growth failed and a replaced exit hook returned, only the
// terminator's byte is left: the text is not extended past the storage.
void StringBuffer::appendChar(char c)
{
    // A NUL is never appended here; appendNul stores one.
    if (c == '\0') return;
    if (write == end - 1) grow(1);
    if (write == end - 1) return;
    *write++ = c;
}

char* StringBuffer::appendNul()
{
    if (write == end - 1) grow(1);
    if (write == end - 1) return nullptr;
    char* at = write;
    *write++ = '\0';
    return at;
}

namespace {
// Whether p points into the storage [base, end): such a text moves when the
// storage grows, and appending it extends it.
bool in_storage(const char* base, const char* end, const char* p)
{
    const auto a = reinterpret_cast<uintptr_t>(p);
    return a >= reinterpret_cast<uintptr_t>(base) && a < reinterpret_cast<uintptr_t>(end);
}
}  // namespace

void StringBuffer::appendChars(const char* text, int32_t n)
{
    if (!text || n <= 0) return;
    const size_t m = strnlen(text, static_cast<size_t>(n));
    if (m == 0) return;
    // A text inside this buffer is found again at its offset after growth.
    const bool own = in_storage(base, end, text);
    const ptrdiff_t at = text - base;
    if (static_cast<size_t>(end - 1 - write) < m) grow(static_cast<int32_t>(m));
    if (static_cast<size_t>(end - 1 - write) < m) return;
    if (own) text = base + at;
    memcpy(write, text, m);
    write += m;
}

void StringBuffer::appendString(const char* text)
{
    if (!text) return;
    const size_t len = strlen(text);
    appendChars(text, len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len));
}

void StringBuffer::appendQuotedImpl(const char* text, uint64_t n)
{
    if (in_storage(base, end, text)) {
        // Quote a copy: the buffer's own text would move on growth and grow
        // with every character appended.
        const size_t len = strnlen(text, n < SIZE_MAX ? static_cast<size_t>(n) : SIZE_MAX);
        const StringBuffer copy(text, static_cast<int32_t>(len));
        appendQuotedImpl(copy.read, len);
        return;
    }
    appendChar('"');
    // A backslash or double quote gets a backslash before it. Reading stops after n characters or
    // at the first NUL.
    for (uint64_t i = 0; i < n && text[i]; ++i) {
        if (text[i] == '\\' || text[i] == '"') appendChar('\\');
        appendChar(text[i]);
    }
    appendChar('"');
}

void StringBuffer::appendQuoted(const char* text)
{
    if (!text) return;
    appendQuotedImpl(text, UINT64_MAX);
}

void StringBuffer::appendQuotedN(const char* text, int32_t n)
{
    if (!text) return;
    // A negative n becomes 0, which appends just a pair of quotes.
    appendQuotedImpl(text, n < 0 ? 0 : static_cast<uint64_t>(n));
}

int StringBuffer::needsQuotes(const char* text, int32_t n)
{
    if (!text) return 0;
    for (int64_t i = 0; (n < 0 || i < n) && text[i]; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '"' || c == '\'') return 1;
    }
    return 0;
}

void StringBuffer::appendMaybeQuoted(const char* text)
{
    if (!text) return;
    if (needsQuotes(text, -1))
        appendQuoted(text);
    else
        appendString(text);
}

void StringBuffer::appendMaybeQuotedN(const char* text, int32_t n)
{
    if (!text) return;
    // A negative count is the whole text, as needsQuotes reads it: deciding
    // on the whole text and then appending none of it (or an empty "") would
    // lose the text.
    if (n < 0) {
        appendMaybeQuoted(text);
        return;
    }
    if (needsQuotes(text, n))
        appendQuotedN(text, n);
    else
        appendChars(text, n);
}

namespace {
void strbuf_sink(int ch, void* context)
{
    // Through appendChar, so NUL characters produced by the format are dropped.
    static_cast<StringBuffer*>(context)->appendChar(static_cast<char>(ch));
}
}  // namespace

void StringBuffer::appendVFormat(const char* fmt, va_list ap)
{
    if (!fmt) return;
    (void)gen_vformat(this, strbuf_sink, fmt, ap);
}

void StringBuffer::appendFormat(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    appendVFormat(fmt, ap);
    va_end(ap);
}

char StringBuffer::firstChar() const
{
    return read < write ? *read : '\0';
}
char StringBuffer::lastChar() const
{
    return read < write ? write[-1] : '\0';
}

void StringBuffer::skipChar()
{
    if (read < write) ++read;
}

void StringBuffer::consume(int32_t n)
{
    if (n <= 0) return;
    // A count beyond the text empties it; consumed bytes stay before read and still count toward
    // the capacity.
    if (n > write - read)
        read = write;
    else
        read += n;
}

void StringBuffer::dropLastChar()
{
    if (read < write) *--write = '\0';
}

void StringBuffer::skipBlanks()
{
    while (read < write && (*read == ' ' || *read == '\t')) ++read;
}

void StringBuffer::trimBlanks()
{
    while (write > read && (write[-1] == ' ' || write[-1] == '\t')) *--write = '\0';
}

void StringBuffer::erase(int32_t offset, int32_t n)
{
    const int32_t len = length();
    // Offsets count from read, and n = -1 erases to the end. erase(1, 2) on "abcdef" leaves "adef"
    // and zeroes the two freed bytes.
    if (offset < 0 || offset >= len || (n <= 0 && n != -1)) return;
    const int32_t k = (n == -1 || n > len - offset) ? len - offset : n;
    memmove(read + offset, read + offset + k, static_cast<size_t>(len - offset - k));
    write -= k;
    memset(write, 0, static_cast<size_t>(k));
}

StringBuffer StringBuffer::substring(int32_t offset, int32_t n) const
{
    const int32_t len = length();
    if (offset < 0 || offset >= len || n == 0 || n < -1) return StringBuffer();
    if (offset == 0 && (n == -1 || n >= len)) return StringBuffer(read, len);
    // The constructor's strnlen stops at the first NUL, so a count past the text copies only up to
    // write, and text after a NUL from appendNul is left out.
    if (n != -1 && n < len) return StringBuffer(read + offset, n);
    return StringBuffer(read + offset, len - offset);
}

int32_t StringBuffer::copyOut(char* dest, int32_t n, int32_t offset) const
{
    // No terminator is written, and an offset equal to the length copies nothing.
    const int32_t len = length();
    // The offset must lie within the unread text.
    if (!dest || offset < 0 || offset > len || n < -1) return 0;
    int32_t k = len - offset;
    if (n != -1 && n < k) k = n;
    memcpy(dest, read + offset, static_cast<size_t>(k));
    return k;
}

int32_t StringBuffer::find(char c, int32_t offset) const
{
    const int32_t len = length();
    if (offset < 0 || offset >= len) return -1;
    const void* hit = memchr(read + offset, c, static_cast<size_t>(len - offset));
    return hit ? static_cast<int32_t>(static_cast<const char*>(hit) - read) : -1;
}

int32_t StringBuffer::find(const char* text) const
{
    if (!text) return -1;
    const void* hit = memmem(read, static_cast<size_t>(write - read), text, strlen(text));
    return hit ? static_cast<int32_t>(static_cast<const char*>(hit) - read) : -1;
}

void StringBuffer::clear()
{
    read = write = base;
    memset(base, 0, static_cast<size_t>(end - base));
}

void StringBuffer::reserve(int32_t n)
{
    if (n < 0) return;
    // Capacity counts from base, so consumed text still occupies it. A capacity of 8 with
    // reserve(20) wants 21 and calls grow(13), reaching 29.
    const int64_t want = static_cast<int64_t>(n) + 1;
    const int64_t cap = end - base;
    if (cap < want) grow(static_cast<int32_t>(want - cap));
}

// ---- AutoFreePool ------------------------------------------------------------------

AutoFreePool::~AutoFreePool()
{
    // std::set keeps its pointers in ascending order.
    for (void* p : blocks_) gen_free_hook(p);
}

void* AutoFreePool::add(void* p)
{
    // std::set ignores a pointer it already holds, so a block added twice is freed once; null is
    // never stored.
    if (p) blocks_.insert(p);
    return p;
}

void** AutoFreePool::addArray(void** array, int32_t count)
{
    if (!array) return nullptr;
    // A negative count walks to the array's null terminator; the array block itself is registered
    // after its elements.
    for (int32_t i = 0; count < 0 ? array[i] != nullptr : i < count; ++i) add(array[i]);
    add(static_cast<void*>(array));
    return array;
}

void AutoFreePool::remove(const void* p)
{
    // The block is only forgotten, not freed, and the caller owns it again.
    if (p) blocks_.erase(const_cast<void*>(p));
}

void AutoFreePool::releaseAll()
{
    // Forgets every block without freeing any, so the destructor then frees nothing.
    blocks_.clear();
}
