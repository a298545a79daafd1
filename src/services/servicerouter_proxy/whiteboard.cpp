// The WhiteBoard client: groups, local and published values, handlers of
// the service's messages, and the wait for a group's values.
#include "services/servicerouter_proxy/whiteboard.h"

#include <vector>

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/config/xswitch_services.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

// This is the client that get() creates. It is reset to null by disconnect, by a failed connect
// and by the destructor of that client.
WhiteBoard* singleton = nullptr;

// One service pass of the wait for a group's values without a retry handler.
constexpr int32_t kChangesPassMs = 4000;

// A null text maps to "", so a null group and "" share one entry in every map here.
std::string key(const char* s)
{
    return s ? std::string(s) : std::string();
}

// ---- The product switch table's view of the client ----

struct SwitchCallback {
    std::string group;
    WhiteBoardInterface::ChangeCallback callback;
    void* context;
};

// A function-local static exists on first use, whatever order this unit's statics are initialized
// in.
std::vector<SwitchCallback>& switchCallbacks()
{
    static std::vector<SwitchCallback> list;
    return list;
}

// This is the single bool callback registered per group with the client. It passes each change to
// every switch-table callback of that group, with the value as 1 or 0.
void switchBridge(const char* group, const char* name, bool value)
{
    // A copy is walked because a callback may call addChangeCallback. Its push_back would
    // invalidate iteration over the live vector.
    const std::vector<SwitchCallback> calls = switchCallbacks();
    for (const SwitchCallback& c : calls)
        if (c.group == key(group)) c.callback(c.context, name, value ? 1 : 0);
}

class SwitchLink : public WhiteBoardInterface {
public:
    bool addChangeCallback(const char* group, ChangeCallback callback, void* context) override
    {
        WhiteBoard* wb = WhiteBoard::get();
        bool bridged = false;
        // Only the first callback of a group registers switchBridge with the client, so each
        // change reaches each callback once. For example, with two callbacks for "G", the second
        // finds "G" already bridged.
        for (const SwitchCallback& c : switchCallbacks()) bridged |= c.group == key(group);
        // The entry is pushed after the scan so that the new entry does not count as an earlier
        // bridge.
        switchCallbacks().push_back({key(group), callback, context});
        return bridged || wb->addBoolChangeCallback(group, switchBridge);
    }
    bool registerGroup(const char* group, bool register_flag, bool load_file, const char* group_file,
                       bool request_and_wait, bool quiet) override
    {
        return WhiteBoard::get()->registerGroup(group, register_flag, load_file, group_file, request_and_wait,
                                                quiet);
    }
    bool setBoolValue(const char* group, const char* name, uint8_t value, bool send) override
    {
        // Any nonzero value is taken as true.
        return WhiteBoard::get()->setBoolValue(group, name, value != 0, send);
    }
};

WhiteBoardInterface* switchLink()
{
    // get() creates the client, so registered defaults are loaded before the switch table uses the
    // link.
    static SwitchLink link;
    (void)WhiteBoard::get();
    return &link;
}

// Installed when this unit is part of the program.
const bool hookInstalled = [] {
    // This runs during this unit's static initialization. From then on, whiteboard_get_hook gives
    // the switch table the SwitchLink.
    whiteboard_get_hook = switchLink;
    return true;
}();

bool sameList(const UTStringList& a, const UTStringList& b)
{
    // This is the comparison that setStringListValue uses to skip unchanged lists.
    return a == b;
}

}  // namespace

// ---- Singleton ---------------------------------------------------------------------------

WhiteBoard::WhiteBoard()
{
    (void)hookInstalled;
    // Defaults registered before the client exists become its starting values. Registrations made
    // later reach only clients created after them.
    for (const auto& g : wb_default_bools()) {
        GroupClient* group = findGroup(g.first.c_str(), true);
        for (const auto& v : g.second) (void)group->setBool(v.first.c_str(), v.second, true);
    }
    for (const auto& g : wb_default_int32s()) {
        GroupClient* group = findGroup(g.first.c_str(), true);
        for (const auto& v : g.second) (void)group->setInt32(v.first.c_str(), v.second, true);
    }
    for (const auto& g : wb_default_strings()) {
        GroupClient* group = findGroup(g.first.c_str(), true);
        for (const auto& v : g.second)
            (void)group->setString(v.first.c_str(), v.second.isNull() ? nullptr : v.second.c_str(), true);
    }
    for (const auto& g : wb_default_stringlists()) {
        GroupClient* group = findGroup(g.first.c_str(), true);
        for (const auto& v : g.second) (void)group->setStringList(v.first.c_str(), v.second, true);
    }
}

WhiteBoard::~WhiteBoard()
{
    // The client owns its groups, so their values and callbacks go with it.
    for (auto& g : groups) delete g.second;
    groups.clear();
    // Only the current singleton clears the global state. Any other instance leaves singleton and
    // the switch callbacks alone.
    if (singleton == this) {
        singleton = nullptr;
        // The switch table's callbacks were held by this client's groups.
        switchCallbacks().clear();
    }
}

WhiteBoard* WhiteBoard::get()
{
    if (!singleton) singleton = new WhiteBoard();
    return singleton;
}

WhiteBoard* WhiteBoard::peek()
{
    return singleton;
}

bool WhiteBoard::isConnected() const
{
    // A connection that went down is no longer counted, also when the
    // transport closed without anyone telling the endpoint.
    if (!connected || isDisconnected()) return false;
    STPTransport* t = getTransport();
    return t && !t->isClosed();
}

void WhiteBoard::connectionDownHook()
{
    // Only the flag drops. The next connect() sees isConnected() false and asks the router again.
    connected = false;
}

GroupClient* WhiteBoard::findGroup(const char* group, bool create)
{
    // Lookup without create never adds a group, so getters on unknown groups leave the map
    // unchanged.
    auto it = groups.find(key(group));
    if (it != groups.end()) return it->second;
    if (!create) return nullptr;
    GroupClient* g = new GroupClient(key(group).c_str(), this);
    groups[key(group)] = g;
    return g;
}

bool WhiteBoard::registerGroup(const char* group, bool broadcast_changes, bool use_disk,
                               const char* use_filename, bool requestChanges, bool quiet)
{
    // The group exists before any file is loaded, so the loads below have a target.
    GroupClient* g = findGroup(group, true);
    // The registration's outcome is not checked. A failure shows up only through the change
    // request, if one is made.
    send_RegisterGroup(group, broadcast_changes, use_disk, use_filename, false, nullptr, nullptr);
    // An explicit file name wins over use_disk. Otherwise wb_group_path supplies the default path.
    // Load results are ignored.
    if (use_disk || use_filename) {
        if (use_filename) {
            (void)g->loadFromFile(use_filename);
        } else {
            char* path = wb_group_path(group);
            (void)g->loadFromFile(path);
            gen_free_hook(path);
        }
    }
    // Waiting for the group's values is done only on request. Otherwise registration always
    // returns true.
    if (requestChanges) return requestChangesInGroup(group, nullptr, quiet);
    return true;
}

// ---- Callbacks and flags --------------------------------------------------------------------

bool WhiteBoard::addBoolChangeCallback(const char* group, WBBoolCallback cb)
{
    // The callback is stored on the group, which is created if absent, so it can be added before
    // the group is registered.
    findGroup(group, true)->addBoolCallback(cb);
    return true;
}
bool WhiteBoard::addInt32ChangeCallback(const char* group, WBInt32Callback cb)
{
    findGroup(group, true)->addInt32Callback(cb);
    return true;
}
bool WhiteBoard::addStringChangeCallback(const char* group, WBStringCallback cb)
{
    findGroup(group, true)->addStringCallback(cb);
    return true;
}
bool WhiteBoard::addStringListChangeCallback(const char* group, WBStringListCallback cb)
{
    findGroup(group, true)->addStringListCallback(cb);
    return true;
}
bool WhiteBoard::addDeleteCallback(const char* group, WBDeleteCallback cb)
{
    findGroup(group, true)->addDeleteCallback(cb);
    return true;
}

void WhiteBoard::setAlwaysPublish(const char* group, bool flag)
{
    // Groups never set here read as false in publishes().
    alwaysPublish[key(group)] = flag;
}

bool WhiteBoard::publishes(const char* group) const
{
    auto it = alwaysPublish.find(key(group));
    return it != alwaysPublish.end() && it->second;
}

// ---- Getters -----------------------------------------------------------------------------

bool WhiteBoard::getBoolValue(const char* group, const char* name, bool* value)
{
    // An unknown group gives false without creating it.
    GroupClient* g = findGroup(group, false);
    return g && g->getBool(name, value);
}
bool WhiteBoard::getInt32Value(const char* group, const char* name, int32_t* value)
{
    GroupClient* g = findGroup(group, false);
    return g && g->getInt32(name, value);
}
bool WhiteBoard::getStringValue(const char* group, const char* name, UTString* value)
{
    GroupClient* g = findGroup(group, false);
    return g && g->getString(name, value);
}
bool WhiteBoard::getStringListValue(const char* group, const char* name, UTStringList* value)
{
    GroupClient* g = findGroup(group, false);
    return g && g->getStringList(name, value);
}
bool WhiteBoard::getNames(const char* group, int32_t type, UTStringList* names)
{
    GroupClient* g = findGroup(group, false);
    if (!g) return false;
    // Only the group's existence decides the result. The list is whatever the group fills in.
    g->getNames(type, names);
    return true;
}

// ---- Setters -----------------------------------------------------------------------------

bool WhiteBoard::setBoolValue(const char* group, const char* name, bool value, bool publish)
{
    bool held = false;
    // An unchanged value is a no-op unless the group always publishes. Nothing is set and nothing
    // is sent. For example, held true and set true returns true at once.
    if (!publishes(group) && getBoolValue(group, name, &held) && held == value) return true;
    setBoolLocal(group, name, value);
    // With publish false, only the local copy changes.
    if (!publish) return true;
    BoolValueInfo info(group, name, value);
    STPStatus status;
    // The result reflects only the send's status code, where 0 is success. The local value is
    // already set either way.
    send_ChangeBoolValue(info, false, nullptr, &status);
    return status.code == 0;
}

bool WhiteBoard::setInt32Value(const char* group, const char* name, int32_t value, bool publish)
{
    int32_t held = 0;
    if (!publishes(group) && getInt32Value(group, name, &held) && held == value) return true;
    setInt32Local(group, name, value);
    if (!publish) return true;
    Int32ValueInfo info(group, name, value);
    STPStatus status;
    send_ChangeInt32Value(info, false, nullptr, &status);
    return status.code == 0;
}

bool WhiteBoard::setStringValue(const char* group, const char* name, const char* value, bool publish)
{
    UTString held;
    if (!publishes(group) && getStringValue(group, name, &held) && held == value) return true;
    setStringLocal(group, name, value);
    if (!publish) return true;
    StringValueInfo info(group, name, value);
    STPStatus status;
    send_ChangeStringValue(info, false, nullptr, &status);
    return status.code == 0;
}

bool WhiteBoard::setStringListValue(const char* group, const char* name, const UTStringList& value,
                                    bool publish)
{
    UTStringList held;
    // The setter's pattern is applied to lists, compared through sameList.
    if (!publishes(group) && getStringListValue(group, name, &held) && sameList(held, value)) return true;
    setStringListLocal(group, name, value);
    if (!publish) return true;
    StringListValueInfo info(group, name, value);
    STPStatus status;
    send_ChangeStringListValue(info, false, nullptr, &status);
    return status.code == 0;
}

bool WhiteBoard::deleteName(const char* group, const char* name, int32_t type, bool publish)
{
    // A name counts as present if it exists under any of the selected types. A null out-pointer
    // makes each getter a pure test.
    GroupClient* g = findGroup(group, false);
    bool present = false;
    if (g) {
        present |= (type == WB_TYPE_ALL || type == WB_TYPE_BOOL) && g->getBool(name, nullptr);
        present |= (type == WB_TYPE_ALL || type == WB_TYPE_INT32) && g->getInt32(name, nullptr);
        present |= (type == WB_TYPE_ALL || type == WB_TYPE_STRING) && g->getString(name, nullptr);
        present |= (type == WB_TYPE_ALL || type == WB_TYPE_STRINGLIST) && g->getStringList(name, nullptr);
    }
    // A name absent from the selected types is not deleted or sent. For example, type
    // WB_TYPE_INT32 with only a bool of that name returns true and leaves it.
    if (!present) return true;
    deleteLocal(group, name, type);
    if (!publish) return true;
    STPStatus status;
    send_DeleteName(group, name, type, false, nullptr, &status);
    return status.code == 0;
}

// The setters and the service's handlers both go through here, so local and incoming values are
// stored the same way.
void WhiteBoard::setBoolLocal(const char* group, const char* name, bool value)
{
    (void)findGroup(group, true)->setBool(name, value, false);
}
void WhiteBoard::setInt32Local(const char* group, const char* name, int32_t value)
{
    (void)findGroup(group, true)->setInt32(name, value, false);
}
void WhiteBoard::setStringLocal(const char* group, const char* name, const char* value)
{
    (void)findGroup(group, true)->setString(name, value, false);
}
void WhiteBoard::setStringListLocal(const char* group, const char* name, const UTStringList& value)
{
    (void)findGroup(group, true)->setStringList(name, value, false);
}
void WhiteBoard::deleteLocal(const char* group, const char* name, int32_t type)
{
    // With no such group there is nothing to delete, and none is created.
    if (GroupClient* g = findGroup(group, false)) (void)g->deleteName(name, type, false);
}

// ---- Requests and the wait -------------------------------------------------------------------

bool WhiteBoard::requestChangesInGroup(const char* group, RetryHandler* retry, bool quiet)
{
    STPStatus status;
    send_RequestChangesInGroup(group, false, retry, &status);
    // A failed request is reported unless quiet is set, and no wait follows.
    if (status.code != 0) {
        if (!quiet)
            gen_warning("Unable to request changes for group %s.\n\tReason: %s\n", group, status.text);
        return false;
    }
    return waitForChanges(retry);
}

bool WhiteBoard::requestAllChanges(RetryHandler* retry)
{
    STPStatus status;
    send_RequestAllChanges(false, retry, &status);
    if (status.code != 0) return false;
    return waitForChanges(retry);
}

bool WhiteBoard::waitForChanges(RetryHandler* retry)
{
    // The reference is held through the whole wait and dropped by the release() below.
    addRef();
    bool refused = false;
    // The flag is cleared first, so an earlier Changes message does not end this wait. Changes
    // sets it again.
    changesArrived = false;
    // The step ends the wait on arrival, on a missing or closed transport, on disconnection, or
    // when the retry handler refuses. Otherwise it serves one pass of at most kChangesPassMs.
    waitFrame(retry, [&](RetryHandler* handler) {
        STPTransport* t = getTransport();
        if (changesArrived || !t || t->isClosed() || isDisconnected()) return false;
        if (handler && !handler->retryOp()) {
            refused = true;
            return false;
        }
        waitStep(handler, t, kChangesPassMs);
        return true;
    });
    // Both results are read before release(). After it, only these locals are used.
    const bool arrived = changesArrived;
    const bool down = isDisconnected() || !getTransport() || getTransport()->isClosed();
    release();
    if (arrived) return true;
    const char* prog = gen_getprogname();
    // The WhiteBoard service program itself gets no warnings.
    if (prog && gen_strequal(prog, kWhiteBoardServiceProgram)) return false;
    gen_warning("Did not get changes in group.\n");
    // A down connection is reported ahead of a refused retry. That way a closed transport is not
    // blamed on the time-out.
    if (down)
        gen_warning("Whiteboard connection is down.\n");
    else if (refused)
        gen_warning("Whiteboard timeout expired while waiting for group changes.\n");
    else
        gen_warning("Didn't get group changes, don't know why.\n");
    return false;
}

// ---- Group files ------------------------------------------------------------------------------

bool WhiteBoard::loadGroupFromFile(const char* group, const char* path)
{
    // The group is replaced even when loading fails. Callbacks added to the old group are deleted
    // with it, and ok reports only the load.
    GroupClient* fresh = new GroupClient(key(group).c_str(), this);
    const bool ok = fresh->loadFromFile(path);
    auto it = groups.find(key(group));
    if (it != groups.end()) delete it->second;
    groups[key(group)] = fresh;
    return ok;
}

bool WhiteBoard::mergeGroupFromFile(const char* group, const char* path)
{
    Group scratch(key(group).c_str());
    // When the file does not load, the existing group is left untouched.
    if (!scratch.loadFromFile(path)) return false;
    return findGroup(group, true)->merge(scratch);
}

bool WhiteBoard::saveGroupChangesToFile(const char* group, const char* fileName)
{
    // The request is sent only for a group known locally, and its outcome is not checked. The
    // result is always true.
    if (findGroup(group, false)) send_SaveGroupChangesToFile(group, fileName, false, nullptr, nullptr);
    return true;
}

// ---- Registries ------------------------------------------------------------------------------

void WhiteBoard::registerDefaultBool(const char* group, const char* name, bool value)
{
    // A later registration of the same name overwrites the earlier default.
    wb_default_bools()[key(group)][key(name)] = value;
}
void WhiteBoard::registerDefaultInt32(const char* group, const char* name, int32_t value)
{
    wb_default_int32s()[key(group)][key(name)] = value;
}
void WhiteBoard::registerDefaultString(const char* group, const char* name, const char* value)
{
    wb_default_strings()[key(group)][key(name)] = UTString(value);
}
void WhiteBoard::registerDefaultStringList(const char* group, const char* name, const UTStringList& value)
{
    wb_default_stringlists()[key(group)][key(name)] = value;
}
void WhiteBoard::registerNameCallback(const char* group, const char* name, WBNameCallback cb)
{
    // A null callback is ignored.
    if (cb) wb_name_callback_registry().push_back({{key(group), key(name)}, cb});
}

// ---- Handlers -----------------------------------------------------------------------------------

void WhiteBoard::SetBoolValue(BoolValueInfo& info)
{
    // Values from the service are stored locally only and never sent back.
    setBoolLocal(info._group, info._name, info._value);
}
void WhiteBoard::SetInt32Value(Int32ValueInfo& info)
{
    setInt32Local(info._group, info._name, info._value);
}
void WhiteBoard::SetStringValue(StringValueInfo& info)
{
    setStringLocal(info._group, info._name, info._value);
}
void WhiteBoard::SetStringListValue(StringListValueInfo& info)
{
    setStringListLocal(info._group, info._name, info._value);
}

void WhiteBoard::DeleteEvent(const char* group, const char* name, int32_t type)
{
    // Types outside the known range are ignored.
    if (type >= WB_TYPE_ALL && type <= WB_TYPE_STRINGLIST) deleteLocal(group, name, type);
}

void WhiteBoard::Changes(BoolValueInfoArray& b, Int32ValueInfoArray& i, StringValueInfoArray& s,
                         StringListValueInfoArray& l)
{
    // The records present are walked, whatever the counts said.
    for (int32_t k = 0; k < b.length(); ++k) SetBoolValue(*b.element(k));
    for (int32_t k = 0; k < i.length(); ++k) SetInt32Value(*i.element(k));
    for (int32_t k = 0; k < s.length(); ++k) SetStringValue(*s.element(k));
    for (int32_t k = 0; k < l.length(); ++k) SetStringListValue(*l.element(k));
    // This flag is what ends waitForChanges.
    changesArrived = true;
}

// ---- Connection through the router ------------------------------------------------------------

WhiteBoard* WhiteBoard::connect(RetryHandler* retry)
{
    // An existing live connection is reused without asking the router.
    if (singleton && singleton->isConnected()) return singleton;
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::getGlobal();
    if (!proxy) return nullptr;
    WhiteBoard* wb = get();
    if (!proxy->requestServiceConnection("WhiteBoard", wb, nullptr, nullptr, retry, nullptr, false, false,
                                         false, false, nullptr)) {
        // On failure, the singleton is dropped and released, so the next connect starts from a
        // fresh client.
        if (singleton == wb) singleton = nullptr;
        wb->release();
        return nullptr;
    }
    // The flag is set only after the router accepted. isConnected still checks the transport as
    // well.
    wb->connected = true;
    return wb;
}

void WhiteBoard::disconnect()
{
    if (!singleton) return;
    WhiteBoard* wb = singleton;
    if (ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::getGlobal())
        (void)proxy->dropServiceConnection(wb, nullptr, true);
    // The singleton is checked again because the client's destructor also clears singleton.
    if (singleton == wb) singleton = nullptr;
    wb->release();
}
