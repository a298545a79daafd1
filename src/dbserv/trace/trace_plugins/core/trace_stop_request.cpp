/*
 * Holds the early-stop state of one decode: a message stop sets the request at once and keeps its
 * own copy of the text, a marker stop keeps a mask of open work that workFinished clears, and take
 * hands the message to the caller.
 */
#include "dbserv/trace/trace_plugins/core/trace_stop_request.h"

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"

TraceStopRequest::~TraceStopRequest()
{
    gen_free_and_null(&message_);
}

void TraceStopRequest::stopWithMessage(const char* text)
{
    if (message_) return;
    requested_ = true;
    message_ = gen_strdup(text ? text : "");
}

bool TraceStopRequest::stopAtMarker(uint32_t open_work)
{
    if (requestedOrPending()) return false;
    pending_ = open_work;
    if (open_work == 0) requested_ = true;
    return true;
}

void TraceStopRequest::workFinished(uint32_t bits)
{
    if (pending_ == 0) return;
    // Bits that are not pending are ignored: with pending 6 (bits 2 and 4), finishing bit 2 leaves
    // 4, so the stop still waits.
    pending_ &= ~bits;
    if (pending_ == 0) requested_ = true;
}

char* TraceStopRequest::take()
{
    requested_ = false;
    char* message = message_;
    message_ = nullptr;
    return message;
}
