/*
 * Walks an STM packet stream nibble by nibble and writes it back out through the support writer.
 * In mode 0 every nibble, opcodes included, is paired into bytes under the stream ID; in other
 * modes only the payload nibbles of data-flag packets go out, as raw bytes. Bytes enter through
 * push_byte into a 64-nibble ring, low nibble first; packets are parsed only while enough nibbles
 * are held, and drain parses what is left at the end. With the timestamp-adjust switch on,
 * timestamps are decoded, rebased and, in mode 0, written again instead of being echoed.
 */
#include "stm_reference/stm_stream_parser.h"

#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "stm_reference/trace_stm_common.h"

namespace stm_reference {

namespace {

// push_byte parses only while at least this many nibbles are held; fewer wait for further bytes or
// for drain.
constexpr uint32_t kParseHeld = 60;
// Control payloads are echoed only in mode 0; data payloads are written in every mode.
constexpr uint32_t kFlagControl = 0;
constexpr uint32_t kFlagData = 2;

// Payload nibbles of the one-nibble opcodes 1-13 (0 NULL and 14 FLAG_TS
// have none) and whether a timestamp field follows.
struct OpInfo {
    uint8_t nibbles;
    uint8_t flag;
    bool ts;
};
constexpr OpInfo kOp1[16] = {
    {0, 0, false}, {2, 0, false},  {2, 0, false}, {2, 0, false}, {2, 2, false}, {4, 2, false},
    {8, 2, false}, {16, 2, false}, {2, 2, true},  {4, 2, true},  {8, 2, true},  {16, 2, true},
    {1, 2, false}, {1, 2, true},   {0, 0, true},  {0, 0, false},
};
// After 0xF: op2 1-14 (0 and 15 handled apart).
constexpr OpInfo kOp2[16] = {
    {0, 0, false}, {4, 0, false}, {2, 0, false}, {4, 0, false},  {2, 2, true},  {4, 2, true},
    {8, 2, true},  {16, 2, true}, {2, 2, false}, {4, 2, false},  {8, 2, false}, {16, 2, false},
    {1, 2, true},  {1, 2, false}, {0, 0, false}, {20, 0, false},
};

// Nibbles of a timestamp length nibble 0-14 (15 loses synchronisation).
constexpr uint8_t kTsLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 0};

}  // namespace

void STMStreamParser::reset(uint32_t raw_mode)
{
    synced = false;
    f_run = 0;
    timestamp = 0;
    last_timestamp = 0;
    mode = raw_mode;
}

uint8_t STMStreamParser::read_nibble(bool* underflow)
{
    // An empty ring sets the flag and leaves the read index where it is.
    if (read_index == write_index) {
        *underflow = true;
        return 0;
    }
    return ring[read_index++ & 63];
}

void STMStreamParser::emit(uint8_t n)
{
    // The 0x10 bit marks a held nibble, so a zero nibble can wait too.
    if (!pending) {
        pending = static_cast<uint8_t>(0x10 | (n & 0x0F));
        return;
    }
    uint8_t p = pending & 0x0F;
    pending = 0;
    CoreSightFileWriter* w = support ? support->writer.get() : nullptr;
    if (!w) return;
    // Nibbles 3 then A give 0xA3 in mode 0, which restores the byte push_byte split, and 0x3A
    // otherwise.
    if (mode == 0) {
        w->write_byte(static_cast<uint8_t>((n << 4) | p), id);
    } else {
        uint8_t b = static_cast<uint8_t>((p << 4) | n);
        w->write_raw(&b, 1);
    }
}

void STMStreamParser::copy(uint32_t n, uint32_t flag, bool* underflow)
{
    if (n <= held()) {
        // All n nibbles are held (always so while pushing): no underflow
        // check per nibble, and nothing read at all for nibbles not emitted.
        if (mode != 0 && flag != kFlagData) {
            // Control payloads in non-zero modes are skipped without being read.
            read_index = static_cast<uint8_t>(read_index + n);
            return;
        }
        uint32_t i = 0;
        // A held nibble pairs with the first nibble here, so the rest start on a byte boundary.
        if (pending && n > 0) {
            emit(ring[read_index++ & 63]);
            i = 1;
        }
        CoreSightFileWriter* w = support ? support->writer.get() : nullptr;
        if (w) {
            // Whole bytes straight to the writer, as emit would pair them.
            for (; i + 1 < n; i += 2) {
                uint8_t a = ring[read_index++ & 63];
                uint8_t b = ring[read_index++ & 63];
                if (mode == 0) {
                    w->write_byte(static_cast<uint8_t>((b << 4) | a), id);
                } else {
                    uint8_t v = static_cast<uint8_t>((a << 4) | b);
                    w->write_raw(&v, 1);
                }
            }
        }
        for (; i < n; i++) emit(ring[read_index++ & 63]);
        return;
    }
    // Too few nibbles: those before the missing one are consumed, and emitted where the mode wants
    // them.
    for (uint32_t i = 0; i < n; i++) {
        uint8_t v = read_nibble(underflow);
        if (*underflow) return;
        if (mode == 0 || flag == kFlagData) emit(v);
    }
}

void STMStreamParser::lose_sync()
{
    synced = false;
    f_run = 0;
}

bool STMStreamParser::length_coded(bool* underflow, uint32_t* n)
{
    uint8_t l = read_nibble(underflow);
    if (*underflow) return false;
    if (mode == 0) emit(l);
    if (l == 15) {
        lose_sync();
        return false;
    }
    *n = kTsLength[l];
    return true;
}

void STMStreamParser::parse_timestamp(bool* underflow)
{
    uint8_t l = read_nibble(underflow);
    if (*underflow) return;
    bool adjust = trace_product_switch(XSW_WDSTMTimestampAdjust);
    if (!adjust) {
        if (mode == 0) emit(l);
        if (l == 15) {
            lose_sync();
            return;
        }
        uint32_t n = kTsLength[l];
        uint64_t v = 0;
        for (uint32_t i = 0; i < n; i++) {
            uint8_t d = read_nibble(underflow);
            if (*underflow) return;
            if (mode == 0) emit(d);
            v = (v << 4) | d;
        }
        // Sixteen nibbles replace the timestamp; fewer replace only its low nibbles: 0x12345 with
        // the two nibbles AB gives 0x123AB.
        if (n == 16) {
            timestamp = v;
        } else if (n > 0) {
            uint64_t mask = (uint64_t{1} << (4 * n)) - 1;
            timestamp = (timestamp & ~mask) | v;
        }
        last_timestamp = timestamp;
        timestamp_seen = true;
        return;
    }
    if (l == 15) {
        lose_sync();
        return;
    }
    uint32_t n = kTsLength[l];
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t d = read_nibble(underflow);
        if (*underflow) return;
        v = (v << 4) | d;
    }
    if (n == 16) {
        timestamp = v;
    } else if (n > 0) {
        uint64_t mask = (uint64_t{1} << (4 * n)) - 1;
        timestamp = (timestamp & ~mask) | v;
    }
    timestamp_seen = true;
    uint64_t base = support ? support->timestamp_base : 0;
    // With drop_base, a pending base below the new timestamp is dropped, and the pending state is
    // cleared.
    if (support && support->drop_base) {
        if (support->timestamp_base_pending && support->timestamp_base < timestamp)
            support->timestamp_base = 0;
        support->timestamp_base_pending = 0;
        base = support->timestamp_base;
    }
    uint32_t len = n;
    // While a base is pending, the length read is kept and last_timestamp is not changed.
    if (!support || !support->timestamp_base_pending) {
        uint64_t previous = last_timestamp;
        last_timestamp = base + timestamp;
        if (base != 0) {
            uint64_t diff = previous ^ last_timestamp;
            len = 1;
            // With a non-zero base, the length becomes the count of nibbles up to the highest one
            // that differs from the previous value: 0x1000 then 0x1234 differ up to nibble 2, so 3
            // nibbles are written.
            for (uint32_t k = 15; k >= 1; k--) {
                if ((diff >> (4 * k)) & 0x0F) {
                    len = k + 1;
                    break;
                }
            }
        }
    }
    // Lengths 13 and 15 have no code, so one more nibble is written; 14 and 16 are coded as 13 and
    // 14.
    if (len == 13 || len == 15) len++;
    if (mode != 0) return;
    emit(len == 14 ? 13 : len == 16 ? 14 : static_cast<uint8_t>(len));
    // Nibbles of last_timestamp go out most significant first.
    for (uint32_t i = len; i-- > 0;) emit(static_cast<uint8_t>((last_timestamp >> (4 * i)) & 0x0F));
}

void STMStreamParser::parse_stp_packet(bool* underflow)
{
    // One opcode nibble, echoed in frame mode.
    auto next_op = [&] {
        const uint8_t op = read_nibble(underflow);
        if (!*underflow && mode == 0) emit(op);
        return op;
    };
    // The payload of a table-described packet and its timestamp.
    auto payload = [&](const OpInfo& o) {
        copy(o.nibbles, o.flag, underflow);
        if (!*underflow && o.ts) parse_timestamp(underflow);
    };
    uint8_t op = next_op();
    if (*underflow) return;
    // Opcode 15 escapes to a second opcode nibble, and a second nibble of 0 escapes to a third.
    if (op != 15) {
        payload(kOp1[op]);
        return;
    }
    uint8_t op2 = next_op();
    if (*underflow) return;
    if (op2 != 0) {
        // op2 15 is read through this table too, as 20 control nibbles.
        payload(kOp2[op2]);
        return;
    }
    uint8_t op3 = next_op();
    if (*underflow) return;
    uint32_t n = 0;
    switch (op3) {
        case 0:  // VERSION
            copy(1, kFlagControl, underflow);
            return;
        case 1:  // NULL_TS
            parse_timestamp(underflow);
            return;
        case 2:  // USER
        case 3: {
            uint8_t l = read_nibble(underflow);
            if (*underflow) return;
            if (mode == 0) emit(l);
            copy(l + 1u, kFlagControl, underflow);
            if (!*underflow && op3 == 3) parse_timestamp(underflow);
            return;
        }
        case 4:  // TIME
        case 5:
            copy(2, kFlagControl, underflow);
            if (*underflow || !length_coded(underflow, &n)) return;
            copy(n, kFlagControl, underflow);
            if (!*underflow && op3 == 5) parse_timestamp(underflow);
            return;
        case 6:  // TRIG
        case 7:
        case 10:  // XSYNC
        case 11:
            copy(2, kFlagControl, underflow);
            if (!*underflow && (op3 & 1)) parse_timestamp(underflow);
            return;
        case 8:  // FREQ
        case 9:
            copy(8, kFlagControl, underflow);
            if (!*underflow && op3 == 9) parse_timestamp(underflow);
            return;
        case 12:
        case 13:
        case 14:
            lose_sync();
            return;
        default:
            break;
    }
    // op3 15 escapes to a fourth nibble; values other than 0, 1 and 2 end the packet there.
    uint8_t op4 = read_nibble(underflow);
    if (*underflow) return;
    if (mode == 0) emit(op4);
    if (op4 == 0 || op4 == 1) {  // FREQ_40
        copy(10, kFlagControl, underflow);
        if (!*underflow && op4 == 1) parse_timestamp(underflow);
    } else if (op4 == 2) {  // DIP
        copy(3, kFlagControl, underflow);
        if (*underflow) return;
        uint8_t l = read_nibble(underflow);
        if (*underflow) return;
        if (mode == 0) emit(l);
        copy(l, kFlagControl, underflow);
    }
}

void STMStreamParser::push_byte(uint8_t b)
{
    ring[write_index++ & 63] = b & 0x0F;
    ring[write_index++ & 63] = b >> 4;
    // At most two packets are parsed per byte pushed.
    for (int k = 0; k < 2 && held() >= kParseHeld; k++) {
        bool underflow = false;
        parse_stp_packet(&underflow);
    }
}

void STMStreamParser::drain()
{
    bool underflow = false;
    while (!underflow) {
        // A packet that the held nibbles end inside is left out: it is
        // parsed first on a copy that writes nothing.
        STMStreamParser trial = *this;
        trial.support = nullptr;
        bool cut = false;
        trial.parse_stp_packet(&cut);
        // A trial that ran out after reading some nibbles means a cut packet, whose nibbles stay
        // held; one that read nothing leaves the real parse to hit the empty ring and end the
        // loop.
        if (cut && trial.read_index != read_index) break;
        parse_stp_packet(&underflow);
    }
    // A lone held nibble is paired with 0: a held 5 gives 0x05 in mode 0.
    if (pending) emit(0);
}

}  // namespace stm_reference
