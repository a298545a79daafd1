// A private scratch directory for a fuzz target: made at first use under
// $TMPDIR (else /dev/shm where it can be written, else /tmp) as
// "kvt_fuzz_<name>_XXXXXX", and removed with all it holds when the process
// ends normally, so that corpus replays under CTest leave nothing behind (a
// crash leaves it for inspection). The targets make and remove files at
// every input: in memory that costs a fraction of what a disk file
// system's journal does.
#pragma once

#include <unistd.h>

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
    if (!tmp || !*tmp) tmp = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(tmp) + "/kvt_fuzz_" + name + "_XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    dir = pattern;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return dir;
}

}  // namespace kvt_fuzz
