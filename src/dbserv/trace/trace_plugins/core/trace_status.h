// The result of a decode-layer operation that can fail: ok, or a message
// that says what went wrong. Functions return it instead of taking error
// out-parameters; the caller must look at it.
#pragma once

#include <string>
#include <utility>

class [[nodiscard]] TraceStatus {
public:
    static TraceStatus ok() { return TraceStatus(); }
    static TraceStatus error(std::string message) { return TraceStatus(std::move(message)); }

    bool isOk() const { return !failed_; }
    explicit operator bool() const { return !failed_; }
    // Empty when ok.
    const std::string& message() const { return message_; }

private:
    TraceStatus() = default;
    explicit TraceStatus(std::string message) : failed_(true), message_(std::move(message)) {}

    bool failed_ = false;
    std::string message_;
};
