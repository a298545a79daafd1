// The service router's zone file: a small attribute file in the temporary
// directory ("svc", or "svc_" and the zone name) that holds the TCP port and
// the process id of a running router, guarded by the host library's lock
// files. A plug-in that was not told where its router is reads it.
//
// The temporary directory is TMP, else TEMP, else a per-user directory
// (XDG_RUNTIME_DIR, else "/tmp/svc-<uid>" made 0700), never the shared
// world-writable /tmp itself, so that no other local user can plant a zone
// file that sends this process to a port of theirs. A zone file that is not
// owned by this user, or that others may write, is not believed.
#pragma once

#include <cstdint>

struct gen_lock_record;

// The lock of one caller: the handle of the held lock and whether it is held.
struct ServiceRouterZoneLock {
    gen_lock_record* handle = nullptr;
    bool held = false;
};

// The directory in which zone files live (a new text).
char* zoneBaseDirectory();
// The zone file's path for a file name (null or empty: "svc"); a new text.
char* zoneFilePath(const char* fileName);
// A copy of the zone name; a null zone is an error on every look-up.
char* zoneNameToFileName(const char* zone, const char* name, const char* directory, bool primary);

// Takes the zone lock (20 s time-out, 60 s stale age).
bool lockZone(ServiceRouterZoneLock* lock, const char* zone, const char* name, const char* directory);
// Releases a held lock; true when nothing was held or the release worked.
bool unlockZone(ServiceRouterZoneLock* lock);
// The port of the zone's running router, or 0.
int32_t readZonePort(const char* zone, const char* name, const char* directory);
// Deletes the zone file; a missing file is no error.
void removeZoneFile(const char* zone, const char* name, const char* directory);

// The writer side, which belongs to a router: writes "Port" and "Pid" (this
// process) into the zone file. Nothing in this program creates one.
class ZoneFileWriter {
public:
    ZoneFileWriter(int32_t port, const char* zone, const char* name, const char* directory);
    ~ZoneFileWriter();
    ZoneFileWriter(const ZoneFileWriter&) = delete;
    ZoneFileWriter& operator=(const ZoneFileWriter&) = delete;

    // Nested: only the first call takes the lock (no waiting, 60 s stale
    // age); staleBroken tells whether a stale lock was broken.
    bool lock(bool* staleBroken);
    bool unlock();
    void remove();
    bool written() const { return written_; }

private:
    gen_lock_record* firstLock_ = nullptr;
    gen_lock_record* secondLock_ = nullptr;
    int32_t nesting_ = 0;
    char* fileName_ = nullptr;
    char* secondFileName_ = nullptr;
    bool written_ = false;
};
