// Allocating formats, a growable text buffer and a pool of heap blocks freed
// together.
//
// All memory comes from the allocation hooks and goes back through the free
// hook; formatting goes through the library's own format engine.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <set>
#include <type_traits>

// The reference-counted string of the utility runtime, which stands above
// this library: the two members that take one are defined on its side
// (shared/libcxxutil/ut_strbuf.cpp), so only callers that link it use them.
class UTString;

// A new text of exactly the formatted length (one pass over the format: a
// 1,024-byte stack buffer, then a growing heap block). Null for a null
// format, after the error "[gen_asprintf]: Format was NULL (illegal).".
char* gen_asprintf(const char* fmt, ...);
char* gen_vasprintf(const char* fmt, va_list ap);

// A growable text buffer: the storage runs from base to end; the unread text
// from read to write. Invariants: base <= read <= write < end, and every byte
// from write to end is 0, so the unread text is always terminated.
class StringBuffer {
public:
    char* base = nullptr;   // start of the storage (null after detach)
    char* end = nullptr;    // one past the last byte of the storage
    char* read = nullptr;   // start of the unread text
    char* write = nullptr;  // where the next character goes

    StringBuffer();                             // 8 zeroed bytes
    explicit StringBuffer(int32_t capacity);    // at least 1 byte
    StringBuffer(const char* text);             // exactly the text and its NUL; null as ""
    StringBuffer(const char* text, int32_t n);  // the first n characters; null or n < 0 as ""
    StringBuffer(const StringBuffer& other);    // the other's unread text
    explicit StringBuffer(const UTString& s);
    ~StringBuffer();

    StringBuffer& operator=(const StringBuffer& other);
    StringBuffer& operator=(const char* text);

    // Moves the unread text to the start of the storage and hands the storage
    // to the caller (free it through gen_free_hook); base becomes null. With
    // delete_self the buffer object (made with new) is deleted as well.
    char* detach(bool delete_self = false);

    // Number of unread characters and size of the storage.
    int32_t length() const { return static_cast<int32_t>(write - read); }
    int32_t capacity() const { return static_cast<int32_t>(end - base); }
    const char* text() const { return read; }

    // ---- Appending ----
    void appendChar(char c);                        // NUL ignored
    char* appendNul();                              // embedded terminator; returns its address
    void appendChars(const char* text, int32_t n);  // up to n, stopping at NUL
    void appendString(const char* text);            // null ignored
    void appendUTString(const UTString& s);
    void appendQuoted(const char* text);
    void appendQuotedN(const char* text, int32_t n);
    // 1 when one of the first n characters (-1: all) is a blank, '"' or '\''.
    static int needsQuotes(const char* text, int32_t n);
    void appendMaybeQuoted(const char* text);
    void appendMaybeQuotedN(const char* text, int32_t n);  // n < 0: the whole text
    void appendFormat(const char* fmt, ...);
    void appendVFormat(const char* fmt, va_list ap);

    // ---- Reading and editing the unread text ----
    char firstChar() const;
    char lastChar() const;
    void skipChar();
    void consume(int32_t n);
    void dropLastChar();
    void skipBlanks();
    void trimBlanks();
    void erase(int32_t offset, int32_t n);
    StringBuffer substring(int32_t offset, int32_t n) const;
    int32_t copyOut(char* dest, int32_t n, int32_t offset) const;
    int32_t find(char c, int32_t offset) const;
    int32_t find(const char* text) const;
    void clear();
    void reserve(int32_t n);
    // New capacity = 2 * old capacity + n.
    void grow(int32_t n);

private:
    void adopt(char* storage, uint64_t capacity, uint64_t length);
    void appendQuotedImpl(const char* text, uint64_t n);
};

// Remembers heap blocks and frees each one once, in ascending address order,
// when destroyed.
class AutoFreePool {
public:
    AutoFreePool() = default;
    ~AutoFreePool();
    AutoFreePool(const AutoFreePool&) = delete;
    AutoFreePool& operator=(const AutoFreePool&) = delete;

    // Remembers p (null: nothing) and returns it.
    void* add(void* p);
    template <class T>
    T* add(T* p)
    {
        return static_cast<T*>(add(static_cast<void*>(const_cast<std::remove_cv_t<T>*>(p))));
    }
    // Remembers count elements (-1: up to the null entry) and the array itself.
    void** addArray(void** array, int32_t count);
    template <class T>
    T** addArray(T** array, int32_t count)
    {
        return reinterpret_cast<T**>(addArray(reinterpret_cast<void**>(array), count));
    }
    // Forgets p without freeing it.
    void remove(const void* p);
    // Forgets every block without freeing any.
    void releaseAll();

private:
    std::set<void*> blocks_;
};
