/*
 * Decodes event-log bytes by parsing a fixed header block and then walking the ring backward from
 * the write position. The walk works because every record ends with its type word, and any length
 * words sit just before that type word. Type 3 records set the counter's high word for the older
 * records met after them. Records newer than every type 3 take the high word from the header. The
 * previous lap is walked from its recorded end, and varneWallClockNs maps counters to wall time
 * from the header's two time pairs.
 */
#include "support/varne_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kvt_test {

namespace {

// Added past the wrap limit to get how many ring bytes readVarneMemory lets the walk see.
constexpr uint64_t kWrapReserve = 16664;

// Little-endian read, independent of host byte order and of alignment.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t le64(const uint8_t* p)
{
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}

// A string run: text up to the first NUL inside [p, p + run).
std::string runText(const uint8_t* p, uint32_t run)
{
    // Bounded by the run, so a run with no NUL yields all run bytes.
    const void* nul = memchr(p, 0, run);
    size_t len = nul ? size_t(static_cast<const uint8_t*>(nul) - p) : run;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// Types 6 to 11 carry a 32-bit value and types 12 to 17 carry a 64-bit value.
bool isValueType(uint32_t t)
{
    return t >= 6 && t <= 17;
}

// Decodes the record that ends at offset end of ring; false with a reason
// when it cannot be a whole record.
bool decodeBackward(const uint8_t* ring, uint64_t end, VarneRecord* r, std::string* error)
{
    auto fail = [&](const std::string& why) {
        *error = why + " at ring offset " + std::to_string(end);
        return false;
    };
    // Records are whole 4-byte words, so any end that is not a multiple of 4 cannot be a record
    // boundary.
    if (end < 4 || end % 4 != 0) return fail("misaligned record end");
    uint32_t type = le32(ring + end - 4);
    uint32_t len = 0;
    uint32_t n = 0, m = 0;
    switch (type) {
        case 1:
        case 2:
            len = 16;
            break;
        case 3:
            len = 8;
            break;
        case 20:
        case 21:
            len = 12;
            break;
        default:
            if (type == 0 || type > 21) return fail("unknown record type " + std::to_string(type));
            if (isValueType(type)) {
                if (end < 8) return fail("short value record");
                n = le32(ring + end - 8);
                // The layout is timestamp, category N, value (4 or 8 bytes), N word and type word.
                // For example, type 12 with N=8 gives len = 28.
                len = n + (type >= 12 ? 20 : 16);
                if (n == 0 || n > 256 || n % 4 != 0) return fail("bad category length");
            } else {
                // Types 18 and 19 hold a depth word between the lengths word and the type word,
                // which pushes the lengths word one word further back.
                uint32_t back = (type == 18 || type == 19) ? 12 : 8;
                if (end < back) return fail("short text record");
                uint32_t lengths = le32(ring + end - back);
                n = lengths & 0xffff;
                m = lengths >> 16;
                if (n == 0 || n > 256 || n % 4 != 0 || m > 16384 || m % 4 != 0)
                    return fail("bad lengths word");
                // The layout is timestamp, category N, text M, lengths word, optional depth word
                // and type. For example, type 18 with N=8 and M=12 gives 8+12+12+4 = 36.
                len = n + m + back + 4;
            }
    }
    // This keeps start non-negative, so a record can never straddle offset 0.
    if (len > end) return fail("record runs before the ring start");
    uint64_t start = end - len;
    const uint8_t* p = ring + start;
    r->type = type;
    r->offset = start;
    r->length = len;
    // A type 3 record has no timestamp, and its first word is the high counter word.
    if (type == 3) {
        r->value = le32(p);
        return true;
    }
    r->tsLo = le32(p);
    switch (type) {
        case 1:
        case 2:
            r->value = le64(p + 4);
            return true;
        case 20:
        case 21:
            r->value = le32(p + 4);
            return true;
        default:
            break;
    }
    r->categoryRun = n;
    r->category = runText(p + 4, n);
    if (isValueType(type)) {
        r->value = type >= 12 ? le64(p + 4 + n) : le32(p + 4 + n);
        return true;
    }
    r->textRun = m;
    r->hasText = m != 0;
    r->text = runText(p + 4 + n, m);
    if (type == 18 || type == 19) r->depth = le32(p + 4 + n + m + 4);
    return true;
}

}  // namespace

// Reinterprets the low 32 bits of value as a float bit pattern.
float VarneRecord::asFloat() const
{
    uint32_t bits = uint32_t(value);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

double VarneRecord::asDouble() const
{
    double d;
    memcpy(&d, &value, 8);
    return d;
}

// records is stored newest first, so walking it in reverse yields oldest first.
std::vector<VarneRecord> VarneLog::events() const
{
    std::vector<VarneRecord> out;
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->type != 3) out.push_back(*it);
    return out;
}

bool parseVarneHeader(const uint8_t* d, size_t size, VarneHeader* h, std::string* error)
{
    if (size < kVarneHeaderBytes) {
        *error = "header block shorter than 5816 bytes";
        return false;
    }
    memcpy(h->format, d, 3);
    // The format bytes are checked after they are copied, so h->format is filled even when the
    // check fails.
    if (d[0] != 18 || d[1] != 2 || d[2] != 0x44) {
        *error = "wrong format bytes";
        return false;
    }
    h->writePos = le64(d + 16);
    h->busy = d[24];
    h->ringStart = le64(d + 32);
    h->wrapLimit = le64(d + 40);
    h->tscHigh = le32(d + 48);
    h->threadId = le32(d + 52);
    h->prevLapEnd = le64(d + 56);
    h->inUse = d[64];
    h->dumping = d[72];
    h->hooksUsed = d[73];
    h->startNs = le64(d + 80);
    h->dumpNs = le64(d + 88);
    h->startTsc = le64(d + 96);
    h->dumpTsc = le64(d + 104);
    h->reserved = le32(d + 112);
    // The program path field is at most 4096 bytes and is cut at its first NUL.
    const void* nul = memchr(d + 120, 0, 4096);
    size_t len = nul ? size_t(static_cast<const uint8_t*>(nul) - (d + 120)) : 4096;
    h->programPath.assign(reinterpret_cast<const char*>(d + 120), len);
    return true;
}

VarneLog readVarneLog(const uint8_t* header, size_t headerSize, const uint8_t* ring, size_t ringSize)
{
    VarneLog log;
    if (!parseVarneHeader(header, headerSize, &log.header, &log.error)) return log;
    const VarneHeader& h = log.header;
    // The write position is a pointer-sized offset, so it must lie within [ringStart, ringStart +
    // ringSize].
    if (h.writePos < h.ringStart || h.writePos - h.ringStart > ringSize) {
        log.error = "write position outside the ring bytes";
        return log;
    }
    uint64_t w = h.writePos - h.ringStart;
    uint32_t high = h.tscHigh;
    // Each decoded record's start becomes the next end, and the walk stops at offset 0 or at the
    // first undecodable record. Either way it keeps the records already pushed.
    auto walk = [&](uint64_t from, bool previous) {
        uint64_t p = from;
        while (p > 0) {
            VarneRecord r;
            std::string why;
            if (!decodeBackward(ring, p, &r, &why)) {
                log.error = why;
                return;
            }
            if (previous && r.offset < w) return;  // overwritten by the newest lap
            r.previousLap = previous;
            if (r.type == 3) {
                // Walking backward, the type 3 record supplies the high word for the records
                // written before it.
                high = uint32_t(r.value);
            } else {
                r.tsc = uint64_t(high) << 32 | r.tsLo;
            }
            log.records.push_back(r);
            p = r.offset;
        }
    };
    walk(w, false);
    if (log.ok() && h.prevLapEnd != 0) {
        if (h.prevLapEnd < h.ringStart || h.prevLapEnd - h.ringStart > ringSize) {
            log.error = "end of previous lap outside the ring bytes";
            return log;
        }
        uint64_t e = h.prevLapEnd - h.ringStart;
        // The previous lap only survives above the newest write position, so when e <= w nothing
        // of it is left.
        if (e > w) walk(e, true);
    }
    return log;
}

VarneLog readVarneFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching eof while reading the whole file is the normal end, so only other stream failures
    // count as a read error.
    if (!in.good() && !in.eof()) {
        VarneLog log;
        log.error = "cannot read " + path;
        return log;
    }
    if (bytes.size() < kVarneHeaderBytes) {
        VarneLog log;
        log.error = "file shorter than a header block: " + path;
        return log;
    }
    return readVarneLog(bytes.data(), kVarneHeaderBytes, bytes.data() + kVarneHeaderBytes,
                        bytes.size() - kVarneHeaderBytes);
}

VarneLog readVarneMemory(const void* header)
{
    const auto* d = static_cast<const uint8_t*>(header);
    VarneHeader h;
    std::string error;
    if (!parseVarneHeader(d, kVarneHeaderBytes, &h, &error)) {
        VarneLog log;
        log.error = error;
        return log;
    }
    const auto* ring = reinterpret_cast<const uint8_t*>(uintptr_t(h.ringStart));
    // The ring is read straight from the address in the header, extending to the wrap limit plus
    // the reserve.
    size_t ringSize = size_t(h.wrapLimit - h.ringStart + kWrapReserve);
    return readVarneLog(d, kVarneHeaderBytes, ring, ringSize);
}

bool varneWallClockNs(const VarneHeader& h, uint64_t tsc, uint64_t* ns)
{
    // Without a distinct second pair the rate would be undefined, since that would divide by zero.
    if (h.dumpTsc == 0 || h.dumpTsc == h.startTsc) return false;
    // The signed casts let a counter earlier than startTsc give a negative delta. For example,
    // start (tsc 0, 1000 ns) and dump (tsc 1000, 3000 ns) give rate 2, so tsc 500 maps to 2000 ns.
    long double rate =
        (long double)(int64_t(h.dumpNs - h.startNs)) / (long double)(int64_t(h.dumpTsc - h.startTsc));
    long double delta = (long double)(int64_t(tsc - h.startTsc)) * rate;
    // Rounded, not cut: the product may land a hair below a whole count.
    *ns = uint64_t(int64_t(h.startNs) + std::llround(delta));
    return true;
}

}  // namespace kvt_test
