// The configuration reader, its directive processor and the expression
// evaluator over arbitrary text: every input must end in tokens or in
// reported errors. The text is served from memory as the top file; every
// include names a file that cannot be opened.
// Seeds named bad_* are meant to make the reader report an error (an
// include is one here, as no included file can be opened).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../fuzz_verdict.h"
#include "shared/config/simple_evaluator.h"
#include "shared/config/simple_preprocessor.h"
#include "shared/config/simple_reader.h"
#include "shared/genout.h"

namespace {

std::string input;

FILE* open_from_memory(void*, const char* path, const char*)
{
    if (std::string(path) != "main.cfg" || input.empty()) return nullptr;
    return fmemopen(input.data(), input.size(), "r");
}

bool define_hooked(void*, const char* name)
{
    return name[0] == 'H';
}

const char* hooked_value(void*, const char* name)
{
    return name[1] == 'N' ? "0x10" : "linux";
}

void quiet(uint32_t, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    gen_message_hook = quiet;
    input.assign(reinterpret_cast<const char*>(data), size);
    simple_reader_hooks hooks;
    hooks.openFile = open_from_memory;
    hooks.isDefined = define_hooked;
    hooks.getValue = hooked_value;
    simple_macro_table macros;
    macros.set("__TOOLS_DIR__", "/tools");
    {
        simple_source_reader reader(false, size % 2 == 0, &macros, &hooks);
        const bool opened = reader.open("main.cfg");
        if (opened) {
            size_t total = 0;
            while (char* tok = reader.nextToken()) {
                total += std::string(tok).size();
                if (reader.atEndOfLine()) (void)reader.unquoteToken(tok);
            }
            (void)total;
        }
        kvt_fuzz::verdict(opened && !reader.errorSeen());
    }
    // The whole text as one condition.
    std::string expr(input.c_str());
    simple_preprocessor pp('%', &macros, &hooks);
    pp.define("X", expr.c_str());
    simple_integer_evaluator ev(&pp);
    (void)ev.evaluate(expr.c_str(), false);
    (void)ev.evaluate(expr.c_str(), true);
    return 0;
}
