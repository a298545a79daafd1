// The STPv2 stream parser of one saved stream: from the first ASYNC on it
// splits the stream into STPv2 packets, keeps the stream's absolute
// timestamp and re-emits the packets' nibbles to the output writer (all of
// them in frame mode, only the data payloads in raw-data mode).
//
// Nibbles are carried low nibble first. A packet is parsed only while at
// least 60 nibbles are held, so the parser lags 60 nibbles behind its input
// until drained; the longest packet is 39 nibbles, so a packet never runs
// out of nibbles before the drain. Pushing a byte parses at most two
// packets and leaves at most 59 nibbles held; pushing a span of bytes parses
// exactly the packets that pushing its bytes one at a time would, in the
// same order, and stops after the byte at which a packet loses
// synchronisation (the rest of the span then goes to the ASYNC search).
// Emitted bytes are collected and handed to the writer once per call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CoreSightFileWriter;

// What the nibbles at the start of an STPv2 packet tell of it: its kind
// ("D32", "USER_TS"; null while its opcode is not whole, opcode then holds
// the opcode nibbles there are, as text such as "F0") and the nibbles the
// whole packet has. needed is exact unless a length or opcode nibble lies
// beyond the nibbles given: it is then the least the packet can have.
struct STMPacketShape {
    const char* kind = nullptr;
    char opcode[4] = {};
    uint32_t needed = 0;
    bool exact = true;
};
STMPacketShape stm_packet_shape(const uint8_t* nibbles, uint32_t count);

// The packet that the end of a stream cut, as the drain found it (held 0:
// none). Its nibbles were not written.
struct STMCutPacket {
    STMPacketShape shape;
    uint32_t held = 0;
};

// The base that re-encoded timestamps are given relative to (only with the
// timestamp-adjust product switch): held by the chunk decoder and passed to
// its parsers. pending: the base waits for the first timestamp of the
// trace; drop: the base goes once a timestamp passes it.
struct STMTimestampBase {
    uint64_t value = 0;
    bool pending = false;
    bool drop = false;
};

class STMStreamParser {
public:
    // Bytes expanded into nibbles per step of push_span.
    static constexpr uint32_t kSpanStep = 4096;
    // Whether frame mode makes its scan steps ahead with the processor's
    // byte shuffle (SSSE3 on x86), set where the processor has one; else
    // the scan looks each packet's step up itself. Tests clear it to run the
    // portable way.
    static bool shuffle_steps;

    // output: the slot of the writer the parser emits to (empty or null: the
    // output is dropped); it is read at every hand-over, so the writer may
    // be replaced or dropped in between.
    explicit STMStreamParser(const std::unique_ptr<CoreSightFileWriter>* output = nullptr) : output_(output)
    {
        take_field_guess();
    }
    // The chunk decoder's timestamp base (null: none).
    void use_timestamp_base(STMTimestampBase* base) { base_ = base; }
    // Whether parsing may change the timestamp base (a base that is
    // dropped once passed): then no other stream's parse may run ahead.
    bool changes_timestamp_base() const { return base_ && base_->drop; }

    void reset(uint32_t raw_mode);
    void push_byte(uint8_t b);
    // Pushes bytes while the parser stays synchronised; returns how many
    // were pushed (all, or up to the byte at which synchronisation was lost).
    size_t push_span(const uint8_t* bytes, size_t n);
    // Where a recorded span's ends go: the end of byte r at key
    // ((round + r) << shift) | lane of ends, with the key's bit set in keys
    // (the caller clears the bits first). Several spans keyed apart by lane
    // fill one table whose keys in order are (round, then span).
    struct RecordTarget {
        uint32_t* ends;
        uint64_t* keys;
        uint32_t shift;
        uint32_t lane;
        uint32_t round = 0;  // of the span's first byte
    };
    // push_span of at most kSpanStep bytes with the output appended to out
    // instead of going to the writer, and the bytes that make packets ready
    // recorded in to, each with out's size once it was pushed: a byte not
    // recorded adds nothing to out, so the writer calls that pushing the
    // bytes one at a time would make are the pieces out[e', e) of each
    // recorded end e, e' the end recorded before it (out's size before the
    // span for the first). Returns how many bytes were pushed, as
    // push_span; no byte beyond them is recorded.
    //
    // With view (out then empty): while the output is a run of the pushed
    // bytes themselves, as frame mode's output mostly is, it is not copied:
    // *view is then where it lies in ring_bytes (16 bytes after it
    // readable), valid until the parser is next pushed or drained. Else
    // *view is null and out holds the output.
    size_t push_span_recorded(const uint8_t* bytes, size_t n, std::vector<uint8_t>& out,
                              const RecordTarget& to, const uint8_t** view = nullptr);
    // Parses every packet held; a packet that the held nibbles end inside
    // is left out of the output and returned.
    STMCutPacket drain();
    void emit(uint8_t nibble)
    {
        emit_nibble(nibble);
        flush_output();
    }
    // Empties the ring and the pending nibble (a fresh start at an ASYNC).
    void clear_ring()
    {
        read_index = 0;
        write_index = 0;
        pending = 0;
    }
    uint32_t held() const { return write_index - read_index; }

    uint8_t id = 0;
    bool synced = false;
    uint32_t mode = 0;  // 0 frame mode, 1 raw-data mode
    int32_t f_run = 0;
    uint8_t pending = 0;  // 0 none, else 0x10 | nibble
    // Nibbles the ring holds at most, and the slack behind ring_bytes (in
    // bytes) and ring (in nibbles, twice that) that lets pushed bytes be
    // expanded in whole blocks.
    static constexpr uint32_t kRingNibbles = 2 * kSpanStep + 128;
    static constexpr uint32_t kExpandSlack = 64;
    // The held nibbles, from read_index to write_index (write_index is even:
    // whole bytes are pushed).
    std::array<uint8_t, kRingNibbles + 2 * kExpandSlack> ring{};
    // The pushed bytes themselves (the nibbles at ring indices 2i and 2i + 1
    // are those of ring_bytes[i]), which frame mode hands to the writer
    // where its output is a run of them (16 bytes after it readable).
    std::array<uint8_t, kRingNibbles / 2 + kExpandSlack> ring_bytes{};
    uint32_t read_index = 0;
    uint32_t write_index = 0;
    uint64_t timestamp = 0;
    uint64_t last_timestamp = 0;
    bool timestamp_seen = false;
    // (The members below fill the room before the next 8-byte member, so
    // that the ring and the rest keep their places.)
    // Whether the stream's bytes held an ASYNC since reset: set where the
    // search for one finds it, read once at the decode's end.
    bool async_seen = false;
    // Full output, which copies the bytes unparsed and has no sync search,
    // searches them for an ASYNC since reset: whether the search is over,
    // at the first ASYNC or after kAsyncSearchBytes (a stream starts with
    // one; one that holds none, not trace, costs that many bytes' search per
    // decode and no more), and the bytes searched.
    bool async_search_over = false;
    static constexpr uint32_t kAsyncSearchBytes = 1u << 20;
    uint32_t async_searched = 0;

private:
    CoreSightFileWriter* writer() const { return output_ ? output_->get() : nullptr; }
    // Room for n more nibbles: the held ones move to the front (by an even
    // distance, so that byte pairs stay pairs).
    void make_room(uint32_t n);
    void emit_nibble(uint8_t nibble)
    {
        if (!pending) {
            pending = static_cast<uint8_t>(0x10 | (nibble & 0x0F));
            return;
        }
        const uint8_t p = pending & 0x0F;
        pending = 0;
        out_[out_count_++] = mode == 0 ? static_cast<uint8_t>((nibble << 4) | p)
                                       : static_cast<uint8_t>((p << 4) | (nibble & 0x0F));
        if (out_count_ >= kOutSize) flush_output();
    }
    // Hands the collected bytes to the writer (dropped when there is none).
    void flush_output();
    // Emits n held nibbles.
    void emit_held(const uint8_t* nibbles, uint32_t n);
    // Emits the n held nibbles from ring index a on: where they continue
    // the nibbles emitted before them in the ring (frame mode emits every
    // nibble), the bytes they complete are pushed bytes, handed over as
    // they are.
    template <bool kRecord>
    void emit_ring(uint32_t a, uint32_t n);
    // One packet while at least 60 nibbles are held (none can run short).
    void parse_held_packet();
    // Parses packets while at least 60 nibbles are held: the packets of the
    // two opcode tables and their timestamps in one step each, the rest
    // through parse_held_packet. False when a packet lost synchronisation;
    // *at is then where that packet began.
    bool parse_held_run(uint32_t* at);
    // parse_held_run in frame mode, recording (kRecord) or not.
    template <bool kRecord>
    bool parse_held_frames(uint32_t* at);
    // push_span, recording (kRecord) or not.
    template <bool kRecord>
    size_t push_span_as(const uint8_t* bytes, size_t n);
    // Whether a timestamp field gives its own nibbles (no base to re-encode
    // it with), so that the runs above may parse it in one step.
    bool plain_timestamp_fields() const;
    // Merges the plain timestamp field of length nibble l whose nibbles
    // begin at field (16 readable) into the timestamp; returns its nibbles.
    uint32_t take_plain_timestamp(const uint8_t* field, uint8_t l);
    // The same with the field's 16 nibbles as a value (the first the most
    // significant).
    uint32_t merge_plain_timestamp(uint64_t v, uint8_t l);
    // Raw-data mode, plain timestamp fields: parses the held packets from
    // ri on in several pieces at once (see the definition); returns where
    // the ordinary run goes on.
    uint32_t parse_held_lanes(uint32_t ri);
    uint8_t read_nibble(bool* underflow);
    // Reads n nibbles; emits them in frame mode (flag 0) or always (flag 2).
    void copy(uint32_t n, uint32_t flag, bool* underflow);
    void lose_sync();
    void parse_stp_packet(bool* underflow);
    void parse_timestamp(bool* underflow);
    // Reads a length nibble coded as in a timestamp field; false when it
    // loses synchronisation.
    [[nodiscard]] bool length_coded(bool* underflow, uint32_t* n);

    const std::unique_ptr<CoreSightFileWriter>* output_ = nullptr;
    STMTimestampBase* base_ = nullptr;
    // Bytes collected before they go to the writer; the slack behind them
    // takes whole 8-byte stores.
    static constexpr uint32_t kOutSize = 512;
    std::array<uint8_t, kOutSize + 64> out_{};
    uint32_t out_count_ = 0;
    // While recording: where flush_output appends, the ring index of the
    // recorded span's first nibble and where the ends go (record_.ends null
    // when not recording).
    std::vector<uint8_t>* record_ = nullptr;
    uint32_t record_start_ = 0;
    RecordTarget record_to_{};
    // While recording with a view: the output so far is ring_bytes from
    // view_first_ on, view_size_ bytes (record_ is empty); view_ false once
    // it went to record_ (or without a view).
    bool view_ = false;
    uint32_t view_first_ = 0;
    uint32_t view_size_ = 0;
    // The output so far moves from the view to record_ (where it continues
    // otherwise than with the pushed bytes).
    void spill_view()
    {
        if (!view_) return;
        view_ = false;
        record_->insert(record_->end(), ring_bytes.data() + view_first_,
                        ring_bytes.data() + view_first_ + view_size_);
    }
    // Nibbles emitted so far while recording (a pending one included).
    uint32_t recorded_nibbles() const
    {
        const size_t recorded = view_ ? view_size_ : record_->size();
        return 2 * static_cast<uint32_t>(recorded + out_count_) + (pending ? 1u : 0u);
    }
    // The packet that began at ring index start is complete with nibbles
    // emitted: its output belongs to the byte that made it ready (a later
    // packet made ready by the same byte moves that byte's end on).
    static void record_end(const RecordTarget& to, uint32_t record_start, uint32_t start, uint32_t nibbles)
    {
        const uint32_t r = (start + 60 + (start & 1) - record_start) / 2 - 1;
        const uint32_t key = ((to.round + r) << to.shift) | to.lane;
        to.ends[key] = nibbles / 2;
        to.keys[key / 64] |= uint64_t{1} << (key % 64);
    }
    void record_packet(uint32_t start, uint32_t nibbles)
    {
        record_end(record_to_, record_start_, start, nibbles);
    }
    // Frame mode with the byte shuffle: the scan's step for a packet
    // starting at each ring index (from its first two nibbles), made as the
    // bytes are pushed for every index whose next nibble is held, so that
    // the next packet's start is one load and an addition from this one's.
    // For a packet with a timestamp field the step takes the field as if
    // its length nibble were field_guess_ (15: none), which the scan checks;
    // the scan's guess for the bytes pushed next is field_next_ (the held
    // nibbles' steps are made again when it changes), and field_missed_ the
    // length nibble of the last field that missed it (15: a field of the
    // guessed length came after).
    std::array<uint8_t, kRingNibbles + 2 * kExpandSlack> steps{};
    uint8_t field_guess_ = 15;
    uint8_t field_next_ = 15;
    uint8_t field_missed_ = 15;
    // The steps by a packet's first nibble, and by its second after a first
    // 15, with the guess.
    std::array<uint8_t, 32> step_tables_{};
    // By a field's length nibble: the scan's stop (kScanLong, or-ed with
    // kScanTs when it is not the guess).
    std::array<uint8_t, 16> field_stops_{};
    // Takes field_next_ as the guess.
    void take_field_guess();
};
