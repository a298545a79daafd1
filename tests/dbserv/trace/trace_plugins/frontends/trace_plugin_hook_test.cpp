#include "dbserv/trace/trace_plugins/trace_plugin_hook.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"

namespace {

struct Composed {
    std::string text;
    bool error = false;
};

Composed compose(uint32_t code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Composed c;
    char* text = tracePluginComposeMessage(code, fmt, ap, &c.error);
    va_end(ap);
    c.text = text;
    gen_free_hook(text);
    return c;
}

std::string prog()
{
    const char* p = gen_getprogname();
    return p && *p ? std::string(p) + ": " : std::string();
}

}  // namespace

TEST(TracePluginMessageHook, CompositionTable)
{
    struct Case {
        uint32_t code;
        const char* fmt;
        int err;  // errno on entry
        bool error;
        std::string expected;
    } cases[] = {
        {3, "msg %d", 0, true, prog() + "error: msg 7\n"},
        {4, "msg %d", 0, false, prog() + "warning: msg 7\n"},
        {5, "msg %d", 0, false, prog() + "info: msg 7\n"},
        {0, "msg %d", 0, true, prog() + "msg 7\n"},
        {1, "msg %d", 0, true, prog() + "disaster: msg 7\n"},
        {6, "msg %d", 0, false, "msg 7"},
        {103, "msg %d", ENOENT, true, prog() + "error: msg 7: No such file or directory"},
        {103, "msg %d", 0, true, prog() + "error: msg 7\n"},
        {8, "msg %d", 0, false, prog() + "msg 7\n"},
        {4, "done\n", 0, false, prog() + "warning: done\n"},
        {4, "", 0, false, prog() + "warning: \n"},
        {4, nullptr, 0, false, prog() + "warning: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << (c.fmt ? c.fmt : "(null)"));
        errno = c.err;
        Composed got = compose(c.code, c.fmt, 7);
        EXPECT_EQ(got.text, c.expected);
        EXPECT_EQ(got.error, c.error);
        if (c.code > 100) {
            EXPECT_EQ(errno, 0);
        }
    }
}

TEST(TracePluginMessageHook, CountsAsTheDefaultPrinterDoes)
{
    uint32_t before3 = gen_error_count[3], before4 = gen_error_count[4], total = gen_error_total;
    (void)compose(3, "e");
    (void)compose(103, "e");
    (void)compose(4, "w");
    (void)compose(8, "x");
    EXPECT_EQ(gen_error_count[3], before3 + 2);
    EXPECT_EQ(gen_error_count[4], before4 + 1);
    EXPECT_EQ(gen_error_total, total + 2);
}
