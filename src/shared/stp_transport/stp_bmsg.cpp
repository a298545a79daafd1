// STPMessage: construction, header words and the tagged binary body.
#include "shared/stp_transport/stp_bmsg.h"

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"

namespace {

constexpr uint32_t kMaxPacket = 0x7FFFFFF0u;  // h + b must fit a signed 32-bit offset

}  // namespace

// Builds an outgoing message. The write offset starts at 44, so body fields are appended after the
// space kept for the header, which finishHeader fills later. swapFlag follows bit 0x200 of the
// flags argument.
STPMessage::STPMessage(uint32_t sourceRN_, uint32_t destinationRN_, uint32_t kind_, uint32_t messageId_,
                       uint32_t replyTo_, uint32_t flags_, uint32_t transaction_, uint32_t depth_)
    : ByteBuffer(kInitialCapacity),
      headerLength(kHeaderLength),
      sourceRN(sourceRN_),
      destinationRN(destinationRN_),
      replyTo(replyTo_),
      kind(kind_),
      messageId(messageId_),
      flags(flags_),
      transaction(transaction_),
      depth(depth_)
{
    (void)setWriteOffset(static_cast<int32_t>(kHeaderLength));
    swapFlag = (flags & kSwapFlag) ? 1 : 0;
}

// The size guard keeps h + b from overflowing. For example, with h = 0x7FFFFFF0 and b = 0x20,
// kMaxPacket - h is 0, so the test fails and ByteBuffer gets a size of 0.
STPMessage::STPMessage(const void* bytes, uint32_t h, uint32_t b)
    : ByteBuffer(bytes, (h <= kMaxPacket && b <= kMaxPacket - h) ? static_cast<int32_t>(h + b) : 0)
{
    // A zero capacity with nonzero lengths means the guard refused the sizes, so both lengths are
    // reset to match the empty buffer.
    if (capacity() == 0 && (h != 0 || b != 0)) {
        // Lengths that no packet can have: an empty message.
        h = 0;
        b = 0;
    }
    headerLength = h;
    bodyLength = b;
    swapFlag = 0;
    // Pointers in wire order let one loop fill the header fields. swapFlag was cleared just above,
    // as writeHeader also clears it when it writes these words.
    uint32_t* words[kHeaderWords] = {&headerLength, &bodyLength,  &sourceRN, &destinationRN,
                                     &sequence,     &replyTo,     &kind,     &messageId,
                                     &flags,        &transaction, &depth};
    // A short header fills only its whole words: h = 20 reads five words, up to sequence, and the
    // other fields keep 0. A header longer than 44 bytes still gives only the eleven known words;
    // the read offset set to h passes over the extra bytes.
    const uint32_t n = h <= kHeaderLength ? h / 4 : kHeaderWords;
    int32_t off = 0;
    for (uint32_t i = 0; i < n; ++i) *words[i] = getU32At(&off);
    // The lengths describe the bytes this message holds, whatever the
    // header words said.
    headerLength = h;
    bodyLength = b;
    // The body's byte order comes from the flags word just read from the header.
    swapFlag = (flags & kSwapFlag) ? 1 : 0;
    (void)setReadOffset(static_cast<int32_t>(h));
    // Reading begins at the first body byte. The binary cursor and the scope cover the whole body,
    // from h to h + b, and the text cursor starts at the same place.
    cursor = h;
    scopeEnd = h + b;
    textCursor = read;
}

// The header words are written with swapFlag cleared, whatever the body's order. The previous
// value is restored afterwards so that body writes are unaffected.
void STPMessage::writeHeader()
{
    const uint8_t saved = swapFlag;
    swapFlag = 0;
    const uint32_t words[kHeaderWords] = {headerLength, bodyLength,  sourceRN, destinationRN,
                                          sequence,     replyTo,     kind,     messageId,
                                          flags,        transaction, depth};
    int32_t off = 0;
    for (uint32_t w : words) putU32At(&off, w);
    swapFlag = saved;
}

// The zero word appended here is the terminator that ends a findTag search, and bodyLength counts
// it. For example, one binPutU4 field (8 bytes) plus the zero word gives a write offset of 56 and
// a bodyLength of 12. Each call appends another zero word.
void STPMessage::finishHeader(uint32_t seq)
{
    sequence = seq;
    (void)putU32(0);
    headerLength = kHeaderLength;
    bodyLength = static_cast<uint32_t>(writeOffset()) - kHeaderLength;
    writeHeader();
    // swapFlag is taken from flags rather than from the value writeHeader restored, so a flags
    // change made after construction takes effect.
    swapFlag = (flags & kSwapFlag) ? 1 : 0;
}

// Either length pointer may be null. The returned pointer is the buffer start, so the header bytes
// come first.
const uint8_t* STPMessage::getRaw(uint32_t* h, uint32_t* b) const
{
    if (h) *h = headerLength;
    if (b) *b = bodyLength;
    return base;
}

// ---------------------------------------------------------------------------
// Writers

void STPMessage::putTag(int32_t id, uint32_t type)
{
    (void)putU32((static_cast<uint32_t>(id) << 8) | type);
}

// The tag word is the id shifted left by 8, ORed with the type code. Size nibble 1 means no length
// word follows, so id 5 gives 0x521. Only ids that fit in 24 signed bits survive the shift intact.
void STPMessage::binPutU1(int32_t id, uint8_t v)
{
    putTag(id, STP_TYPE_U1);
    putU8(v);
}

void STPMessage::binPutU2(int32_t id, uint16_t v)
{
    putTag(id, STP_TYPE_U2);
    putU16(v);
}

void STPMessage::binPutU4(int32_t id, uint32_t v)
{
    putTag(id, STP_TYPE_U4);
    (void)putU32(v);
}

void STPMessage::binPutU8(int32_t id, uint64_t v)
{
    putTag(id, STP_TYPE_U8);
    putU64(v);
}

void STPMessage::binPutF4(int32_t id, float v)
{
    putTag(id, STP_TYPE_F4);
    putF32(v);
}

void STPMessage::binPutF8(int32_t id, double v)
{
    putTag(id, STP_TYPE_F8);
    putF64(v);
}

// Type 0x10 has size nibble 0, so the next word is a length. putString writes that word ahead of
// the text, and findTag takes it as the field length.
void STPMessage::binPutStr(int32_t id, const char* s)
{
    putTag(id, STP_TYPE_STRING);
    putString(s);
}

// Writes the tag and a placeholder length of 0. The returned offset marks where the contents
// start, and binEndStruct back-patches the placeholder four bytes before it. Each nesting level
// keeps its own offset.
int32_t STPMessage::binBeginStruct(int32_t id)
{
    putTag(id, STP_TYPE_STRUCT);
    (void)putU32(0);
    return writeOffset();
}

void STPMessage::binEndStruct(int32_t offset)
{
    // Offsets below 4 or beyond the write position are ignored. Example: begin returns 60 and the
    // contents take 16 bytes, so the write offset is 76 and 16 is stored at 56.
    if (offset < 4 || offset > writeOffset()) return;
    int32_t at = offset - 4;
    putU32At(&at, static_cast<uint32_t>(writeOffset() - offset));
}

int32_t STPMessage::binBeginArray(int32_t id)
{
    putTag(id, STP_TYPE_ARRAY);
    (void)putU32(0);
    return writeOffset();
}

// Arrays use the same tag-and-length layout, so ending one is the same back-patch.
void STPMessage::binEndArray(int32_t offset)
{
    binEndStruct(offset);
}

// Unnamed scopes use id 0, which binEnterUnnamedScope and binEnterUnnamedArray search for.
int32_t STPMessage::binBeginUnnamedStruct()
{
    return binBeginStruct(0);
}

int32_t STPMessage::binBeginUnnamedArray()
{
    return binBeginArray(0);
}

void STPMessage::binPutCountedArray(int32_t id, const void* elements, int32_t count, int32_t size)
{
    const int32_t off = binBeginArray(id);
    putCountedArray(elements, count, size);
    binEndArray(off);
}

void STPMessage::binPutArray(int32_t id, const void* elements, int32_t count, int32_t size)
{
    const int32_t off = binBeginArray(id);
    putArray(elements, count, size);
    binEndArray(off);
}

// ---------------------------------------------------------------------------
// Readers

uint32_t STPMessage::findTag(int32_t id)
{
    // Searches the current scope from cursor for the first field with this id, skipping other
    // fields by their lengths. inOrder holds when the last read ended exactly at cursor; otherwise
    // reading restarts at cursor, so fields before an earlier out-of-order find are still seen.
    bool inOrder = readOffset() == static_cast<int32_t>(cursor);
    if (!inOrder) (void)setReadOffset(static_cast<int32_t>(cursor));
    const uint32_t limitOff =
        scopeEnd <= static_cast<uint32_t>(capacity()) ? scopeEnd : static_cast<uint32_t>(capacity());
    // The write pointer is reused as the read limit: it is set to the scope end, capped at the
    // buffer size, so no getter or skip passes the scope.
    write = base + limitOff;
    // -1 is the id of a consumed field, so it never matches, but the region above is still reset.
    if (id == -1) return 0;

    bool firstTag = true;
    for (;;) {
        // A tag needs four whole bytes; fewer left end the scope.
        const uint32_t tagOff = (static_cast<uint32_t>(readOffset()) + 3u) & ~3u;
        // Example: a read offset of 49 gives a tagOff of 52. If limitOff is 54, only 2 bytes
        // remain, so the search ends with read at the limit.
        if (tagOff > limitOff || limitOff - tagOff < 4) {
            read = write;
            return 0;
        }
        const uint32_t tag = getU32();
        if (tag == 0) return 0;
        // The low nibble is the value size, and 0 means a u32 length word follows. That word is
        // taken as signed, so a stored 0xFFFFFFFF becomes -1.
        int64_t len = tag & 0xF;
        if (len == 0) len = static_cast<int32_t>(getU32());
        // The arithmetic shift keeps the id's sign: a consumed tag 0xFFFFFF24 gives -1.
        const int32_t tagId = static_cast<int32_t>(tag) >> 8;
        if (tagId != id) {
            // Once another field has been skipped, a match is not the next expected field, so
            // cursor will not move.
            inOrder = false;
            firstTag = false;
            // A negative length would step backwards for ever.
            if (len < 0) {
                read = write;
                return 0;
            }
            (void)skip(static_cast<int32_t>(len));
            continue;
        }
        // When the switch is on, the found tag is rewritten with all id bits set, that is id -1. A
        // later search for the same id then passes over it and can only find a later field with
        // that id.
        if (GSwitch_Get(&gsw_FixOutOfOrderSTPTagFinding)) {
            int32_t at = static_cast<int32_t>(tagOff);
            putU32At(&at, tag | 0xFFFFFF00u);
        }
        // Example: a 5-byte string has len 5. Stepping back over its length word makes the region
        // 9 bytes, so getString can read the word itself.
        if ((tag & 0xF0) == STP_TYPE_STRING && len + 4 > 0) {
            // The string getter reads its own length word (-1 to -3 read
            // as a null string).
            (void)skip(-4);
            len += 4;
        } else if (len <= 0) {
            // The wanted field is there but empty: it reads as null, 0 or an
            // empty scope, and the search goes no further, so that no later
            // field with the same id stands in for it.
            gen_warning("findTag: Length is %d\n", static_cast<int32_t>(len));
            len = 0;
        }
        // The field is clamped to the scope: a length of 100 with 12 bytes left gives a 12-byte
        // region, and write marks its end.
        const int64_t left = write - read;
        const int64_t fieldLen = len < left ? len : left;
        write = read + fieldLen;
        // Only a field found at the first tag from cursor moves cursor, to the field's end. After
        // an out-of-order find the cursor stays put, so later in-order fields are still found from
        // it.
        if (inOrder && firstTag) cursor = static_cast<uint32_t>(writeOffset());
        return tag;
    }
}

// These getters return 0 or null when the field is absent. Otherwise they read from the region
// findTag left, which starts at the value.
uint8_t STPMessage::binGetU1(int32_t id)
{
    return findTag(id) ? getU8() : 0;
}

uint16_t STPMessage::binGetU2(int32_t id)
{
    return findTag(id) ? getU16() : 0;
}

uint32_t STPMessage::binGetU4(int32_t id)
{
    return findTag(id) ? getU32() : 0;
}

uint64_t STPMessage::binGetU8(int32_t id)
{
    return findTag(id) ? getU64() : 0;
}

float STPMessage::binGetF4(int32_t id)
{
    return findTag(id) ? getF32() : 0.0f;
}

double STPMessage::binGetF8(int32_t id)
{
    return findTag(id) ? getF64() : 0.0;
}

char* STPMessage::binGetStr(int32_t id)
{
    return findTag(id) ? getString() : nullptr;
}

const char* STPMessage::binGetStrInPlace(int32_t id)
{
    return findTag(id) ? getStringInPlace() : nullptr;
}

// The outer pair is saved after findTag runs, so for a struct found in order the saved cursor is
// already past it. When the struct is absent, scopeEnd equals cursor, leaving no room for a tag,
// and every search inside returns 0.
int32_t STPMessage::binEnterScope(STPScope* saved, int32_t id)
{
    const uint32_t tag = findTag(id);
    if (saved) *saved = STPScope{cursor, scopeEnd};
    cursor = static_cast<uint32_t>(readOffset());
    scopeEnd = tag ? static_cast<uint32_t>(writeOffset()) : cursor;
    return 0;
}

// Moving the read offset to the scope end puts it where an in-order outer cursor points, so the
// next outer field still counts as in order. write needs no restore because findTag recomputes it
// from scopeEnd. With a null saved, the inner pair stays in force.
void STPMessage::binLeaveScope(const STPScope* saved)
{
    (void)setReadOffset(static_cast<int32_t>(scopeEnd));
    if (saved) {
        cursor = saved->cursor;
        scopeEnd = saved->scopeEnd;
    }
}

void* STPMessage::binGetArray(int32_t id, uint32_t* count, int32_t size)
{
    if (count) *count = 0;
    if (!findTag(id)) return nullptr;
    // The field end is kept before getCountedArray moves the read position, so reading resumes
    // just after the field whatever the array read consumed.
    const int32_t fieldEnd = writeOffset();
    uint32_t n = 0;
    void* array = getCountedArray(&n, size);
    (void)setReadOffset(fieldEnd);
    if (count) *count = array ? n : 0;
    return array;
}

void STPMessage::binGetArrayInto(int32_t id, void* destination, int32_t count, int32_t size)
{
    // When the field is absent, count times size bytes of the destination are zeroed.
    if (!findTag(id)) {
        if (destination && count > 0 && size > 0)
            memset(destination, 0, static_cast<size_t>(count) * static_cast<size_t>(size));
        return;
    }
    // The stored count is read only to step past it. The caller's count of elements is copied, and
    // reading then resumes at the field end.
    const int32_t fieldEnd = writeOffset();
    (void)getU32();  // the stored count; the caller knows its own
    getArray(destination, count, size);
    (void)setReadOffset(fieldEnd);
}
