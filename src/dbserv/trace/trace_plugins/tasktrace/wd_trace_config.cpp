// Reading the WD task-trace configuration files.
#include "dbserv/trace/trace_plugins/tasktrace/wd_trace_config.h"

#include "shared/config/attr_file.h"
#include "shared/gen_alloc.h"
#include "shared/gen_path.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"

namespace {

// An int32 or int64 attribute as a 64-bit value.
bool attrInteger(const AttrValue* a, uint64_t* out)
{
    // A null attribute (an absent item) returns false and leaves *out untouched, so callers set
    // their default beforehand.
    if (!a) return false;
    // An int32 is sign-extended through int64 before it becomes unsigned, so -1 becomes
    // 0xFFFFFFFFFFFFFFFF, not 0xFFFFFFFF.
    if (AttrNode::attrType(a) == ATTR_INT32) {
        *out = static_cast<uint64_t>(static_cast<int64_t>(AttrNode::attrInt32(a)));
        return true;
    }
    if (AttrNode::attrType(a) == ATTR_INT64) {
        *out = static_cast<uint64_t>(AttrNode::attrInt64(a));
        return true;
    }
    // Every other type, a string included, is rejected; wd_read_core_config relies on this to tell
    // a number from text in "ContextID on entry" and "Start address".
    return false;
}

// A required string-list item (a single string counts as a list of one).
bool readStringList(AttrNode* node, const char* name, std::vector<std::string>* out)
{
    const AttrValue* a = node->findAttr(name);
    // Only the string and string-list types pass; a missing item or any other type takes the
    // failure path.
    if (!a || (AttrNode::attrType(a) != ATTR_STR && AttrNode::attrType(a) != ATTR_STR_LIST)) {
        (void)node->getStrList(name);  // the accessor's missing-attribute warning
        return false;
    }
    int32_t count = 0;
    // The returned vector is handed to gen_free_hook once its items are copied; a null item
    // becomes an empty string.
    char** v = AttrNode::attrStringVector(false, &count, a);
    for (int32_t i = 0; i < count; ++i) out->emplace_back(v[i] ? v[i] : "");
    gen_free_hook(v);
    return true;
}

// A required non-zero integer item.
bool readRequiredInt(AttrNode* node, const char* name, uint64_t* out)
{
    uint64_t v = 0;
    if (!attrInteger(node->findAttr(name), &v)) {
        (void)node->getInt64(name, 0);  // the accessor's missing-attribute warning
        return false;
    }
    *out = v;
    // A present value of 0 is stored but still reported as failure, so readTaskConfig treats a
    // zero address or ContextID like a missing one.
    return v != 0;
}

bool readRequiredString(AttrNode* node, const char* name, std::string* out)
{
    const char* s = node->getString(name, nullptr);
    // A null or empty string fails and leaves *out unchanged.
    if (!s || !*s) return false;
    *out = s;
    return true;
}

}  // namespace

WDTraceConfig& WDTraceConfig::global()
{
    // A function-local static: one object per process, built on the first call and shared by every
    // caller.
    static WDTraceConfig config;
    return config;
}

// Assigning a default-constructed object resets every field, including the special tasks, the
// stored path and the loaded flags.
void WDTraceConfig::clear()
{
    *this = WDTraceConfig();
}

std::string wd_core_config_path(const char* exec_name, int32_t core_num)
{
    char* dir = gen_dirname(exec_name);
    // For core 2 the file name is "wd_core_2.trace_config", joined to the directory part of
    // exec_name.
    char* file = gen_asprintf("wd_core_%d.trace_config", core_num);
    char* path = gen_path_join(dir, file);
    // A null join result yields an empty path.
    std::string result = path ? path : "";
    gen_free_hook(path);
    gen_free_hook(file);
    gen_free_hook(dir);
    return result;
}

bool wd_read_core_config(const char* path, bool full, std::vector<WDSpecialTask>* tasks,
                         std::string* main_firmware_elf)
{
    tasks->clear();
    main_firmware_elf->clear();
    // An inaccessible file returns false with no warning, unlike a parse failure below.
    if (V_access(path, 4) != 0) return false;
    AttrFile file("WD Core Trace Config", nullptr, false);
    if (!file.read(path)) {
        gen_warning("Failed to read core trace configuration from \"%s\"", path);
        return false;
    }
    // Tasks gather in a local vector that is swapped into *tasks only at the end, so every early
    // return leaves *tasks empty.
    std::vector<WDSpecialTask> read;
    if (AttrNode* special = file.findChild("Special Tasks")) {
        for (AttrNode* n = special->firstChild(false); n; n = n->nextSibling(false)) {
            WDSpecialTask t;
            t.name = n->getName() ? n->getName() : "";
            uint64_t id = 0;
            (void)attrInteger(n->findAttr("ContextID"), &id);
            // An absent or zero ContextID becomes contextId 1 below, so an explicit 1 would be
            // indistinguishable from "none" and fails the whole read.
            if (id == 1) {
                gen_warning("ContextID value of 1 is not allowed in \"%s\"", path);
                return false;
            }
            t.rawContextId = id;
            // An absent ContextID gives rawContextId 0 and contextId 1; a ContextID of 0x54 gives
            // 0x54 for both.
            t.contextId = id == 0 ? 1 : id;
            if (full) {
                // A number sets hasEntryContextId; the string "*" is accepted silently and leaves
                // the flag at 0, as if absent; anything else warns without failing.
                if (const AttrValue* e = n->findAttr("ContextID on entry")) {
                    uint64_t entry = 0;
                    if (attrInteger(e, &entry)) {
                        t.hasEntryContextId = 1;
                        t.entryContextId = entry;
                    } else {
                        const char* s = AttrNode::attrString(e);
                        if (!s || std::string(s) != "*")
                            gen_warning(
                                "\"ContextID on entry\" property for \"%s\" in \"%s\" is invalid.\n"
                                "It must either be a number or the string \"*\"",
                                t.name.c_str(), path);
                    }
                }
                const AttrValue* start = n->findAttr("Start address");
                uint64_t address = 0;
                // A missing start address only warns and keeps OS_NO_ADDRESS; a string becomes
                // startSymbol, resolved later by the helper; any other type is ignored silently.
                if (!start) {
                    gen_warning("\"Start address\" property not present for \"%s\" in \"%s\".",
                                t.name.c_str(), path);
                } else if (attrInteger(start, &address)) {
                    t.startAddress = address;
                } else if (const char* s = AttrNode::attrString(start)) {
                    t.startSymbol = s;
                }
            }
            const char* elf = n->getString("ELF basename", nullptr);
            // A special task without "ELF basename" fails the whole read with no warning.
            if (!elf) return false;
            t.elfBasename = elf;
            read.push_back(std::move(t));
        }
    }
    // The main firmware ELF is optional: its absence warns but still returns true.
    if (const char* m = file.getOptString("Main firmware ELF", nullptr))
        *main_firmware_elf = m;
    else
        gen_warning("\"Main firmware ELF\" missing from %s", path);
    tasks->swap(read);
    return true;
}

bool WDTraceConfig::readCoreConfig(const char* path)
{
    // Full mode fills the members directly; on failure wd_read_core_config has already left them
    // empty.
    const bool ok = wd_read_core_config(path, true, &specialTasks, &mainFirmwareElf);
    // The count follows the vector after success and failure alike, so a failed read gives 0.
    specialTaskCount = static_cast<int32_t>(specialTasks.size());
    return ok;
}

bool WDTraceConfig::readTaskConfig(const char* path)
{
    // No access check here; load only calls this once the file is known to exist.
    AttrFile file("WD Task Trace Config", nullptr, false);
    if (!file.read(path)) {
        gen_warning("Failed to read task trace configuration from \"%s\"", path);
        return false;
    }
    // Optional item, off when absent.
    irqNestingEnabled = file.getOptIntBool("IRQ Nesting Enabled", false) ? 1 : 0;
    // Every item is read (each missing one warns) before the verdict.
    bool ok = readRequiredString(&file, "Task to Kernel Address", &taskToKernelSymbol);
    ok = readRequiredString(&file, "Context Switch Function", &contextSwitchSymbol) && ok;
    ok = readRequiredInt(&file, "IRQ Vector Address", &irqVectorAddress) && ok;
    ok = readRequiredInt(&file, "FIQ Vector Address", &fiqVectorAddress) && ok;
    ok = readRequiredInt(&file, "IRQ ContextID", &irqContextId) && ok;
    ok = readRequiredInt(&file, "FIQ ContextID", &fiqContextId) && ok;
    ok = readStringList(&file, "IRQ Handler Functions", &irqHandlers) && ok;
    ok = readStringList(&file, "FIQ Handler Functions", &fiqHandlers) && ok;
    return ok;
}

bool WDTraceConfig::load(OSTraceHost* plugin)
{
    // Starting from a cleared object keeps data from an earlier executable from surviving a failed
    // or partial load.
    clear();
    const char* exec = plugin->execName();
    if (!exec) return false;
    const std::string corePath = wd_core_config_path(exec, plugin->target().core_num);
    bool coreRead = false;
    // The core configuration is read only while the switch XSW_WDSeveralELFTrace is on; otherwise
    // it counts as not read.
    if (xswitch_on(XSW_WDSeveralELFTrace)) coreRead = readCoreConfig(corePath.c_str());
    if (!coreRead) {
        specialTasks.clear();
        specialTaskCount = 0;
    }
    taskConfigPath = std::string(exec) + ".task_trace_config";
    // A task configuration that exists but fails to read fails the whole load, even when the core
    // configuration was read.
    if (V_access(taskConfigPath.c_str(), 0) == 0) {
        if (!readTaskConfig(taskConfigPath.c_str())) return false;
        loaded = 1;
        taskConfigLoaded = 1;
        return true;
    }
    // Core file only: taskConfigLoaded stays 0, so the helper skips its interrupt and
    // context-switch tracking and treats execution in the main firmware as an unloaded ELF.
    if (coreRead) {
        taskConfigPath.clear();
        loaded = 1;
        taskConfigLoaded = 0;
        return true;
    }
    // Neither file: loaded stays 0 and the error names both paths.
    gen_error(
        "At least one of the following config files must be available for WD trace features to "
        "function:\n%s\n%s\n",
        taskConfigPath.c_str(), corePath.c_str());
    return false;
}
