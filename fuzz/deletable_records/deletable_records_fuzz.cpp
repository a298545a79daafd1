// Data files of per-session deletable data over arbitrary bytes: every
// record handed back is whole and lies within the file, reading stops at a
// length that runs past the end, and nothing is allocated for bytes that
// are not there. The same bytes, read as an entry name, give an owner id.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/inddeletable.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// One in-memory file for all runs, named through /proc.
const std::string& dataFile(int* fd_out)
{
    static int fd = memfd_create("deletable_records", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    *fd_out = fd;
    return path;
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = -1;
    const std::string& path = dataFile(&fd);
    check(fd >= 0);
    check(ftruncate(fd, 0) == 0);
    check(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));

    int32_t count = -1;
    char** records = gen_read_deletable_data_file(path.c_str(), &count, false);
    check(count >= 0);
    check((count == 0) == (records == nullptr));
    // Walk the bytes as the format says and compare every record.
    size_t off = 0;
    int32_t i = 0;
    while (4 <= size - off) {
        const uint32_t len = le32(data + off);
        off += 4;
        if (len > size - off) break;
        check(i < count);
        check(len == 0 || memcmp(records[i], data + off, len) == 0);
        off += len;
        ++i;
    }
    check(i == count);
    for (int32_t k = 0; k < count; ++k) gen_free_hook(records[k]);
    gen_free_hook(records);

    const std::string name(reinterpret_cast<const char*>(data), size);
    bool has_owner = true;
    const int32_t pid = gen_deletable_owner_pid(name.c_str(), &has_owner);
    if (!has_owner) check(pid == 0);
    return 0;
}
