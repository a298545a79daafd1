// Where the installation and configuration of the suite lie: the
// installation directory of each installation tree, its configuration,
// site-defaults and target directories, the per-user configuration
// directory, the program's own directory and base name, the search of a
// configuration file through these directories, and the host-type table.
//
// Every directory is computed once from the program's location and cached
// for the life of the process; the getters hand back cached strings that the
// caller must not free. Functions documented as giving a *new* string hand
// it to the caller, who frees it through gen_free_hook.
//
// Install types: 2 the tools tree, 3 the tree the plug-in description
// registry searches first, 4 the IDE product's tree. All three resolve to the
// program directory or the target of its ".redirect_host32" marker file.
#pragma once

#include <cstdint>

// ---- installation trees ----------------------------------------------------
// Installation directory of the type, or NULL (unsupported type, warned once;
// no program directory, warned once).
const char* gen_getinstalldir(int32_t type);
// "config" under the installation directory, or the build tree's
// "../src/configuration/kvt_internal"; NULL for an unsupported type.
const char* gen_getinstallconfigdir(int32_t type);
// The same for type 4, the build-tree test made on the program directory.
const char* gen_getideconfigdir(void);
// "defaults" under the installation directory, or the build tree's
// "../src/configuration/defaults"; NULL for an unsupported type.
const char* gen_getsitedefaultconfigdir(int32_t type);
const char* gen_getsitedefaultsdir(int32_t type);
// "target" under the type-2 installation directory, or "../src/target".
const char* gen_gettargetdir(void);

// ---- per-user configuration ------------------------------------------------
// KVT_VAL_CFG_DIR (read once), else the application-data directory joined
// with "KVT". With create, the directory is made (0755); on failure *error
// (when given) receives a new "Couldn't create user config directory: <dir>"
// and the directory is still returned.
const char* gen_getuserconfigdir(int create, char** error);
// Replaces the per-user directory (NULL or "" has no effect).
void gen_setuserconfigdir(const char* dir);
// The per-user directory joined with "v<major release>".
const char* gen_getversioneduserconfigdir(int create, char** error);

// ---- the program -------------------------------------------------------------
const char* gen_getbindir(void);
// New: the program directory joined with name.
char* gen_getbinpath(const char* name);
// Program directory joined with the program name (cached).
const char* gen_getprogbase(void);

// ---- markers and tools -------------------------------------------------------
// New: the tools directory named by dir's ".redirect_tools" file (or by
// KVT_REDIRECT_TOOLS_PATH unless ignore_env), or NULL without that file.
char* gen_get_redirected_tools_dir(const char* dir, int ignore_env);
const char* gen_redirect_tools_env_name(void);
// New: the tool's path, "host64/<tool>" first when prefer_64bit and that is
// an executable. A NULL dir means the type-2 installation directory.
char* gen_get_host_tool_path(const char* tool, const char* dir, int prefer_64bit);
int gen_rtos_is_talverine(void);
int gen_set_tools_installdir(const char* dir);
int gen_is_ide_install(void);
int gen_host_is_64bit(void);

// ---- host types ----------------------------------------------------------------
const char* gen_host_type_name(int32_t code);
int32_t gen_host_type_code(const char* name);
const char* gen_current_host_name(void);

// ---- configuration-file searches ----------------------------------------------
// Access modes: 0 existence, 4 read, 1 executable.
int gen_config_file_usable(const char* path, int mode);
// types: zero-ended list of install types. Each gives a new path or NULL.
char* gen_find_in_installdirs(const int32_t* types, const char* name, int mode);
char* gen_find_in_configdirs(const int32_t* types, int defaults_only, const char* name, int mode);
char* gen_find_config_file(const int32_t* types, const char* extra_dir, int defaults_only, const char* name,
                           int mode);
// first, second: NULL-ended directory lists (may be NULL).
char* gen_find_cfg_file(const char* name, int mode, int defaults_only, const char* const* first,
                        const char* const* second, char** error);
char* gen_get_override_cfg(const char* dir, const char* name, int fallback, int use_override);

// Empties the per-user, versioned per-user, type-4 configuration, type-4
// site-defaults and target caches.
void gen_reset_configdirs(void);
// Empties every cache and warned-once flag of this unit. For tests only.
void gen_indconfig_reset_for_testing(void);
