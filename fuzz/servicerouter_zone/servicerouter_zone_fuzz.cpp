// The service router's zone file: the input is written as the zone file of
// the zone "fuzz" in a private temporary directory (TMP points there) and
// read back for the router's port, as a plug-in that was not told where its
// router is does. Seeds name process 1 (always alive), so a well-formed one
// yields its port; seeds named bad_* are meant to yield none.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../fuzz_scratch.h"
#include "../fuzz_verdict.h"
#include "services/servicerouter_proxy/servicerouter_zone.h"
#include "shared/genout.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

const std::string& zoneFile()
{
    static const std::string path = [] {
        const std::string dir = kvt_fuzz::scratchDir("servicerouter_zone");
        if (setenv("TMP", dir.c_str(), 1) != 0) abort();
        return dir + "/svc_fuzz";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return -1;
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    const std::string& path = zoneFile();
    // A new file each time (see the switch-file target).
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!written) abort();
    const int32_t port = readZonePort("fuzz", nullptr, nullptr);
    kvt_fuzz::verdict(port != 0);
    return 0;
}
