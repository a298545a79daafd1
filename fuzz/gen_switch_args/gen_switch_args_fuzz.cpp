// Named feature switches set on the command line: the input is an argument
// vector (arguments separated by NUL bytes, after the program name) that
// switch initialisation reads: "-KVTX<name>" / "-KVTZ<name>" and the
// argument forms "-KVTArgX<name>" / "-KVTArgZ<name>", up to "--". Every
// switch argument must leave the vector, and none may be left before "--".
// Before each input the initialisation is forgotten and every switch is put
// back to its value at the start, so inputs do not see each other. Seeds
// named bad_* name switches that do not exist (or none at all).
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../fuzz_args.h"
#include "../fuzz_verdict.h"
#include "shared/gen_alloc.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"

namespace {

constexpr size_t kMaxArgs = 256;

bool g_refused = false;

// Silent, but notes the word that a switch argument named no switch.
void quiet(uint32_t, const char* format, va_list)
{
    if (format && strstr(format, "No KVT")) g_refused = true;
}

bool isSwitchArgument(const char* a)
{
    return !strncmp(a, "-KVTX", 5) || !strncmp(a, "-KVTZ", 5) || !strncmp(a, "-KVTArgX", 8) ||
           !strncmp(a, "-KVTArgZ", 8);
}

// Every switch with its value and its value's origin at the start, before
// any input (no switch variable in the environment).
std::vector<std::pair<GSwitch*, std::pair<uint8_t, uint32_t>>>& startValues()
{
    static auto* saved = [] {
        std::vector<std::string> vars;
        for (char** e = environ; e && *e; ++e)
            if (!strncmp(*e, "KVT_GSW_", 8)) vars.emplace_back(*e, strcspn(*e, "="));
        for (const std::string& v : vars) unsetenv(v.c_str());
        GSwitch_RegisterAll();
        int32_t count = 0;
        GSwitch** all = nullptr;
        GSwitch_GetAll(&count, &all);
        auto* list = new std::vector<std::pair<GSwitch*, std::pair<uint8_t, uint32_t>>>;
        for (int32_t i = 0; i < count; ++i) list->push_back({all[i], {all[i]->value, all[i]->source}});
        gen_free_hook(all);
        return list;
    }();
    return *saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return -1;
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    auto& start = startValues();

    kvt_fuzz::CommandLine line(data, size, kMaxArgs);
    const std::vector<std::string>& texts = line.texts;
    std::vector<char*>& argv = line.argv;
    int& argc = line.argc;

    g_refused = false;
    GSwitch_ForgetInitForTesting();
    GSwitch_Init(&argc, argv.data());
    if (argc < 1 || argc > static_cast<int>(texts.size()) || argv[static_cast<size_t>(argc)] != nullptr)
        abort();
    for (int i = 1; i < argc && strcmp(argv[static_cast<size_t>(i)], "--") != 0; ++i)
        if (isSwitchArgument(argv[static_cast<size_t>(i)])) abort();
    kvt_fuzz::verdict(!g_refused);

    GSwitch_ForgetInitForTesting();
    for (auto& [sw, value] : start) {
        sw->value = value.first;
        sw->source = value.second;
    }
    return 0;
}
