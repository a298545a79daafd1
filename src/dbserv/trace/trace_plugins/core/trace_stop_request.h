// TraceStopRequest: how a decode is asked to stop early. A stop with a
// message takes effect at once (the first message wins); a stop at a
// marker waits until the open time-tag work (the TP_PENDING_* bits) has
// completed, and is requested when the last pending bit clears. The decode
// driver takes the request when it answers the decode.
#pragma once

#include <cstdint>

class TraceStopRequest {
public:
    TraceStopRequest() = default;
    ~TraceStopRequest();
    TraceStopRequest(const TraceStopRequest&) = delete;
    TraceStopRequest& operator=(const TraceStopRequest&) = delete;

    // Stops with a copy of the text (null: empty); nothing once a message is
    // held.
    void stopWithMessage(const char* text);
    // Stops once the open work completes (at once without any); false, and
    // nothing changes, while a stop is requested or pending.
    bool stopAtMarker(uint32_t open_work);
    // Work of the bits completed: a pending mask that becomes 0 requests
    // the stop. Nothing without a pending stop.
    void workFinished(uint32_t bits);

    bool requested() const { return requested_; }
    uint32_t pending() const { return pending_; }
    bool requestedOrPending() const { return requested_ || pending_ != 0; }
    const char* message() const { return message_; }

    // The decode answers the request: it is cleared and its message handed
    // over (free it through the free hook; null: none).
    char* take();
    // The decode is over: no stop stays pending.
    void decodeEnded() { pending_ = 0; }

private:
    bool requested_ = false;
    uint32_t pending_ = 0;
    char* message_ = nullptr;  // owned
};
