// STPMessage: one packet in memory. The byte buffer holds the 44-byte header
// space and the body; the eleven header words are kept beside it as plain
// fields and copied into the first 44 bytes when the message is sent.
//
// Binary bodies are lists of tagged fields. A tag word (4-byte aligned)
// carries the field id in bits 31..8 (signed 24 bits), the type class in bits
// 7..4 (1 string, 2 unsigned, 3 float, 4 struct, 5 array) and the size of
// the value in bits 3..0, 0 meaning that an explicit u32 length follows. A
// reader finds fields by id in any order; fields read in the order they were
// written are found at the first tag looked at (the cursor walks with them).
// A found field is marked consumed (its id becomes -1), so a message is read
// once.
//
// Text bodies are blank-separated name:value items (see the ascii* members).
//
// Every offset and length taken from the body is checked against the bytes
// really present: a field never reaches past its scope, a negative length
// reads as absent, and text scans stop at the end of the body.
#pragma once

#include <cstdint>

#include "shared/stp_transport/byte_buffer.h"

// The (cursor, scopeEnd) pair that entering a struct saves and leaving it
// restores.
struct STPScope {
    uint32_t cursor = 0;
    uint32_t scopeEnd = 0;
};

// Type codes of the low byte of a tag word.
enum STPFieldType : uint32_t {
    STP_TYPE_STRING = 0x10,
    STP_TYPE_U1 = 0x21,
    STP_TYPE_U2 = 0x22,
    STP_TYPE_U4 = 0x24,
    STP_TYPE_U8 = 0x28,
    STP_TYPE_F4 = 0x34,
    STP_TYPE_F8 = 0x38,
    STP_TYPE_STRUCT = 0x40,
    STP_TYPE_ARRAY = 0x50,
};

// Literal ids of the record-array layout: a u4 count field, then one field
// per element. They are not translated through the tag map.
constexpr int32_t STP_ARRAY_COUNT_ID = 22;
constexpr int32_t STP_ARRAY_ELEMENT_ID = 23;

class STPMessage : public ByteBuffer {
public:
    static constexpr uint32_t kHeaderLength = 44;  // eleven u32 words
    static constexpr uint32_t kHeaderWords = 11;
    static constexpr uint32_t kSwapFlag = 0x200;  // body: 64-bit low word first, arrays with size byte
    static constexpr int32_t kInitialCapacity = 108;

    // Header words 0 to 10, in wire order.
    uint32_t headerLength = 0;
    uint32_t bodyLength = 0;
    uint32_t sourceRN = 0;
    uint32_t destinationRN = 0;
    uint32_t sequence = 0;
    uint32_t replyTo = 0;
    uint32_t kind = 0;
    uint32_t messageId = 0;
    uint32_t flags = 0;
    uint32_t transaction = 0;
    uint32_t depth = 0;
    // Set while the message waits in an endpoint's delayed-delivery list.
    uint8_t delayed = 0;
    // Received messages only: offset of the next field expected in the
    // current scope, and one past the last byte of the scope.
    uint32_t cursor = 0;
    uint32_t scopeEnd = 0;
    // Received messages only: the scope cursor of the text reader.
    uint8_t* textCursor = nullptr;

    // A message to send: capacity 108, header fields from the arguments,
    // headerLength 44, the body starting at offset 44.
    STPMessage(uint32_t sourceRN_, uint32_t destinationRN_, uint32_t kind_, uint32_t messageId_,
               uint32_t replyTo_, uint32_t flags_, uint32_t transaction_, uint32_t depth_);
    // A received packet: a copy of the h + b bytes at `bytes` (the caller has
    // checked that they are there), header words read from its start, the
    // read position and the scope on the whole body.
    STPMessage(const void* bytes, uint32_t h, uint32_t b);
    // A message whose whole body is the given text (no header), ready to be
    // read by the text readers.
    static STPMessage* asciiFromText(const char* text);
    // A new message with a zeroed header whose body starts with the token
    // and a blank.
    static STPMessage* asciiBeginText(const char* firstToken);
    ~STPMessage() = default;
    STPMessage(const STPMessage&) = delete;
    STPMessage& operator=(const STPMessage&) = delete;

    // Stores the sequence, appends the terminating zero word, sets the two
    // lengths and writes the eleven header words at offset 0.
    void finishHeader(uint32_t seq);
    // The header words at offset 0 as they stand (lengths included).
    void writeHeader();
    // Start of the packet bytes and the two lengths.
    const uint8_t* getRaw(uint32_t* h, uint32_t* b) const;

    // ---- Binary writers (id: the sender's own dictionary index) ----
    void binPutU1(int32_t id, uint8_t v);
    void binPutU2(int32_t id, uint16_t v);
    void binPutU4(int32_t id, uint32_t v);
    void binPutU8(int32_t id, uint64_t v);
    void binPutF4(int32_t id, float v);
    void binPutF8(int32_t id, double v);
    // A null string is written as the length word 0.
    void binPutStr(int32_t id, const char* s);
    // Tag and a zero length word; returns the offset behind the length word,
    // which binEndStruct takes to store the length of what followed.
    int32_t binBeginStruct(int32_t id);
    void binEndStruct(int32_t offset);
    int32_t binBeginArray(int32_t id);
    void binEndArray(int32_t offset);
    int32_t binBeginUnnamedStruct();
    int32_t binBeginUnnamedArray();
    void binPutCountedArray(int32_t id, const void* elements, int32_t count, int32_t size);
    void binPutArray(int32_t id, const void* elements, int32_t count, int32_t size);

    // ---- Binary readers (id: the sender's index, -1 when it has none) ----
    // The tag word of the field, or 0 when absent; on success the readable
    // region is exactly the field's value.
    uint32_t findTag(int32_t id);
    uint8_t binGetU1(int32_t id);
    uint16_t binGetU2(int32_t id);
    uint32_t binGetU4(int32_t id);
    uint64_t binGetU8(int32_t id);
    float binGetF4(int32_t id);
    double binGetF8(int32_t id);
    // A new copy (free with gen_free_hook), or null when absent or null.
    char* binGetStr(int32_t id);
    const char* binGetStrInPlace(int32_t id);
    // Makes the struct's contents the scope (an empty scope when absent),
    // saving the outer pair in *saved. Returns 0.
    int32_t binEnterScope(STPScope* saved, int32_t id);
    void binLeaveScope(const STPScope* saved);
    int32_t binEnterArray(STPScope* saved, int32_t id) { return binEnterScope(saved, id); }
    void binLeaveArray(const STPScope* saved) { binLeaveScope(saved); }
    int32_t binEnterUnnamedScope(STPScope* saved) { return binEnterScope(saved, 0); }
    int32_t binEnterUnnamedArray(STPScope* saved) { return binEnterScope(saved, 0); }
    // A new array of count elements of `size` bytes (null and count 0 when
    // absent or empty).
    void* binGetArray(int32_t id, uint32_t* count, int32_t size);
    void binGetArrayInto(int32_t id, void* destination, int32_t count, int32_t size);
    void binFindField(int32_t id) { (void)findTag(id); }

    // ---- Text writers (append only; no terminator) ----
    void asciiPutU4(const char* name, uint32_t v);
    void asciiPutU8(const char* name, uint64_t v);
    void asciiPutHex(uint32_t v);
    void asciiPutHex64(uint64_t v);
    void asciiPutStr(const char* name, const char* s);
    void asciiPutQuoted(const char* s);
    void asciiPutRawQuoted(const char* s);
    void asciiPutNamedToken(const char* name, const char* token);
    void asciiPutFmt(const char* name, const char* text);
    void asciiPutToken(const char* token);
    void asciiPutText(const char* text);
    void asciiPutBytes(const void* bytes, int32_t n);
    void asciiBeginNamedStruct(const char* name);
    void asciiBeginStruct();
    void asciiEndStruct();
    // A count in parentheses for n >= 0, then the opening bracket.
    void asciiBeginArray(const char* name, int32_t n);
    void asciiBeginUnnamedArray(int32_t n);
    void asciiEndArray();

    // ---- Text readers ----
    // First body byte.
    uint8_t* asciiBody() { return base ? base + headerLength : nullptr; }
    uint8_t* asciiReadPosition() { return read; }
    // Position of the named item's value in the current scope, or null.
    const uint8_t* findName(const char* name);
    uint32_t asciiGetU4(const char* name);
    uint64_t asciiGetU8(const char* name);
    // A new string (free with gen_free_hook), or null.
    char* asciiGetStr(const char* name);
    // Pointer to the token inside the message ("" when absent) and its length.
    const char* asciiGetNamedToken(const char* name, int32_t* length);
    const char* asciiGetNamedQuotedToken(const char* name, int32_t* length);
    const char* asciiGetQuotedToken(int32_t* length);
    const char* asciiGetToken(int32_t* length);
    const char* asciiGetCommandName(int32_t* length);
    void asciiBeginNamedStructRead(uint8_t** saved, const char* name);
    void asciiBeginStructRead(uint8_t** saved);
    void asciiEndStructRead(uint8_t* saved);
    uint32_t asciiBeginArrayRead(uint8_t** saved, const char* name);
    uint32_t asciiBeginUnnamedArrayRead(uint8_t** saved);
    void asciiEndArrayRead(uint8_t* saved);
    // An opening brace at the read position becomes the scope.
    void asciiEnterStructAtRead();
    // The next item of the scope: its name and value positions; false at the
    // end of the scope.
    bool asciiNextItem(const uint8_t** namePos, const uint8_t** valuePos);
    // The next value of the scope, or null at its end.
    const uint8_t* asciiNextValue();
    uint32_t asciiParseU4();
    uint64_t asciiParseU8();
    char* asciiParseString();

    // Pointer utilities over the body; a position at the end of the body
    // reads as NUL.
    const uint8_t* asciiSkipBlanks(const uint8_t* p) const;
    const uint8_t* asciiSkipPastColon(const uint8_t* p) const;
    const uint8_t* asciiSkipValue(const uint8_t* p) const;

private:
    void putTag(int32_t id, uint32_t type);
    // Byte at p, or 0 at or beyond the end of the body.
    uint8_t at(const uint8_t* p) const { return p >= base && p < write ? *p : 0; }
    const uint8_t* skipValueAt(const uint8_t* p, int depthLeft) const;
    void emptyTextScope();
    void enterTextScope(const uint8_t* value, uint8_t open);
    void leaveTextScope(uint8_t close, uint8_t* saved);
    template <typename T>
    T parseNumber();
};
