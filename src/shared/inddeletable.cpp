// Per-session deletable data: entry directories and data files owned by
// processes, the clean-up of entries whose owners are gone, and the
// collection of records left behind.
#include "shared/inddeletable.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_file.h"
#include "shared/gen_filecontent.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_host.h"
#include "shared/gen_lockfile.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"

namespace {

// Names of data files start with this prefix. gen_deletable_owner_pid, data_file_selected and
// gen_clean_deletable_dir test for it, and data_name_matches skips exactly its length.
const char* const kDataPrefix = "DATA_PID_";
// Names marker files in an entry directory that list further owners; has_running_alternate reads
// the pid that follows this prefix.
const char* const kAlternatePrefix = "ALTERNATE_PID_";
// Made private, as everything this program makes in the temporary directory.
const int kAreaMode = 0700;
// Passed as the stale age to gen_lockfile_basic for every directory lock taken here.
const int32_t kStaleAge = 100;
// Lock timeout used by clean-up and collection; adding and removing this process's own data pass
// -1 instead.
const int32_t kCleanTimeout = 30;

// Set before any work, so a failed computation (no temporary directory or no user) is not retried.
// Both paths then stay null until gen_deletable_reset_for_testing.
bool g_dirs_computed = false;
char* g_deletable_dir = nullptr;
char* g_session_dir = nullptr;
// Suffix counter for entry directories, shared by every gen_make_deletable_tmpdir_pid call in the
// process; it wraps from INT32_MAX to 1.
int32_t g_dir_counter = 0;

// Fills both cached paths once. The deletable directory is tmp joined with the prefix and the user
// name, plus a separator. The session directory is tmp, a separator if needed, then the session
// leaf with host and user, ending in a separator.
void compute_dirs()
{
    if (g_dirs_computed) return;
    g_dirs_computed = true;
    const char* tmp = gen_tmpdir_hook(nullptr);
    // An empty temporary directory counts as none, which also keeps tmp[n - 1] below in range.
    if (!tmp || !*tmp) return;
    char* user = gen_getusername();
    if (!user) return;
    const char sep[2] = {gen_path_separator, '\0'};
    char* leaf = gen_strcat2(gen_deletable_prefix(), user);
    g_deletable_dir = gen_strcat2_free(gen_path_join(tmp, leaf), sep);
    gen_free_hook(leaf);
    const size_t n = strlen(tmp);
    // The separator is inserted only when tmp does not already end in one, so "/tmp/" does not
    // produce a doubled separator.
    g_session_dir = gen_strcat7(tmp, gen_is_path_separator(tmp[n - 1]) ? "" : sep, "KVTSessionData_",
                                gen_gethostname(), "_", user, sep);
    gen_free_hook(user);
}

// Only a result of 1 from gen_lockfile_basic counts as locked; any other result gives null, which
// every caller treats as failure.
gen_lock_record* lock_dir(const char* dir, int32_t timeout)
{
    gen_lock_record* lock = nullptr;
    if (gen_lockfile_basic(dir, &lock, timeout, kStaleAge) != 1) return nullptr;
    return lock;
}

// Decimal digits at p, saturated at INT32_MAX; 0 without any. Neither
// blanks nor a sign may lead, and errno is left as it was.
int32_t read_id(const char* p)
{
    // A leading non-digit gives 0, so "PID_x" yields owner id 0.
    if (*p < '0' || *p > '9') return 0;
    // errno is restored so that a range error from the conversion does not reach callers that
    // later report strerror(errno).
    const int saved = errno;
    const int64_t v = gen_strtoll_impl(p, nullptr, 10);
    errno = saved;
    // Example: "99999999999_a" converts to 99999999999 and is clamped to 2147483647.
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

// An owner is gone when it does not run or is this very process.
bool owner_gone(int32_t pid)
{
    // Counting this process as gone lets a process clean up and collect its own entries.
    return pid == gen_getpid() || !gen_process_alive(pid);
}

// The data name of "DATA_PID_<pid>_<name>_": everything after the owner
// part up to the closing '_', so that names holding '_' are found too.
bool data_name_matches(const char* entry, const char* name)
{
    // Skips the data prefix and then any extra underscores; the owner part runs up to the next
    // underscore.
    const char* p = entry + strlen(kDataPrefix);
    while (*p == '_') ++p;
    const char* owner_end = strchr(p, '_');
    if (!owner_end) return false;
    const char* s = owner_end + 1;
    size_t len = strlen(s);
    // Only one trailing underscore is dropped. Example: "DATA_PID_12_my_name_" gives s "my_name_"
    // and len 7, which matches the name "my_name".
    if (len > 0 && s[len - 1] == '_') --len;
    // A null or empty name matches nothing here, although data_file_selected still takes files
    // that have no owner part.
    if (len == 0 || !name || strlen(name) != len) return false;
    return gen_strnequal(s, name, len) != 0;
}

// Whether a data file in a listing is one to take for name: its owner is
// gone (or is this process), and it has no owner part or carries the name.
bool data_file_selected(const char* entry, const char* name)
{
    if (!gen_strprefix(entry, kDataPrefix)) return false;
    bool has_owner = false;
    const int32_t pid = gen_deletable_owner_pid(entry, &has_owner);
    // A file whose owner still runs, and is not this process, is left for that owner.
    if (has_owner && !owner_gone(pid)) return false;
    return !has_owner || data_name_matches(entry, name);
}

bool usable_dir(const char* dir)
{
    // The root directory is refused, so locking, listing and removal never act on it.
    return dir && *dir && strcmp(dir, "/") != 0 && gen_isdir(dir) == 1;
}

// Removes dir when it holds nothing; false when that removal failed.
bool remove_if_empty(const char* dir)
{
    // When the emptiness test does not report 1 (not empty, or failed), nothing is removed and
    // true is returned. ENOENT counts as success because another process may have removed the
    // directory first.
    if (gen_dir_is_empty(dir) != 1) return true;
    return ::rmdir(dir) == 0 || errno == ENOENT;
}

// Whether a named further owner of an entry directory still runs.
bool has_running_alternate(const char* entry_dir)
{
    gen_diriter it;
    // If the directory cannot be listed, no running alternate is reported and the caller removes
    // the entry directory.
    if (!gen_diriter_open(&it, entry_dir)) return false;
    bool running = false;
    while (const char* n = gen_diriter_next(&it)) {
        if (!gen_strprefix(n, kAlternatePrefix)) continue;
        const char* p = n + strlen(kAlternatePrefix);
        while (*p == '_') ++p;
        const int32_t pid = read_id(p);
        // An alternate naming this process does not keep the directory, in line with owner_gone.
        if (pid != gen_getpid() && gen_process_alive(pid)) {
            running = true;
            break;
        }
    }
    gen_diriter_close(&it);
    return running;
}

// Appends the records of one array to another, freeing the first array.
void append_records(char*** all, int32_t* total, char** records, int32_t count)
{
    // A null array from the reader means there is nothing to append; the count is then 0.
    if (!records) return;
    // The guard keeps total within int32_t. When appending would overflow, the new records are
    // freed and dropped instead; for example, total INT32_MAX - 2 with count 5 drops all 5.
    if (count > 0 && count <= INT32_MAX - *total) {
        *all = static_cast<char**>(gen_realloc_array(
            *all, static_cast<uint64_t>(*total) + static_cast<uint64_t>(count), sizeof(char*)));
        // Only the pointers are copied. The record blocks now belong to *all, so only the old
        // array is freed below.
        memcpy(*all + *total, records, static_cast<size_t>(count) * sizeof(char*));
        *total += count;
    } else {
        for (int32_t i = 0; i < count; ++i) gen_free_hook(records[i]);
    }
    gen_free_hook(records);
}

// Record lengths are stored little-endian.
uint32_t load_le32(const uint8_t* p)
{
    uint32_t v = 0;
    (void)gen_bytes_to_u32(p, &v, 0);
    return v;
}

// The data file of name and pid in dir (which ends in a separator).
char* data_file_path(const char* dir, const char* name, int32_t pid)
{
    // A null name gives "DATA_PID_<pid>__". dir already ends in a separator, so plain
    // concatenation gives the full path.
    char* leaf = gen_deletable_data_name(name, pid);
    char* path = gen_strcat2(dir, leaf);
    gen_free_hook(leaf);
    return path;
}

// Locks dir and hands every data file selected for name to fn(path), then
// removes dir when that left it empty. False when dir is unusable or stays
// locked.
template <class Fn>
bool for_each_data_file(const char* dir, const char* name, Fn fn)
{
    // This check runs before locking, so an unusable directory is never locked or listed.
    if (!usable_dir(dir)) return false;
    gen_lock_record* lock = lock_dir(dir, kCleanTimeout);
    if (!lock) return false;
    gen_diriter it;
    if (gen_diriter_open(&it, dir)) {
        gen_diriter_set_options(&it, 1, 1, 0);
        while (const char* entry = gen_diriter_next(&it)) {
            // it.path is the full path of the current entry, handed to fn while the directory lock
            // is held.
            if (data_file_selected(entry, name)) fn(it.path);
        }
        gen_diriter_close(&it);
    }
    (void)remove_if_empty(dir);
    (void)gen_unlockfile(lock);
    // Returns true even when the listing could not be opened.
    return true;
}

}  // namespace

const char* gen_deletable_prefix(void)
{
    return "KVTSD_";
}

const char* gen_get_deletable_dir(void)
{
    // Each getter computes both paths lazily on first use and returns the cached pointer
    // afterwards.
    compute_dirs();
    return g_deletable_dir;
}

const char* gen_get_session_data_dir(void)
{
    compute_dirs();
    return g_session_dir;
}

void gen_deletable_reset_for_testing(void)
{
    // Both paths are freed and nulled and the flag is cleared, so the next getter computes them
    // again.
    gen_free_and_null(&g_deletable_dir);
    gen_free_and_null(&g_session_dir);
    g_dirs_computed = false;
    g_dir_counter = 0;
}

// Examples: "DATA_PID_42_x_" and "PID_42" give 42; "123_name_1" has no prefix and gives 123;
// "DATA_PID_" alone gives 0 with has_owner false.
int32_t gen_deletable_owner_pid(const char* name, bool* has_owner)
{
    bool dummy = false;
    // Callers may pass null when they only need the id.
    if (!has_owner) has_owner = &dummy;
    *has_owner = false;
    if (!name) return 0;
    const char* p = name;
    if (gen_strprefix(p, kDataPrefix))
        p += strlen(kDataPrefix);
    else if (gen_strprefix(p, "PID_"))
        p += 4;
    while (*p == '_') ++p;
    // Only a name that ends right after the prefix and its underscores has no owner.
    if (!*p) return 0;
    *has_owner = true;
    return read_id(p);
}

char* gen_make_deletable_tmpdir_pid(const char* name, int mode, int32_t pid)
{
    const char* dir = gen_get_deletable_dir();
    if (!dir) {
        gen_error("Internal error: Could not find KVT user directory.");
        return nullptr;
    }
    // Waits without limit, so creation does not give up while a clean-up holds the lock.
    gen_lock_record* lock = lock_dir(dir, -1);
    if (!lock) return nullptr;
    // The area is created with mode 0700 while the lock is held; any nonzero result releases the
    // lock and gives up.
    if (gen_mkdir(dir, kAreaMode) != 0) {
        (void)gen_unlockfile(lock);
        return nullptr;
    }
    if (pid == -1) pid = gen_getpid();
    // The stem ends in '_' and the counter follows it. For example, dir + "42_build_", then 1, 2,
    // and so on.
    char* stem = name ? gen_asprintf("%s%d_%s_", dir, pid, name) : gen_asprintf("%s%d_", dir, pid);
    char* path = nullptr;
    for (;;) {
        // The counter keeps rising across calls, so names stay distinct within the process; names
        // that already exist as directories are skipped.
        g_dir_counter = g_dir_counter == INT32_MAX ? 1 : g_dir_counter + 1;
        path = gen_asprintf("%s%d", stem, g_dir_counter);
        // Every gen_isdir result other than 1 counts as a free name.
        if (gen_isdir(path) != 1) break;
        gen_free_hook(path);
    }
    gen_free_hook(stem);
    if (gen_mkdir(path, mode) != 0) {
        gen_error("Internal error: Temporary directory '%s' could not be created", path);
        gen_free_and_null(&path);
    } else {
        // The marker is made in each new entry directory; a failure to make it does not fail the
        // call.
        char* marker = gen_path_join(path, "dont_delete");
        (void)gen_touch(marker);
        gen_free_hook(marker);
    }
    (void)gen_unlockfile(lock);
    return path;
}

char* gen_make_deletable_tmpdir(const char* name, int mode)
{
    return gen_make_deletable_tmpdir_pid(name, mode, -1);
}

bool gen_add_alternate_pid(const char* dir, int32_t pid)
{
    if (!dir) return false;
    // Names pid as another owner; gen_clean_deletable_dir keeps the directory while any such pid
    // runs, this process aside.
    char* leaf = gen_asprintf("%s%d", kAlternatePrefix, pid);
    char* path = gen_path_join(dir, leaf);
    const bool ok = gen_touch(path) == 0;
    gen_free_hook(path);
    gen_free_hook(leaf);
    return ok;
}

bool gen_is_in_deletable_dir(const char* path)
{
    const char* dir = gen_get_deletable_dir();
    return dir && path && gen_path_is_under(dir, path) == 1;
}

char* gen_deletable_data_name(const char* name, int32_t pid)
{
    // data_file_path uses this same name for writing, removing and collecting.
    return gen_asprintf("DATA_PID_%d_%s_", pid, name ? name : "");
}

int gen_set_deletable_data_pid(const char* name, int32_t size, const void* data, int32_t pid)
{
    // A zero size needs no data; such a record is just the 4-byte length.
    if (size < 0 || (size > 0 && !data)) return -1;
    const char* dir = gen_get_deletable_dir();
    if (!dir) {
        gen_error("Internal error: Could not find KVT user directory.");
        return -1;
    }
    gen_lock_record* lock = lock_dir(dir, -1);
    if (!lock) {
        gen_warning("gen_set_deletable_data_pid failed to lock deletable dir.");
        return -1;
    }
    if (gen_mkdir(dir, kAreaMode) != 0) {
        gen_warning("gen_set_deletable_data_pid failed to create deletable dir.");
        (void)gen_unlockfile(lock);
        return -1;
    }
    if (pid == -1) pid = gen_getpid();
    char* path = data_file_path(dir, name, pid);
    int result = 0;
    // Append mode adds the record at the end and creates the file on first use; earlier records of
    // the same name and pid stay.
    FILE* f = V_fopen(path, "ab+");
    if (!f) {
        gen_error("Internal error: Data file '%s' could not be opened: %s", path, strerror(errno));
        result = -1;
    } else {
        uint8_t length[4];
        (void)gen_u32_to_bytes(static_cast<uint32_t>(size), length, 0);
        const size_t n1 = fwrite(length, sizeof length, 1, f);
        if (n1 != 1) {
            gen_warning("gen_set_deletable_data_pid fwrite1 failed: 1 != %d", static_cast<int32_t>(n1));
            result = -1;
        }
        // Each failure sets -1, but the remaining steps still run, so an opened file is always
        // closed.
        const size_t n2 = size > 0 ? fwrite(data, 1, static_cast<size_t>(size), f) : 0;
        if (n2 != static_cast<size_t>(size)) {
            gen_warning("gen_set_deletable_data_pid fwrite2 failed: %d != %d", size,
                        static_cast<int32_t>(n2));
            result = -1;
        }
        const int closed = V_fclose(f);
        if (closed != 0) {
            gen_warning("gen_set_deletable_data_pid fclose failed: %d", closed);
            result = -1;
        }
    }
    gen_free_hook(path);
    (void)gen_unlockfile(lock);
    return result;
}

int gen_set_deletable_data(const char* name, int32_t size, const void* data)
{
    return gen_set_deletable_data_pid(name, size, data, -1);
}

int gen_remove_deletable_data_item(const char* name, int32_t size, const void* data)
{
    if (size < 0 || (size > 0 && !data)) return -1;
    const char* dir = gen_get_deletable_dir();
    if (!dir) return -1;
    gen_lock_record* lock = lock_dir(dir, -1);
    if (!lock) return -1;
    int result = -1;
    if (gen_isdir(dir) == 1) {
        char* path = data_file_path(dir, name, gen_getpid());
        char* buf = nullptr;
        int32_t total = 0;
        // The whole file is read into memory; if the read fails, result stays -1.
        if (gen_read_file(path, &buf, &total) == 0) {
            const uint64_t fsize = static_cast<uint64_t>(total);
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buf);
            uint64_t off = 0;
            bool found = false;
            uint64_t record_size = 0;
            // The bound is written as a difference to avoid overflow. off never exceeds fsize
            // because each step adds a length already checked against what remains.
            while (4 <= fsize - off) {
                const uint64_t len = load_le32(bytes + off);
                if (len > fsize - off - 4) break;  // cut short: nothing further to match
                // A zero-size record matches on its length alone.
                if (len == static_cast<uint64_t>(size) &&
                    (size == 0 || memcmp(bytes + off + 4, data, len) == 0)) {
                    found = true;
                    record_size = 4 + len;
                    break;
                }
                off += 4 + len;
            }
            // Example: a file holding only one record with length 5 has fsize 9, equal to
            // record_size, so the file is deleted.
            if (found && record_size == fsize) {
                result = V_unlink(path) == 0 ? 0 : -1;
            } else if (found) {
                // Shifts the bytes after the record down over it; the file is then rewritten with
                // fsize - record_size bytes, for example 20 - 9 = 11.
                memmove(buf + off, buf + off + record_size, fsize - off - record_size);
                const size_t rest = fsize - record_size;
                FILE* f = V_fopen(path, "wb");
                // If the file cannot be reopened for writing, result stays -1.
                if (f) {
                    const bool written = fwrite(buf, 1, rest, f) == rest;
                    const bool closed = V_fclose(f) == 0;
                    result = written && closed ? 0 : -1;
                }
            }
            gen_free_hook(buf);
        }
        gen_free_hook(path);
    }
    (void)gen_unlockfile(lock);
    return result;
}

int gen_remove_deletable_data(const char* name)
{
    const char* dir = gen_get_deletable_dir();
    if (!dir) return -1;
    gen_lock_record* lock = lock_dir(dir, -1);
    if (!lock) return -1;
    // Only this process's file is removed, and the lock keeps collectors from reading it
    // meanwhile.
    char* path = data_file_path(dir, name, gen_getpid());
    const int result = V_unlink(path) == 0 ? 0 : -1;
    gen_free_hook(path);
    (void)gen_unlockfile(lock);
    return result;
}

char** gen_read_deletable_data_file(const char* path, int32_t* count, bool remove)
{
    if (count) *count = 0;
    FILE* f = path ? V_fopen(path, "rb") : nullptr;
    if (!f) return nullptr;
    gen_stat_record st;
    // When fstat fails, fsize is 0, so any record with a nonzero length stops the reading.
    const int64_t fsize = gen_fstat64(fileno(f), &st) == 0 ? st.size : 0;
    int32_t capacity = 5, n = 0;
    char** records = static_cast<char**>(gen_alloc_hook(static_cast<uint64_t>(capacity), sizeof(char*)));
    int64_t pos = 0;
    uint8_t length[4];
    while (n < INT32_MAX && fread(length, 1, sizeof length, f) == sizeof length) {
        pos += 4;
        const uint32_t len = load_le32(length);
        // A length past the end of the file is no record of ours: stop
        // rather than allocate what is not there.
        if (static_cast<int64_t>(len) > fsize - pos) break;
        char* record = static_cast<char*>(gen_alloc_hook(1, len));
        if (len > 0) (void)fread(record, 1, len, f);
        pos += len;
        if (n == capacity) {
            // Capacity doubles (5, 10, 20, ...) and is capped at INT32_MAX near the limit; the n <
            // INT32_MAX loop bound stops before overflow.
            capacity = capacity > INT32_MAX / 2 ? INT32_MAX : capacity * 2;
            records = static_cast<char**>(
                gen_realloc_array(records, static_cast<uint64_t>(capacity), sizeof(char*)));
        }
        records[n++] = record;
    }
    (void)V_fclose(f);
    // With remove set, the file is deleted after closing, even when reading stopped early.
    if (remove) (void)V_unlink(path);
    // An empty result frees the array and returns null with count 0.
    if (n == 0) gen_free_and_null(&records);
    if (count) *count = n;
    return records;
}

char** gen_collect_deletable_data(const char* name, int32_t* count)
{
    if (count) *count = 0;
    char** all = nullptr;
    int32_t total = 0;
    (void)for_each_data_file(gen_get_deletable_dir(), name, [&](const char* path) {
        int32_t n = 0;
        char** records = gen_read_deletable_data_file(path, &n, true);
        append_records(&all, &total, records, n);
    });
    if (count) *count = total;
    return all;
}

int32_t gen_process_deletable_data_in(const char* dir, const char* name, gen_deletable_data_fn fn)
{
    int32_t handed = 0;
    (void)for_each_data_file(dir, name, [&](const char* path) {
        int32_t n = 0;
        // Read without removal; the file is unlinked only after all its records have been handed
        // over.
        char** records = gen_read_deletable_data_file(path, &n, false);
        for (int32_t i = 0; i < n; ++i) {
            // fn may be null; the records are then just freed but still counted.
            if (fn) fn(records[i]);
            gen_free_hook(records[i]);
            if (handed < INT32_MAX) ++handed;
        }
        gen_free_hook(records);
        (void)V_unlink(path);
    });
    return handed;
}

int32_t gen_process_deletable_data(const char* name, gen_deletable_data_fn fn)
{
    // The sum is taken in 64 bits and clamped, since each part may reach INT32_MAX.
    const int64_t sum =
        static_cast<int64_t>(gen_process_deletable_data_in(gen_get_deletable_dir(), name, fn)) +
        gen_process_deletable_data_in(gen_get_session_data_dir(), name, fn);
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

bool gen_clean_deletable_dir(const char* dir)
{
    if (!dir) return true;
    if (!*dir || strcmp(dir, "/") == 0) return false;
    // A name that is not a directory needs no cleaning and takes no lock.
    if (gen_isdir(dir) != 1) return true;
    gen_lock_record* lock = lock_dir(dir, kCleanTimeout);
    if (!lock) return false;
    bool ok = true;
    gen_diriter it;
    if (gen_diriter_open(&it, dir)) {
        while (const char* entry = gen_diriter_next(&it)) {
            // Data files wait for a collector.
            if (gen_strprefix(entry, kDataPrefix)) continue;
            bool has_owner = false;
            const int32_t pid = gen_deletable_owner_pid(entry, &has_owner);
            // Entries with a running owner other than this process are kept; entries without an
            // owner part are removed.
            if (has_owner && !owner_gone(pid)) continue;
            if (it.is_directory) {
                bool stays = false;
                // If the entry's lock cannot be had within the timeout, stays remains false and
                // the directory is removed anyway.
                if (gen_lock_record* entry_lock = lock_dir(it.path, kCleanTimeout)) {
                    stays = has_running_alternate(it.path);
                    (void)gen_unlockfile(entry_lock);
                }
                // A failure of gen_rmtree does not clear ok, unlike a failure to remove a file.
                if (!stays) (void)gen_rmtree(it.path);
            } else if (gen_remove_file(it.path) == -1) {
                ok = false;
            }
        }
        gen_diriter_close(&it);
    }
    // The area itself is removed once it is empty; a failed removal makes the call return false.
    if (!remove_if_empty(dir)) ok = false;
    (void)gen_unlockfile(lock);
    return ok;
}

bool gen_clean_deletable_dirs(void)
{
    // Stops at the first failure, so the session directory is left alone when the deletable one
    // could not be cleaned.
    if (!gen_clean_deletable_dir(gen_get_deletable_dir())) return false;
    return gen_clean_deletable_dir(gen_get_session_data_dir());
}
