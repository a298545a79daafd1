// The router proxy's command-line options: the input is an argument vector
// (arguments separated by NUL bytes, after the program name) read by
// parseOptions. Every option it recognises must leave the vector with its
// value, and no argument left behind may still read as an option. A log file
// that an option names is made in a scratch directory; inputs with a path
// separator are skipped, so that none is made elsewhere. Seeds named bad_*
// hold debugging options that do not go together (parseOptions refuses them).
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz_args.h"
#include "../fuzz_scratch.h"
#include "../fuzz_verdict.h"
#include "services/servicerouter_proxy/servicerouter_options.h"
#include "shared/genout.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

constexpr size_t kMaxArgs = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096 || memchr(data, '/', size) || memchr(data, '\\', size)) return -1;
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    static const std::string scratch = kvt_fuzz::scratchDir("servicerouter_options");
    static const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || chdir(scratch.c_str()) != 0) abort();

    // The arguments, each a terminated copy.
    kvt_fuzz::CommandLine line(data, size, kMaxArgs);
    std::vector<char*>& argv = line.argv;
    int& argc = line.argc;
    const int before = argc;
    (void)ServiceRouter_ProxySettings::hasRouterOptions(argc, argv.data());
    {
        ServiceRouter_ProxySettings settings;
        const bool consistent = settings.parseOptions(&argc, argv.data());
        kvt_fuzz::verdict(consistent);
        if (argc < 1 || argc > before || argv[static_cast<size_t>(argc)] != nullptr) abort();
        for (int i = 1; i < argc; ++i)
            if (ServiceRouter_ProxySettings::isRouterOption(argc, argv.data(), i, nullptr)) abort();
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(scratch, ec))
        std::filesystem::remove_all(e.path(), ec);
    if (fchdir(home) != 0) abort();
    return 0;
}
