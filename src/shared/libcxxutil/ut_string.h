// Reference-counted byte strings.
//
// A UTString is one pointer to NUL-terminated characters, so it passes as a
// plain C string. The 64-bit word just before the characters holds the
// reference count times 32 plus the block type (the number of bytes the
// allocation holds in front of the text): 8 for a plain block (header,
// text), 24 for a growable block (end of text, end of storage, header,
// storage). Copies share the block; a shared block is copied before it is
// changed, and only a growable block with one reference (header 56) is
// changed in place. The null string and the empty string are two distinct
// static constants that both read as "".
#pragma once

#include <cstdarg>
#include <cstdint>

class UTString {
public:
    // Block types and the header of a block with a single reference.
    static constexpr int32_t kPlain = 8;
    static constexpr int32_t kGrowable = 24;
    static constexpr int32_t kRef = 32;

    UTString();                             // the null string
    UTString(const char* text);             // NULL: null string; "": empty string
    UTString(const char* text, int32_t n);  // exactly n bytes; n <= 0 or a first NUL: empty
    UTString(const UTString& other);        // shares the block
    ~UTString();

    UTString& operator=(const UTString& other);
    UTString& operator=(const char* text);
    void assign(const char* text, int32_t n);
    // Concatenation, NULL taken as "": length 0 gives the empty string when
    // any part was non-NULL, else the null string.
    void assignConcat(const char* a, const char* b, const char* c = nullptr);
    // The quoted form of n bytes: NULL or n < 1 null string, a first NUL the
    // empty string.
    void assignQuoted(const char* text, int32_t n);
    // The quoted form of the whole text; NULL leaves the string unchanged.
    void assignQuoted(const char* text);
    // A new plain block of n zero bytes for the caller to fill.
    char* allocate(int32_t n);
    void clear();  // becomes the null string

    // ---- Reading ----
    const char* c_str() const { return p_; }
    operator const char*() const { return p_; }
    int32_t length() const;
    bool isNull() const;
    // strcmp order with bytes as unsigned values; NULL taken as "".
    int32_t compare(const UTString& other) const;
    int32_t compare(const char* text) const;
    bool operator==(const UTString& other) const;
    bool operator==(const char* text) const;  // NULL equals an empty string
    bool operator!=(const UTString& other) const { return !(*this == other); }
    bool operator!=(const char* text) const { return !(*this == text); }
    // ELF symbol-table hash modulo n; 0 for the empty text, NULL or n == 0.
    static uint32_t hash(const char* text, uint32_t n);
    int32_t find(char c, int32_t pos = 0) const;
    int32_t find(const char* text, int32_t pos = 0) const;
    // Largest index i <= end_pos - strlen(text) where the text occurs; end_pos
    // -1 is the length.
    int32_t rfind(const char* text, int32_t end_pos = -1) const;
    UTString substr(int32_t pos, int32_t count = -1) const;
    // Copies from pos the rest of the text with its NUL (at most n bytes when
    // n != -1); returns the count. A position outside the text copies nothing.
    int32_t copyTo(char* buf, int32_t pos, int32_t n = -1) const;

    // ---- Appending ----
    void append(const char* text, int32_t n);
    void append(const char* text);
    void append(const UTString& other);
    void append(char c);
    void appendQuoted(const char* text, int32_t n);
    void appendQuoted(const char* text);
    // Quoted when the first n bytes (-1: all; up to a NUL) hold a blank, '"'
    // or '\'', else unchanged.
    void appendArg(const char* text, int32_t n = -1);
    // Room for n more bytes; returns where to write them (null when the text
    // would reach 2^31 bytes and a replaced exit hook returned).
    char* appendSpace(int32_t n);
    void appendf(const char* fmt, ...);
    void vappendf(const char* fmt, va_list ap);
    void sprintf(const char* fmt, ...);
    void vsprintf(const char* fmt, va_list ap);

    // ---- Editing ----
    void setAt(int32_t index, char c);
    char replaceAt(int32_t index, char c);
    void erase(int32_t pos, int32_t count);
    void replace(int32_t pos, int32_t count, const char* text);
    // Word wrap at width, each line after a break starting with cont_prefix;
    // *breaks (optional) receives the number of breaks.
    UTString wrap(int32_t width, const char* first_prefix, const char* cont_prefix,
                  int32_t* breaks = nullptr) const;
    void wrapInPlace(int32_t width, const char* first_prefix, const char* cont_prefix,
                     int32_t* breaks = nullptr);

    // Makes the block growable with one reference (copying when needed).
    char* makeWritable();
    // Header word of the block (reference count * 32 + block type).
    int32_t header() const;

private:
    char* p_;

    // n more bytes of room; returns where they go. The old block is not
    // released here: *old receives it (or null) for the caller to release
    // once the new bytes are written, so a source inside it stays readable.
    // A text that would reach 2^31 bytes is out of memory: null, unchanged,
    // when a replaced exit hook returns.
    char* grow(uint64_t n, char** old);
    void setPlain(const char* text, uint64_t n);
    static void addRef(char* p);
    static void release(char* p);
};

bool operator<(const UTString& a, const UTString& b);
bool operator<(const UTString& a, const char* b);  // NULL b: false
UTString operator+(const UTString& a, const UTString& b);
UTString operator+(const char* a, const UTString& b);
UTString operator+(const UTString& a, const char* b);
