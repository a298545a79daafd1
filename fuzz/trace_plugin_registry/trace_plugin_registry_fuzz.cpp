// Trace plug-in description files: the input is cut at NUL bytes into up to
// three description files ("0.udb", "1.udb", "2.udb") in the plug-in
// directory of a scratch installation, which also holds one library,
// "lib/present.so". The registry is reset and loads them at the first
// look-up; CPU major types and architecture numbers 0 to 63 are looked up.
// Nothing may crash, read out of bounds or leak, and a CPU plug-in found is
// a library that can be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../fuzz_scratch.h"
#include "dbserv/trace/trace_plugin_registry.h"
#include "shared/genout.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

void check(bool ok)
{
    if (!ok) abort();
}

constexpr int kFiles = 3;
constexpr int32_t kKeys = 64;

// A new file each time: truncating one that holds data makes some file
// systems write it out at close, which would make every input wait for the
// disk.
void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!written) abort();
}

// The scratch installation, made once: <dir>/site/trace/plugins holds the
// descriptions, <dir>/lib/present.so the one library.
const std::string& installation()
{
    static const std::string dir = [] {
        const std::string d = kvt_fuzz::scratchDir("registry");
        for (const char* sub : {"/site", "/site/trace", "/site/trace/plugins", "/lib"}) {
            if (mkdir((d + sub).c_str(), 0700) != 0) abort();
        }
        writeFile(d + "/lib/present.so", reinterpret_cast<const uint8_t*>("lib"), 3);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    const std::string& dir = installation();
    const std::string plugins = dir + "/site/trace/plugins/";

    size_t at = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = plugins + std::to_string(i) + ".udb";
        if (at > size || (i > 0 && at == size)) {
            unlink(path.c_str());
            continue;
        }
        const auto* cut = static_cast<const uint8_t*>(memchr(data + at, 0, size - at));
        const size_t end = cut ? static_cast<size_t>(cut - data) : size;
        writeFile(path, data + at, end - at);
        at = end + 1;
    }

    const std::string site = dir + "/site";
    // The same installation as type 3 and type 2: the second scan is skipped.
    trace_plugin_registry_reset_for_testing(site.c_str(), dir.c_str(), site.c_str(), dir.c_str());
    for (int32_t key = -1; key < kKeys; ++key) {
        if (const char* library = find_trace_cpu_plugin(key)) check(access(library, R_OK) == 0);
        const char* exec = nullptr;
        if (const char* service = find_trace_arch_plugin(key, &exec)) (void)strlen(service);
        if (exec) (void)strlen(exec);
    }
    trace_plugin_registry_reset_for_testing(nullptr, nullptr, nullptr, nullptr);
    return 0;
}
