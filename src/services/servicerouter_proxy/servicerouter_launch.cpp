// Plug-in launching and plug-in queries of the router proxy: the router's
// request to start a plug-in process, the replies to this process's
// requests (matched by a process-wide cookie), and the request operations.
#include <cstring>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/gen_alloc.h"
#include "shared/gen_path.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_time.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_system.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

// Every request of this unit raises it and uses the new value (first 1).
uint32_t launchCookie = 0;

// Never reset, so the cookies of launchPlugin, connectToPlugin and pluginIdForService stay
// distinct within the process until the 32-bit counter wraps.
uint32_t nextLaunchCookie()
{
    return ++launchCookie;
}

// Milliseconds of the calendar clock.
int64_t wallClockMs()
{
    // The divisor of 1,000,000 turns the hook's nanoseconds into milliseconds. For example,
    // 5,000,000,000 becomes 5000.
    return time_value_clock_hook(TIME_VALUE_CLOCK_CALENDAR) / 1000000;
}

// The number of entries marked persistent.
uint32_t persistentCount(const ConnectedPluginInfoList& list)
{
    uint32_t n = 0;
    // A null data pointer counts as zero entries, whatever count holds.
    for (uint32_t i = 0; list.data && i < list.count; ++i)
        if (list.data[i]._persistent) ++n;
    return n;
}

}  // namespace

ServiceRouter_Proxy::PluginIdRecord::~PluginIdRecord()
{
    gen_free_hook(serviceName);
}

void ServiceRouter_Proxy::StartPlugin(const ServiceRouterStringList& args, uint32_t cookie,
                                      const char* working_dir, const ServiceRouterStringList& envs)
{
    // Only the elements decoded are looked at.
    const uint32_t argc = args.data ? args.count : 0;
    // A list with fewer than seven elements is refused, and so is a null list, which counts as
    // zero. A failure event goes back with the router's cookie, and nothing is launched or
    // changed.
    if (argc < 7) {
        StartPluginEvent(cookie, false, "Invalid arguments specified when attempting to launch plugin.",
                         false, nullptr, nullptr);
        return;
    }
    // The work is done on a copy. It is freed element by element after the launch and the
    // environment restore.
    char** argv = ut_strvec_dup(args.data, static_cast<int32_t>(argc));
    CwdGuard cwd;
    // The directory is changed before run(), so the launched process starts in it.
    if (working_dir) cwd.change(working_dir, false);

    // Pairs (name, value): remembered, then set; an odd count leaves the
    // environment alone.
    struct Saved {
        std::string name;
        bool wasSet;
        std::string value;
    };
    std::vector<Saved> saved;
    const uint32_t envc = envs.data ? envs.count : 0;
    // With an odd count, for example three entries, no pair is applied and saved stays empty, so
    // the restore loop does nothing.
    if (envc % 2 == 0) {
        for (uint32_t i = 0; i + 1 < envc; i += 2) {
            const char* name_ = envs.data[i];
            // A pair whose name is null or empty is skipped whole. It is neither set nor recorded
            // for restoring.
            if (!name_ || !*name_) continue;
            const char* old = getenv(name_);
            // The prior state is recorded before the variable is set. This lets the loop after the
            // launch either put the old value back or unset a name that was absent before.
            saved.push_back({name_, old != nullptr, old ? old : ""});
            (void)gen_setenv(name_, envs.data[i + 1]);
        }
    }

    UTCommand* command = new UTCommand(argv, static_cast<int32_t>(argc));
    command->setExtendLibraryPath();
    // On failure the command object is deleted at once. Nothing is added to launchedPlugins or
    // launchedPluginNames.
    if (!command->run()) {
        StartPluginEvent(cookie, false, "Unable to launch plugin.", false, nullptr, nullptr);
        delete command;
    } else {
        // The child outlives the command object.
        command->setKillOnDestroy(false);
        const char* program = argv[0] ? argv[0] : "";
        // Keyed by the process id, the same key forgetLaunchedPlugin and launchedPluginName use.
        // An argv[0] of null is replaced by "" before the base name is taken.
        launchedPluginNames[command->getPid(true)] = gen_basename(program);
        launchedPlugins.push_back(command);
    }

    // Runs whether or not the launch succeeded, so the given variables are in force only while the
    // child is started.
    for (const Saved& s : saved) {
        if (s.wasSet)
            (void)setenv(s.name.c_str(), s.value.c_str(), 1);
        else
            (void)unsetenv(s.name.c_str());
    }
    for (uint32_t i = 0; i < argc; ++i) gen_free_hook(argv[i]);
    gen_free_hook(argv);
}

void ServiceRouter_Proxy::PluginConnectedEvent(uint32_t cookie, uint32_t pluginID, const char* errors)
{
    // Replaces any earlier reply under the same cookie. A null errors string is stored as empty
    // with hasErrors false, so awaitPluginConnected can return null rather than an empty copy.
    pluginConnectedReplies[cookie] = {static_cast<int32_t>(pluginID), errors ? errors : "",
                                      errors != nullptr};
}

void ServiceRouter_Proxy::PluginIdForServiceReplyEvent(uint32_t cookie, const char* service_name,
                                                       uint32_t plugin_id, bool found)
{
    // The record is owned by pluginIdReplies until awaitPluginIdForService hands it to its caller
    // or forgetLaunchState deletes it.
    PluginIdRecord* record = new PluginIdRecord();
    record->serviceName = service_name ? gen_strdup(service_name) : nullptr;
    record->pluginId = static_cast<int32_t>(plugin_id);
    record->found = found;
    auto it = pluginIdReplies.find(cookie);
    // A second reply for the same cookie frees the first record before taking its place.
    if (it != pluginIdReplies.end()) delete it->second;
    pluginIdReplies[cookie] = record;
}

int32_t ServiceRouter_Proxy::awaitPluginConnected(uint32_t cookie, RetryHandler* retry, char** errorText)
{
    // Returns -1 when awaitRouterReply gives up before this cookie's reply is present. A reply
    // that arrives later stays in the map until forgetLaunchState clears it.
    if (!awaitRouterReply(retry, [&] { return pluginConnectedReplies.count(cookie) > 0; })) return -1;
    auto it = pluginConnectedReplies.find(cookie);
    const int32_t id = it->second.pluginId;
    // The caller gets a fresh copy to free, or null when the router sent no errors.
    if (errorText) *errorText = it->second.hasErrors ? gen_strdup(it->second.errors.c_str()) : nullptr;
    // Erased so each reply is consumed exactly once.
    pluginConnectedReplies.erase(it);
    return id;
}

int32_t ServiceRouter_Proxy::launchPlugin(char** argv, int32_t argc, RetryHandler* retry, bool client_start,
                                          char** errorText, const char* working_dir)
{
    // Checked before any contact with the router: a missing or empty program name gives -1.
    if (argc <= 0 || !argv || !argv[0] || !argv[0][0]) return -1;
    if (!ensureConnected(retry)) return -1;
    // Unlike pluginIdForService, the cookie is drawn only after the connection is known to exist.
    const uint32_t cookie = nextLaunchCookie();
    ServiceRouterStringList list;
    list.count = static_cast<uint32_t>(argc);
    // The list borrows the caller's argv; nothing is copied here.
    list.data = argv;
    send_RequestPluginLaunch(list, cookie, client_start, working_dir, false, nullptr, nullptr);
    return awaitPluginConnected(cookie, retry, errorText);
}

int32_t ServiceRouter_Proxy::launchPluginCommand(const char* commandLine, RetryHandler* retry,
                                                 bool client_start, char** errorText)
{
    int32_t argc = 0;
    char** argv = ut_split_command_line(commandLine ? commandLine : "", &argc, false, true);
    const int32_t id = launchPlugin(argv, argc, retry, client_start, errorText, nullptr);
    // The split vector is freed here after launchPlugin returns. A null vector skips the element
    // loop.
    for (int32_t i = 0; argv && i < argc; ++i) gen_free_hook(argv[i]);
    gen_free_hook(argv);
    return id;
}

int32_t ServiceRouter_Proxy::connectToPlugin(const char* host, uint32_t port, RetryHandler* retry,
                                             char** errorText)
{
    // Each failure path hands the caller a fresh message to free, as long as errorText is not
    // null.
    if (!host || !*host) {
        if (errorText) *errorText = gen_strdup("Invalid host specified.");
        return -1;
    }
    if (!ensureConnected(retry)) {
        if (errorText) *errorText = gen_strdup("Unable to connect to ServiceRouter.");
        return -1;
    }
    const uint32_t cookie = nextLaunchCookie();
    send_RequestPluginConnect(host, port, cookie, false, nullptr, nullptr);
    return awaitPluginConnected(cookie, retry, errorText);
}

ServiceRouter_Proxy::PluginIdRecord* ServiceRouter_Proxy::awaitPluginIdForService(uint32_t cookie,
                                                                                  RetryHandler* retry)
{
    if (!awaitRouterReply(retry, [&] { return pluginIdReplies.count(cookie) > 0; })) return nullptr;
    auto it = pluginIdReplies.find(cookie);
    PluginIdRecord* record = it->second;
    pluginIdReplies.erase(it);
    return record;
}

int32_t ServiceRouter_Proxy::pluginIdForService(const char* service, const char* working_dir,
                                                RetryHandler* retry, bool startup, bool* found)
{
    // The cookie is drawn before the connection check, so a failed connection still uses one. That
    // failure returns 0, while a missing reply returns -1 with found set false.
    const uint32_t cookie = nextLaunchCookie();
    if (!ensureConnected(retry)) return 0;
    send_RequestPluginIdForService(cookie, service, working_dir, startup, false, retry, nullptr);
    PluginIdRecord* record = awaitPluginIdForService(cookie, retry);
    if (!record) {
        if (found) *found = false;
        return -1;
    }
    if (found) *found = record->found;
    const int32_t id = record->pluginId;
    // The record is freed here; the caller receives only the id and the found flag.
    delete record;
    return id;
}

void ServiceRouter_Proxy::getLaunchedPluginHandles(std::vector<int32_t>* handles) const
{
    if (!handles) return;
    handles->clear();
    // The handles are process ids, in launch order.
    for (UTCommand* c : launchedPlugins) handles->push_back(c->getPid(true));
}

bool ServiceRouter_Proxy::forgetLaunchedPlugin(int32_t handle)
{
    for (auto it = launchedPlugins.begin(); it != launchedPlugins.end(); ++it) {
        // Matches on the process id and stops at the first match. The name entry under the same
        // key is dropped with it.
        if ((*it)->getPid(true) != handle) continue;
        delete *it;
        launchedPlugins.erase(it);
        launchedPluginNames.erase(handle);
        return true;
    }
    return false;
}

const char* ServiceRouter_Proxy::launchedPluginName(int32_t handle) const
{
    auto it = launchedPluginNames.find(handle);
    return it == launchedPluginNames.end() ? nullptr : it->second.c_str();
}

void ServiceRouter_Proxy::forgetLaunchState()
{
    for (UTCommand* c : launchedPlugins) delete c;
    launchedPlugins.clear();
    launchedPluginNames.clear();
    // The pending id records are heap objects, so each one is deleted before the map is cleared.
    // The connected replies are plain values.
    for (auto& r : pluginIdReplies) delete r.second;
    pluginIdReplies.clear();
    pluginConnectedReplies.clear();
}

// ---- Plug-in queries ----

void ServiceRouter_Proxy::NumPersistentServices(uint32_t* num_persistent, uint32_t* num_total,
                                                RetryHandler* retry, STPStatus* status)
{
    send_NumPersistentServices(num_persistent, num_total, retry, status);
}

int32_t ServiceRouter_Proxy::numPersistentServices(RetryHandler* retry, int32_t* total)
{
    uint32_t persistentServices = 0;
    uint32_t all = 0;
    STPStatus status;
    NumPersistentServices(&persistentServices, &all, retry, &status);
    // A nonzero status gives -1 and leaves *total untouched.
    if (status.code != 0) return -1;
    if (total) *total = static_cast<int32_t>(all);
    return static_cast<int32_t>(persistentServices);
}

bool ServiceRouter_Proxy::getConnectedPluginInfo(RetryHandler* retry, ConnectedPluginInfoList* list)
{
    if (!list) return false;
    STPStatus status;
    send_GetConnectedPluginInfo(list, retry, &status);
    return status.code == 0;
}

bool ServiceRouter_Proxy::waitForOtherPersistentPlugins(RetryHandler* retry, uint32_t timeoutMs)
{
    const int64_t start = wallClockMs();
    // Polls every 100 ms until timeoutMs has passed. For example, 1000 ms allows about ten
    // queries, and a timeout of 0 returns false without asking.
    while (wallClockMs() - start < static_cast<int64_t>(timeoutMs)) {
        ConnectedPluginInfoList list;
        const bool got = getConnectedPluginInfo(retry, &list);
        // A failed query also counts as alone, so a router error ends the wait with true.
        // Otherwise the wait ends when there is at most one entry or at most one persistent entry.
        const bool alone = !got || list.count <= 1 || persistentCount(list) <= 1;
        ConnectedPluginInfoList_free(&list);
        if (alone) return true;
        (void)gen_sleep_ms(100);
    }
    return false;
}

bool ServiceRouter_Proxy::reportExtraPersistentServices(RetryHandler* retry)
{
    ConnectedPluginInfoList list;
    // Uses the same test as waitForOtherPersistentPlugins. The list is freed on this path too,
    // including when the query failed.
    if (!getConnectedPluginInfo(retry, &list) || list.count < 2 || persistentCount(list) <= 1) {
        ConnectedPluginInfoList_free(&list);
        return false;
    }
    gen_fprintf(stderr, "ERROR: %d persistent services still alive, only 1 expected. Still connected:\n",
                static_cast<int32_t>(persistentCount(list)));
    for (uint32_t i = 0; i < list.count; ++i) {
        const ConnectedPluginInfo& e = list.data[i];
        // Non-persistent entries and this process's own plugin are skipped. For example, three
        // persistent entries including this one print a header of 3 and two lines.
        if (!e._persistent || static_cast<int32_t>(e._pluginID) == pluginId) continue;
        if (e._exec && *e._exec)
            gen_fprintf(stderr, "\t%s, PluginId: %d, persistent: %d\n", e._exec,
                        static_cast<int32_t>(e._pluginID), e._persistent ? 1 : 0);
        else
            gen_fprintf(stderr, "\tUnnamed, PluginId: %d, persistent: %d\n",
                        static_cast<int32_t>(e._pluginID), e._persistent ? 1 : 0);
    }
    ConnectedPluginInfoList_free(&list);
    return true;
}

void ServiceRouter_Proxy::routerExitDiagnosis(int32_t handle, const char* name)
{
    ServiceRouter_Proxy* global = getGlobal();
    // Acts only when a global proxy exists and the name contains "svc_router"; otherwise it
    // returns silently.
    if (!global || !name || !strstr(name, "svc_router")) return;
    // The process handle is the process id: one that is gone (or that this
    // process cannot look at) gives no exit code to read.
    if (!gen_process_alive(handle)) {
        gen_fprintf(stderr, "svc_router apparently still exists, but we cannot find its PID.\n");
        return;
    }
    const char* host = nullptr;
    int32_t port = 0;
    // A router location is needed to open a second connection. Without one, nothing is printed.
    if (!global->getRouterLocation(&host, &port, nullptr)) return;
    const std::string routerHost = host ? host : "";
    // A separate proxy, so the global proxy's connection is not used for the query. Every path
    // after this point ends with probe->release().
    auto* probe = new ServiceRouter_Proxy();
    // On failure the same port is tried once more at the loopback address before giving up.
    if (!probe->startupAt(true, routerHost.c_str(), port, nullptr)) {
        gen_fprintf(stderr, "Unable to connect to sr_host %s, trying again with 127.0.0.1.\n",
                    routerHost.c_str());
        if (!probe->startupAt(true, "127.0.0.1", port, nullptr)) {
            gen_fprintf(stderr, "Unable to connect to svc_router which is apparently still alive.\n");
            probe->release();
            return;
        }
    }
    // If startup succeeded but the probe is not connected, nothing is printed before the release.
    if (probe->isConnected()) {
        ConnectedPluginInfoList list;
        if (!probe->getConnectedPluginInfo(nullptr, &list)) {
            gen_fprintf(stderr, "Unable to get connected plugin info from svc_router.\n");
            ConnectedPluginInfoList_free(&list);
            probe->release();
            return;
        }
        if (list.count == 0) {
            gen_fprintf(
                stderr,
                "Timed out waiting for svc_router to disconnect, but found no plugins still connected.\n");
        } else {
            gen_fprintf(stderr, "Plugins still connected to svc_router:\n");
            for (uint32_t i = 0; i < list.count; ++i) {
                const ConnectedPluginInfo& e = list.data[i];
                gen_fprintf(stderr, "\tPlugin: %s (PID=%d), Persistent: %d, Plugin ID: %d\n",
                            e._exec ? e._exec : "", static_cast<int32_t>(e._pid), e._persistent ? 1 : 0,
                            static_cast<int32_t>(e._pluginID));
            }
            // This is the probe's own id, so a reader can tell its entry apart in the list above.
            gen_fprintf(stderr, "I am plugin ID: %d\n", probe->getPluginId());
        }
        ConnectedPluginInfoList_free(&list);
    }
    probe->release();
}

bool ServiceRouter_Proxy::dumpPluginLog(int32_t plugin, const char* reason, bool trace,
                                        const char* trace_filename, const char* history_dir,
                                        uint64_t history_buf_size)
{
    // The result is true regardless of what the router does with the request.
    send_DumpPluginLog(static_cast<uint32_t>(plugin), reason, trace, trace_filename, history_dir,
                       history_buf_size, true, nullptr, nullptr);
    return true;
}

bool ServiceRouter_Proxy::debugPlugin(const char* plugin_name, bool do_debug)
{
    // The list borrows the debugFormatCount and debugFormat members; nothing is copied.
    ServiceRouterStringList format{static_cast<uint32_t>(debugFormatCount), debugFormat};
    DebugPlugin(plugin_name, do_debug, nullptr, nullptr, format, false, nullptr, nullptr);
    return true;
}

char* ServiceRouter_Proxy::getEnvironmentVariable(const char* variable)
{
    char* value = nullptr;
    send_GetEnvironmentVariable(variable, &value, nullptr, nullptr);
    return value;
}

bool ServiceRouter_Proxy::shutdownRouter(const char* message)
{
    // No retry handler is used, so there is only one attempt to connect.
    if (!ensureConnected(nullptr)) return false;
    send_ShutdownNow(message, true, nullptr, nullptr);
    return true;
}
