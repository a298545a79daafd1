// A private scratch directory for a fuzz target: made at first use under
// $TMPDIR (else /tmp) as "kvt_fuzz_<name>_XXXXXX", and removed with all it
// holds when the process ends normally, so that corpus replays under CTest
// leave nothing behind (a crash leaves it for inspection).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvt_fuzz {

inline const std::string& scratchDir(const char* name)
{
    static std::string dir;
    if (!dir.empty()) return dir;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvt_fuzz_" + name + "_XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    dir = pattern;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return dir;
}

}  // namespace kvt_fuzz
