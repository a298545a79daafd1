/*
 * Creates a POSIX shared-memory segment under a fresh key with shm_open, sizes it with ftruncate,
 * and copies the given bytes to its start through a temporary mapping. ok_ records success, and
 * the destructor unlinks the segment only in that case.
 */
#include "support/raw_trace_segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/shm_peer.h"

namespace kvt_test {

RawTraceSegment::RawTraceSegment(size_t size, const std::vector<uint8_t>& contents)
{
    // Contents longer than the segment leave ok_ false, and no segment is made.
    if (contents.size() > size) return;
    // Keys of their own: 0x5B, 16 bits of the process id, a counter; a name
    // in use is skipped.
    static uint32_t counter = 0;
    int fd = -1;
    for (int tries = 0; tries < 256 && fd < 0; tries++) {
        // For pid 0x1234 and counter 1 the key is 0x5B123401. Only the counter's low byte is used,
        // so the 256 tries cover each of its values once.
        key_ = 0x5B000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFF) << 8) | (++counter & 0xFF);
        fd = shm_open(segmentName(key_).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        // O_EXCL makes an existing name fail with EEXIST, which moves on to the next key; any
        // other error returns with ok_ false.
        if (fd < 0 && errno != EEXIST) return;
    }
    if (fd < 0) return;
    ok_ = ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (ok_ && !contents.empty()) {
        void* view = mmap(nullptr, contents.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok_ = view != MAP_FAILED;
        if (ok_) {
            memcpy(view, contents.data(), contents.size());
            munmap(view, contents.size());
        }
    }
    close(fd);
    // A failure after creation unlinks the segment at once, since the destructor removes only
    // segments with ok_ set.
    if (!ok_) removePeerSegment(key_);
}

RawTraceSegment::~RawTraceSegment()
{
    if (ok_) removePeerSegment(key_);
}

}  // namespace kvt_test
