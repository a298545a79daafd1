// Pieces shared by the STM decode benchmarks: a reformatter whose
// operations do nothing, the synthesis of on-chip formatter frames, of the
// captures of a trace probe (parallel port, high-speed serial) and of the
// trace data buffers of streams the probe separated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"

namespace stm_bench {

class NullReformatter : public TracePluginReformatterOps {
public:
    bool on_link_sync_error() override { return true; }
    void report_probe_event(int32_t, const uint8_t*) override {}
    void on_trigger(bool) override {}
    void on_frame_start() override {}
    void vadd_message(int32_t, const char*, va_list) override {}
    void add_marker(uint64_t) override {}
    void on_absolute_timestamp(uint64_t) override {}
    void on_status_change(int32_t, uint32_t) override {}
    void on_status_change_2(int32_t, uint32_t) override {}
    void on_register_info(uint8_t, uint32_t) override {}
    void on_trace_start() override {}
    void on_clock_sync(const uint8_t*) override {}
    void on_protocol_error() override {}
    void on_discontinuity() override {}
    void on_autotune() override {}
    void on_probe_code(uint32_t) override {}
    void on_itm_stimulus(uint8_t, uint32_t) override {}
    void on_alternate_trace_id(uint8_t, const uint8_t*, uint8_t) override {}
    bool shingle_decode() const override { return false; }
    void count_problem(TraceProblem) override {}
};

// Frames in which every ID carries `stream` repeated; frame k carries an ID
// change to ids[k % n] at position 0 and 14 data bytes of that ID's stream
// (bit 0 of the even ones in the aux byte).
inline std::vector<uint8_t> makeFrames(size_t bytes, const std::vector<uint8_t>& ids,
                                       const std::vector<uint8_t>& stream)
{
    std::vector<uint8_t> out;
    out.reserve(bytes);
    std::vector<size_t> next(ids.size(), 0);
    for (size_t k = 0; out.size() + 16 <= bytes; k++) {
        size_t& s = next[k % ids.size()];
        uint8_t f[16] = {};
        f[0] = static_cast<uint8_t>(ids[k % ids.size()] * 2 + 1);
        for (unsigned pos = 1; pos < 15; pos++) {
            uint8_t b = stream[s++ % stream.size()];
            if ((pos & 1) == 0) {
                f[15] = static_cast<uint8_t>(f[15] | ((b & 1) << (pos / 2)));
                b &= 0xFE;
            }
            f[pos] = b;
        }
        out.insert(out.end(), f, f + 16);
    }
    return out;
}

// Lays (ID, byte) runs out in formatter frames as a trace formatter does:
// an ID change at the next even position (immediate), or, when the next
// position is odd, a delayed change at the even position before it with
// the old ID's last byte moved behind it.
class Framer {
public:
    void put(uint8_t id, const uint8_t* bytes, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            if (id != current_) {
                if (slots_.size() % 15 % 2 == 0) {
                    slot(true, id, false);
                } else {
                    // The old ID's last byte sits at the even position before.
                    Slot last = slots_.back();
                    slots_.pop_back();
                    slot(true, id, true);
                    slots_.push_back(last);
                    if (slots_.size() % 15 == 0) frame();
                }
                current_ = id;
            }
            slot(false, bytes[i], false);
        }
    }
    // ID-0 padding up to size bytes of frames (size a multiple of 16).
    std::vector<uint8_t> finish(size_t size)
    {
        while (out_.size() < size) put(0, &kZero, 1);
        out_.resize(size);
        return out_;
    }
    size_t size() const { return out_.size(); }

private:
    struct Slot {
        bool id;
        uint8_t v;
        bool delayed;
    };
    static constexpr uint8_t kZero = 0;
    void slot(bool id, uint8_t v, bool delayed)
    {
        slots_.push_back({id, v, delayed});
        if (slots_.size() == 15) frame();
    }
    void frame()
    {
        uint8_t f[16] = {};
        for (unsigned pos = 0; pos < 15; pos++) {
            const Slot& s = slots_[pos];
            if (s.id) {
                f[pos] = static_cast<uint8_t>(s.v * 2 + 1);
                if (s.delayed) f[15] = static_cast<uint8_t>(f[15] | (1u << (pos / 2)));
            } else if (pos % 2 == 0) {
                f[pos] = static_cast<uint8_t>(s.v & 0xFE);
                f[15] = static_cast<uint8_t>(f[15] | ((s.v & 1) << (pos / 2)));
            } else {
                f[pos] = s.v;
            }
        }
        out_.insert(out_.end(), f, f + 16);
        slots_.clear();
    }
    std::vector<Slot> slots_;
    std::vector<uint8_t> out_;
    int current_ = -1;
};

// Nibbles of one STPv2 source, packed into bytes low nibble first.
class StpSource {
public:
    explicit StpSource(uint32_t seed) : rng_(seed) {}
    // ASYNC and VERSION 3.
    void start()
    {
        for (int i = 0; i < 21; i++) nib(0xF);
        nib(0);
        put(0xF003, 4);
    }
    // One packet of the mix: channel, data of 8 to 64 bits, timestamped data.
    void packet()
    {
        uint64_t v = (static_cast<uint64_t>(rng_()) << 32) | rng_();
        switch (rng_() % 6) {
            case 0:
                put(0x3, 1), put(v, 2);  // C8
                break;
            case 1:
                put(0x6, 1), put(v, 8);  // D32
                break;
            case 2:
                put(0x4, 1), put(v, 2);  // D8
                break;
            case 3:
                put(0x5, 1), put(v, 4);  // D16
                break;
            case 4:
                put(0xA, 1), put(v, 8), put(2, 1), put(v, 2);  // D32TS, 2-nibble timestamp
                break;
            default:
                put(0x7, 1), put(v, 16);  // D64
                break;
        }
    }
    // Whole bytes ready; a last odd nibble is completed by a NULL when end.
    std::vector<uint8_t> take(bool end)
    {
        if (end && (nibbles_.size() & 1)) nib(0);
        std::vector<uint8_t> out;
        size_t n = nibbles_.size() / 2;
        for (size_t i = 0; i < n; i++)
            out.push_back(static_cast<uint8_t>(nibbles_[2 * i] | (nibbles_[2 * i + 1] << 4)));
        nibbles_.erase(nibbles_.begin(), nibbles_.begin() + static_cast<std::ptrdiff_t>(2 * n));
        return out;
    }
    std::mt19937& rng() { return rng_; }

private:
    void nib(uint8_t n) { nibbles_.push_back(n); }
    void put(uint64_t v, int count)
    {
        for (int i = count - 1; i >= 0; i--) nib(static_cast<uint8_t>((v >> (4 * i)) & 0xF));
    }
    std::mt19937 rng_;
    std::vector<uint8_t> nibbles_;
};

// One block of size bytes of formatter frames carrying the STPv2 streams of
// the IDs: each starts with ASYNC and VERSION and ends on a whole packet,
// the sources take turns in runs of a few packets (20-80 bytes: a change
// every few frames), and ID-0 padding fills the end.
inline std::vector<uint8_t> stpCaptureBlock(size_t size, const std::vector<uint8_t>& ids, uint32_t seed)
{
    std::vector<StpSource> src;
    for (size_t k = 0; k < ids.size(); k++) {
        src.emplace_back(seed + static_cast<uint32_t>(k));
        src.back().start();
    }
    std::mt19937 rng(seed);
    Framer fr;
    const size_t margin = 64 * 16 + ids.size() * 128;
    size_t k = 0;
    while (fr.size() + margin < size) {
        StpSource& s = src[k];
        size_t run = 20 + rng() % 61;
        std::vector<uint8_t> bytes;
        while (bytes.size() < run) {
            s.packet();
            std::vector<uint8_t> b = s.take(false);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        fr.put(ids[k], bytes.data(), bytes.size());
        k = ids.size() > 1 ? (k + 1 + rng() % (ids.size() - 1)) % ids.size() : 0;
    }
    for (size_t j = 0; j < ids.size(); j++) {
        std::vector<uint8_t> tail = src[j].take(true);
        fr.put(ids[j], tail.data(), tail.size());
    }
    return fr.finish(size);
}

// A trace port capture of frames as a probe records it: 8-byte packets of 7
// trace bytes each (type 0xA, 0xE when it carries a frame marker) whose low
// nibble gives the index of the first frame start in it (7: none); every
// event_every-th packet is an injected event instead (a status change or a
// register value, in turn), every marker_every-th trace packet carries a
// frame marker (the first packet is an event). frames starts at a frame
// start.
inline std::vector<uint8_t> parallelCapture(const std::vector<uint8_t>& frames, size_t event_every,
                                            size_t marker_every)
{
    std::vector<uint8_t> out;
    size_t pos = 0;
    size_t traced = 0;
    for (size_t j = 0; pos < frames.size(); j++) {
        uint8_t p[8] = {};
        if (j % event_every == 0) {
            const uint32_t v = static_cast<uint32_t>(j);
            p[0] = (j / event_every) % 2 == 0 ? 0x90 : 0x93;  // status change, register value
            p[3] = static_cast<uint8_t>(j / event_every);
            for (unsigned k = 0; k < 4; k++) p[4 + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
        } else {
            const size_t start = (pos + 15) / 16 * 16;
            const bool marker = traced++ % marker_every == marker_every - 1;
            p[0] = static_cast<uint8_t>((marker ? 0xE0 : 0xA0) | (start - pos < 7 ? start - pos : 7));
            for (unsigned k = 0; k < 7 && pos + k < frames.size(); k++) p[1 + k] = frames[pos + k];
            pos += 7;
        }
        out.insert(out.end(), p, p + 8);
    }
    return out;
}

// The same as a high-speed serial capture: 32-byte data chunks of 31 trace
// bytes whose header gives the first frame start in them, and 32-byte event
// chunks (0x80, the event in bytes 4-11).
inline std::vector<uint8_t> hsstCapture(const std::vector<uint8_t>& frames, size_t event_every,
                                        size_t marker_every)
{
    std::vector<uint8_t> out;
    size_t pos = 0;
    size_t traced = 0;
    for (size_t j = 0; pos < frames.size(); j++) {
        uint8_t c[32] = {};
        if (j % event_every == 0) {
            const uint32_t v = static_cast<uint32_t>(j);
            c[0] = 0x80;
            c[4] = (j / event_every) % 2 == 0 ? 0x90 : 0x93;
            c[7] = static_cast<uint8_t>(j / event_every);
            for (unsigned k = 0; k < 4; k++) c[8 + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
        } else {
            // The index i is written as low bits (i + 1) mod 4 and high bits i / 4.
            const unsigned index = static_cast<unsigned>((pos + 15) / 16 * 16 - pos);
            const bool marker = traced++ % marker_every == marker_every - 1;
            c[0] = static_cast<uint8_t>(((index / 4) << 5) | ((index + 1) % 4) | (marker ? 0x08 : 0));
            for (unsigned k = 0; k < 31 && pos + k < frames.size(); k++) c[1 + k] = frames[pos + k];
            pos += 31;
        }
        out.insert(out.end(), c, c + 32);
    }
    return out;
}

// A trace data buffer of streams the probe already separated, size bytes:
// an event block, one block per source (the i-th with the STPv2 stream of
// seed + i: ASYNC and VERSION, packets, ending on a whole packet, so that
// repeated buffers continue each stream) and a timestamp block for the
// first source; zero bytes pad the buffer to size. The first source's
// stream carries an injected event (a status change or a register value,
// in turn) every event_every bytes and a timestamp delta every 200 bytes.
// Only the sources whose bit is set in filled get bytes (the others' blocks
// are empty), each an equal share.
inline std::vector<uint8_t> separateStreamsBuffer(size_t size, size_t sources, uint32_t seed,
                                                  size_t event_every, uint32_t filled = ~0u)
{
    auto put32 = [](std::vector<uint8_t>& out, size_t v) {
        for (unsigned k = 0; k < 4; k++) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    size_t active = 0;
    for (size_t k = 0; k < sources; k++) active += (filled >> k) & 1;
    if (active == 0) active = 1;
    const size_t first_estimate = size / active;
    const size_t events = first_estimate / event_every + 1;
    const size_t stamps = first_estimate / 200 + 1;
    const size_t overhead = 4 * (sources + 2) + 12 * events + 2 * stamps + 64;
    const size_t per_source = (size - overhead) / active;
    std::vector<std::vector<uint8_t>> streams;
    for (size_t k = 0; k < sources; k++) {
        if (((filled >> k) & 1) == 0) {
            streams.emplace_back();
            continue;
        }
        StpSource s(seed + static_cast<uint32_t>(k));
        s.start();
        std::vector<uint8_t> bytes;
        while (bytes.size() + 64 < per_source) {
            s.packet();
            std::vector<uint8_t> b = s.take(false);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        std::vector<uint8_t> tail = s.take(true);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        streams.push_back(std::move(bytes));
    }
    std::vector<uint8_t> out;
    const size_t first = streams[0].size();
    put32(out, 12 * ((first + event_every - 1) / event_every));
    for (size_t pos = 0, j = 0; pos < first; pos += event_every, j++) {
        put32(out, pos);
        uint8_t e[8] = {static_cast<uint8_t>(j % 2 == 0 ? 0x90 : 0x93), 0, 0, static_cast<uint8_t>(j)};
        for (unsigned k = 0; k < 4; k++) e[4 + k] = static_cast<uint8_t>(pos >> (24 - 8 * k));
        out.insert(out.end(), e, e + 8);
    }
    for (const std::vector<uint8_t>& s : streams) {
        put32(out, s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    std::vector<uint8_t> t;
    for (size_t pos = 200; pos < first; pos += 200) t.insert(t.end(), {200, 3});
    put32(out, t.size());
    out.insert(out.end(), t.begin(), t.end());
    out.resize(size, 0);
    return out;
}

}  // namespace stm_bench
