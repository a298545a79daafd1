// The runtime's command-line splitter and builder on arbitrary bytes.
//
// Splitting must end every vector with NULL and give the count it stores;
// a vector of plain arguments (no quote or backslash bytes, none empty)
// built into a line and split again with escape decoding comes back
// unchanged; normalising shell quotes never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/libcxxutil/ut_system.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

std::vector<std::string> split(const char* line, bool dash, bool decode)
{
    int32_t argc = -1;
    char** argv = ut_split_command_line(line, &argc, dash, decode);
    check(argv != nullptr && argc >= 0 && argv[argc] == nullptr);
    std::vector<std::string> out;
    for (int32_t i = 0; i < argc; i++) {
        check(argv[i] != nullptr);
        out.emplace_back(argv[i]);
    }
    ut_strvec_free(argv);
    return out;
}

bool plain(const std::string& a)
{
    return !a.empty() && a.find_first_of("\"'\\") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL when used as C text
    for (int flags = 0; flags < 4; flags++) {
        std::vector<std::string> args = split(text.c_str(), flags & 1, flags & 2);
        if (flags & 1) check(args.empty() || args[0][0] == '-');
    }
    std::vector<std::string> args = split(text.c_str(), false, false);
    bool allPlain = !args.empty();
    for (const std::string& a : args) allPlain = allPlain && plain(a);
    if (allPlain) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char* line = ut_build_command_line(argv.data());
        check(split(line, false, true) == args);
        gen_free_hook(line);
    }
    char* normal = ut_normalise_quotes(text.c_str());
    check(normal != nullptr);
    gen_free_hook(normal);
    return 0;
}
