// The service router's zone file.
#include "services/servicerouter_proxy/servicerouter_zone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "shared/config/attr_file.h"
#include "shared/config/simple_reader.h"
#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_lockfile.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"

namespace {

// How long lockZone waits for the zone lock before it gives up.
constexpr int32_t kZoneLockTimeout = 20;   // seconds
// A lock older than this is taken as stale. Both lockZone and ZoneFileWriter::lock pass this age.
constexpr int32_t kZoneLockStaleAge = 60;  // seconds

// A directory that only this user can reach: it exists (or is made) as a
// real directory, belongs to this user and grants nothing to others.
bool privateDirectory(const char* path, bool create)
{
    // A null or empty path fails, so an unset or empty XDG_RUNTIME_DIR is skipped.
    if (!path || !*path) return false;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test
    // below.
    if (lstat(path, &st) != 0) {
        if (!create || errno != ENOENT) return false;
        // EEXIST is accepted because another process may have made the directory between the two
        // calls. The second lstat then checks whatever is really there.
        if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
        if (lstat(path, &st) != 0) return false;
    }
    // Masking with 077 keeps the group and other bits. For example, mode 0700 passes and 0750
    // fails.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The per-user fallback of the temporary directory: XDG_RUNTIME_DIR when it
// is this user's private directory, else /tmp/svc-<uid>, made private.
char* perUserFallback()
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (privateDirectory(runtime, false)) return gen_strdup(runtime);
    // For example, effective uid 1000 gives "/tmp/svc-1000", which is made 0700 when it is
    // missing.
    char* dir = gen_asprintf("/tmp/svc-%u", static_cast<uint32_t>(geteuid()));
    if (privateDirectory(dir, true)) return dir;
    // Null here makes zoneBaseDirectory fall back to the library's temporary directory.
    gen_free_hook(dir);
    return nullptr;
}

// A zone file is believed only when it is a regular file of this user that
// nobody else may write.
bool trustedZoneFile(const char* path)
{
    struct stat st {};
    if (lstat(path, &st) != 0) return false;
    // Masking with 022 keeps only the group and other write bits. For example, 0644 passes and
    // 0664 fails. A symbolic link is never S_ISREG under lstat.
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// A null zone makes zoneNameToFileName report an error and return null. zoneFilePath then yields
// the plain "svc" path.
char* zonePathFor(const char* zone, const char* name, const char* directory)
{
    char* fileName = zoneNameToFileName(zone, name, directory, true);
    char* path = zoneFilePath(fileName);
    gen_free_hook(fileName);
    return path;
}

}  // namespace

char* zoneBaseDirectory()
{
    // TMP and TEMP are the user's own choice; without them the shared
    // temporary directory is not used.
    for (const char* var : {"TMP", "TEMP"}) {
        const char* v = getenv(var);
        if (v && *v) return gen_strdup(v);
    }
    char* fallback = perUserFallback();
    if (fallback) return fallback;
    // This is the last resort, reached only when no per-user directory could be had.
    return gen_strdup(gen_tmpdir_hook(nullptr));
}

char* zoneFilePath(const char* fileName)
{
    char* base = zoneBaseDirectory();
    // A zone is appended to the whole joined path. For example, base "/run/user/1000" with zone
    // "A" gives "/run/user/1000/svc_A".
    char* path = gen_path_join(base, "svc");
    gen_free_hook(base);
    if (fileName && *fileName) {
        char* withZone = gen_asprintf("%s_%s", path, fileName);
        gen_free_hook(path);
        path = withZone;
    }
    return path;
}

char* zoneNameToFileName(const char* zone, const char* /*name*/, const char* /*directory*/, bool /*primary*/)
{
    if (!zone) {
        gen_error("Non-IDE app attemp to call zoneNameToFileName");
        return nullptr;
    }
    // The zone text itself is the file name. The name and directory arguments play no part.
    return gen_strdup(zone);
}

bool lockZone(ServiceRouterZoneLock* lock, const char* zone, const char* name, const char* directory)
{
    // The lock is cleared first, so a failed attempt leaves it in the not-held state. unlockZone
    // treats that state as nothing to release.
    lock->handle = nullptr;
    lock->held = false;
    char* path = zonePathFor(zone, name, directory);
    gen_lock_record* record = nullptr;
    // This waits up to kZoneLockTimeout seconds. Success needs both a true result and a record.
    int ok = gen_lockfile_basic(path, &record, kZoneLockTimeout, kZoneLockStaleAge);
    gen_free_hook(path);
    if (!ok || !record) return false;
    lock->handle = record;
    lock->held = true;
    return true;
}

bool unlockZone(ServiceRouterZoneLock* lock)
{
    // A null or unheld lock counts as released, so a second unlockZone returns true.
    if (!lock || !lock->held) return true;
    int ok = gen_unlockfile(lock->handle);
    // The state is cleared even when the release failed, so the handle is not released twice.
    lock->handle = nullptr;
    lock->held = false;
    return ok != 0;
}

int32_t readZonePort(const char* zone, const char* name, const char* directory)
{
    char* path = zonePathFor(zone, name, directory);
    // A file that fails the ownership and mode check is not read at all, and 0 means no router.
    if (!trustedZoneFile(path)) {
        gen_free_hook(path);
        return 0;
    }
    simple_reader_hooks hooks;
    AttrFile* file = new AttrFile("Service Router", &hooks, false);
    bool read = file->read(path);
    gen_free_hook(path);
    // A missing key gives -1, and so does a failed read. Either way the result is 0.
    int32_t port = read ? file->getOptInt32("Port", -1) : -1;
    int32_t pid = read ? file->getOptInt32("Pid", -1) : -1;
    delete file;
    if (port == -1 || pid == -1) return 0;
    // A file whose process is gone names a port that nobody serves, so it also gives 0.
    return gen_process_alive(pid) ? port : 0;
}

void removeZoneFile(const char* zone, const char* name, const char* directory)
{
    char* path = zonePathFor(zone, name, directory);
    (void)V_unlink(path);
    gen_free_hook(path);
}

ZoneFileWriter::ZoneFileWriter(int32_t port, const char* zone, const char* name, const char* directory)
{
    // The directory is made 0750 and its result is ignored. Whether the file really got written is
    // recorded in written_.
    char* base = zoneBaseDirectory();
    (void)gen_mkdir_p(base, 0750);
    gen_free_hook(base);
    fileName_ = zonePathFor(zone, name, directory);
    simple_reader_hooks hooks;
    AttrFile* file = new AttrFile("Service Router", &hooks, false);
    file->setInt32("Port", port);
    // This process's pid lets readZonePort reject the file once this router has exited.
    file->setInt32("Pid", gen_getpid());
    written_ = file->write(fileName_);
    delete file;
}

// All nesting levels are unwound, so locks still held are released before the names are freed.
ZoneFileWriter::~ZoneFileWriter()
{
    while (nesting_ > 0) unlock();
    gen_free_hook(fileName_);
    gen_free_hook(secondFileName_);
}

bool ZoneFileWriter::lock(bool* staleBroken)
{
    if (staleBroken) *staleBroken = false;
    // A nested call only counts. The locks are taken on the first level alone.
    if (nesting_ > 0) {
        ++nesting_;
        return true;
    }
    uint8_t error = 0;
    // A time-out of 0 means the call does not wait. The error byte is not inspected.
    if (!gen_lockfile(fileName_, &firstLock_, 0, kZoneLockStaleAge, &error) || !firstLock_) {
        firstLock_ = nullptr;
        return false;
    }
    // When the second lock fails, the first is released again, so no half-held pair remains.
    if (secondFileName_ && !gen_lockfile(secondFileName_, &secondLock_, 0, kZoneLockStaleAge, &error)) {
        secondLock_ = nullptr;
        (void)gen_unlockfile(firstLock_);
        firstLock_ = nullptr;
        return false;
    }
    nesting_ = 1;
    return true;
}

bool ZoneFileWriter::unlock()
{
    if (nesting_ <= 0) return false;
    // Only the call that brings nesting to 0 releases anything.
    if (--nesting_ > 0) return true;
    bool ok = true;
    // Locks are released in the reverse order of taking. Both releases are tried, and a failure of
    // either makes the result false.
    if (secondLock_ && !gen_unlockfile(secondLock_)) ok = false;
    secondLock_ = nullptr;
    if (firstLock_ && !gen_unlockfile(firstLock_)) ok = false;
    firstLock_ = nullptr;
    return ok;
}

void ZoneFileWriter::remove()
{
    // Unlink results are ignored, so a file that is already gone is no error.
    if (fileName_) (void)V_unlink(fileName_);
    if (secondFileName_) (void)V_unlink(secondFileName_);
}
