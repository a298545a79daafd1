// Installation and configuration directories.
#include "shared/config/indconfig.h"

#include <cstring>

#include "shared/config/version_stamp.h"
#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_filecontent.h"
#include "shared/gen_format.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_host.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"

namespace {

// The per-type caches below are indexed through type_index: type 2 uses slot 0, type 3 slot 1 and
// type 4 slot 2, and no other type has a slot.
constexpr int kTypes = 3;  // install types 2, 3 and 4

// These replace "config", "defaults" and "target" when the installation directory is found to be a
// build tree; they are joined to that directory, so they name siblings of its parent.
const char* const kBuildConfigDir = "../src/configuration/kvt_internal";
const char* const kBuildDefaultsDir = "../src/configuration/defaults";
const char* const kBuildTargetDir = "../src/target";
const char* const kUserDirError = "Couldn't create user config directory: ";

// Process-wide caches, each filled on first use and holding strings it owns; they are released
// only through drop. The warned_* flags limit each warning to one per process, and ide_install
// stays -1 until gen_is_ide_install has run its test.
struct ConfigState {
    char* installdir[kTypes] = {};
    char* configdir[kTypes] = {};
    char* defaultsdir[kTypes] = {};
    char* targetdir = nullptr;
    char* userdir = nullptr;
    char* versioned_userdir = nullptr;
    char* progbase = nullptr;
    bool user_created = false;
    // Set once KVT_VAL_CFG_DIR has been copied into userdir, so later reads of the variable do not
    // replace a directory set since through gen_setuserconfigdir.
    bool env_applied = false;
    // rtos_tested and rtos_present cache the ".rtos_is_talverine" marker test, so the marker file
    // is read at most once.
    bool rtos_tested = false;
    bool rtos_present = false;
    bool host64 = false;
    bool warned_install = false;
    bool warned_config = false;
    bool warned_defaults = false;
    bool warned_null = false;
    int32_t ide_install = -1;
};

ConfigState state;

void hfree(void* p)
{
    gen_free_hook(p);
}

void drop(char** slot)
{
    gen_free_and_null(slot);
}

// Index of a supported type, or -1.
int type_index(int32_t type)
{
    // Example: type 3 gives 1; types 1 and 5 give -1, which the getters that take a type turn into
    // NULL after a one-time warning.
    return (type >= 2 && type <= 4) ? type - 2 : -1;
}

// Gives a new string: dir joined with the build-tree name when build_tree is set, else with the
// installed name.
char* join_layout(const char* dir, bool build_tree, const char* build_name, const char* plain_name)
{
    return gen_path_join(dir, build_tree ? build_name : plain_name);
}

// "a/b/" names the same directory as "a/b"; the root keeps its separator.
void drop_trailing_separators(char* path)
{
    // Example: "a/b//" becomes "a/b", while "/" stays "/" because n stops at 1.
    size_t n = strlen(path);
    while (n > 1 && gen_is_path_separator(static_cast<unsigned char>(path[n - 1]))) path[--n] = '\0';
}

bool make_dir(const char* dir)
{
    // A NULL directory, such as a failed getter's result, counts as a failure.
    if (!dir) return false;
    if (gen_isdir(dir) == 1) return true;
    // The second gen_isdir also counts a directory made by someone else between the test and
    // gen_mkdir as success.
    return gen_mkdir(dir, 0755) == 0 || gen_isdir(dir) == 1;
}

char* user_dir_error(const char* dir)
{
    // Gives a new message string; a NULL dir gives only the prefix.
    return gen_strcat2(kUserDirError, dir ? dir : "");
}

// A copy of an absolute name that is usable and no directory, else NULL.
char* absolute_candidate(const char* name, int mode, bool plain_access)
{
    // Directories are never returned. plain_access, used by the cfg search, asks only V_access;
    // otherwise gen_config_file_usable also accepts an executable in mode 1.
    if (gen_isdir(name) == 1) return nullptr;
    bool ok = plain_access ? V_access(name, mode) == 0 : gen_config_file_usable(name, mode) != 0;
    return ok ? gen_strdup(name) : nullptr;
}

// name joined with dir when usable (and, for the cfg search, no directory).
char* try_dir(const char* dir, const char* name, int mode, bool cfg_rules)
{
    // A NULL directory is skipped, so each search moves on past trees whose getter failed.
    if (!dir) return nullptr;
    char* path = gen_path_join(dir, name);
    // The cfg rules reject directories; the other rule does not test for them.
    bool ok =
        cfg_rules ? (V_access(path, mode) == 0 && gen_isdir(path) != 1) : gen_config_file_usable(path, mode);
    if (ok) return path;
    // A path that fails the test is freed here, so the caller owns only a returned path.
    hfree(path);
    return nullptr;
}

}  // namespace

// ---- installation trees ----------------------------------------------------

const char* gen_getinstalldir(int32_t type)
{
    int i = type_index(type);
    if (i < 0) {
        if (!state.warned_install) {
            state.warned_install = true;
            gen_warning("gen_getinstalldir(): Unsupported install type");
        }
        return nullptr;
    }
    if (state.installdir[i]) return state.installdir[i];
    // A ".redirect_host32" file in the program directory names the installation directory in place
    // of the program directory itself.
    const char* progdir = gen_getprogdir();
    char* redirected = progdir ? gen_read_path_file(progdir, ".redirect_host32") : nullptr;
    if (redirected) drop_trailing_separators(redirected);
    // For types 2 and 3 the marker test runs before the slot is filled; it resolves type 4's
    // directory through this same function and caches its answer.
    if (type == 2 || type == 3) (void)gen_rtos_is_talverine();
    if (state.installdir[i]) {  // set meanwhile by the marker test's own look-up
        // The redirect string is freed so that the cached string stays the only copy this unit
        // owns.
        hfree(redirected);
        return state.installdir[i];
    }
    // A redirect string is already new and is kept as is; otherwise the program directory is
    // copied, so the cache owns its string either way.
    state.installdir[i] = redirected ? redirected : gen_strdup(progdir);
    // The slot stays NULL, so later calls try the look-up again, but the warning is shown only
    // once whatever the type.
    if (!state.installdir[i] && !state.warned_null) {
        state.warned_null = true;
        const char* path = gen_getprogpath();
        gen_warning(
            "gen_getinstalldir(): for %s returns NULL\n\tmost likely gen_init() was not called with the "
            "correct "
            "argv[0] value",
            path ? path : "(null)");
    }
    return state.installdir[i];
}

const char* gen_getinstallconfigdir(int32_t type)
{
    int i = type_index(type);
    if (i < 0) {
        if (!state.warned_config) {
            state.warned_config = true;
            gen_warning("gen_getinstallconfigdir(): Unsupported install type");
        }
        return nullptr;
    }
    if (!state.configdir[i]) {
        const char* dir = gen_getinstalldir(type);
        if (!dir) return nullptr;
        // The build-tree test runs on this type's installation directory; for example "/opt/x/bin"
        // in a build tree gives "/opt/x/bin/../src/configuration/kvt_internal".
        state.configdir[i] = join_layout(dir, gen_is_dev_host_dir(dir) != 0, kBuildConfigDir, "config");
    }
    return state.configdir[i];
}

const char* gen_getideconfigdir(void)
{
    // This is always slot 2, shared with gen_getinstallconfigdir(4); whichever call comes first
    // decides, through its own build-tree test, what the slot holds.
    int i = type_index(4);
    if (!state.configdir[i]) {
        const char* dir = gen_getinstalldir(4);
        if (!dir) return nullptr;
        state.configdir[i] = join_layout(dir, gen_is_dev_host() != 0, kBuildConfigDir, "config");
    }
    return state.configdir[i];
}

const char* gen_getsitedefaultconfigdir(int32_t type)
{
    int i = type_index(type);
    if (i < 0) {
        if (!state.warned_defaults) {
            state.warned_defaults = true;
            gen_warning("gen_getsitedefaultconfigdir(): Unsupported install type");
        }
        return nullptr;
    }
    if (!state.defaultsdir[i]) {
        const char* dir = gen_getinstalldir(type);
        if (!dir) return nullptr;
        state.defaultsdir[i] = join_layout(dir, gen_is_dev_host_dir(dir) != 0, kBuildDefaultsDir, "defaults");
    }
    return state.defaultsdir[i];
}

const char* gen_getsitedefaultsdir(int32_t type)
{
    return gen_getsitedefaultconfigdir(type);
}

const char* gen_gettargetdir(void)
{
    if (!state.targetdir) {
        // The target directory always derives from the type-2 tree, whatever tree the caller works
        // with.
        const char* dir = gen_getinstalldir(2);
        if (!dir) return nullptr;
        state.targetdir = join_layout(dir, gen_is_dev_host_dir(dir) != 0, kBuildTargetDir, "target");
    }
    return state.targetdir;
}

// ---- per-user configuration ------------------------------------------------

void gen_setuserconfigdir(const char* dir)
{
    if (!dir || !*dir) return;
    // The copy is made before the old string is freed, so dir may point into the current userdir.
    char* copy = gen_strdup(dir);
    drop(&state.userdir);
    // The versioned directory is derived from userdir and is dropped so it is rebuilt;
    // user_created is cleared so the next create request makes the new directory.
    drop(&state.versioned_userdir);
    state.userdir = copy;
    state.user_created = false;
}

const char* gen_getuserconfigdir(int create, char** error)
{
    if (error) *error = nullptr;
    // The variable is read on every call but copied only once. An empty value is marked as applied
    // without changing anything, and the default below is then skipped because env is non-NULL.
    const char* env = gen_getenv("KVT_VAL_CFG_DIR");
    if (env && !state.env_applied) {
        gen_setuserconfigdir(env);
        state.env_applied = true;
    }
    if (!env && !state.userdir) state.userdir = gen_path_join(gen_getuserappdir(), "KVT");
    // A failed creation leaves user_created false, so the next create call tries again; the path
    // is returned whether or not creation worked.
    if (create && !state.user_created) {
        if (make_dir(state.userdir))
            state.user_created = true;
        else if (error)
            *error = user_dir_error(state.userdir);
    }
    return state.userdir;
}

const char* gen_getversioneduserconfigdir(int create, char** error)
{
    if (error) *error = nullptr;
    if (!state.versioned_userdir) {
        // The base is created when asked, but its error is dropped; only a failure for the
        // versioned directory reaches *error.
        const char* base = gen_getuserconfigdir(create, nullptr);
        // Example: major release 7 gives "v7"; 32 bytes hold any int.
        char name[32];
        (void)gen_snprintf(name, sizeof name, "v%d", gen_getmajorversion());
        state.versioned_userdir = gen_path_join(base, name);
    }
    // Without a created flag, creation is tried on every create call; make_dir returns at once
    // when the directory already exists.
    if (create && !make_dir(state.versioned_userdir) && error)
        *error = user_dir_error(state.versioned_userdir);
    return state.versioned_userdir;
}

// ---- the program -------------------------------------------------------------

const char* gen_getbindir(void)
{
    return gen_getprogdir();
}

char* gen_getbinpath(const char* name)
{
    return gen_path_join(gen_getprogdir(), name);
}

const char* gen_getprogbase(void)
{
    // Cached on first use; for example "/opt/x/bin" and "tool" give "/opt/x/bin/tool".
    if (!state.progbase) state.progbase = gen_path_join(gen_getprogdir(), gen_getprogname());
    return state.progbase;
}

// ---- markers and tools -------------------------------------------------------

const char* gen_redirect_tools_env_name(void)
{
    return "KVT_REDIRECT_TOOLS_PATH";
}

char* gen_get_redirected_tools_dir(const char* dir, int ignore_env)
{
    char* path = gen_path_join(dir, ".redirect_tools");
    // Only the first line of the marker file is used.
    char* line = gen_read_first_line_of(path);
    hfree(path);
    if (!line) return nullptr;
    // The environment value replaces the file's content only when the file exists; either one is
    // resolved relative to dir.
    const char* env = ignore_env ? nullptr : gen_getenv(gen_redirect_tools_env_name());
    char* result = gen_fullpath_relative(dir, env ? env : line);
    hfree(line);
    return result;
}

char* gen_get_host_tool_path(const char* tool, const char* dir, int prefer_64bit)
{
    if (!dir) dir = gen_getinstalldir(2);
    if (prefer_64bit && gen_host_is_64bit()) {
        char* candidate = gen_path_join3(dir, "host64", tool);
        // The host64 copy is used only when it is an executable; otherwise the plain path is
        // returned without any check that it exists.
        if (gen_isexe(candidate) == 1) return candidate;
        hfree(candidate);
    }
    return gen_path_join(dir, tool);
}

int gen_rtos_is_talverine(void)
{
    // Tested once per process; a missing installation directory, a missing file or an empty first
    // line all count as no marker.
    if (!state.rtos_tested) {
        state.rtos_tested = true;
        const char* dir = gen_getinstalldir(4);
        char* path = dir ? gen_path_join(dir, ".rtos_is_talverine") : nullptr;
        char* line = path ? gen_read_first_line_of(path) : nullptr;
        state.rtos_present = line && *line;
        hfree(line);
        hfree(path);
    }
    return state.rtos_present ? 1 : 0;
}

int gen_set_tools_installdir(const char* dir)
{
    // Returns 0 without the marker or with a NULL dir. Once the slot is set, a later call returns
    // 1 only when dir is the same file as the cached directory.
    if (!gen_rtos_is_talverine() || !dir) return 0;
    int i = type_index(2);
    if (state.installdir[i]) return gen_samefile(state.installdir[i], dir) ? 1 : 0;
    state.installdir[i] = gen_strdup(dir);
    // The configuration and site-defaults caches of types 2 and 3 are dropped so they are rebuilt
    // from the new directory; the target and type-3 installation caches are left as they are.
    for (int t = 2; t <= 3; ++t) {
        drop(&state.defaultsdir[type_index(t)]);
        drop(&state.configdir[type_index(t)]);
    }
    return 1;
}

int gen_is_ide_install(void)
{
    if (state.ide_install < 0) {
        // The test runs on the directory located from the program path, not on the cached type-4
        // directory, and its 0 or 1 result is cached.
        char* dir = gen_locate_program_dir(gen_getprogpath(), 0, 1);
        char* defaults = join_layout(dir, dir && gen_is_dev_host_dir(dir), kBuildDefaultsDir, "defaults");
        char* marker = gen_path_join(defaults, ".ide_sequence");
        state.ide_install = V_access(marker, 0) == 0 ? 1 : 0;
        hfree(marker);
        hfree(defaults);
        hfree(dir);
    }
    return state.ide_install;
}

int gen_host_is_64bit(void)
{
    state.host64 = true;
    return 1;
}

// ---- host types ----------------------------------------------------------------

namespace {
struct HostRow {
    const char* name;
    int32_t code;
};
// The empty row makes code 0 give "" and the name "" give code 0.
const HostRow kHosts[] = {{"", 0}, {"hppa", 24}, {"linux", 56}, {"solaris", 12}, {"windows", 55}};
}  // namespace

const char* gen_host_type_name(int32_t code)
{
    // 67 and 68 report the names of the 56 and 55 rows, so 68 gives "windows".
    if (code == 67) code = 56;
    if (code == 68) code = 55;
    for (const HostRow& row : kHosts)
        if (row.code == code) return row.name;
    return "Unknown";
}

int32_t gen_host_type_code(const char* name)
{
    if (!name) return -1;
    for (const HostRow& row : kHosts)
        if (gen_streq(row.name, name)) return row.code;
    // These aliases work only from name to code: "win32" gives 55, and 55 then gives "windows".
    if (gen_streq(name, "win32")) return 55;
    if (gen_streq(name, "linux86")) return 56;
    if (gen_streq(name, "solaris2")) return 12;
    return -1;
}

const char* gen_current_host_name(void)
{
    // Stored configuration files test this value; it stays the suite's name.
    return "win64";
}

// ---- configuration-file searches ----------------------------------------------

int gen_config_file_usable(const char* path, int mode)
{
    if (!path) return 0;
    // In mode 1 a file that V_access rejects still counts when gen_isexe reports it executable.
    if (V_access(path, mode) == 0) return 1;
    return mode == 1 && gen_isexe(path) == 1 ? 1 : 0;
}

char* gen_find_in_installdirs(const int32_t* types, const char* name, int mode)
{
    if (!types || !name) return nullptr;
    // An absolute name skips the directory list, but types must still be non-NULL.
    if (gen_path_is_absolute(name)) return absolute_candidate(name, mode, false);
    // The list ends at zero; for example {2, 4, 0} searches the type-2 tree, then the type-4 tree.
    for (const int32_t* t = types; *t; ++t)
        if (char* found = try_dir(gen_getinstalldir(*t), name, mode, false)) return found;
    return nullptr;
}

char* gen_find_in_configdirs(const int32_t* types, int defaults_only, const char* name, int mode)
{
    if (!types || !name) return nullptr;
    if (gen_path_is_absolute(name)) return absolute_candidate(name, mode, false);
    // Search order: versioned per-user, per-user, each type's configuration directory, then each
    // type's site defaults; with defaults_only set, only the site defaults are searched.
    if (!defaults_only) {
        if (char* found = try_dir(gen_getversioneduserconfigdir(0, nullptr), name, mode, false)) return found;
        if (char* found = try_dir(gen_getuserconfigdir(0, nullptr), name, mode, false)) return found;
        for (const int32_t* t = types; *t; ++t)
            if (char* found = try_dir(gen_getinstallconfigdir(*t), name, mode, false)) return found;
    }
    for (const int32_t* t = types; *t; ++t)
        if (char* found = try_dir(gen_getsitedefaultconfigdir(*t), name, mode, false)) return found;
    return nullptr;
}

char* gen_find_config_file(const int32_t* types, const char* extra_dir, int defaults_only, const char* name,
                           int mode)
{
    if (!name) return nullptr;
    if (gen_path_is_absolute(name)) return absolute_candidate(name, mode, false);
    // When defaults_only is clear, these two directories are searched again inside
    // gen_find_in_configdirs after extra_dir.
    if (!defaults_only) {
        if (char* found = try_dir(gen_getversioneduserconfigdir(0, nullptr), name, mode, false)) return found;
        if (char* found = try_dir(gen_getuserconfigdir(0, nullptr), name, mode, false)) return found;
    }
    if (extra_dir)
        if (char* found = try_dir(extra_dir, name, mode, false)) return found;
    // With a NULL types list, the per-user and extra directories are still searched before this
    // call returns NULL.
    return gen_find_in_configdirs(types, defaults_only, name, mode);
}

// Order: versioned per-user, per-user, the first list, the IDE configuration directory (unless
// defaults_only), type-4 site defaults, then the second list. The getters run with create 0, so
// *error is only cleared.
char* gen_find_cfg_file(const char* name, int mode, int defaults_only, const char* const* first,
                        const char* const* second, char** error)
{
    if (error) *error = nullptr;
    if (!name) return nullptr;
    if (gen_path_is_absolute(name)) return absolute_candidate(name, mode, true);
    if (!defaults_only) {
        if (char* found = try_dir(gen_getversioneduserconfigdir(0, error), name, mode, true)) return found;
        if (char* found = try_dir(gen_getuserconfigdir(0, error), name, mode, true)) return found;
    }
    for (const char* const* d = first; d && *d; ++d)
        if (char* found = try_dir(*d, name, mode, true)) return found;
    if (!defaults_only)
        if (char* found = try_dir(gen_getideconfigdir(), name, mode, true)) return found;
    if (char* found = try_dir(gen_getsitedefaultconfigdir(4), name, mode, true)) return found;
    for (const char* const* d = second; d && *d; ++d)
        if (char* found = try_dir(*d, name, mode, true)) return found;
    return nullptr;
}

char* gen_get_override_cfg(const char* dir, const char* name, int fallback, int use_override)
{
    // Example: for "tool.x" the readable file "<dir>/override/tool.cfg" wins when use_override is
    // set.
    if (use_override) {
        char* cfg_name = gen_replace_extension(name, ".cfg");
        char* candidate = gen_path_join3(dir, "override", cfg_name);
        hfree(cfg_name);
        if (V_access(candidate, 4) == 0) return candidate;
        hfree(candidate);
    }
    char* common = gen_path_join(dir, "kvt.cfg");
    // "kvt.cfg" is returned when it is readable or when fallback is 0; otherwise the name-based
    // ".cfg" path is returned without a check. Every result is a new string.
    if (V_access(common, 4) != 0 && fallback) {
        hfree(common);
        char* cfg_name = gen_replace_extension(name, ".cfg");
        char* path = gen_path_join(dir, cfg_name);
        hfree(cfg_name);
        return path;
    }
    return common;
}

void gen_reset_configdirs(void)
{
    // The installation directories, the type-2 and type-3 configuration and defaults caches,
    // progbase, the marker caches and the warned flags are kept.
    drop(&state.userdir);
    drop(&state.versioned_userdir);
    drop(&state.configdir[type_index(4)]);
    drop(&state.defaultsdir[type_index(4)]);
    drop(&state.targetdir);
    state.user_created = false;
    state.env_applied = false;
}

void gen_indconfig_reset_for_testing(void)
{
    for (int i = 0; i < kTypes; ++i) {
        drop(&state.installdir[i]);
        drop(&state.configdir[i]);
        drop(&state.defaultsdir[i]);
    }
    drop(&state.targetdir);
    drop(&state.userdir);
    drop(&state.versioned_userdir);
    drop(&state.progbase);
    // After the frees, this restores every pointer to NULL, every flag to false and ide_install to
    // -1.
    state = ConfigState{};
}
