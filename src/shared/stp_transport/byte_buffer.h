// ByteBuffer: the growable byte store under every message body and the text
// buffer that collects the output of child-process pipes.
//
// The buffer keeps a read and a write position over one block of storage.
// Numbers are written and read on their natural boundaries (aligned offsets
// from base), strings and arrays carry length prefixes, and a read past the
// write position never fails: it yields 0, a null pointer or zero-filled
// elements and leaves read at write. A small text side turns CR LF into LF,
// cuts lines and compacts consumed bytes away.
//
// Storage comes from the allocation hooks; strings and arrays that a getter
// returns as new memory belong to the caller (free them with gen_free_hook).
// Offsets handed in and out are signed 32-bit byte counts from base; the
// capacity therefore never exceeds INT32_MAX bytes.
#pragma once

#include <cstdint>

class ByteBuffer {
public:
    uint8_t* base = nullptr;   // start of the storage; null when there is none
    uint8_t* read = nullptr;   // next byte to read
    uint8_t* write = nullptr;  // one past the last byte written; the limit of every read
    uint8_t* end = nullptr;    // one past the last byte of the storage
    // 0: a 64-bit value is stored high word first; 1: low word first, and
    // every array starts with its element-size byte.
    uint8_t swapFlag = 0;
    // A CR ends the text and waits for the next append (an LF there makes
    // one LF of the pair).
    uint8_t crHeld = 0;

    ByteBuffer() = default;
    // Zero-filled storage of capacity bytes (a negative capacity counts as 0).
    explicit ByteBuffer(int32_t capacity);
    // A copy of n bytes (a negative count as 0), all of them unread.
    ByteBuffer(const void* bytes, int32_t n);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // ---- Storage ----
    // New capacity 2 x old + extra (extra + 14 for an empty buffer); the
    // added bytes are zero; offsets are kept. Returns the write position.
    uint8_t* grow(int32_t extra);
    // Moves the bytes from read to end down to base; returns the number of
    // consumed bytes dropped (read and write move down by as much).
    int32_t compact();
    // The wire order is the host's little-endian order: the word unchanged.
    static uint32_t wireToHost32(uint32_t word) { return word; }

    int32_t capacity() const { return static_cast<int32_t>(end - base); }
    int32_t readOffset() const { return static_cast<int32_t>(read - base); }
    int32_t writeOffset() const { return static_cast<int32_t>(write - base); }
    // Unread bytes (0 when read stands at or past write).
    int32_t bytesLeft() const { return read < write ? static_cast<int32_t>(write - read) : 0; }

    // ---- Positions (each returns the old offset where noted) ----
    // read = base + off (a negative offset counts as 0); beyond end, read = write.
    int32_t setReadOffset(int32_t off);
    // write = base + off (a negative offset counts as 0), growing the storage
    // when off lies beyond end.
    int32_t setWriteOffset(int32_t off);
    // read += delta, kept within [base, write].
    int32_t skip(int32_t delta);
    // write = min(end, read + n): the next n bytes become the readable region.
    void limitToNext(int32_t n);
    // read = max(base, write - n).
    void keepLast(int32_t n);

    // ---- Writing at the write position ----
    void putU8(uint8_t v);
    void putU16(uint16_t v);
    // Returns the new write position.
    uint8_t* putU32(uint32_t v);
    void putU64(uint64_t v);
    void putF32(float v);
    void putF64(double v);
    // The characters without terminator, length or alignment (null: nothing).
    void putText(const char* s);
    // putU32(strlen + 1), then the characters and their NUL; null: the word 0.
    void putString(const char* s);
    // [size byte when swapFlag is 1], alignment for the size, the elements
    // (sizes 1, 2, 4 as they are, 8 as two words in the 64-bit order, other
    // sizes as zero bytes). A null p writes zero elements of the same length.
    void putArray(const void* p, int32_t count, int32_t size);
    void putCountedArray(const void* p, int32_t count, int32_t size);
    // Stores at *offset rounded up to 4 and advances *offset; write stays.
    void putU32At(int32_t* offset, uint32_t v);
    void putU64At(int32_t* offset, uint64_t v);
    // putArray at *offset; *offset becomes the end of what was written.
    void putArrayAt(int32_t* offset, const void* p, int32_t count, int32_t size);

    // ---- Reading at the read position (write is the limit) ----
    uint8_t getU8();
    uint16_t getU16();
    uint32_t getU32();
    uint64_t getU64();
    float getF32();
    double getF64();
    // A new terminated copy; null for the length word 0 or a short body.
    char* getString();
    // The stored text inside the buffer; null as getString, and also when the
    // stored bytes do not end with their terminator (they are skipped).
    const char* getStringInPlace();
    // count elements of dstSize bytes into dst; missing elements are zero.
    void getArray(void* dst, int32_t count, int32_t dstSize);
    // A count word, then a new zero-filled array of dstSize-byte elements.
    // *count receives the number of elements in the array: the count word,
    // cut to the elements the body really holds. Null for no elements.
    void* getCountedArray(uint32_t* count, int32_t dstSize);
    // A new text of the unread bytes up to the first LF or NUL, read moved
    // past it; without one, the whole tail when takeTail is set and a byte is
    // unread, else null with read unmoved.
    char* readLine(bool takeTail);

    // ---- Reading at a caller-held offset (read does not move) ----
    // An overrun sets *offset to the write offset.
    uint8_t getU8At(int32_t* offset);
    uint16_t getU16At(int32_t* offset);
    uint32_t getU32At(int32_t* offset);
    uint64_t getU64At(int32_t* offset);
    float getF32At(int32_t* offset);
    double getF64At(int32_t* offset);
    char* getStringAt(int32_t* offset);
    const char* getStringInPlaceAt(int32_t* offset);
    void getArrayAt(int32_t* offset, void* dst, int32_t count, int32_t dstSize);
    void* getCountedArrayAt(int32_t* offset, uint32_t* count, int32_t dstSize);

    // ---- Text ----
    // Appends n bytes and runs stripCR over them; returns the write offset.
    int32_t appendTextStripCR(const void* p, int32_t n);
    // CR LF becomes LF over the bytes from offset from to write (a CR held
    // from the previous append pairs with an LF at from); a CR at the very
    // end is kept and held. Returns the new write offset.
    int32_t stripCR(int32_t from);
    // Every LF at or after offset from becomes CR LF. Returns the write offset.
    int32_t insertCR(int32_t from);

private:
    // Makes room for need more bytes at the write position.
    void reserve(uint64_t need);
    // Grows to at least the given capacity (2 x old + extra rule).
    void growBy(uint64_t extra);
    // Stores at offset off, which must lie inside the storage.
    void storeU32(uint64_t off, uint32_t v);
    void writeArrayElements(const void* p, uint64_t count, int32_t size);

    // Readers over a cursor; pos is an offset from base, write the limit.
    uint64_t limit() const { return static_cast<uint64_t>(write - base); }
    uint8_t readU8(uint64_t& pos) const;
    uint16_t readU16(uint64_t& pos) const;
    uint32_t readU32(uint64_t& pos) const;
    uint64_t readU64(uint64_t& pos) const;
    char* readString(uint64_t& pos) const;
    const char* readStringInPlace(uint64_t& pos) const;
    void readArray(uint64_t& pos, void* dst, uint64_t count, int32_t dstSize) const;
    void* readCountedArray(uint64_t& pos, uint32_t* count, int32_t dstSize) const;
    // Elements of the stored size at pos that fit before write.
    uint64_t elementsThatFit(uint64_t pos, int32_t storedSize) const;
};
