/*
 * Implements ByteBuffer as one block from the allocation hooks with read, write and end pointers
 * over it, plus the word-order flag and the held-CR flag. Writers make room through reserve and
 * growBy, which may move the block and then rebuild read and write from saved offsets; numbers are
 * stored at write rounded up to their alignment. Readers are const functions over a uint64_t
 * cursor bounded by limit(), the write offset: the get* wrappers feed them the read pointer, the
 * *At wrappers a caller-held offset, and each stores the advanced cursor back. An overrun leaves
 * the cursor at limit() and yields 0, null or zero-filled elements.
 */
#include "shared/stp_transport/byte_buffer.h"

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_number.h"

// Words are stored in the host's order, which is the wire's little-endian
// order; a big-endian host would need swaps here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "ByteBuffer assumes a little-endian host");

namespace {

// Keeps every offset within what capacity(), readOffset() and writeOffset() can return as int32_t.
constexpr uint64_t kMaxCapacity = INT32_MAX;

uint64_t roundUp(uint64_t pos, uint64_t alignment)
{
    // The alignment must be a power of two: pos 5 with alignment 4 gives (5 + 3) & ~3 = 8, and pos
    // 8 stays 8.
    return (pos + alignment - 1) & ~(alignment - 1);
}

// Alignment of an array of the given element size.
uint64_t arrayAlignment(int32_t size)
{
    // 8-byte elements are stored as two 32-bit words, so they need only 4-byte alignment; 1-byte
    // and unknown sizes need none.
    if (size == 2) return 2;
    if (size == 4 || size == 8) return 4;
    return 1;
}

uint32_t loadU32(const uint8_t* p)
{
    uint32_t v = 0;
    (void)gen_bytes_to_u32(p, &v, 0);
    return v;
}

void storeU32Bytes(uint8_t* p, uint32_t v)
{
    (void)gen_u32_to_bytes(v, p, 0);
}

uint16_t loadU16(const uint8_t* p)
{
    // Little-endian assembly: the bytes 0x34, 0x12 give 0x1234.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void storeU16Bytes(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// A 64-bit value from two stored words in the buffer's word order.
uint64_t loadU64Words(const uint8_t* p, uint8_t swapFlag)
{
    const uint64_t first = loadU32(p);
    const uint64_t second = loadU32(p + 4);
    // With words 1 then 2, swapFlag 0 gives 0x0000000100000002 and swapFlag 1 gives
    // 0x0000000200000001; storeU64Words below writes the same order back.
    return swapFlag ? (second << 32) | first : (first << 32) | second;
}

void storeU64Words(uint8_t* p, uint64_t v, uint8_t swapFlag)
{
    const uint32_t hi = static_cast<uint32_t>(v >> 32);
    const uint32_t lo = static_cast<uint32_t>(v);
    storeU32Bytes(p, swapFlag ? lo : hi);
    storeU32Bytes(p + 4, swapFlag ? hi : lo);
}

uint64_t loadU64Native(const uint8_t* p)
{
    // Reads a caller's host-order 64-bit value: on this little-endian host the low word comes
    // first.
    return static_cast<uint64_t>(loadU32(p)) | (static_cast<uint64_t>(loadU32(p + 4)) << 32);
}

void storeU64Native(uint8_t* p, uint64_t v)
{
    storeU32Bytes(p, static_cast<uint32_t>(v));
    storeU32Bytes(p + 4, static_cast<uint32_t>(v >> 32));
}

bool isPlainSize(int32_t size)
{
    // Sizes that are copied byte for byte; size 8 needs its words reordered and every other size
    // has no stored form.
    return size == 1 || size == 2 || size == 4;
}

// Converts n stored elements of size s into elements of size d.
void convertArray(const uint8_t* src, int32_t s, uint8_t* dst, int32_t d, uint64_t n, uint8_t swapFlag)
{
    // Same sizes copy directly, reorder 64-bit words or zero the output; different sizes zero the
    // output and copy the first min(s, d) bytes of each element, so for sizes 1, 2 and 4 a stored
    // 2-byte 0x1234 becomes the 4-byte 0x00001234 and a stored 4-byte 0x12345678 becomes the
    // 2-byte 0x5678.
    if (d <= 0 || n == 0) return;
    const uint64_t dstBytes = n * static_cast<uint64_t>(d);
    if (s == d) {
        if (isPlainSize(s)) {
            memcpy(dst, src, dstBytes);
        } else if (s == 8) {
            for (uint64_t i = 0; i < n; ++i) storeU64Native(dst + i * 8, loadU64Words(src + i * 8, swapFlag));
        } else {
            memset(dst, 0, dstBytes);
        }
        return;
    }
    memset(dst, 0, dstBytes);
    const auto ud = static_cast<uint64_t>(d);
    const auto us = static_cast<uint64_t>(s);
    if (d > s) {
        if (!isPlainSize(s)) return;
        for (uint64_t i = 0; i < n; ++i) memcpy(dst + i * ud, src + i * us, us);
    } else {
        if (!isPlainSize(d)) return;
        for (uint64_t i = 0; i < n; ++i) memcpy(dst + i * ud, src + i * us, ud);
    }
}

}  // namespace

ByteBuffer::ByteBuffer(int32_t capacity)
{
    if (capacity > 0) {
        // A null result leaves all four pointers null: an empty buffer of capacity 0.
        base = static_cast<uint8_t*>(gen_alloc_hook(1, static_cast<uint64_t>(capacity)));
        if (base) end = base + capacity;
    }
    read = write = base;
}

ByteBuffer::ByteBuffer(const void* bytes, int32_t n)
{
    if (n > 0) {
        base = static_cast<uint8_t*>(gen_alloc_hook(1, static_cast<uint64_t>(n)));
        if (base) {
            // A null bytes pointer keeps the storage as the hook returned it; write = end makes
            // all n bytes unread.
            if (bytes) memcpy(base, bytes, static_cast<size_t>(n));
            end = base + n;
        }
    }
    read = base;
    write = end;
}

ByteBuffer::~ByteBuffer()
{
    // Copying is deleted, so this object is the only owner of base.
    gen_free_hook(base);
}

// ---------------------------------------------------------------------------
// Storage

void ByteBuffer::growBy(uint64_t extra)
{
    const uint64_t old = static_cast<uint64_t>(end - base);
    if (extra > kMaxCapacity) {
        OUT_OF_MEM(extra);
        return;
    }
    // Examples: an empty buffer asked for 3 bytes gets 17; a 100-byte buffer asked for 10 gets
    // 210. Past INT32_MAX the capacity is clamped when old + extra still fits.
    uint64_t wanted = old == 0 ? extra + 14 : 2 * old + extra;
    if (wanted > kMaxCapacity) {
        // Offsets are 32-bit: the capacity stops below 2 GiB.
        if (old + extra > kMaxCapacity) {
            OUT_OF_MEM(old + extra);
            return;
        }
        wanted = kMaxCapacity;
    }
    // Offsets are saved because the reallocation may move the block and leave read and write
    // pointing into freed memory.
    const int64_t readOff = read - base;
    const int64_t writeOff = write - base;
    uint8_t* p = nullptr;
    if (!base) {
        p = static_cast<uint8_t*>(gen_alloc_hook(1, wanted));
    } else {
        p = static_cast<uint8_t*>(gen_realloc_hook(base, static_cast<int64_t>(wanted)));
        // Only the realloc path zeroes the added bytes here; the fresh-allocation path takes the
        // block as the hook returns it.
        if (p) memset(p + old, 0, wanted - old);
    }
    if (!p) return;  // a replaced exit hook returned: the buffer stays as it was
    base = p;
    end = p + wanted;
    read = p + readOff;
    write = p + writeOff;
}

uint8_t* ByteBuffer::grow(int32_t extra)
{
    growBy(extra > 0 ? static_cast<uint64_t>(extra) : 0);
    return write;
}

void ByteBuffer::reserve(uint64_t need)
{
    // Grows only when fewer than need bytes lie between write and end; growBy(need) then gives at
    // least old + need bytes unless the cap stops it, so callers recheck the room afterwards.
    if (need > static_cast<uint64_t>(end - write)) growBy(need);
}

int32_t ByteBuffer::compact()
{
    if (!base) return 0;
    // Starting from the lower of read and write keeps every unread byte; the whole tail up to end
    // moves. Example: capacity 16, read 10, write 12 moves 6 bytes, zeroes the top 10, leaves read
    // 0 and write 2 and returns 10.
    uint8_t* from = read <= write ? read : write;
    const int64_t shift = from - base;
    if (shift == 0) return 0;
    memmove(base, from, static_cast<size_t>(end - from));
    memset(end - shift, 0, static_cast<size_t>(shift));
    read -= shift;
    write -= shift;
    return static_cast<int32_t>(shift);
}

// ---------------------------------------------------------------------------
// Positions

int32_t ByteBuffer::setReadOffset(int32_t off)
{
    const int32_t old = readOffset();
    if (off < 0) off = 0;
    // An offset between write and capacity still places read past write, which every reader treats
    // as an overrun.
    read = off > capacity() ? write : base + off;
    return old;
}

int32_t ByteBuffer::setWriteOffset(int32_t off)
{
    const int32_t old = writeOffset();
    if (off < 0) off = 0;
    // When growth fails off is still beyond capacity, so write stays where it was.
    if (off > capacity()) growBy(static_cast<uint64_t>(off - capacity()));
    if (off <= capacity()) write = base + off;
    return old;
}

int32_t ByteBuffer::skip(int32_t delta)
{
    const int32_t old = readOffset();
    // The sum is taken in 64 bits so that a large delta cannot overflow before it is clamped to
    // [0, writeOffset()].
    int64_t target = static_cast<int64_t>(old) + delta;
    if (target < 0) target = 0;
    if (target > writeOffset()) target = writeOffset();
    read = base + target;
    return old;
}

void ByteBuffer::limitToNext(int32_t n)
{
    if (n < 0) n = 0;
    // write may move backwards here, so bytes after read + n drop out of the readable region.
    write = n < end - read ? read + n : end;
}

void ByteBuffer::keepLast(int32_t n)
{
    if (n < 0) n = 0;
    read = n < write - base ? write - n : base;
}

// ---------------------------------------------------------------------------
// Writing

void ByteBuffer::putU8(uint8_t v)
{
    reserve(1);
    // Growth failed: the byte is dropped.
    if (write == end) return;
    *write++ = v;
}

void ByteBuffer::putU16(uint16_t v)
{
    // Three bytes cover one padding byte plus the value. Example: write offset 5 stores at 6 and 7
    // and leaves write at 8.
    reserve(3);
    const uint64_t off = roundUp(limit(), 2);
    if (off + 2 > static_cast<uint64_t>(capacity())) return;
    storeU16Bytes(base + off, v);
    write = base + off + 2;
}

void ByteBuffer::storeU32(uint64_t off, uint32_t v)
{
    storeU32Bytes(base + off, v);
}

uint8_t* ByteBuffer::putU32(uint32_t v)
{
    // Seven bytes cover up to three padding bytes plus the value; on failure write is returned
    // unmoved.
    reserve(7);
    const uint64_t off = roundUp(limit(), 4);
    if (off + 4 > static_cast<uint64_t>(capacity())) return write;
    storeU32(off, v);
    write = base + off + 4;
    return write;
}

void ByteBuffer::putU64(uint64_t v)
{
    const uint32_t hi = static_cast<uint32_t>(v >> 32);
    const uint32_t lo = static_cast<uint32_t>(v);
    // Each half is aligned to 4 on its own; with swapFlag 0, 0x0000000100000002 is written as the
    // word 1 then the word 2.
    putU32(swapFlag ? lo : hi);
    putU32(swapFlag ? hi : lo);
}

void ByteBuffer::putF32(float v)
{
    uint32_t bits = 0;
    // Copying the bits through memcpy stores the float's exact IEEE pattern as a 32-bit word.
    memcpy(&bits, &v, sizeof bits);
    putU32(bits);
}

void ByteBuffer::putF64(double v)
{
    uint64_t bits = 0;
    memcpy(&bits, &v, sizeof bits);
    putU64(bits);
}

void ByteBuffer::putText(const char* s)
{
    if (!s) return;
    // No alignment and no terminator; when growth fails nothing is written.
    const uint64_t n = strlen(s);
    reserve(n);
    if (n > static_cast<uint64_t>(end - write)) return;
    memcpy(write, s, n);
    write += n;
}

void ByteBuffer::putString(const char* s)
{
    if (!s) {
        putU32(0);
        return;
    }
    // The length counts the NUL: "ab" becomes the word 3 then 'a', 'b', 0. An empty string writes
    // 1 and a NUL, which readers tell apart from the null case's 0.
    const uint64_t n = strlen(s) + 1;
    if (n > kMaxCapacity) {
        OUT_OF_MEM(n);
        return;
    }
    putU32(static_cast<uint32_t>(n));
    reserve(n);
    if (n > static_cast<uint64_t>(end - write)) return;
    memcpy(write, s, n);
    write += n;
}

void ByteBuffer::writeArrayElements(const void* p, uint64_t count, int32_t size)
{
    // putArray has already made room for bytes at write; 8-byte host values are split into words
    // in the order swapFlag selects.
    const uint64_t bytes = count * static_cast<uint64_t>(size);
    const auto* src = static_cast<const uint8_t*>(p);
    if (src && isPlainSize(size)) {
        memcpy(write, src, bytes);
    } else if (src && size == 8) {
        for (uint64_t i = 0; i < count; ++i)
            storeU64Words(write + i * 8, loadU64Native(src + i * 8), swapFlag);
    } else {
        memset(write, 0, bytes);
    }
    write += bytes;
}

void ByteBuffer::putArray(const void* p, int32_t count, int32_t size)
{
    if (count < 0) count = 0;
    if (size < 0) size = 0;
    // The size byte precedes the padding, matching readArray, which reads it before aligning.
    // Example: write offset 5, swapFlag 1, three 4-byte elements: size byte at 5, elements at 8 to
    // 19, write 20.
    if (swapFlag) putU8(static_cast<uint8_t>(size));
    const uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(size);
    // size - 1 bytes cover the worst padding; size 0 writes nothing after the optional size byte.
    reserve(bytes + (size > 0 ? static_cast<uint64_t>(size) - 1 : 0));
    const uint64_t off = roundUp(limit(), arrayAlignment(size));
    if (off + bytes > static_cast<uint64_t>(capacity())) return;
    write = base + off;
    writeArrayElements(p, static_cast<uint64_t>(count), size);
}

void ByteBuffer::putCountedArray(const void* p, int32_t count, int32_t size)
{
    putU32(count > 0 ? static_cast<uint32_t>(count) : 0);
    putArray(p, count, size);
}

void ByteBuffer::putU32At(int32_t* offset, uint32_t v)
{
    if (!offset) return;
    // A negative offset counts as 0; write does not move, so a value stored past write stays
    // unreadable until write passes it. Example: *offset 6 stores at 8 to 11 and sets *offset to
    // 12.
    const uint64_t off = roundUp(*offset > 0 ? static_cast<uint64_t>(*offset) : 0, 4);
    if (off + 4 > static_cast<uint64_t>(capacity())) growBy(off + 4 - static_cast<uint64_t>(capacity()));
    if (off + 4 > static_cast<uint64_t>(capacity())) return;
    storeU32(off, v);
    *offset = static_cast<int32_t>(off + 4);
}

void ByteBuffer::putU64At(int32_t* offset, uint64_t v)
{
    const uint32_t hi = static_cast<uint32_t>(v >> 32);
    const uint32_t lo = static_cast<uint32_t>(v);
    // The second call starts at the offset the first one advanced.
    putU32At(offset, swapFlag ? lo : hi);
    putU32At(offset, swapFlag ? hi : lo);
}

void ByteBuffer::putArrayAt(int32_t* offset, const void* p, int32_t count, int32_t size)
{
    if (!offset) return;
    // write is moved to *offset so that putArray's alignment and growth apply there; it is saved
    // as an offset because putArray may move the storage.
    const int32_t saved = writeOffset();
    (void)setWriteOffset(*offset);
    putArray(p, count, size);
    *offset = writeOffset();
    write = base + saved;
}

// ---------------------------------------------------------------------------
// Readers over a cursor

uint8_t ByteBuffer::readU8(uint64_t& pos) const
{
    // At or past the limit the cursor is pinned to the limit and 0 is returned.
    if (pos >= limit()) {
        pos = limit();
        return 0;
    }
    return base[pos++];
}

uint16_t ByteBuffer::readU16(uint64_t& pos) const
{
    // A lone last byte is returned as a partial value. Example: limit 7, pos 5 aligns to 6, one
    // byte remains, base[6] is returned and pos becomes 7.
    const uint64_t aligned = roundUp(pos, 2);
    const uint64_t left = aligned < limit() ? limit() - aligned : 0;
    if (left >= 2) {
        pos = aligned + 2;
        return loadU16(base + aligned);
    }
    pos = limit();
    return left == 1 ? base[aligned] : 0;
}

uint32_t ByteBuffer::readU32(uint64_t& pos) const
{
    const uint64_t aligned = roundUp(pos, 4);
    const uint64_t left = aligned < limit() ? limit() - aligned : 0;
    if (left >= 4) {
        pos = aligned + 4;
        return loadU32(base + aligned);
    }
    pos = limit();
    // Two leftover bytes give a 16-bit value and one gives a byte; three leftover bytes give 0.
    if (left == 2) return loadU16(base + aligned);
    if (left == 1) return base[aligned];
    return 0;
}

uint64_t ByteBuffer::readU64(uint64_t& pos) const
{
    // After an overrun the first read leaves pos at the limit, so the second yields 0.
    const uint64_t first = readU32(pos);
    const uint64_t second = readU32(pos);
    return swapFlag ? (second << 32) | first : (first << 32) | second;
}

char* ByteBuffer::readString(uint64_t& pos) const
{
    // The length word counts the terminator; 0 returns null with pos already past the word, and a
    // too-long length leaves pos at the limit.
    const uint64_t len = readU32(pos);
    if (len == 0) return nullptr;
    const uint64_t left = pos < limit() ? limit() - pos : 0;
    if (len > left) {
        pos = limit();
        return nullptr;
    }
    auto* copy = static_cast<char*>(gen_alloc_hook(1, len + 1));
    if (copy) memcpy(copy, base + pos, len);
    pos += len;
    return copy;
}

const char* ByteBuffer::readStringInPlace(uint64_t& pos) const
{
    // The pointer is into the storage and stops being valid when growBy or compact moves the
    // bytes.
    const uint64_t len = readU32(pos);
    if (len == 0) return nullptr;
    const uint64_t left = pos < limit() ? limit() - pos : 0;
    if (len > left) {
        pos = limit();
        return nullptr;
    }
    const char* text = reinterpret_cast<const char*>(base + pos);
    pos += len;
    // The caller reads the text up to its terminator, which must be inside.
    return text[len - 1] == '\0' ? text : nullptr;
}

uint64_t ByteBuffer::elementsThatFit(uint64_t pos, int32_t storedSize) const
{
    // Example: pos 5, stored size 8, limit 30: aligned 8, 22 bytes left, 2 elements fit.
    if (storedSize <= 0) return 0;
    const uint64_t aligned = roundUp(pos, arrayAlignment(storedSize));
    const uint64_t left = aligned < limit() ? limit() - aligned : 0;
    return left / static_cast<uint64_t>(storedSize);
}

void ByteBuffer::readArray(uint64_t& pos, void* dst, uint64_t count, int32_t dstSize) const
{
    // With swapFlag 1 the stored size comes from the size byte and may differ from dstSize, which
    // convertArray handles; with 0 the stored size is taken to be dstSize.
    const int32_t storedSize = swapFlag ? readU8(pos) : dstSize;
    const uint64_t fit = elementsThatFit(pos, storedSize);
    const uint64_t n = count < fit ? count : fit;
    const uint64_t aligned = roundUp(pos, arrayAlignment(storedSize));
    auto* out = static_cast<uint8_t*>(dst);
    // A null dst still advances pos, which skips the array.
    if (out && n > 0) convertArray(base + aligned, storedSize, out, dstSize, n, swapFlag);
    if (out && dstSize > 0 && n < count)
        memset(out + n * static_cast<uint64_t>(dstSize), 0, (count - n) * static_cast<uint64_t>(dstSize));
    if (n < count || aligned >= limit())
        pos = limit();
    else
        pos = aligned + n * static_cast<uint64_t>(storedSize);
}

void* ByteBuffer::readCountedArray(uint64_t& pos, uint32_t* count, int32_t dstSize) const
{
    const uint64_t stored = readU32(pos);
    // The count comes from the body: only the elements really there are
    // allocated (the missing ones would read as zero).
    uint64_t fit = 0;
    if (swapFlag) {
        // The size byte is only peeked, pos stays before it, because readArray reads it again.
        const int32_t storedSize = pos < limit() ? base[pos] : 0;
        fit = elementsThatFit(pos + 1, storedSize);
    } else {
        fit = elementsThatFit(pos, dstSize);
    }
    // Example: a count word 10 with room for 4 elements allocates 4, sets *count to 4 and leaves
    // pos at the limit.
    const uint64_t n = stored < fit ? stored : fit;
    void* array = nullptr;
    if (n > 0 && dstSize > 0) array = gen_alloc_hook(n, static_cast<uint64_t>(dstSize));
    readArray(pos, array, n, dstSize);
    if (n < stored) pos = limit();
    // A failed allocation reports 0 elements though pos has still advanced.
    if (count) *count = array ? static_cast<uint32_t>(n) : 0;
    return array;
}

// ---------------------------------------------------------------------------
// Reading at the read position

namespace {

// The read cursor as an offset; read may stand past write.
uint64_t cursorOf(const uint8_t* p, const uint8_t* base)
{
    // read may stand past write, giving a cursor beyond the limit that readers treat as an
    // overrun.
    return static_cast<uint64_t>(p - base);
}

// A caller-held offset: a negative one is an overrun.
uint64_t cursorOf(const int32_t* offset, uint64_t limit)
{
    // limit + 1 makes every reader see an overrun and return the cursor as the limit.
    return *offset >= 0 ? static_cast<uint64_t>(*offset) : limit + 1;
}

// Reads through readAt at the read position and moves read past what it
// took.
template <class Read>
auto readAtCursor(uint8_t*& read, uint8_t* base, Read readAt)
{
    // read is rebuilt from the advanced cursor, so an overrun leaves read at write.
    uint64_t pos = cursorOf(read, base);
    auto v = readAt(pos);
    read = base + pos;
    return v;
}

}  // namespace

uint8_t ByteBuffer::getU8()
{
    return readAtCursor(read, base, [&](uint64_t& pos) { return readU8(pos); });
}

uint16_t ByteBuffer::getU16()
{
    return readAtCursor(read, base, [&](uint64_t& pos) { return readU16(pos); });
}

uint32_t ByteBuffer::getU32()
{
    return readAtCursor(read, base, [&](uint64_t& pos) { return readU32(pos); });
}

uint64_t ByteBuffer::getU64()
{
    return readAtCursor(read, base, [&](uint64_t& pos) { return readU64(pos); });
}

float ByteBuffer::getF32()
{
    const uint32_t bits = getU32();
    float v = 0;
    memcpy(&v, &bits, sizeof v);
    return v;
}

double ByteBuffer::getF64()
{
    const uint64_t bits = getU64();
    double v = 0;
    memcpy(&v, &bits, sizeof v);
    return v;
}

char* ByteBuffer::getString()
{
    return readAtCursor(read, base, [&](uint64_t& pos) { return readString(pos); });
}

const char* ByteBuffer::getStringInPlace()
{
    return readAtCursor(read, base, [&](uint64_t& pos) { return readStringInPlace(pos); });
}

void ByteBuffer::getArray(void* dst, int32_t count, int32_t dstSize)
{
    // readArray returns nothing, so the cursor is handled here instead of through readAtCursor.
    uint64_t pos = cursorOf(read, base);
    readArray(pos, dst, count > 0 ? static_cast<uint64_t>(count) : 0, dstSize);
    read = base + pos;
}

void* ByteBuffer::getCountedArray(uint32_t* count, int32_t dstSize)
{
    return readAtCursor(read, base, [&](uint64_t& pos) { return readCountedArray(pos, count, dstSize); });
}

char* ByteBuffer::readLine(bool takeTail)
{
    // The terminator is consumed but not copied. Example: unread "ab\ncd" returns "ab" and leaves
    // read at 'c'; then takeTail returns "cd" with read at write.
    if (read >= write) return nullptr;
    const uint8_t* p = read;
    while (p < write && *p != '\n' && *p != '\0') ++p;
    const bool found = p < write;
    if (!found && !takeTail) return nullptr;
    const uint64_t len = static_cast<uint64_t>(p - read);
    auto* line = static_cast<char*>(gen_alloc_hook(1, len + 1));
    if (line) memcpy(line, read, len);
    read = found ? const_cast<uint8_t*>(p) + 1 : write;
    return line;
}

// ---------------------------------------------------------------------------
// Reading at a caller-held offset

#define KVT_BYTEBUFFER_AT(expr)               \
    if (!offset) return {};                   \
    uint64_t pos = cursorOf(offset, limit()); \
    auto result = expr;                       \
    *offset = static_cast<int32_t>(pos);      \
    return result

// Through the macro above: a null offset returns 0 or null, and after an overrun *offset becomes
// the write offset.
uint8_t ByteBuffer::getU8At(int32_t* offset)
{
    KVT_BYTEBUFFER_AT(readU8(pos));
}

uint16_t ByteBuffer::getU16At(int32_t* offset)
{
    KVT_BYTEBUFFER_AT(readU16(pos));
}

uint32_t ByteBuffer::getU32At(int32_t* offset)
{
    KVT_BYTEBUFFER_AT(readU32(pos));
}

uint64_t ByteBuffer::getU64At(int32_t* offset)
{
    KVT_BYTEBUFFER_AT(readU64(pos));
}

char* ByteBuffer::getStringAt(int32_t* offset)
{
    KVT_BYTEBUFFER_AT(readString(pos));
}

const char* ByteBuffer::getStringInPlaceAt(int32_t* offset)
{
    KVT_BYTEBUFFER_AT(readStringInPlace(pos));
}

void* ByteBuffer::getCountedArrayAt(int32_t* offset, uint32_t* count, int32_t dstSize)
{
    KVT_BYTEBUFFER_AT(readCountedArray(pos, count, dstSize));
}

#undef KVT_BYTEBUFFER_AT

float ByteBuffer::getF32At(int32_t* offset)
{
    // getU32At returns 0 for a null offset, so this yields 0.0.
    const uint32_t bits = getU32At(offset);
    float v = 0;
    memcpy(&v, &bits, sizeof v);
    return v;
}

double ByteBuffer::getF64At(int32_t* offset)
{
    const uint64_t bits = getU64At(offset);
    double v = 0;
    memcpy(&v, &bits, sizeof v);
    return v;
}

void ByteBuffer::getArrayAt(int32_t* offset, void* dst, int32_t count, int32_t dstSize)
{
    if (!offset) return;
    uint64_t pos = cursorOf(offset, limit());
    readArray(pos, dst, count > 0 ? static_cast<uint64_t>(count) : 0, dstSize);
    *offset = static_cast<int32_t>(pos);
}

// ---------------------------------------------------------------------------
// Text

int32_t ByteBuffer::appendTextStripCR(const void* p, int32_t n)
{
    // from is taken before the append so stripCR also sees a CR held from the previous append; a
    // null p appends zero bytes of length n.
    const int32_t from = writeOffset();
    if (n > 0) {
        reserve(static_cast<uint64_t>(n));
        if (static_cast<uint64_t>(n) <= static_cast<uint64_t>(end - write)) {
            if (p)
                memcpy(write, p, static_cast<size_t>(n));
            else
                memset(write, 0, static_cast<size_t>(n));
            write += n;
        }
    }
    return stripCR(from);
}

int32_t ByteBuffer::stripCR(int32_t from)
{
    if (from < 0) from = 0;
    if (from > writeOffset()) from = writeOffset();
    uint8_t* in = base + from;
    uint8_t* out = in;
    // The held CR pairs with this text only while it is still unread and
    // still in place; the output never starts before base or before read.
    bool pending = crHeld && from > 0 && base + from - 1 >= read && in[-1] == '\r';
    // out steps back onto the held CR so that an LF overwrites it or it is written back. Example:
    // "a\r" then "\nb" gives "a\nb".
    if (pending) --out;
    for (; in < write; ++in) {
        const uint8_t c = *in;
        if (pending) {
            // CR CR writes the first CR and keeps the second pending, so "\r\r\n" becomes "\r\n".
            if (c == '\n') {
                *out++ = '\n';
                pending = false;
            } else if (c == '\r') {
                *out++ = '\r';
            } else {
                *out++ = '\r';
                *out++ = c;
                pending = false;
            }
        } else if (c == '\r') {
            pending = true;
        } else {
            *out++ = c;
        }
    }
    // The output is never longer than the input, so write can only move down; a trailing CR stays
    // in the text and is held.
    if (pending) *out++ = '\r';
    crHeld = pending ? 1 : 0;
    write = out;
    return writeOffset();
}

int32_t ByteBuffer::insertCR(int32_t from)
{
    if (from < 0) from = 0;
    if (from > writeOffset()) from = writeOffset();
    uint64_t lineFeeds = 0;
    // The LFs are counted first so that storage grows once; the pointers below are taken after
    // reserve, which may move the storage.
    for (const uint8_t* p = base + from; p < write; ++p) lineFeeds += *p == '\n';
    if (lineFeeds == 0) return writeOffset();
    reserve(lineFeeds);
    if (lineFeeds > static_cast<uint64_t>(end - write)) return writeOffset();
    uint8_t* src = write;
    uint8_t* dst = write + lineFeeds;
    write = dst;
    // Copying backwards from the end reads each source byte before it can be overwritten. Example:
    // "a\nb" from 0 becomes "a\r\nb".
    while (src > base + from) {
        const uint8_t c = *--src;
        *--dst = c;
        if (c == '\n') *--dst = '\r';
    }
    return writeOffset();
}
