/*
 * Keeps one process-wide address mode and implements scanning, formatting, arithmetic, comparison,
 * alignment and range tests on gadr values, a pair of 32-bit words low and high read according to
 * that mode. Mode 0 uses the low 16 bits as an offset, mode 1 splits low into a 16-bit segment
 * above a 16-bit offset, mode 2 uses the whole low word, and mode 3 joins high and low into one
 * 64-bit number. The mode starts as 32-bit, every operation reads it at call time, and
 * gadr_set_mode changes it for all later calls; a stored value keeps its words when the mode
 * changes, and only their meaning changes. The helpers extract the mode's operand, write results
 * back and test ranges at 16, 32 or 64 bits, and all ones marks an invalid address, just the
 * all-ones offset in modes 0 and 1.
 */
#include "shared/gen_gadr.h"

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_number.h"
#include "shared/genout.h"

namespace {

// The mode numbers; gadr_set_mode accepts only 0 to 3.
enum : uint32_t {
    MODE_16BIT = 0,
    MODE_16BIT_16SEG = 1,
    MODE_32BIT = 2,
    MODE_64BIT = 3,
};

constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;
// The invalid marker of modes 0 and 1, tested on the offset alone.
constexpr uint32_t OFFSET_INVALID = 0xFFFFu;

// Formatted addresses live in a ring of this many buffers of this size; the
// longest text, "0x%08x_%08x", needs 20 bytes.
constexpr int32_t FORMAT_SLOTS = 8;
constexpr uint64_t FORMAT_SIZE = 32;

// Shared by every operation in the process; starts as mode 2.
uint32_t addressMode = MODE_32BIT;

uint32_t offsetOf(const gadr* a)
{
    return a->low & 0xFFFFu;
}

uint32_t segmentOf(const gadr* a)
{
    return a->low >> 16;
}

uint32_t segmentAndOffset(uint32_t segment, uint32_t offset)
{
    // Both parts are masked, so segment 0x12345 with offset 0x1FFFF gives 0x2345FFFF.
    return ((segment & 0xFFFFu) << 16) | (offset & 0xFFFFu);
}

uint64_t wideOf(const gadr* a)
{
    return (static_cast<uint64_t>(a->high) << 32) | a->low;
}

void setWide(gadr* a, uint64_t v)
{
    a->low = static_cast<uint32_t>(v);
    a->high = static_cast<uint32_t>(v >> 32);
}

// An i32 number as a 64-bit two's complement addend.
uint64_t widenSigned(int32_t n)
{
    // -1 becomes 0xFFFFFFFFFFFFFFFF, so adding it subtracts 1 and each mode's cut then gives the
    // same wrapped result.
    return static_cast<uint64_t>(static_cast<int64_t>(n));
}

template <class T>
int32_t threeWay(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Writes a result value from a 64-bit outcome of the mode's operation on
// the offset (modes 0, 1: segment given) or the low word (mode 2).
void writeResult(gadr* r, uint64_t value, uint32_t segment)
{
    // Mode 0 clears the segment bits and mode 1 puts the given segment back above the result, so
    // an offset carry never reaches the segment: in mode 1, 0x0010FFFF plus 1 gives 0x00100000.
    // high is cleared in all modes but 3.
    switch (addressMode) {
        case MODE_16BIT:
            r->low = static_cast<uint32_t>(value) & 0xFFFFu;
            r->high = 0;
            break;
        case MODE_16BIT_16SEG:
            r->low = segmentAndOffset(segment, static_cast<uint32_t>(value));
            r->high = 0;
            break;
        case MODE_32BIT:
            r->low = static_cast<uint32_t>(value);
            r->high = 0;
            break;
        default:
            setWide(r, value);
            break;
    }
}

// The number the mode operates on: the offset, the low word or the 64-bit
// number.
uint64_t operandOf(const gadr* a)
{
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG:
            return offsetOf(a);
        case MODE_32BIT:
            return a->low;
        default:
            return wideOf(a);
    }
}

// Result form of a number operation: the mode's part of a plus addend.
gadr* resultWithNumber(gadr* r, const gadr* a, uint64_t addend)
{
    // The segment is read before r is written, so r may be the same value as a.
    const uint32_t segment = segmentOf(a);
    writeResult(r, operandOf(a) + addend, segment);
    return r;
}

// In-place form: only the mode's part changes.
gadr* inPlaceWithNumber(gadr* a, uint64_t addend)
{
    // Modes 0 and 1 keep the segment bits and leave high alone, mode 2 also leaves high, and mode
    // 3 carries between the words; in mode 0, low 0x0001FFFF plus 1 gives 0x00010000.
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG:
            a->low = (a->low & 0xFFFF0000u) | ((offsetOf(a) + static_cast<uint32_t>(addend)) & 0xFFFFu);
            break;
        case MODE_32BIT:
            a->low += static_cast<uint32_t>(addend);
            break;
        default:
            setWide(a, wideOf(a) + addend);
            break;
    }
    return a;
}

// A u64 number cut to the mode's width (the 64-bit number in mode 3).
uint64_t cutToMode(uint64_t v)
{
    // The subtractions negate after this cut; in mode 2, 0x100000001 becomes 1.
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG:
            return v & 0xFFFFu;
        case MODE_32BIT:
            return v & ALL_ONES;
        default:
            return v;
    }
}

// Two addresses combined by the mode into a result value; negate selects a
// subtraction.
gadr* resultWithAddress(gadr* r, const gadr* a, const gadr* b, bool negate)
{
    // Mode 1 combines segments and offsets separately, each wrapping at 16 bits without carry:
    // 0x0001FFFF plus 0x00010001 gives 0x00020000. The other modes go through writeResult with
    // segment 0, so a mode 0 result has a clear segment.
    if (addressMode == MODE_16BIT_16SEG) {
        const uint32_t sa = segmentOf(a), sb = segmentOf(b);
        const uint32_t oa = offsetOf(a), ob = offsetOf(b);
        r->low = negate ? segmentAndOffset(sa - sb, oa - ob) : segmentAndOffset(sa + sb, oa + ob);
        r->high = 0;
        return r;
    }
    const uint64_t x = operandOf(a), y = operandOf(b);
    writeResult(r, negate ? x - y : x + y, 0);
    return r;
}

// ---- Range tests at one width -------------------------------------------------

// Whether [start, end) is in order at a width of `bits` (16 or 32): end not
// below start, or the signed difference end - start not negative.
bool inOrderNarrow(uint32_t start, uint32_t end, int bits)
{
    // A range whose end is below start passes when the difference has no sign bit at that width:
    // at 16 bits, start 0xFFF0 and end 0x0010 give a difference of 0xFFFF0020 with bit 15 clear,
    // so it wraps in order, while start 0x0010 and end 0x000F give bit 15 set.
    if (end >= start) return true;
    const uint32_t diff = end - start;
    const uint32_t sign = 1u << (bits - 1);
    return (diff & sign) == 0;
}

bool inOrderWide(uint64_t start, uint64_t end)
{
    // Besides plain order, only a range starting in the top 2^32 values and ending in the bottom
    // 2^32 counts as wrapping, such as start 0xFFFFFFFF00000000 and end 0x10.
    return end >= start || (static_cast<uint32_t>(start >> 32) == ALL_ONES && (end >> 32) == 0);
}

template <class T>
int32_t rangeTest(T x, T start, T end, bool inOrder)
{
    // Returns -1 below, 0 inside [start, end) and 1 at or above end. For a wrapped range in order,
    // inside means x >= start or x < end and every other x is -1: start 0xFFF0, end 0x10 gives 0
    // for x 0x5 and -1 for x 0x20. A range out of order gives -1 for the gap between end and start
    // and, for any other x, warns and answers by comparing with start.
    if (end >= start) {
        if (x < start) return -1;
        return x >= end ? 1 : 0;
    }
    if (inOrder) return (x >= start || x < end) ? 0 : -1;
    if (x < start && x >= end) return -1;
    gen_warning("gadr: invalid range");
    return x < start ? -1 : 1;
}

int32_t rangeTest16(uint32_t x, uint32_t start, uint32_t end)
{
    // All three are cut to 16 bits, so only offsets take part.
    x &= 0xFFFFu;
    start &= 0xFFFFu;
    end &= 0xFFFFu;
    return rangeTest<uint32_t>(x, start, end, inOrderNarrow(start, end, 16));
}

int32_t rangeTest32(uint32_t x, uint32_t start, uint32_t end)
{
    return rangeTest<uint32_t>(x, start, end, inOrderNarrow(start, end, 32));
}

int32_t rangeTest64(uint64_t x, uint64_t start, uint64_t end)
{
    return rangeTest<uint64_t>(x, start, end, inOrderWide(start, end));
}

// Position of the highest set bit of a non-zero factor.
int highestBit(uint32_t factor)
{
    // The floor of log2: 8 gives 3, and 12 gives 3 as well. Callers return earlier for 0, for
    // which __builtin_clz has no defined result.
    return 31 - __builtin_clz(factor);
}

bool isScanBlank(char c)
{
    // Space and the control characters 8 to 13 are skipped before a number.
    return c == ' ' || (c >= 8 && c <= 13);
}

// Reads up to `max` hexadecimal digits at *p into *value; returns the count.
int readHexDigits(const char** p, int max, uint32_t* value)
{
    // Stops at the first non-digit or after max digits, leaving *p after the last one read; 8
    // digits fill the uint32 exactly.
    int count = 0;
    uint32_t v = 0;
    while (count < max) {
        const int d = gen_hex_digit_value(static_cast<unsigned char>(**p));
        if (d < 0) break;
        v = (v << 4) | static_cast<uint32_t>(d);
        ++*p;
        ++count;
    }
    *value = v;
    return count;
}

// Whether the text starts with `n` hexadecimal digits.
bool hasHexDigits(const char* p, int n)
{
    for (int i = 0; i < n; ++i) {
        if (gen_hex_digit_value(static_cast<unsigned char>(p[i])) < 0) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Mode and encoding

uint32_t gadr_set_mode(uint32_t mode)
{
    // Returns the mode before the call, also when the new one is rejected, so a caller can restore
    // it by passing the result back.
    const uint32_t previous = addressMode;
    if (mode > MODE_64BIT) {
        // Every operation reads the mode; a value outside the table would
        // leave all of them without a meaning.
        gen_error("[gadr_set_mode]: unknown mode!");
        return previous;
    }
    addressMode = mode;
    return previous;
}

uint32_t gadr_get_mode()
{
    return addressMode;
}

bool gadr_is_16bit()
{
    return addressMode == MODE_16BIT;
}

bool gadr_is_16bit_16seg()
{
    return addressMode == MODE_16BIT_16SEG;
}

bool gadr_is_32bit()
{
    return addressMode == MODE_32BIT;
}

bool gadr_is_64bit()
{
    return addressMode == MODE_64BIT;
}

const char* adr_name_from_mode(uint32_t mode)
{
    switch (mode) {
        case MODE_16BIT:
            return "16bit";
        case MODE_16BIT_16SEG:
            return "16bit-16seg";
        case MODE_32BIT:
            return "32bit";
        case MODE_64BIT:
            return "64bit";
        default:
            gen_error("[adr_name_from_mode]: unknown mode!");
            return "unknown";
    }
}

uint32_t gadr_get_mode_for_adr_byte_size(uint32_t adr_size, uint32_t seg_size)
{
    // Only sizes 2, 4 and 8 without a segment, or 2 with a 2-byte segment, are known; anything
    // else is reported and gives mode 2.
    if (seg_size == 0) {
        switch (adr_size) {
            case 2:
                return MODE_16BIT;
            case 4:
                return MODE_32BIT;
            case 8:
                return MODE_64BIT;
            default:
                break;
        }
    } else if (adr_size == 2 && seg_size == 2) {
        return MODE_16BIT_16SEG;
    }
    gen_error("[gadr_get_mode_for_adr_byte_size]: bad adr parameters");
    return MODE_32BIT;
}

uint8_t gadr_encoding_from_mode(uint32_t mode)
{
    // The encodings are 2, 0x42, 4 and 8 for modes 0 to 3; gadr_mode_from_encoding maps them back,
    // and each direction reports unknown input and falls back to the mode 2 value.
    switch (mode) {
        case MODE_16BIT:
            return 2;
        case MODE_16BIT_16SEG:
            return 0x42;
        case MODE_32BIT:
            return 4;
        case MODE_64BIT:
            return 8;
        default:
            gen_error("[gadr_encoding_from_mode]: unknown mode!");
            return 4;
    }
}

uint32_t gadr_mode_from_encoding(uint32_t encoding)
{
    switch (encoding) {
        case 2:
            return MODE_16BIT;
        case 0x42:
            return MODE_16BIT_16SEG;
        case 4:
            return MODE_32BIT;
        case 8:
            return MODE_64BIT;
        default:
            gen_error("[gadr_mode_from_encoding]: unknown mode!");
            return MODE_32BIT;
    }
}

// ---------------------------------------------------------------------------
// Setting and reading values

gadr* gadr_copy(gadr* dst, const gadr* src)
{
    dst->low = src->low;
    dst->high = src->high;
    return dst;
}

gadr* gadr_set_u32(gadr* a, uint32_t v)
{
    // high is cleared, so a mode 3 value becomes the plain u32.
    a->low = v;
    a->high = 0;
    return a;
}

gadr* gadr_set_u64(gadr* a, uint64_t v)
{
    setWide(a, v);
    return a;
}

gadr* gadr_set_zero(gadr* a)
{
    a->low = 0;
    a->high = 0;
    return a;
}

gadr* gadr_set_invalid(gadr* a)
{
    // All ones in both words is invalid in every mode, since each mode's test looks only at bits
    // inside this pattern.
    a->low = ALL_ONES;
    a->high = ALL_ONES;
    return a;
}

uint64_t gadr_to_u64(const gadr* a)
{
    return wideOf(a);
}

gadr* gadr_sign_extend(gadr* a)
{
    // Acts only in mode 3 when high is 0: a low word with its top bit set gets an all-ones high
    // word, so low 0x80000000 becomes 0xFFFFFFFF80000000.
    if (addressMode == MODE_64BIT && a->high == 0 && (a->low & 0x80000000u) != 0) a->high = ALL_ONES;
    return a;
}

// ---------------------------------------------------------------------------
// Validity and zero tests

bool gadr_is_zero(const gadr* a)
{
    // Mode 1 ignores the segment, so 0x00120000 is zero there; mode 0 compares the whole low word,
    // so stray segment bits make it non-zero.
    if (addressMode == MODE_16BIT_16SEG) return offsetOf(a) == 0 && a->high == 0;
    return a->low == 0 && a->high == 0;
}

bool gadr_is_nonzero(const gadr* a)
{
    return !gadr_is_zero(a);
}

bool gadr_is_invalid(const gadr* a)
{
    // Modes 0 and 1 look only at the offset, and mode 2 ignores high.
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG:
            return offsetOf(a) == OFFSET_INVALID;
        case MODE_32BIT:
            return a->low == ALL_ONES;
        default:
            return a->low == ALL_ONES && a->high == ALL_ONES;
    }
}

bool gadr_is_valid(const gadr* a)
{
    return !gadr_is_invalid(a);
}

bool gadr_is_zero_or_invalid(const gadr* a)
{
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG:
            // Zero is tested on the whole low word here, while invalid looks only at the offset.
            return a->low == 0 || offsetOf(a) == OFFSET_INVALID;
        case MODE_32BIT:
            return a->low == 0 || a->low == ALL_ONES;
        default:
            return (a->low == 0 && a->high == 0) || (a->low == ALL_ONES && a->high == ALL_ONES);
    }
}

bool gadr_is_usable(const gadr* a)
{
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG:
            // Modes 0 and 1 test only the offset, so a value with any segment and offset 0 or
            // 0xFFFF is not usable.
            return offsetOf(a) != 0 && offsetOf(a) != OFFSET_INVALID;
        case MODE_32BIT:
            return a->low != 0 && a->low != ALL_ONES;
        default:
            return !gadr_is_zero_or_invalid(a);
    }
}

bool gadr_check(gadr* a, bool report)
{
    // The all-ones value passes in every mode. Mode 0 also accepts low all ones with high 0 and
    // otherwise needs segment and high 0; modes 1 and 2 need high 0; mode 3 accepts anything. On
    // failure only high is cleared, a warning is given when report is set, and false is returned.
    if (a->low == ALL_ONES && a->high == ALL_ONES) return true;
    bool ok = false;
    const char* warning = nullptr;
    switch (addressMode) {
        case MODE_16BIT:
            ok = (a->high == 0 && segmentOf(a) == 0) || (a->low == ALL_ONES && a->high == 0);
            warning = "gadr: invalid 16bit address format";
            break;
        case MODE_16BIT_16SEG:
            ok = a->high == 0;
            warning = "gadr: invalid 16bit_16seg address format";
            break;
        case MODE_32BIT:
            ok = a->high == 0;
            warning = "gadr: invalid 32bit address format";
            break;
        default:
            ok = true;
            break;
    }
    if (ok) return true;
    if (report) gen_warning("%s", warning);
    a->high = 0;
    return false;
}

// ---------------------------------------------------------------------------
// Formatting

namespace {

// The texts of one formatting style, by mode.
struct AddressFormats {
    const char* offset;     // modes 0 and 1 without a segment
    const char* segmented;  // mode 1 with a segment
    const char* low;        // mode 2
    const char* wide;       // mode 3
    bool dropZeroHigh;      // mode 3 with a zero high word as the low word alone
};

// Full forms pad to 4 or 8 digits; short forms drop leading zeros but keep the part after a
// segment or high word padded. In mode 3, high 1 and low 2 give "0x00000001_00000002" and
// "0x1_00000002", and with high 0 the short form is "0x2". The "l" modifier takes 32-bit values in
// this engine, matching the words passed.
const AddressFormats kFullFormats = {"0x%04lx", "0x%04lx%04lx", "0x%08lx", "0x%08lx_%08lx", false};
const AddressFormats kShortFormats = {"0x%lx", "0x%lx%04lx", "0x%lx", "0x%lx_%08lx", true};

const char* formatAddress(const gadr* a, const AddressFormats& f)
{
    char* buf = static_cast<char*>(gen_scratch_buffer(FORMAT_SLOTS, FORMAT_SIZE));
    switch (addressMode) {
        case MODE_16BIT:
            gen_snprintf(buf, FORMAT_SIZE, f.offset, offsetOf(a));
            break;
        case MODE_16BIT_16SEG:
            // A zero segment prints as a bare offset; segment 0x12 with offset 0x34 prints with no
            // separator as "0x00120034", short "0x120034".
            if (segmentOf(a) == 0)
                gen_snprintf(buf, FORMAT_SIZE, f.offset, offsetOf(a));
            else
                gen_snprintf(buf, FORMAT_SIZE, f.segmented, segmentOf(a), offsetOf(a));
            break;
        case MODE_32BIT:
            gen_snprintf(buf, FORMAT_SIZE, f.low, a->low);
            break;
        default:
            if (f.dropZeroHigh && a->high == 0)
                gen_snprintf(buf, FORMAT_SIZE, f.low, a->low);
            else
                gen_snprintf(buf, FORMAT_SIZE, f.wide, a->high, a->low);
            break;
    }
    return buf;
}

}  // namespace

const char* gadr_to_string(const gadr* a)
{
    return formatAddress(a, kFullFormats);
}

const char* gadr_to_short_string(const gadr* a)
{
    return formatAddress(a, kShortFormats);
}

// ---------------------------------------------------------------------------
// Scanning

const char* gadr_scan(const char* text, uint32_t scale, gadr* a)
{
    // Clears a, skips blanks and an optional "0x", then reads up to 8 hex digits. A second group
    // joins after '_' or directly after a full 8-digit group. Modes 0 to 2 divide the low 32 bits
    // of the value by scale and cut to the mode's width, so in mode 2 "0x100" with scale 2 gives
    // 0x80, while mode 3 keeps the value unscaled. The return is the position after the last digit
    // read, or text itself when no number starts there.
    a->low = 0;
    a->high = 0;
    if (!text) return text;

    const char* p = text;
    while (isScanBlank(*p)) ++p;
    const char* const digits = p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;

    uint32_t first = 0;
    const int firstCount = readHexDigits(&p, 8, &first);
    if (firstCount == 0) {
        // "0x" without digits is the number 0 followed by an 'x'; text
        // without any digit is read as nothing: the position does not move.
        return p != digits ? digits + 1 : text;
    }

    // "0x00000001_00000002" and "0x1_00000002" both give 0x100000002; "12_34" stops at the '_'
    // with 0x12; "0x1234567890" reads 8 and then 2 digits, giving 0x1234567890.
    uint64_t value = first;
    if (p[0] == '_' && (firstCount == 8 || hasHexDigits(p + 1, 8))) {
        // After a full first word the '_' separates the two words of the
        // long form; after a shorter group only the 8-digit low word of the
        // short form may follow it. The shift is done in 64 bits: with 8
        // further digits the first group is the whole high word.
        ++p;
        uint32_t second = 0;
        const int secondCount = readHexDigits(&p, 8, &second);
        if (secondCount > 0) value = (value << (4 * secondCount)) | second;
    } else if (firstCount == 8 && gen_hex_digit_value(static_cast<unsigned char>(*p)) >= 0) {
        uint32_t second = 0;
        const int secondCount = readHexDigits(&p, 8, &second);
        value = (value << (4 * secondCount)) | second;
    }

    if (scale == 0) {
        // A factor of 0 cannot divide; the value is taken unscaled.
        gen_error("[gadr_scan]: illegal scale factor");
        scale = 1;
    }
    const uint32_t low = static_cast<uint32_t>(value);
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG:
            a->low = (low / scale) & 0xFFFFu;
            break;
        case MODE_32BIT:
            a->low = low / scale;
            break;
        default:
            if (scale != 1) gen_error("[gadr_scan]: illegal scale factor");
            setWide(a, value);
            break;
    }
    return p;
}

bool gadr_scan_next(const char** pos, uint32_t scale, gadr* a)
{
    // Returns false and leaves *pos as it was when no number starts there, also when *pos is null.
    const char* start = *pos;
    *pos = gadr_scan(start, scale, a);
    return *pos != start;
}

// ---------------------------------------------------------------------------
// Arithmetic

gadr* gadr_add(gadr* result, const gadr* a, const gadr* b)
{
    // In mode 1 segments are added too, and in modes 0 to 2 the result's high word is cleared.
    return resultWithAddress(result, a, b, false);
}

gadr* gadr_add_to(gadr* a, const gadr* b)
{
    // b contributes only its mode operand; a's segment, and in modes 0 to 2 its high word, stay as
    // they were, unlike gadr_add, which rewrites them.
    return inPlaceWithNumber(a, operandOf(b));
}

gadr* gadr_add_to_valid(gadr* a, const gadr* b)
{
    // An invalid a is returned unchanged; b is not tested.
    if (gadr_is_valid(a)) gadr_add_to(a, b);
    return a;
}

gadr* gadr_add_i32(gadr* result, const gadr* a, int32_t n)
{
    // n is sign-extended first, so in mode 2, low 0 plus -1 gives 0xFFFFFFFF.
    return resultWithNumber(result, a, widenSigned(n));
}

gadr* gadr_add_i32_to(gadr* a, int32_t n)
{
    return inPlaceWithNumber(a, widenSigned(n));
}

gadr* gadr_add_i32_to_valid(gadr* a, int32_t n)
{
    if (gadr_is_valid(a)) gadr_add_i32_to(a, n);
    return a;
}

gadr* gadr_add_u64(gadr* result, const gadr* a, uint64_t v)
{
    // v is cut to the mode's width first, so in mode 2 adding 0x100000001 adds 1.
    return resultWithNumber(result, a, cutToMode(v));
}

gadr* gadr_add_u64_to(gadr* a, uint64_t v)
{
    return inPlaceWithNumber(a, cutToMode(v));
}

gadr* gadr_sub(gadr* result, const gadr* a, const gadr* b)
{
    return resultWithAddress(result, a, b, true);
}

gadr* gadr_sub_from(gadr* a, const gadr* b)
{
    // Unlike the in-place additions, the result form: the segment of a
    // 16-bit address and the high word of the narrow modes are rewritten.
    return resultWithAddress(a, a, b, true);
}

gadr* gadr_sub_i32(gadr* result, const gadr* a, int32_t n)
{
    // The negation is done in 64 bits, so n = INT32_MIN still subtracts 0x80000000.
    return resultWithNumber(result, a, 0 - widenSigned(n));
}

gadr* gadr_sub_i32_from(gadr* a, int32_t n)
{
    return inPlaceWithNumber(a, 0 - widenSigned(n));
}

gadr* gadr_sub_u64(gadr* result, const gadr* a, uint64_t v)
{
    return resultWithNumber(result, a, 0 - cutToMode(v));
}

gadr* gadr_sub_u64_from(gadr* a, uint64_t v)
{
    return inPlaceWithNumber(a, 0 - cutToMode(v));
}

int32_t gadr_diff_i32(const gadr* a, const gadr* b)
{
    // Modes 0 and 1 give the offset difference as a signed 16-bit value, so offsets 0x0001 and
    // 0xFFFF differ by 2; the other modes take the low words as signed 32-bit, so mode 3 high
    // words play no part.
    if (addressMode == MODE_16BIT || addressMode == MODE_16BIT_16SEG)
        return static_cast<int16_t>(static_cast<uint16_t>(offsetOf(a) - offsetOf(b)));
    return static_cast<int32_t>(a->low - b->low);
}

int64_t gadr_diff_i64(const gadr* a, const gadr* b)
{
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG:
            return static_cast<int16_t>(static_cast<uint16_t>(offsetOf(a) - offsetOf(b)));
        case MODE_32BIT:
            // Mode 2 differences are not signed: low 1 minus low 2 gives 4294967295 here, where
            // gadr_diff_i32 gives -1.
            return static_cast<int64_t>(static_cast<uint32_t>(a->low - b->low));
        default:
            return static_cast<int64_t>(wideOf(a) - wideOf(b));
    }
}

// ---------------------------------------------------------------------------
// Comparisons

namespace {

// The number addresses are ordered by: the offset in mode 0, the low word
// in modes 1 (segment, then offset) and 2, the 64-bit number in mode 3.
uint64_t orderKeyOf(const gadr* a)
{
    switch (addressMode) {
        case MODE_16BIT:
            return offsetOf(a);
        case MODE_16BIT_16SEG:
        case MODE_32BIT:
            return a->low;
        default:
            return wideOf(a);
    }
}

}  // namespace

int32_t gadr_compare(const gadr* a, const gadr* b)
{
    // Returns -1, 0 or 1; the high word counts only in mode 3.
    return threeWay(orderKeyOf(a), orderKeyOf(b));
}

bool gadr_less(const gadr* a, const gadr* b)
{
    return gadr_compare(a, b) < 0;
}

bool gadr_less_equal(const gadr* a, const gadr* b)
{
    return gadr_compare(a, b) <= 0;
}

bool gadr_equal(const gadr* a, const gadr* b)
{
    return gadr_compare(a, b) == 0;
}

bool gadr_not_equal(const gadr* a, const gadr* b)
{
    return gadr_compare(a, b) != 0;
}

int32_t gadr_compare_u64(const gadr* a, uint64_t v)
{
    // The address side is widened, never v cut: a number beyond the mode's
    // width is above every address of the mode.
    return threeWay(orderKeyOf(a), v);
}

int32_t gadr_compare_u32(const gadr* a, uint32_t v)
{
    // In mode 3 a non-zero high word is above every u32.
    return gadr_compare_u64(a, v);
}

bool gadr_less_u32(const gadr* a, uint32_t v)
{
    return gadr_compare_u32(a, v) < 0;
}

bool gadr_less_equal_u32(const gadr* a, uint32_t v)
{
    return gadr_compare_u32(a, v) <= 0;
}

namespace {

// Modes 0 to 2 pick by the low words; mode 3 by gadr_compare. takeA tells
// whether a is chosen.
bool minTakesA(const gadr* a, const gadr* b)
{
    // In mode 3 a tie goes to b for the minimum and to a for the maximum; modes 0 to 2 compare
    // strictly, so a tie goes to b for both. Mode 0 is reported as an error but still compared by
    // the whole low word, segment bits included.
    if (addressMode == MODE_64BIT) return gadr_compare(a, b) < 0;
    if (addressMode == MODE_16BIT) gen_error("gadr: unimplemented 16bit case");
    return a->low < b->low;
}

bool maxTakesA(const gadr* a, const gadr* b)
{
    if (addressMode == MODE_64BIT) return gadr_compare(a, b) >= 0;
    if (addressMode == MODE_16BIT) gen_error("gadr: unimplemented 16bit case");
    return a->low > b->low;
}

gadr* writePicked(gadr* result, const gadr* picked)
{
    // The picked value is copied before result is written, so result may be a or b; high is
    // cleared outside mode 3.
    const gadr value = *picked;
    result->low = value.low;
    result->high = addressMode == MODE_64BIT ? value.high : 0;
    return result;
}

}  // namespace

gadr* gadr_min(gadr* result, const gadr* a, const gadr* b)
{
    return writePicked(result, minTakesA(a, b) ? a : b);
}

gadr* gadr_max(gadr* result, const gadr* a, const gadr* b)
{
    return writePicked(result, maxTakesA(a, b) ? a : b);
}

const gadr* gadr_min_of(const gadr* a, const gadr* b)
{
    // Returns one of the two pointers, so nothing is copied and the high words stay as they are.
    return minTakesA(a, b) ? a : b;
}

const gadr* gadr_max_of(const gadr* a, const gadr* b)
{
    return maxTakesA(a, b) ? a : b;
}

// ---------------------------------------------------------------------------
// Scaling and alignment

gadr* gadr_scale_up(gadr* a, uint32_t factor)
{
    // Factors 0 and 1 leave a as it is. Modes 0 and 1 multiply only a valid offset, wrapping at 16
    // bits; mode 2 multiplies low unless it is all ones and always clears high; mode 3 shifts a
    // valid value by highestBit(factor), so factor 16 shifts by 4.
    if (factor == 1 || factor == 0) return a;
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG:
            if (gadr_is_valid(a)) a->low = (a->low & 0xFFFF0000u) | ((offsetOf(a) * factor) & 0xFFFFu);
            break;
        case MODE_32BIT:
            if (a->low != ALL_ONES) a->low *= factor;
            a->high = 0;
            break;
        default:
            // The no-address value stays the no-address value.
            if (gadr_is_valid(a)) setWide(a, wideOf(a) << highestBit(factor));
            break;
    }
    return a;
}

gadr* gadr_scale_down(gadr* a, uint32_t factor)
{
    if (factor == 1 || factor == 0) return a;
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG:
            // The quotient of a 16-bit offset fits in 16 bits, so no mask is needed.
            if (gadr_is_valid(a)) a->low = (a->low & 0xFFFF0000u) | (offsetOf(a) / factor);
            break;
        case MODE_32BIT:
            if (a->low != ALL_ONES) a->low /= factor;
            a->high = 0;
            break;
        default:
            if (gadr_is_valid(a)) setWide(a, wideOf(a) >> highestBit(factor));
            break;
    }
    return a;
}

gadr* gadr_align_down(gadr* a, uint32_t alignment)
{
    // Works for any alignment, not only powers of two: low 1000 with alignment 24 gives 984. The
    // default branch rounds only the low word, leaving high as it is in modes 2 and 3.
    if (alignment == 0 || gadr_is_invalid(a)) return a;
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG:
            a->low = (a->low & 0xFFFF0000u) | ((offsetOf(a) / alignment) * alignment);
            break;
        default:
            a->low = (a->low / alignment) * alignment;
            break;
    }
    return a;
}

gadr* gadr_align_up(gadr* a, uint32_t alignment)
{
    // Rounds up by adding alignment - 1 and masking off the low bits, which holds only for powers
    // of two, hence the warning. In mode 2, 0x1001 with alignment 0x10 gives 0x1010; in modes 0
    // and 1 the sum is cut to 16 bits, so offset 0xFFF1 wraps to 0; mode 3 carries into high
    // before the low word is masked.
    if (alignment == 0 || gadr_is_invalid(a)) return a;
    if ((alignment & (alignment - 1)) != 0) gen_warning("gadr_align_up: expected alignment to be power of 2");
    const uint32_t mask = ~(alignment - 1);
    switch (addressMode) {
        case MODE_16BIT:
        case MODE_16BIT_16SEG: {
            const uint64_t up = static_cast<uint64_t>(offsetOf(a)) + alignment - 1;
            a->low = (a->low & 0xFFFF0000u) | (static_cast<uint32_t>(up) & mask & 0xFFFFu);
            break;
        }
        case MODE_32BIT:
            a->low = (a->low + (alignment - 1)) & mask;
            break;
        default:
            // Added as an unsigned number: alignment - 1 may not fit in an i32.
            setWide(a, wideOf(a) + (alignment - 1));
            a->low &= mask;
            break;
    }
    return a;
}

// ---------------------------------------------------------------------------
// Ranges

bool gadr_range_in_order(const gadr* start, const gadr* end)
{
    // Mode 1 tests the whole low word at 32 bits, segment included.
    switch (addressMode) {
        case MODE_16BIT:
            return inOrderNarrow(offsetOf(start), offsetOf(end), 16);
        case MODE_16BIT_16SEG:
        case MODE_32BIT:
            return inOrderNarrow(start->low, end->low, 32);
        default:
            return inOrderWide(wideOf(start), wideOf(end));
    }
}

int32_t gadr_range_test(const gadr* x, const gadr* start, const gadr* end)
{
    switch (addressMode) {
        case MODE_16BIT:
            return rangeTest16(offsetOf(x), offsetOf(start), offsetOf(end));
        case MODE_16BIT_16SEG:
        case MODE_32BIT:
            return rangeTest32(x->low, start->low, end->low);
        default:
            return rangeTest64(wideOf(x), wideOf(start), wideOf(end));
    }
}

int32_t gadr_range_test_u32(const gadr* x, uint32_t start, uint32_t end)
{
    // start and end are taken as 32-bit numbers, cut to 16 in mode 0; in mode 3 a non-zero high
    // word puts x above the range.
    if (addressMode == MODE_16BIT) return rangeTest16(offsetOf(x), start, end);
    if (addressMode == MODE_64BIT && x->high != 0) return 1;
    return rangeTest32(x->low, start, end);
}

int32_t gadr_range_test_len_i32(const gadr* x, const gadr* start, int32_t length)
{
    gadr end;
    // end is start plus length with the mode's wrap, so in mode 2, start 0x1000 and length 0x100
    // give end 0x1100: x 0x10FF gives 0 and x 0x1100 gives 1. A negative length gives an end below
    // start, which the range test then judges.
    gadr_add_i32(&end, start, length);
    return gadr_range_test(x, start, &end);
}

int32_t gadr_range_test_len_u64(const gadr* x, const gadr* start, uint64_t length)
{
    gadr end;
    gadr_add_u64(&end, start, length);
    return gadr_range_test(x, start, &end);
}

int32_t gadr_range_test_u32_len(const gadr* x, uint32_t start, int32_t length)
{
    if (addressMode == MODE_64BIT) {
        // A 64-bit target's range does not wrap at 32 bits, whatever x's
        // high word.
        return rangeTest64(wideOf(x), start, start + widenSigned(length));
    }
    // In modes 0 to 2 end wraps at 32 bits, and in mode 0 rangeTest16 then cuts all three to 16
    // bits.
    const uint32_t end = start + static_cast<uint32_t>(length);
    if (addressMode == MODE_16BIT) return rangeTest16(offsetOf(x), start, end);
    return rangeTest32(x->low, start, end);
}
