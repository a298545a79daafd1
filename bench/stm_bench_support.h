// Pieces shared by the STM decode benchmarks: a reformatter whose
// operations do nothing and the synthesis of on-chip formatter frames.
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

}  // namespace stm_bench
