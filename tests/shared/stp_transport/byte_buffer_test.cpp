/*
 * Exercises ByteBuffer through its exposed cursors (base, read, write), its capacity and its
 * swapFlag and crHeld flags. Writes are pinned byte by byte with written(), and reads are driven
 * over hand-written bytes wrapped by Body. Most read tests finish by checking that read reached
 * write, which shows each getter consumed exactly its field, padding included. Strings, arrays and
 * lines that getters hand back are released with gen_free_hook, directly or through takeText.
 */
#include "shared/stp_transport/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The written bytes, base to write.
Bytes written(const ByteBuffer& b)
{
    // Copies [base, write) whatever the read cursor says, so bytes already read still appear.
    return Bytes(b.base, b.write);
}

// A buffer holding exactly these bytes, all unread.
struct Body {
    explicit Body(const Bytes& bytes, uint8_t swap = 0)
        : buf(bytes.data(), static_cast<int32_t>(bytes.size()))
    {
        // Set after construction so every later get uses this word order; the swap cases expect an
        // element-size byte in front of each array.
        buf.swapFlag = swap;
    }
    ByteBuffer buf;
};

std::string takeText(char* s)
{
    // Null becomes "<null>", which no test text equals, so a null result is never mistaken for the
    // empty string.
    std::string out = s ? s : "<null>";
    // Freed only after the copy, so callers can pass a getter's result inline.
    gen_free_hook(s);
    return out;
}

TEST(ByteBufferTest, EmptyBufferGrowsToFifteenOnFirstByte)
{
    ByteBuffer b;
    EXPECT_EQ(b.base, nullptr);
    b.putU8(0xAB);
    // The first put on an empty buffer allocates 15 bytes, not just the one byte asked for.
    EXPECT_EQ(b.capacity(), 15);
    EXPECT_EQ(written(b), (Bytes{0xAB}));
    // Growth doubles plus the request.
    b.grow(5);
    // 15 doubled is 30, plus the 5 requested gives 35; the write offset is unchanged by growth.
    EXPECT_EQ(b.capacity(), 35);
    EXPECT_EQ(b.writeOffset(), 1);
    // Grown storage past the written byte reads as zero.
    for (int i = 1; i < b.capacity(); ++i) EXPECT_EQ(b.base[i], 0) << i;
}

// Golden layouts of the aligned puts, written out byte by byte.
TEST(ByteBufferTest, AlignedPutsLayOutBytesOnTheirBoundaries)
{
    struct Case {
        const char* name;
        void (*fill)(ByteBuffer&);
        Bytes expected;
    };
    // Each aligned put first pads with zeros to its own size: a u16 after one byte lands at offset
    // 2, a u32 at offset 4.
    const Case cases[] = {
        {"u16 after one byte", [](ByteBuffer& b) { b.putU8(1), b.putU16(0x0302); }, {1, 0, 2, 3}},
        {"u32 after one byte",
         [](ByteBuffer& b) { b.putU8(1), b.putU32(0x07060504); },
         {1, 0, 0, 0, 4, 5, 6, 7}},
        {"u64 high word first",
         [](ByteBuffer& b) { b.putU64(0x0000000100000002ULL); },
         {1, 0, 0, 0, 2, 0, 0, 0}},
        {"u64 low word first with swap",
         [](ByteBuffer& b) { b.swapFlag = 1, b.putU64(0x0000000100000002ULL); },
         {2, 0, 0, 0, 1, 0, 0, 0}},
        {"f32 bit pattern", [](ByteBuffer& b) { b.putF32(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
        {"text has no terminator", [](ByteBuffer& b) { b.putU8(9), b.putText("ab"); }, {9, 'a', 'b'}},
        {"string: length counts the NUL",
         [](ByteBuffer& b) { b.putU8(9), b.putString("ab"); },
         {9, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0}},
        {"null string is the word 0", [](ByteBuffer& b) { b.putString(nullptr); }, {0, 0, 0, 0}},
        {"empty string", [](ByteBuffer& b) { b.putString(""); }, {1, 0, 0, 0, 0}},
        {"u16 array aligned to 2",
         [](ByteBuffer& b) {
             const uint16_t v[] = {0x0201, 0x0403};
             // One pad byte brings the offset to 2, then each u16 is stored low byte first.
             b.putU8(9), b.putArray(v, 2, 2);
         },
         {9, 0, 1, 2, 3, 4}},
        {"u64 array as words",
         [](ByteBuffer& b) {
             const uint64_t v[] = {0x0000000A0000000BULL};
             // A u64 element is stored as two 32-bit words, high word 0x0A before low word 0x0B
             // without swap.
             b.putU8(9), b.putArray(v, 1, 8);
         },
         {9, 0, 0, 0, 0x0A, 0, 0, 0, 0x0B, 0, 0, 0}},
        {"swap: size byte before the array",
         [](ByteBuffer& b) {
             const uint32_t v[] = {0x44332211};
             b.swapFlag = 1, b.putArray(v, 1, 4);
         },
         {4, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}},
        {"odd element size writes zeros",
         [](ByteBuffer& b) {
             const uint8_t v[] = {1, 2, 3, 4, 5, 6};
             b.putArray(v, 2, 3);
         },
         {0, 0, 0, 0, 0, 0}},
        {"counted array",
         [](ByteBuffer& b) {
             const uint8_t v[] = {7, 8};
             b.putCountedArray(v, 2, 1);
         },
         {2, 0, 0, 0, 7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh buffer per case, so padding depends only on that case's own puts.
        ByteBuffer b;
        c.fill(b);
        EXPECT_EQ(written(b), c.expected);
    }
}

TEST(ByteBufferTest, ValuesRoundTripWithBothWordOrders)
{
    // Each pass reads with the same swapFlag it wrote with, so both word orders must survive the
    // round trip.
    for (uint8_t swap : {0, 1}) {
        SCOPED_TRACE(swap);
        ByteBuffer b;
        b.swapFlag = swap;
        b.putU8(0x11);
        b.putU64(0x0123456789ABCDEFULL);
        b.putU16(0xBEEF);
        b.putF64(-2.5);
        b.putString("hello");
        const uint64_t arr[] = {1, 0xFFFFFFFF00000000ULL};
        b.putCountedArray(arr, 2, 8);
        b.putU32(0xCAFEF00D);

        EXPECT_EQ(b.getU8(), 0x11);
        EXPECT_EQ(b.getU64(), 0x0123456789ABCDEFULL);
        EXPECT_EQ(b.getU16(), 0xBEEF);
        EXPECT_EQ(b.getF64(), -2.5);
        EXPECT_EQ(takeText(b.getString()), "hello");
        uint32_t count = 0;
        auto* got = static_cast<uint64_t*>(b.getCountedArray(&count, 8));
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(got[0], 1u);
        EXPECT_EQ(got[1], 0xFFFFFFFF00000000ULL);
        gen_free_hook(got);
        EXPECT_EQ(b.getU32(), 0xCAFEF00Du);
        EXPECT_EQ(b.read, b.write);
        // A read past write gives 0 instead of failing.
        EXPECT_EQ(b.getU32(), 0u);
    }
}

TEST(ByteBufferTest, ShortReadsFollowThePartialWordRules)
{
    struct Case {
        const char* name;
        Bytes body;
        int skipBytes;  // bytes read with getU8 first
        bool u16;       // getU16 instead of getU32
        uint32_t expected;
    };
    // With two bytes 0x34 0x12 left, getU32 returns them as a little-endian u16, 0x1234; with
    // three left it returns 0. In the alignment case, one byte read then padding to 4 puts read at
    // write, so 0.
    const Case cases[] = {
        {"u32 with two bytes left gives their u16", {0, 0, 0, 0, 0x34, 0x12}, 4, false, 0x1234},
        {"u32 with one byte left gives it", {0, 0, 0, 0, 0x56}, 4, false, 0x56},
        {"u32 with three bytes left gives 0", {1, 2, 3}, 0, false, 0},
        {"u32 with none left gives 0", {1, 2, 3, 4}, 4, false, 0},
        {"u32 after alignment near the end", {9, 1, 2, 3}, 1, false, 0},
        {"u16 with one byte left gives it", {0x77}, 0, true, 0x77},
        {"u16 aligned past the end gives 0", {1, 2, 3}, 3, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Body body(c.body);
        for (int i = 0; i < c.skipBytes; ++i) (void)body.buf.getU8();
        const uint32_t v = c.u16 ? body.buf.getU16() : body.buf.getU32();
        EXPECT_EQ(v, c.expected);
        // Every case, including those returning 0, leaves read at write.
        EXPECT_EQ(body.buf.read, body.buf.write);
    }
}

TEST(ByteBufferTest, StringsFromShortOrHostileBodies)
{
    // A length beyond the body: null, read at write.
    Body longLen({0xFF, 0xFF, 0xFF, 0x7F, 'a', 0});
    // The length word 0x7FFFFFFF exceeds the two bytes left, so the result is null and read jumps
    // to write.
    EXPECT_EQ(longLen.buf.getString(), nullptr);
    EXPECT_EQ(longLen.buf.read, longLen.buf.write);

    // The copy is always terminated, even when the stored bytes are not.
    Body unterminated({2, 0, 0, 0, 'a', 'b', 3, 0, 0, 0});
    EXPECT_EQ(takeText(unterminated.buf.getString()), "ab");
    Body inPlace({2, 0, 0, 0, 'a', 'b', 0, 0, 2, 0, 0, 0, 'c', 0});
    // Length 2 covers "ab" without its NUL, so no terminated pointer into the buffer exists and
    // the result is null. Read still moves past the field to offset 8, where the next call finds
    // "c".
    EXPECT_EQ(inPlace.buf.getStringInPlace(), nullptr);
    const char* c = inPlace.buf.getStringInPlace();
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "c");

    // A length word of 0 reads as null; length 1 covering only the NUL reads as "".
    Body nullAndEmpty({0, 0, 0, 0, 1, 0, 0, 0, 0});
    EXPECT_EQ(nullAndEmpty.buf.getString(), nullptr);
    EXPECT_EQ(takeText(nullAndEmpty.buf.getString()), "");
}

TEST(ByteBufferTest, ArraysConvertBetweenElementWidths)
{
    // Four u16 read as u32: zero-extended.
    {
        uint32_t out[4] = {};
        // Leading byte 2 is the stored element size; the four u16 values are zero-extended, so
        // bytes 0 0x80 give 0x8000.
        Body body({2, 0, 1, 0, 0xFF, 0xFF, 3, 0, 0, 0x80}, 1);
        body.buf.getArray(out, 4, 4);
        EXPECT_EQ(out[0], 1u);
        EXPECT_EQ(out[1], 0xFFFFu);
        EXPECT_EQ(out[2], 3u);
        EXPECT_EQ(out[3], 0x8000u);
        EXPECT_EQ(body.buf.read, body.buf.write);
    }
    // u32 read as bytes: the low bytes.
    {
        // Element size 4 read into bytes keeps the low byte of each little-endian word: 0x11 and
        // 0x55.
        Body body({4, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 1);
        uint8_t out[2] = {};
        body.buf.getArray(out, 2, 1);
        EXPECT_EQ(out[0], 0x11);
        EXPECT_EQ(out[1], 0x55);
    }
    // u64 read as u32: the first stored word (the high word without swap
    // would be first; with swap the low word is first).
    {
        Body body({8, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0, 0, 0}, 1);
        uint32_t out = 0;
        body.buf.getArray(&out, 1, 4);
        EXPECT_EQ(out, 2u);
    }
    // The size byte wins over the caller's size: u8 elements read as u8 even
    // when the caller asks for 4-byte elements.
    {
        // Stored size 1 overrides the requested 4, so each byte becomes one u32.
        Body body({1, 0xA1, 0xA2}, 1);
        uint32_t out[2] = {};
        body.buf.getArray(out, 2, 4);
        EXPECT_EQ(out[0], 0xA1u);
        EXPECT_EQ(out[1], 0xA2u);
    }
}

TEST(ByteBufferTest, ArrayLongerThanTheBodyIsZeroFilled)
{
    const uint32_t v[] = {5, 6, 7};
    ByteBuffer b;
    b.putArray(v, 3, 4);
    uint32_t out[10];
    // Prefilling with 0xEE shows the zeros in slots 3 to 9 are written by getArray, not left over.
    memset(out, 0xEE, sizeof out);
    b.getArray(out, 10, 4);
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(out[1], 6u);
    EXPECT_EQ(out[2], 7u);
    for (int i = 3; i < 10; ++i) EXPECT_EQ(out[i], 0u) << i;
    EXPECT_EQ(b.read, b.write);
}

// A count word from the wire never sizes an allocation beyond the body.
TEST(ByteBufferTest, HostileCountedArrayIsCutToTheBody)
{
    struct Case {
        const char* name;
        Bytes body;
        uint8_t swap;
        int32_t dstSize;
        uint32_t expectedCount;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"count 0xFFFFFFFF over two u32", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 2, 0, 0, 0}, 0, 4, 2, {1, 2}},
        // 0x40000001 * 4 wraps to 4 in 32 bits.
        {"count that wraps in 32 bits", {0x01, 0, 0, 0x40, 9, 0, 0, 0}, 0, 4, 1, {9}},
        {"swap: stored u8, caller u32", {0xFF, 0xFF, 0, 0, 1, 7, 8}, 1, 4, 2, {7, 8}},
        {"swap: stored size 0", {5, 0, 0, 0, 0}, 1, 4, 0, {}},
        {"nothing after the count", {0xFF, 0xFF, 0xFF, 0xFF}, 0, 4, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Body body(c.body, c.swap);
        // Preset to a nonzero value so the test sees the count overwritten, including with 0.
        uint32_t count = 12345;
        auto* got = static_cast<uint32_t*>(body.buf.getCountedArray(&count, c.dstSize));
        EXPECT_EQ(count, c.expectedCount);
        // With count 0 the range is empty, so a null result is never dereferenced.
        EXPECT_EQ(std::vector<uint32_t>(got, got + count), c.expected);
        EXPECT_EQ(body.buf.read, body.buf.write);
        gen_free_hook(got);
    }
}

TEST(ByteBufferTest, PositionsStayInsideTheStorage)
{
    ByteBuffer b(16);
    b.putU32(1);
    b.putU32(2);
    // With read at 0, offset 100 lies past write; read clamps to write and the call returns 0. The
    // next call, from read 8, returns 8, as does skip(-100) later: each returns the read offset it
    // started from.
    EXPECT_EQ(b.setReadOffset(100), 0);
    EXPECT_EQ(b.read, b.write);
    EXPECT_EQ(b.setReadOffset(-4), 8);
    EXPECT_EQ(b.read, b.base);
    // Between write and end: the next read yields 0 and moves read to write.
    b.setReadOffset(12);
    EXPECT_EQ(b.getU32(), 0u);
    EXPECT_EQ(b.read, b.write);

    EXPECT_EQ(b.skip(-100), 8);
    EXPECT_EQ(b.read, b.base);
    b.skip(100);
    EXPECT_EQ(b.read, b.write);

    b.setReadOffset(0);
    // Read goes 4 bytes before write: 8 - 4 = 4. Asking for 100 clamps read to base.
    b.keepLast(4);
    EXPECT_EQ(b.readOffset(), 4);
    b.keepLast(100);
    EXPECT_EQ(b.readOffset(), 0);
    // Write becomes read + 4 = 4, so only the first word stays readable and the second getU32
    // yields 0.
    b.limitToNext(4);
    EXPECT_EQ(b.writeOffset(), 4);
    EXPECT_EQ(b.getU32(), 1u);
    EXPECT_EQ(b.getU32(), 0u);

    // Returns the old write offset 4 and clamps the negative request to 0.
    EXPECT_EQ(b.setWriteOffset(-3), 4);
    EXPECT_EQ(b.writeOffset(), 0);
    // An offset of 40, past the 16-byte capacity, grows the storage.
    b.setWriteOffset(40);
    EXPECT_GE(b.capacity(), 40);
    EXPECT_EQ(b.writeOffset(), 40);
}

TEST(ByteBufferTest, OffsetCursorWritesAndReads)
{
    ByteBuffer b;
    b.putU32(0);
    b.putU32(0);
    int32_t at = 1;
    // Offset 1 is aligned up to 4, the word is written at 4 to 7 and at becomes 8; write was
    // already 8 and stays.
    b.putU32At(&at, 0xAABBCCDD);
    EXPECT_EQ(at, 8);
    EXPECT_EQ(b.writeOffset(), 8);
    at = 0;
    EXPECT_EQ(b.getU32At(&at), 0u);
    EXPECT_EQ(b.getU32At(&at), 0xAABBCCDDu);
    EXPECT_EQ(at, 8);
    EXPECT_EQ(b.getU32At(&at), 0u);
    EXPECT_EQ(at, 8);
    at = -5;
    // An offset before base reads as 0 and moves the cursor to the write offset; the At readers
    // leave read itself at 0.
    EXPECT_EQ(b.getU8At(&at), 0u);
    EXPECT_EQ(at, 8);
    EXPECT_EQ(b.readOffset(), 0);

    // A stored string without its terminator still comes back terminated.
    ByteBuffer s;
    s.putU32(2);
    s.putText("ab");
    s.putText("cd");
    at = 0;
    // Length 2, then "ab" without a NUL; the copy is terminated and the cursor lands at 4 + 2 = 6.
    EXPECT_EQ(takeText(s.getStringAt(&at)), "ab");
    EXPECT_EQ(at, 6);
    at = 0;
    // The in-place reader cannot return an unterminated run, but still advances the cursor to 6.
    EXPECT_EQ(s.getStringInPlaceAt(&at), nullptr);
    EXPECT_EQ(at, 6);

    // putArrayAt leaves write where it was.
    at = 2;
    const uint8_t v[] = {1, 2, 3};
    // Bytes go to offsets 2, 3 and 4, so the 3 replaces the word's low byte 0xDD; write stays at
    // 8.
    b.putArrayAt(&at, v, 3, 1);
    EXPECT_EQ(at, 5);
    EXPECT_EQ(b.writeOffset(), 8);
    EXPECT_EQ(written(b), (Bytes{0, 0, 1, 2, 3, 0xCC, 0xBB, 0xAA}));
}

TEST(ByteBufferTest, CarriageReturnsFoldAcrossAppends)
{
    struct Case {
        const char* name;
        std::vector<std::string> appends;
        std::string expected;
        uint8_t held;
    };
    // A CR directly before an LF, even across appends, is dropped. A CR before any other byte
    // stays. A trailing CR is kept with crHeld set, so the next append can still drop it.
    const Case cases[] = {
        {"CR LF across two appends", {"a\r", "\nb"}, "a\nb", 0},
        {"CR then another byte", {"a\r", "x"}, "a\rx", 0},
        {"CR LF in one append", {"a\r\nb\r\n"}, "a\nb\n", 0},
        {"CR CR LF", {"a\r\r\n"}, "a\r\n", 0},
        {"trailing CR is kept and held", {"ab\r"}, "ab\r", 1},
        {"held CR then an empty append", {"ab\r", ""}, "ab\r", 1},
        {"held CR then CR LF", {"a\r", "\r\n"}, "a\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer b;
        for (const std::string& s : c.appends) b.appendTextStripCR(s.data(), static_cast<int32_t>(s.size()));
        EXPECT_EQ(std::string(b.base, b.write), c.expected);
        EXPECT_EQ(b.crHeld, c.held);
    }
}

// A held CR that a reader has already taken is never paired again: the
// output does not start before base or before read.
TEST(ByteBufferTest, HeldCarriageReturnAlreadyReadIsNotRewritten)
{
    ByteBuffer b;
    b.appendTextStripCR("ab\r", 3);
    // The reader takes the held CR as part of the line; compact returns 3 and removes it, so the
    // later LF has nothing left to fold into.
    EXPECT_EQ(takeText(b.readLine(true)), "ab\r");
    EXPECT_EQ(b.compact(), 3);
    b.appendTextStripCR("\nc", 2);
    EXPECT_EQ(b.readOffset(), 0);
    EXPECT_EQ(std::string(b.base, b.write), "\nc");
}

TEST(ByteBufferTest, ReadLineAndCompact)
{
    ByteBuffer b;
    b.appendTextStripCR("ab\ncd", 5);
    // Without a terminator "cd" is no line for readLine(false), so it returns null and read stays
    // at 3.
    EXPECT_EQ(takeText(b.readLine(false)), "ab");
    EXPECT_EQ(b.readLine(false), nullptr);
    EXPECT_EQ(b.readOffset(), 3);
    // Compact returns the read offset it discards, 3 here, and leaves "cd" at base.
    EXPECT_EQ(b.compact(), 3);
    EXPECT_EQ(std::string(b.read, b.write), "cd");
    EXPECT_EQ(takeText(b.readLine(true)), "cd");
    EXPECT_EQ(b.readLine(true), nullptr);

    ByteBuffer n;
    n.putText("x");
    n.putU8(0);
    n.putText("y");
    // A NUL byte ends a line like an LF; readLine(true) returns the unterminated tail.
    EXPECT_EQ(takeText(n.readLine(false)), "x");
    EXPECT_EQ(takeText(n.readLine(true)), "y");
}

// Offsets are 32-bit: a capacity beyond 2^31 - 1 bytes is out of memory,
// never a wrapped size.
TEST(ByteBufferTest, GrowthBeyondThirtyTwoBitOffsetsIsOutOfMemory)
{
    // Runs in a child process because the failing grow ends the process with code 3. After one
    // byte the capacity is 15, so doubling plus INT32_MAX cannot fit in 32 bits.
    const kvt_test::ChildResult r = kvt_test::runInChild([] {
        ByteBuffer b;
        b.putU8(1);
        b.grow(INT32_MAX);
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("Out of memory"), std::string::npos) << r.err;
}

TEST(ByteBufferTest, InsertCarriageReturns)
{
    ByteBuffer b;
    b.putText("a\nb\r\nc\n");
    // Starting at offset 2, a CR goes before each later LF, even one already preceded by a CR; the
    // length grows from 7 to 9, which is returned.
    EXPECT_EQ(b.insertCR(2), 9);
    EXPECT_EQ(std::string(b.base, b.write), "a\nb\r\r\nc\r\n");
}

}  // namespace
