#include "shared/platform/platform_shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int kvt_shm_create_new(const char* name, uint64_t size)
{
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    // The pages of a shared-memory object are taken on first write: without
    // reserving them here, an object the system cannot hold would be
    // "created" and its writer killed by SIGBUS later. A file system that
    // cannot reserve keeps the plain size.
    if (rc == 0 && size > 0) {
        const int err = posix_fallocate(fd, 0, static_cast<off_t>(size));
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
            errno = err;
            rc = -1;
        }
    }
    if (rc != 0) {
        const int saved = errno;
        shm_unlink(name);
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

namespace {

// Opens a name that another process may have made: without waiting (a FIFO
// would otherwise hold the open until a writer comes, for ever once its
// name is gone), and only a regular file, the one kind of object shm_open
// makes: a FIFO, a device or a directory fails with EINVAL.
int openObject(const char* name, int flags)
{
    const int fd = shm_open(name, flags | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st = {};
    const int saved = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (saved != 0) {
        close(fd);
        errno = saved;
        return -1;
    }
    // Reads and writes of a regular file do not wait on O_NONBLOCK; the flag
    // is cleared all the same, so that the descriptor is an ordinary one.
    const int fl = fcntl(fd, F_GETFL);
    if (fl != -1) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int kvt_shm_open_existing(const char* name)
{
    int fd = openObject(name, O_RDWR);
    if (fd < 0 && errno == EACCES) fd = openObject(name, O_RDONLY);
    return fd;
}

int kvt_shm_open_read(const char* name)
{
    return openObject(name, O_RDONLY);
}

int64_t kvt_shm_size(int fd)
{
    struct stat st = {};
    if (fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

void* kvt_shm_map(int fd, uint64_t size, bool read_only)
{
    if (size == 0 || size > static_cast<uint64_t>(SIZE_MAX)) {
        errno = EINVAL;
        return nullptr;
    }
    const int prot = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
    void* view = mmap(nullptr, static_cast<size_t>(size), prot, MAP_SHARED, fd, 0);
    return view == MAP_FAILED ? nullptr : view;
}

int64_t kvt_shm_read(int fd, void* buf, uint64_t size)
{
    return kvt_shm_read_at(fd, buf, size, 0);
}

int64_t kvt_shm_read_at(int fd, void* buf, uint64_t size, uint64_t offset)
{
    if (size > static_cast<uint64_t>(INT64_MAX) || offset > static_cast<uint64_t>(INT64_MAX) - size) {
        errno = EINVAL;
        return -1;
    }
    auto* out = static_cast<char*>(buf);
    uint64_t done = 0;
    while (done < size) {
        // Pieces of at most 1 GiB: a single read returns at most ~2 GiB.
        const uint64_t want = size - done < (1u << 30) ? size - done : (1u << 30);
        const ssize_t n = pread(fd, out + done, static_cast<size_t>(want), static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

void kvt_shm_path(const char* name, char* buf, uint64_t size)
{
    if (size == 0) return;
    snprintf(buf, static_cast<size_t>(size), "/dev/shm%s", name);
}

int kvt_shm_unmap(void* view, uint64_t size)
{
    return munmap(view, static_cast<size_t>(size)) == 0 ? 0 : -1;
}

int kvt_shm_close(int fd)
{
    return close(fd) == 0 ? 0 : -1;
}

int kvt_shm_unlink(const char* name)
{
    return shm_unlink(name) == 0 ? 0 : -1;
}

int kvt_shm_unlink_in_handler(const char* name)
{
    // The objects shm_open makes live as files of this directory; unlink is
    // on the list of functions a signal handler may call, shm_unlink is not.
    static const char kDir[] = "/dev/shm";
    char path[sizeof kDir + KVT_SHM_HANDLER_NAME_MAX];
    size_t n = 0;
    for (const char* p = kDir; *p; ++p) path[n++] = *p;
    for (const char* p = name; *p; ++p) {
        if (n + 1 >= sizeof path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        path[n++] = *p;
    }
    path[n] = '\0';
    return unlink(path) == 0 ? 0 : -1;
}
