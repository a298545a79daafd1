// JSON message splitter over any byte stream: fed whole and fed in pieces
// (cut where the first bytes of the input say), it reads only the bytes it
// is given and puts every byte of the chunks back. When no feed reports an
// error, both ways deliver the same messages, each an object, and name the
// same runs of text outside them at the same lines, in the same order.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_types.h"
#include "shared/gen_strbuf.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

void quiet(uint32_t, const char*, va_list) {}

class Collector : public JSONMessageHandler {
public:
    void handleMsg(JsValue* msg) override
    {
        StringBuffer sb;
        JsValue_Print(&sb, msg);
        got.emplace_back(sb.text() ? sb.text() : "", static_cast<size_t>(sb.length()));
        check(msg && msg->kind == JS_OBJECT);
    }
    void handleTextOutside(uint64_t line) override
    {
        got.push_back("outside at line " + std::to_string(line));
    }
    std::vector<std::string> got;
};

// Feeds one chunk from a writable copy and checks that it is given back.
bool feedChunk(Collector& c, const uint8_t* data, size_t n)
{
    std::string chunk(reinterpret_cast<const char*>(data), n);
    const std::string before = chunk;
    const bool ok = c.feed(chunk.data(), static_cast<int32_t>(n));
    check(chunk == before);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    gen_message_hook = quiet;
    const uint32_t seed = data[0] | (static_cast<uint32_t>(data[1]) << 8);
    data += 2;
    size -= 2;

    Collector whole;
    const bool wholeOk = feedChunk(whole, data, size);

    Collector pieces;
    bool piecesOk = true;
    uint32_t state = seed | 1;
    size_t at = 0;
    while (at < size) {
        state = state * 1103515245u + 12345u;
        size_t n = 1 + (state >> 16) % 64;
        if (n > size - at) n = size - at;
        piecesOk = feedChunk(pieces, data + at, n) && piecesOk;
        at += n;
    }
    if (wholeOk && piecesOk) check(whole.got == pieces.got);
    return 0;
}
