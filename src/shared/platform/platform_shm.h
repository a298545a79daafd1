// POSIX shared-memory objects: the one place that calls shm_open, fstat,
// pread, mmap and munmap for named segments. Names are full POSIX object names
// ("/NAME"). Every function keeps errno as the system call left it.
#pragma once

#include <cstdint>

// Creates a new object of size bytes, read-write, failing with EEXIST when
// the name is in use. Returns the descriptor or -1. A failure after the
// object was made (the size could not be set) removes it again.
[[nodiscard]] int kvt_shm_create_new(const char* name, uint64_t size);
// Opens an existing object: read-write when allowed, else read-only.
// Returns the descriptor or -1 (ENOENT when there is none). The open never
// waits, and only a regular file is taken: a FIFO, a device or a directory
// under the name fails with EINVAL.
[[nodiscard]] int kvt_shm_open_existing(const char* name);
// Opens an existing object for reading only, as kvt_shm_open_existing
// does. Returns the descriptor or -1.
[[nodiscard]] int kvt_shm_open_read(const char* name);
// The size of the object behind the descriptor, or -1.
[[nodiscard]] int64_t kvt_shm_size(int fd);
// Maps size bytes of the object shared, for reading only or for reading and
// writing. Null on failure (a size of 0 fails with EINVAL).
[[nodiscard]] void* kvt_shm_map(int fd, uint64_t size, bool read_only);
// Copies bytes of the object from its start into buf: at most size bytes,
// fewer when the object ends before (it may have shrunk). Returns the bytes
// copied, or -1. A read never faults the way a load from a view of a
// shrunken object does.
[[nodiscard]] int64_t kvt_shm_read(int fd, void* buf, uint64_t size);
// The same from byte offset of the object on: fewer bytes (none) when the
// object ends before offset + size (before offset). -1 (EINVAL) when
// offset + size does not fit a file offset.
[[nodiscard]] int64_t kvt_shm_read_at(int fd, void* buf, uint64_t size, uint64_t offset);
// Where the object of a name lives on this system ("/dev/shm/NAME" for
// "/NAME"), written into buf of size bytes (cut short when it does not fit).
void kvt_shm_path(const char* name, char* buf, uint64_t size);
// Unmaps a view; 0 or -1.
int kvt_shm_unmap(void* view, uint64_t size);
// Closes a descriptor; 0 or -1.
int kvt_shm_close(int fd);
// Removes the name; 0 or -1 (ENOENT when it is gone already).
int kvt_shm_unlink(const char* name);
// The same for a signal handler: async-signal-safe (a plain unlink of the
// object's file, which this system keeps in /dev/shm; no allocation). A name
// longer than KVT_SHM_HANDLER_NAME_MAX characters fails with ENAMETOOLONG.
constexpr unsigned KVT_SHM_HANDLER_NAME_MAX = 64;
int kvt_shm_unlink_in_handler(const char* name);
