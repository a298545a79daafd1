// TraceOutputRings: where a plug-in's decodes put their output. Two rings:
// the packet ring (TS_Packet_Buf: two equal buffers in shared memory that
// the client reads in turn, or one buffer in process memory) and the
// bytestream ring (two stream buffers from the bytestream backend). A decode
// takes the current buffer of its ring when the client has given it back,
// else the other one; the client gives a buffer back by its segment key
// (ShmDone).
//
// Every packet and marker of a decode is stored here. A packet that finds
// the buffer full and a marker that finds the marker area full (or the
// buffer without one) are dropped and counted in the problem table given at
// construction; the first of each kind since the table was cleared is
// warned about. The index of the trigger packet in the output is kept here
// too: a packet put in front of the others moves it.
#pragma once

#include <cstdint>
#include <cstring>

#include "dbserv/trace/trace_plugins/core/trace_bytestream_iface.h"
#include "dbserv/trace/trace_plugins/core/trace_problem_counts.h"
#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "dbserv/trace/trace_plugins/core/trace_status.h"
#include "dbserv/trace/trace_plugins/core/ts_packet_buf.h"
#include "dbserv/trace/ts_types.h"

class TraceOutputRings {
public:
    static constexpr uint32_t NO_TRIGGER = 0xFFFFFFFFu;

    explicit TraceOutputRings(TraceProblemCounts& problems) : problems_(problems) {}
    ~TraceOutputRings() { release(); }
    TraceOutputRings(const TraceOutputRings&) = delete;
    TraceOutputRings& operator=(const TraceOutputRings&) = delete;

    // ---- The rings -------------------------------------------------------------

    // Creates the packet ring unless there is one: two buffers of size bytes
    // in shared memory pointing at each other, or one in process memory
    // pointing at itself (shingle: with the marker area, see TS_Packet_Buf).
    // The first is the current buffer. When a buffer's segment cannot be
    // made, no ring is made (what was made is destroyed) and the error
    // says why.
    TraceStatus createPacketRing(uint32_t size, bool shared, bool shingle);
    // Creates the bytestream ring unless there is one: two buffers of size
    // bytes from the backend, pointing at each other; the same on failure.
    TraceStatus createBytestreamRing(TBS_Backend& backend, uint32_t size);
    bool hasPacketRing() const { return packet_buf_ != nullptr; }
    bool hasBytestreamRing() const { return tbs_buf_ != nullptr; }
    // Whether the packet ring lives in shared memory (false without a ring).
    bool packetRingShared() const { return packet_buf_ && packet_buf_->mode != TS_BUF_PROCESS_MEMORY; }
    // Destroys every buffer of both rings; both are empty afterwards.
    void release();
    void releaseBytestreamRing();

    // A decode takes the current buffer of the ring when it is free, else
    // the other one (which becomes current) and marks it in use; false when
    // that one was still held as well (it is taken all the same). The ring
    // must exist.
    bool takePacketBuffer();
    bool takeBytestreamBuffer();
    // Whether a take would find a free buffer (the current one or the
    // other); false without a ring.
    bool packetBufferFree() const { return hasFree(packet_buf_); }
    bool bytestreamBufferFree() const { return hasFree(tbs_buf_); }
    // The client is done with the buffer of key (in the bytestream ring or
    // the packet ring): with live keys the current buffer when the key is
    // its own, else the other one; without (a replay, whose keys are the
    // recorded run's) the current buffer when it is in use, else the other
    // one. Nothing happens without a ring.
    void giveBack(bool bytestream, uint32_t key, bool keys_live);

    // The current buffers (null without a ring).
    TS_Packet_Buf* current() { return packet_buf_; }
    const TS_Packet_Buf* current() const { return packet_buf_; }
    TBS_StreamBufInterface* bytestream() { return tbs_buf_; }
    const TBS_StreamBufInterface* bytestream() const { return tbs_buf_; }

    // Empties the current buffer of each ring; no trigger packet.
    void reset();

    // The output form of the decode in progress: bytestream (the packets
    // are encoded into the bytestream ring at the end of the decode) and
    // its per-packet form.
    void chooseForm(bool bytestream, bool per_packet)
    {
        bytestream_ = bytestream;
        per_packet_ = per_packet;
    }
    bool bytestreamOutput() const { return bytestream_; }
    bool perPacketBytestream() const { return per_packet_; }

    // ---- Packets -----------------------------------------------------------------

    // Whether the current buffer can take a store (a ring exists and its
    // cursor has not run past the end).
    bool storable() const { return packet_buf_ && packet_buf_->cursor <= packet_buf_->end; }
    // Copies p to the cursor of the current buffer and gives its slot; null
    // when the buffer is full (p is dropped and counted). With the separate
    // marker stream a time-tagged packet becomes the buffer's last time tag
    // and the next time tag of the last marker that has none yet. Requires
    // storable().
    TS_Packet* store(const TS_Packet& p)
    {
        TS_Packet_Buf* buf = packet_buf_;
        if (buf->cursor == buf->end) {
            dropPacket();
            return nullptr;
        }
        TS_Packet* slot = buf->cursor++;
        std::memcpy(static_cast<void*>(slot), &p, sizeof p);
        if (trace_product_switch(XSW_TraceSeparateMarkerStream) && TS_Packet_has_timestamp(slot)) {
            const uint64_t t = TS_Packet_get_timestamp(slot);
            buf->last_timetag = t;
            if (buf->marker_cursor > buf->marker_base && (buf->marker_cursor - 1)->next_timetag == ~0ULL)
                (buf->marker_cursor - 1)->next_timetag = t;
        }
        return slot;
    }
    uint32_t packetCount() const { return packet_buf_ ? packet_buf_->packetCount() : 0; }
    uint32_t freeSlots() const { return packet_buf_ ? packet_buf_->freeSlots() : 0; }
    // The number the next packet stored will have. Requires a ring.
    uint64_t nextPacketNumber() const { return packet_buf_->first_pnum + packet_buf_->packetCount(); }
    // Keeps the first count packets of the current buffer.
    void trim(uint32_t count);

    // The last instruction packet of the decode (the slot store gave).
    void instructionStored(TS_Packet* slot) { packet_buf_->last_inst_packet = slot; }
    bool instructionPending() const { return packet_buf_ && packet_buf_->last_inst_packet; }
    // The decode is over: no instruction is pending any more.
    void forgetInstruction()
    {
        if (packet_buf_) packet_buf_->last_inst_packet = nullptr;
    }

    // Holds the first slot of the current buffer back for a task packet, or
    // gives it up. Requires a ring.
    void holdFrontSlot(bool hold);
    bool frontSlotHeld() const { return packet_buf_ && packet_buf_->front_reserved; }
    // Puts p in the held front slot (see TS_Packet_Buf::insertAtFront); the
    // trigger packet moves with the others. False without a held slot.
    bool insertAtFront(const TS_Packet& p);

    // The trigger packet: its index in the output (NO_TRIGGER: none yet).
    // The first trigger of a decode is the one kept.
    uint32_t triggerIndex() const { return trigger_index_; }
    void triggerAt(uint32_t index)
    {
        if (trigger_index_ == NO_TRIGGER) trigger_index_ = index;
    }

    // ---- Markers ------------------------------------------------------------------

    // Stores m in the marker area of the current buffer; a marker that finds
    // no room is dropped and counted.
    void storeMarker(const TS_Marker& m);
    uint32_t markerCount() const { return packet_buf_ ? packet_buf_->markerCount() : 0; }
    // The marker area and its last marker (null: none).
    const TS_Marker* markers() const { return packet_buf_ ? packet_buf_->marker_base : nullptr; }
    const TS_Marker* lastMarker() const;
    // The time tag of the last time-tagged packet in the current buffer (all
    // ones: none, or no ring).
    uint64_t lastTimeTag() const { return packet_buf_ ? packet_buf_->last_timetag : ~0ULL; }

private:
    template <class Buf>
    static bool take(Buf*& cur);
    template <class Buf>
    static bool hasFree(const Buf* cur)
    {
        return cur && (!cur->in_use || (cur->next && !cur->next->in_use));
    }
    template <class Buf>
    static void deleteRing(Buf* start);
    void dropPacket();

    TraceProblemCounts& problems_;
    TS_Packet_Buf* packet_buf_ = nullptr;        // current buffer of the packet ring
    TBS_StreamBufInterface* tbs_buf_ = nullptr;  // current buffer of the bytestream ring
    uint32_t trigger_index_ = NO_TRIGGER;
    bool bytestream_ = false;
    bool per_packet_ = false;
};
