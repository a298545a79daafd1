/*
 * Builds, hands out and destroys the two rings of output buffers, and stores markers in the
 * current packet buffer. Each ring is a circular chain linked through next, and the member pointer
 * is its current buffer. take moves that pointer on to the other buffer when the current one is
 * still in use. giveBack clears in_use on one buffer so that a later take finds it free. release
 * walks each chain once and nulls the pointer, which the create functions check before building a
 * new ring.
 */
#include "dbserv/trace/trace_plugins/core/trace_output_rings.h"

#include <memory>

#include "shared/genout.h"

template <class Buf>
bool TraceOutputRings::take(Buf*& cur)
{
    // When the current buffer is held, the other one becomes current; a one-buffer ring links to
    // itself, so cur stays where it is.
    if (cur->in_use) cur = cur->next;
    // The buffer is marked in use whatever it was before; the result only tells the caller whether
    // it was free.
    const bool was_free = !cur->in_use;
    cur->in_use = true;
    return was_free;
}

template <class Buf>
void TraceOutputRings::deleteRing(Buf* start)
{
    // Each buffer once, from the current one round to it again (a partly
    // linked chain ending in null included).
    Buf* b = start;
    while (b) {
        Buf* next = b->next;
        delete b;
        b = next == start ? nullptr : next;
    }
}

namespace {

template <class Buf, class KeyOf>
void giveBackHeld(Buf* cur, uint32_t key, bool keys_live, KeyOf key_of)
{
    if (!cur) return;
    Buf* other = cur->next;
    // With live keys the key is compared with the current buffer's own. In a replay the keys
    // cannot be compared, so the current buffer counts as held exactly when it is in use.
    const bool current_held = keys_live ? key_of(cur) == key : cur->in_use;
    // Each call frees exactly one buffer: the current one when it is held, else its successor
    // (nothing when next is null).
    if (current_held)
        cur->in_use = false;
    else if (other)
        other->in_use = false;
}

}  // namespace

bool TraceOutputRings::takePacketBuffer()
{
    return take(packet_buf_);
}

bool TraceOutputRings::takeBytestreamBuffer()
{
    return take(tbs_buf_);
}

TraceStatus TraceOutputRings::createPacketRing(uint32_t size, bool shared, bool shingle)
{
    // An existing ring is kept even when size, shared or shingle differ; a caller must release the
    // ring before these can change.
    if (packet_buf_) return TraceStatus::ok();
    std::unique_ptr<TS_Packet_Buf> first = std::make_unique<TS_Packet_Buf>(size, shared, shingle);
    // On failure the unique_ptr destroys what was made, so no partial ring is left and packet_buf_
    // stays null.
    if (!first->ok()) return TraceStatus::error(TraceErrorCode::kOutputUnavailable, first->failure());
    if (shared) {
        std::unique_ptr<TS_Packet_Buf> second = std::make_unique<TS_Packet_Buf>(size, shared, shingle);
        if (!second->ok()) return TraceStatus::error(TraceErrorCode::kOutputUnavailable, second->failure());
        // Both links are set before ownership is given up, so the ring is complete by the time
        // packet_buf_ holds it.
        first->next = second.get();
        second->next = first.get();
        (void)second.release();
    } else {
        // A process-memory ring is one buffer linked to itself: take always returns it, and
        // deleteRing frees it once.
        first->next = first.get();
    }
    packet_buf_ = first.release();
    return TraceStatus::ok();
}

TraceStatus TraceOutputRings::createBytestreamRing(TBS_Backend& backend, uint32_t size)
{
    if (tbs_buf_) return TraceStatus::ok();
    // This ring always has two buffers. The backend can fail by returning null or by giving a
    // failure text.
    std::unique_ptr<TBS_StreamBufInterface> a(backend.createStreamBuffer(size));
    if (!a)
        return TraceStatus::error(TraceErrorCode::kOutputUnavailable,
                                  "The bytestream output buffer could not be made");
    if (const char* why = a->failure()) return TraceStatus::error(TraceErrorCode::kOutputUnavailable, why);
    std::unique_ptr<TBS_StreamBufInterface> b(backend.createStreamBuffer(size));
    if (!b)
        return TraceStatus::error(TraceErrorCode::kOutputUnavailable,
                                  "The bytestream output buffer could not be made");
    if (const char* why = b->failure()) return TraceStatus::error(TraceErrorCode::kOutputUnavailable, why);
    a->next = b.get();
    b->next = a.get();
    (void)b.release();
    tbs_buf_ = a.release();
    return TraceStatus::ok();
}

void TraceOutputRings::release()
{
    deleteRing(packet_buf_);
    packet_buf_ = nullptr;
    releaseBytestreamRing();
}

void TraceOutputRings::releaseBytestreamRing()
{
    deleteRing(tbs_buf_);
    tbs_buf_ = nullptr;
}

void TraceOutputRings::giveBack(bool bytestream, uint32_t key, bool keys_live)
{
    if (bytestream)
        giveBackHeld(tbs_buf_, key, keys_live, [](TBS_StreamBufInterface* b) { return b->key(); });
    else
        giveBackHeld(packet_buf_, key, keys_live, [](TS_Packet_Buf* b) { return b->key; });
}

void TraceOutputRings::reset()
{
    if (packet_buf_) packet_buf_->reset();
    // The trigger index refers to packets of the buffer just emptied, so it is cleared along with
    // them.
    trigger_index_ = NO_TRIGGER;
    if (tbs_buf_) tbs_buf_->reset();
}

void TraceOutputRings::trim(uint32_t count)
{
    // This only shortens the buffer. With 10 packets, trim(4) moves the cursor to begin+4, while
    // trim(10) or trim(12) changes nothing; markers are not touched.
    if (packet_buf_ && count < packet_buf_->packetCount()) packet_buf_->cursor = packet_buf_->begin + count;
}

void TraceOutputRings::holdFrontSlot(bool hold)
{
    // packet_buf_ is used without a check, so a ring must exist.
    if (hold)
        packet_buf_->reserveFrontSlot();
    else
        packet_buf_->releaseFrontSlot();
}

bool TraceOutputRings::insertAtFront(const TS_Packet& p)
{
    if (!frontSlotHeld()) return false;
    (void)packet_buf_->insertAtFront(p);
    // Every stored packet moves one slot back, so a trigger at index 5 is now at index 6.
    if (trigger_index_ != NO_TRIGGER) ++trigger_index_;
    return true;
}

void TraceOutputRings::dropPacket()
{
    // A decoder that does not watch the free slots (or a flood of events at
    // one position) loses the packet, not the process.
    if (problems_.count(TraceProblem::DroppedPacket))
        gen_warning("The decoded output buffer is full: further packets of this decode are dropped.");
}

void TraceOutputRings::storeMarker(const TS_Marker& m)
{
    TS_Packet_Buf* buf = packet_buf_;
    // A marker is dropped when there is no ring, when the buffer has no marker area, or when the
    // area is full; the problem table warns only on the first drop.
    if (!buf || !buf->marker_base || buf->marker_cursor >= buf->marker_end) {
        if (problems_.count(TraceProblem::DroppedMarker)) {
            gen_warning(
                "The marker area of the output buffer is full: further markers of this decode are dropped.");
        }
        return;
    }
    *buf->marker_cursor++ = m;
}

const TS_Marker* TraceOutputRings::lastMarker() const
{
    if (!packet_buf_ || packet_buf_->markerCount() == 0) return nullptr;
    // marker_cursor points one past the last stored marker; the count check keeps this from
    // stepping before marker_base.
    return packet_buf_->marker_cursor - 1;
}
