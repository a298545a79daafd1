// The result of an operation that can fail, on the decode path and at the
// edges of the service path: ok, or what went wrong (a code, the text the
// client is shown, and where in the input it was met). Functions return it
// instead of taking error out-parameters; the caller must look at it. A
// failure travels in this form from where it is found to where it is
// reported: the decode's response, where it is turned into the stop reason
// and the description once (DecodeResponse_Fail), or the report of a
// service connection that failed or ended (a transport's status record
// becomes one through stpFailure, once).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

// What kind of failure a TraceStatus holds.
enum class TraceErrorCode : uint8_t {
    kNone = 0,
    kFailed,              // no finer code
    kNoRawSource,         // the decoder has nowhere to read raw trace from
    kRawDataUnavailable,  // the raw trace named cannot be read
    kRequestOutOfRange,   // the request names bytes outside those present
    kCookieNotJson,       // a cookie of the request is not JSON
    kOutputUnavailable,   // no output buffer can take the decode
    // Failures of a service connection, one per status code of the
    // transport (1, 3, 5, 7 and 8; shared/stp_transport/stp_transport.h).
    kConnectionFailed,  // a socket, select or protocol error; the connection is closed
    kInvalidRequest,    // an operation in the wrong state, or a packet that cannot be sent
    kPeerClosed,        // the physical connection is down
    kTimedOut,          // timed out, or the retry handler gave up
    kNotSupported,      // the peer's interface lacks the message
};

class [[nodiscard]] TraceStatus {
public:
    // Where a failure has no place in the input.
    static constexpr uint64_t kNoOffset = ~0ULL;

    static TraceStatus ok() { return TraceStatus(); }
    static TraceStatus error(std::string message)
    {
        return TraceStatus(TraceErrorCode::kFailed, std::move(message), kNoOffset);
    }
    static TraceStatus error(TraceErrorCode code, std::string message, uint64_t offset = kNoOffset)
    {
        return TraceStatus(code, std::move(message), offset);
    }

    bool isOk() const { return code_ == TraceErrorCode::kNone; }
    explicit operator bool() const { return isOk(); }
    TraceErrorCode code() const { return code_; }
    // Empty when ok.
    const std::string& message() const { return message_; }
    // Byte offset in the input where the failure was met (into the raw
    // area of the request's segment or block; for a connection that ended
    // inside a packet, the bytes of that packet that had arrived);
    // kNoOffset when none applies.
    uint64_t offset() const { return offset_; }

private:
    TraceStatus() = default;
    TraceStatus(TraceErrorCode code, std::string message, uint64_t offset)
        : code_(code == TraceErrorCode::kNone ? TraceErrorCode::kFailed : code),
          message_(std::move(message)),
          offset_(offset)
    {
    }

    TraceErrorCode code_ = TraceErrorCode::kNone;
    std::string message_;
    uint64_t offset_ = kNoOffset;
};

// what, followed by ": " and the system's text for errno when errno is set:
// the reason an output segment or buffer could not be made.
inline std::string trace_errno_text(const char* what)
{
    const int err = errno;
    std::string text = what;
    if (err != 0) {
        char buf[128];
        text += ": ";
        text += strerror_r(err, buf, sizeof buf);
    }
    return text;
}
