/*
 * Routes every message and assertion that reaches gen_message_hook or gen_assert_hook into the
 * innermost live MessageCapture. The constructor saves the current capture and both hooks, then
 * installs two forwarding functions that differ only in the flag they pass. Both go through
 * MessageCaptureAccess::record, a friend that appends to the private list. The destructor restores
 * the three saved values, so nested captures must end in the reverse order of their start.
 */
#include "support/message_capture.h"

#include <cerrno>
#include <cstdarg>

#include "shared/gen_alloc.h"
#include "shared/genout.h"

namespace kvt_test {

namespace {
// The innermost live capture, or null when none is live.
MessageCapture* currentCapture = nullptr;
}  // namespace

struct MessageCaptureAccess {
    static void record(bool viaAssert, uint32_t code, const char* fmt, va_list ap)
    {
        // errno is read before formatting and allocation can change it, and is written back at the
        // end, so the sender sees it unchanged.
        int saved = errno;
        CapturedMessage m;
        m.savedErrno = saved;
        m.code = code;
        m.viaAssertHook = viaAssert;
        m.nullFormat = fmt == nullptr;
        if (fmt) {
            // The library allocates the formatted text; it is copied into the std::string and then
            // released with gen_free_hook.
            char* text = gen_vstrdup_printf(fmt, ap);
            m.text = text;
            gen_free_hook(text);
        }
        // With no capture live, the message is formatted and then dropped.
        if (currentCapture) currentCapture->messages_.push_back(std::move(m));
        errno = saved;
    }
};

namespace {

void messageHook(uint32_t code, const char* fmt, va_list ap)
{
    MessageCaptureAccess::record(false, code, fmt, ap);
}

void assertHook(uint32_t code, const char* fmt, va_list ap)
{
    MessageCaptureAccess::record(true, code, fmt, ap);
}

}  // namespace

MessageCapture::MessageCapture()
    : previousCapture_(currentCapture),
      previousMessageHook_(gen_message_hook),
      previousAssertHook_(gen_assert_hook)
{
    currentCapture = this;
    gen_message_hook = messageHook;
    gen_assert_hook = assertHook;
}

MessageCapture::~MessageCapture()
{
    gen_message_hook = previousMessageHook_;
    gen_assert_hook = previousAssertHook_;
    currentCapture = previousCapture_;
}

std::vector<std::string> MessageCapture::texts() const
{
    std::vector<std::string> out;
    for (const CapturedMessage& m : messages_) out.push_back(m.text);
    return out;
}

}  // namespace kvt_test
