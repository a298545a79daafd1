// Capture of what the message hooks receive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/genout.h"

namespace kvt_test {

// One message as a hook received it.
struct CapturedMessage {
    uint32_t code = 0;           // as the sender passed it (level, or 100 + level)
    std::string text;            // the format filled with its arguments ("" for a null format)
    bool nullFormat = false;     // the sender passed no format
    bool viaAssertHook = false;  // arrived through gen_assert_hook
    int savedErrno = 0;          // errno when the hook was entered
};

// Installs a recording hook in gen_message_hook and gen_assert_hook for the
// life of the object; nothing is printed meanwhile. The previous hooks are
// put back on destruction, so captures nest.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    const std::vector<CapturedMessage>& messages() const { return messages_; }
    // Texts of every captured message, in order.
    std::vector<std::string> texts() const;
    void clear() { messages_.clear(); }

private:
    friend struct MessageCaptureAccess;
    std::vector<CapturedMessage> messages_;
    MessageCapture* previousCapture_ = nullptr;
    gen_message_fn previousMessageHook_ = nullptr;
    gen_message_fn previousAssertHook_ = nullptr;
};

}  // namespace kvt_test
