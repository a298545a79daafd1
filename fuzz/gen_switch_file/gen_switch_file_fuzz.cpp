// Lines of a ".gsw" switch file: any text gives an accepted {name, 0|1} or
// a skipped line, never a read outside the line.
// Seeds named bad_* are meant to hold lines the reader warns about.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../fuzz_verdict.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"

namespace {

int g_messages = 0;

// Silent, but counts the reader's words about a line it skips.
void quiet(uint32_t, const char*, va_list)
{
    ++g_messages;
}

void checkLine(const uint8_t* data, size_t len, int32_t lineno)
{
    std::vector<char> line(data, data + len);
    line.push_back('\0');
    const char* name = nullptr;
    int value = -1;
    if (!GSwitch_ParseGswLine(line.data(), lineno, &name, &value)) return;
    if (value != 0 && value != 1) abort();
    if (name < line.data() || name >= line.data() + line.size() || *name == '\0') abort();
    for (const char* p = name; *p; ++p)
        if (*p <= ' ' || *p >= 0x7f) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    // Lines end at LF, CR or CR LF, as the file reader splits them.
    g_messages = 0;
    size_t start = 0;
    int32_t lineno = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n' && data[i] != '\r') continue;
        checkLine(data + start, i - start, ++lineno);
        if (i + 1 < size && data[i] == '\r' && data[i + 1] == '\n') ++i;
        start = i + 1;
    }
    kvt_fuzz::verdict(g_messages == 0);
    return 0;
}
