// Product-switch files: the input is written to a scratch file and read
// both as a switch file (name and decimal value per line) and as a switch
// groups database (its "groups" and "switches" naming users), for a user
// named in the seeds. The switch table is reset before each input. Nothing
// may crash, read out of bounds or leak. Seeds named *.udb must be read as a
// well-formed groups database (both sections present).
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../fuzz_scratch.h"
#include "../fuzz_verdict.h"
#include "shared/config/xswitch.h"
#include "shared/genout.h"

namespace {

bool g_badlyFormed = false;

// Silent, but notes the reader's word that a database lacks its sections.
void quiet(uint32_t, const char* format, va_list)
{
    if (format && strstr(format, "badly formed")) g_badlyFormed = true;
}

const std::string& scratchFile()
{
    static const std::string path = kvt_fuzz::scratchDir("xswitch") + "/switches";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    const std::string& path = scratchFile();
    // A new file each time: truncating one that holds data makes some file
    // systems write it out at close, which would make every input wait for
    // the disk.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (!written) abort();
    xswitch_set_defaults();
    xswitch_read_xsw_file(path.c_str());
    g_badlyFormed = false;
    const bool read = xswitch_read_udb_file(path.c_str(), "fuzzer");
    kvt_fuzz::verdict(read && !g_badlyFormed, "udb");
    return 0;
}
