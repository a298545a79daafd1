/*
 * Checks, reads, creates and unlinks segments named "/KVT_<key>" with shm_open, mmap and
 * shm_unlink directly. Each call opens its own descriptor and closes it before returning, and a
 * mapping lasts only for one copy.
 */
#include "support/shm_peer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kvt_test {

std::string segmentName(uint32_t key)
{
    return "/KVT_" + std::to_string(key);
}

bool segmentExists(uint32_t key)
{
    // Opening read-only is enough to tell whether the segment exists; the descriptor is closed at
    // once.
    const int fd = shm_open(segmentName(key).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::vector<uint8_t> readSegment(uint32_t key)
{
    const int fd = shm_open(segmentName(key).c_str(), O_RDONLY, 0);
    if (fd < 0) return {};
    struct stat st = {};
    std::vector<uint8_t> out;
    // A zero-sized segment, or a failed fstat or mmap, yields an empty vector, as a missing
    // segment does.
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void* view = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) {
            out.assign(static_cast<uint8_t*>(view), static_cast<uint8_t*>(view) + st.st_size);
            munmap(view, static_cast<size_t>(st.st_size));
        }
    }
    close(fd);
    return out;
}

bool createPeerSegment(uint32_t key, uint32_t size, uint8_t fill)
{
    // O_EXCL makes an existing name fail, which returns false without touching that segment.
    const int fd = shm_open(segmentName(key).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, size) == 0;
    // A size of 0 skips mmap, which rejects a zero length.
    if (ok && size > 0) {
        void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok = view != MAP_FAILED;
        if (ok) {
            memset(view, fill, size);
            munmap(view, size);
        }
    }
    close(fd);
    return ok;
}

void removePeerSegment(uint32_t key)
{
    // Errors, such as a missing segment, are ignored.
    shm_unlink(segmentName(key).c_str());
}

}  // namespace kvt_test
