// The trace plug-in description registry.
#include "dbserv/trace/trace_plugin_registry.h"

#include <unistd.h>

#include "shared/config/attr_file.h"
#include "shared/config/indconfig.h"
#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_path.h"
#include "shared/gen_sort.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"

namespace {

// Kind tags stored in Entry::kind. CPU entries go to g_cpu and architecture entries to g_arch, so
// each lookup searches only one list.
enum : uint32_t { kKindCpu = 0, kKindArch = 1 };

// A node of a singly linked list that grows at its head. name and exec are heap texts that
// free_list releases with gen_free_hook.
struct Entry {
    uint32_t kind = kKindCpu;
    // The CpuMajor or TraceArchitectureID read from the description file.
    int32_t key = -1;
    char* name = nullptr;  // library path (CPU) or service name (architecture)
    char* exec = nullptr;  // executable path of an architecture, or null
    Entry* next = nullptr;
};

// push adds at the head, and readers skip a key already in the list, so each key appears at most
// once and holds the first description read for it.
Entry* g_cpu = nullptr;
Entry* g_arch = nullptr;
// Set before scanning, so a scan runs at most once until the test reset clears it. A scan that
// finds nothing still counts as loaded.
bool g_loaded = false;

// Directories that replace the installation's in tests.
struct TestDirs {
    bool set = false;
    char* site3 = nullptr;
    char* install3 = nullptr;
    char* site2 = nullptr;
    char* install2 = nullptr;
};
// When set is true, load takes these four texts, any of which may be null, instead of the
// installation's directories.
TestDirs g_test_dirs;

// A linear search from the head; null for an empty list or an absent key.
const Entry* find(const Entry* list, int32_t key)
{
    for (; list; list = list->next) {
        if (list->key == key) return list;
    }
    return nullptr;
}

// The entry takes over name and exec, which free_list later releases.
void push(Entry** list, uint32_t kind, int32_t key, char* name, char* exec)
{
    Entry* e = new Entry();
    e->kind = kind;
    e->key = key;
    e->name = name;
    e->exec = exec;
    e->next = *list;
    *list = e;
}

// Pops entries until the head is null, so the list is left empty and can be filled again.
void free_list(Entry** list)
{
    while (*list) {
        Entry* e = *list;
        *list = e->next;
        gen_free_hook(e->name);
        gen_free_hook(e->exec);
        delete e;
    }
}

// A name shorter than four characters cannot hold the suffix, so the last four are compared only
// after that check; for "a.udb" (length 5) the comparison starts at index 1.
bool is_description_name(const char* name)
{
    const int32_t len = gen_strlen(name);
    return len >= 4 && gen_strequal(name + len - 4, ".udb");
}

// Each sorted element is a char* in the name vector, so each argument points to a pointer and is
// dereferenced once; the first parameter is not used.
int32_t compare_names(void*, const void* a, const void* b)
{
    return gen_strcasecmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

void read_cpu_description(AttrNode* root, const char* path, const char* install)
{
    const char* filename = root->getOptString("Filename", nullptr);
    // Both CpuMajor and Filename are required; the library path is Filename joined to the install
    // directory.
    if (!root->hasAttr("CpuMajor") || !filename) {
        gen_warning("%s is not a valid TraceCPUDescription file.", path);
        return;
    }
    const int32_t key = root->getOptInt32("CpuMajor", -1);
    // A key already read from an earlier file wins; this description is dropped without a warning.
    if (find(g_cpu, key)) return;
    char* library = gen_path_join(install, filename);
    // The joined path is freed on each early return; otherwise the entry owns it.
    if (V_access(library, F_OK) != 0) {
        gen_free_hook(library);  // not installed: skipped silently
        return;
    }
    if (V_access(library, R_OK) != 0) {
        gen_warning("%s referenced by %s is not readable!", library, path);
        gen_free_hook(library);
        return;
    }
    push(&g_cpu, kKindCpu, key, library, nullptr);
}

// Needs TraceArchitectureID and ServiceName. ExecName is optional, and unlike a CPU library it is
// not checked on disk.
void read_arch_description(AttrNode* root, const char* path, const char* install)
{
    const char* service = root->getOptString("ServiceName", nullptr);
    if (!root->hasAttr("TraceArchitectureID") || !service) {
        gen_warning("%s is not a valid TraceArchitectureDescription file.", path);
        return;
    }
    const int32_t key = root->getOptInt32("TraceArchitectureID", -1);
    if (find(g_arch, key)) return;
    const char* exec = root->getOptString("ExecName", nullptr);
    push(&g_arch, kKindArch, key, gen_strdup(service), exec ? gen_path_join(install, exec) : nullptr);
}

void read_description(const char* path, const char* install)
{
    AttrFile file("Plugin", nullptr, false);
    if (!file.read(path)) {
        gen_warning("%s is not a valid trace plugin description file.", path);
        return;
    }
    AttrNode* root = file.root();
    // The CPU flag is tested first, so a file that sets both flags is read only as a CPU
    // description.
    if (root->getOptInt32("TraceCPUDescription", 0) != 0) {
        read_cpu_description(root, path, install);
    } else if (root->getOptInt32("TraceArchitectureDescription", 0) != 0) {
        read_arch_description(root, path, install);
    } else {
        gen_warning(
            "%s is not a valid trace plugin description file.\n"
            "It must define either TraceCpuDescription or TraceArchitectureDescription.\n",
            path);
    }
}

void scan(const char* site, const char* install)
{
    // A null site directory scans nothing.
    if (!site) return;
    char* dir = gen_path_join(site, "trace/plugins");
    char** names = nullptr;
    uint32_t count = 0;
    gen_diriter it;
    if (gen_diriter_open(&it, dir)) {
        gen_diriter_set_options(&it, 1, 1, 0);
        while (const char* name = gen_diriter_next(&it)) {
            if (is_description_name(name)) gen_strvec_append(&names, &count, name);
        }
        gen_diriter_close(&it);
    }
    // The listing comes in byte order; ASCII case is ignored first (a stable
    // sort keeps byte order between names that differ only in case).
    if (count > 1) gen_sort_index(nullptr, names, count, sizeof(char*), compare_names, nullptr);
    // Descriptions are read in sorted order, which decides the first one for each key.
    for (uint32_t i = 0; i < count; ++i) {
        char* path = gen_path_join(dir, names[i]);
        read_description(path, install);
        gen_free_hook(path);
    }
    // Frees the name vector after every path built from it has been read.
    gen_strvec_free(&names, &count);
    gen_free_hook(dir);
}

void load()
{
    if (g_loaded) return;
    g_loaded = true;
    const TestDirs& t = g_test_dirs;
    const char* site3 = t.set ? t.site3 : gen_getsitedefaultconfigdir(3);
    const char* install3 = t.set ? t.install3 : gen_getinstalldir(3);
    const char* site2 = t.set ? t.site2 : gen_getsitedefaultconfigdir(2);
    const char* install2 = t.set ? t.install2 : gen_getinstalldir(2);
    // Install type 3 is scanned first, so its descriptions win over type 2 for the same key; type
    // 2 is scanned only when its site directory text differs.
    scan(site3, install3);
    if (!gen_strequal(site2, site3)) scan(site2, install2);
}

}  // namespace

const char* find_trace_cpu_plugin(int32_t cpu_major)
{
    // The first lookup triggers the scan. The returned text stays valid until the test reset frees
    // the entries.
    load();
    const Entry* e = find(g_cpu, cpu_major);
    return e ? e->name : nullptr;
}

const char* find_trace_arch_plugin(int32_t arch, const char** exec)
{
    load();
    const Entry* e = find(g_arch, arch);
    if (!e) return nullptr;
    // *exec is left untouched when the architecture is unknown.
    if (exec) *exec = e->exec;
    return e->name;
}

void trace_plugin_registry_reset_for_testing(const char* site3, const char* install3, const char* site2,
                                             const char* install2)
{
    // Entries and stored directories are freed before the new texts are copied.
    free_list(&g_cpu);
    free_list(&g_arch);
    g_loaded = false;
    TestDirs& t = g_test_dirs;
    gen_free_and_null(&t.site3);
    gen_free_and_null(&t.install3);
    gen_free_and_null(&t.site2);
    gen_free_and_null(&t.install2);
    // set is true when any of the four is given, so passing all nulls returns later loads to the
    // installation's directories.
    t.set = site3 || install3 || site2 || install2;
    t.site3 = gen_strdup(site3);
    t.install3 = gen_strdup(install3);
    t.site2 = gen_strdup(site2);
    t.install2 = gen_strdup(install2);
}
