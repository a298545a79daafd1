// WhiteBoard groups, group clients with their callbacks, the process-wide
// default registries and group files.
#include "services/servicerouter_proxy/whiteboard_group.h"

#include "services/servicerouter_proxy/whiteboard.h"
#include "shared/config/attr_file.h"
#include "shared/config/indconfig.h"
#include "shared/config/simple_reader.h"
#include "shared/gen_alloc.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"

namespace {

// Turns a possibly null value name into a map key. Null becomes the empty name, so a null name and
// "" reach the same entry in every value map.
WBValueName key(const char* name)
{
    return name ? WBValueName(name) : WBValueName();
}

// Walks both lists together and compares each pair of texts in order. The result is true only when
// both lists run out at the same step. For ["a","b"] against ["a"], y runs out while x still
// points at "b", so the lists differ.
bool sameList(const UTStringList& a, const UTStringList& b)
{
    const UTStringListNode* x = a.head;
    const UTStringListNode* y = b.head;
    for (; x && y; x = x->next, y = y->next)
        if (x->value != y->value) return false;
    return !x && !y;
}

// Clears the destination first, so afterwards it holds exactly the source's texts in the same
// order. Results of append are ignored.
void copyList(UTStringList& to, const UTStringList& from)
{
    to.clear();
    for (const UTStringListNode* n = from.head; n; n = n->next) (void)to.append(n->value);
}

}  // namespace

// ---- Group ----------------------------------------------------------------------------

Group::Group(const char* name) : name_(name ? gen_strdup(name) : nullptr) {}

// Frees the name duplicated in the constructor. The value maps are members and go with the object.
Group::~Group()
{
    gen_free_hook(name_);
}

// The unnamed quiet flag is not used at this level; only GroupClient reads it. Setting true over a
// stored true returns false and writes nothing, so GroupClient fires no callback for a repeated
// value.
bool Group::setBool(const char* name, bool value, bool)
{
    auto it = boolValues.find(key(name));
    if (it != boolValues.end() && it->second == value) return false;
    boolValues[key(name)] = value;
    return true;
}

// Works like setBool. Setting 5 over a stored 5 yields false and leaves the map untouched; any
// other value creates or replaces the entry.
bool Group::setInt32(const char* name, int32_t value, bool)
{
    auto it = int32Values.find(key(name));
    if (it != int32Values.end() && it->second == value) return false;
    int32Values[key(name)] = value;
    return true;
}

// A differing text, or a name not yet present, creates or replaces the entry and yields true.
bool Group::setString(const char* name, const char* value, bool)
{
    auto it = stringValues.find(key(name));
    // UTString equality takes null as the empty text.
    if (it != stringValues.end() && it->second == value) return false;
    stringValues[key(name)] = UTString(value);
    return true;
}

// Lists compare by element and by order, so ["b","a"] over ["a","b"] counts as a change. For a new
// name, operator[] first creates an empty entry, and copyList then fills it.
bool Group::setStringList(const char* name, const UTStringList& value, bool)
{
    auto it = stringListValues.find(key(name));
    if (it != stringListValues.end() && sameList(it->second, value)) return false;
    copyList(stringListValues[key(name)], value);
    return true;
}

// type picks the maps that lose the name. 0 means all four maps, 1 to 4 mean one map each, and any
// other number touches none and returns false. The erase results are ORed, so deleting a name held
// only as an int32 with type 0 still returns true.
bool Group::deleteName(const char* name, int32_t type, bool)
{
    const WBValueName k = key(name);
    bool removed = false;
    if (type == WB_TYPE_ALL || type == WB_TYPE_BOOL) removed |= boolValues.erase(k) > 0;
    if (type == WB_TYPE_ALL || type == WB_TYPE_INT32) removed |= int32Values.erase(k) > 0;
    if (type == WB_TYPE_ALL || type == WB_TYPE_STRING) removed |= stringValues.erase(k) > 0;
    if (type == WB_TYPE_ALL || type == WB_TYPE_STRINGLIST) removed |= stringListValues.erase(k) > 0;
    return removed;
}

// The getters only report presence. Passing a null out-pointer tests whether the name exists
// without copying the value.
bool Group::getBool(const char* name, bool* value) const
{
    auto it = boolValues.find(key(name));
    if (it == boolValues.end()) return false;
    if (value) *value = it->second;
    return true;
}

bool Group::getInt32(const char* name, int32_t* value) const
{
    auto it = int32Values.find(key(name));
    if (it == int32Values.end()) return false;
    if (value) *value = it->second;
    return true;
}

bool Group::getString(const char* name, UTString* value) const
{
    auto it = stringValues.find(key(name));
    if (it == stringValues.end()) return false;
    if (value) *value = it->second;
    return true;
}

bool Group::getStringList(const char* name, UTStringList* value) const
{
    auto it = stringListValues.find(key(name));
    if (it == stringListValues.end()) return false;
    // The caller's list is cleared and refilled with copies, not linked to the stored list.
    if (value) copyList(*value, it->second);
    return true;
}

// Names are appended type block by type block, each in key order. With type 0, a name held both as
// a bool and as a string appears twice. A null list is ignored, and any list given is cleared
// first.
void Group::getNames(int32_t type, UTStringList* names) const
{
    if (!names) return;
    names->clear();
    if (type == WB_TYPE_ALL || type == WB_TYPE_BOOL)
        for (const auto& e : boolValues) (void)names->append(e.first.c_str());
    if (type == WB_TYPE_ALL || type == WB_TYPE_INT32)
        for (const auto& e : int32Values) (void)names->append(e.first.c_str());
    if (type == WB_TYPE_ALL || type == WB_TYPE_STRING)
        for (const auto& e : stringValues) (void)names->append(e.first.c_str());
    if (type == WB_TYPE_ALL || type == WB_TYPE_STRINGLIST)
        for (const auto& e : stringListValues) (void)names->append(e.first.c_str());
}

// A null UTString is passed on as a null text, so setString sees the same value it would get from
// a raw pointer.
bool Group::assignString(const char* name, const UTString& value, bool quiet)
{
    return setString(name, value.isNull() ? nullptr : value.c_str(), quiet);
}

// The attribute file takes the group's name, or "" when the group has none. The Bool, Int32,
// String and StringList sections are read independently, and a missing section is skipped. Values
// go through the virtual setters with quiet false, so on a GroupClient each changed value fires
// its callbacks and name callbacks.
bool Group::loadFromFile(const char* path)
{
    if (!path) return false;
    simple_reader_hooks hooks;
    AttrFile file(name_ ? name_ : "", &hooks, false);
    // A file that cannot be read leaves the group as it was and still reports success.
    if (!file.read(path)) return true;
    if (AttrNode* s = file.findChild("Bool")) {
        for (AttrValue* a = s->firstAttr(); a; a = s->nextAttr(a)) {
            // Bools are stored as int32 attributes. Only 0 and 1 are taken, so a value of 2, or an
            // attribute that is not int32, is skipped without notice.
            if (!a->name || a->type != ATTR_INT32) continue;
            const int32_t v = AttrNode::attrInt32(a);
            if (v == 0 || v == 1) (void)setBool(a->name, v == 1, false);
        }
    }
    // Attributes without a name are skipped in every section.
    if (AttrNode* s = file.findChild("Int32"))
        for (AttrValue* a = s->firstAttr(); a; a = s->nextAttr(a))
            if (a->name) (void)setInt32(a->name, AttrNode::attrInt32(a), false);
    if (AttrNode* s = file.findChild("String"))
        for (AttrValue* a = s->firstAttr(); a; a = s->nextAttr(a))
            if (a->name) (void)setString(a->name, AttrNode::attrString(a), false);
    if (AttrNode* s = file.findChild("StringList")) {
        for (AttrValue* a = s->firstAttr(); a; a = s->nextAttr(a)) {
            if (!a->name) continue;
            int32_t n = 0;
            // The text vector is freed once the list has been built from it. The setter copies the
            // list through copyList, so nothing points back into the texts.
            char** texts = AttrNode::attrStringVector(false, &n, a);
            UTStringList list;
            for (int32_t i = 0; i < n; ++i) (void)list.append(texts[i]);
            (void)setStringList(a->name, list, false);
            gen_free_hook(texts);
        }
    }
    return true;
}

bool Group::merge(const Group& other)
{
    bool changed = false;
    // The other group's maps are copied first: a callback may change this
    // group (and other may be this group).
    const auto b = other.boolValues;
    const auto i = other.int32Values;
    const auto s = other.stringValues;
    const auto l = other.stringListValues;
    // The copied maps are applied through the virtual setters, bools first, so a GroupClient fires
    // callbacks for each changed value. changed is ORed across all four maps. Names held only by
    // this group are kept, because merge never deletes.
    for (const auto& e : b) changed |= setBool(e.first.c_str(), e.second, false);
    for (const auto& e : i) changed |= setInt32(e.first.c_str(), e.second, false);
    for (const auto& e : s)
        changed |= setString(e.first.c_str(), e.second.isNull() ? nullptr : e.second.c_str(), false);
    for (const auto& e : l) changed |= setStringList(e.first.c_str(), e.second, false);
    return changed;
}

// ---- GroupClient ------------------------------------------------------------------------

GroupClient::GroupClient(const char* name, WhiteBoard* owner_) : Group(name), owner(owner_)
{
    // When the group is built, it takes every name callback in the process-wide registry whose
    // group part matches its name, in registration order. A null group name matches entries
    // registered under "".
    const std::string group = name ? name : "";
    for (const auto& entry : wb_name_callback_registry())
        if (entry.first.first == group) addNameCallback(entry.first.second.c_str(), entry.second);
}

// Null callbacks are dropped. A null name puts the callback on the every-name list, which
// notifyNameCallbacks runs after the per-name list.
void GroupClient::addNameCallback(const char* name, WBNameCallback cb)
{
    if (!cb) return;
    if (!name)
        everyNameCallbacks.push_back(cb);
    else
        nameCallbacks[key(name)].push_back(cb);
}

void GroupClient::notifyNameCallbacks(const char* name)
{
    // Both lists are copied into calls before any callback runs. A callback that registers more
    // callbacks therefore only affects later notifications.
    std::vector<WBNameCallback> calls;
    auto it = nameCallbacks.find(key(name));
    if (it != nameCallbacks.end()) calls = it->second;
    calls.insert(calls.end(), everyNameCallbacks.begin(), everyNameCallbacks.end());
    // The group's name is copied: a callback may replace the group.
    const std::string group = name_ ? name_ : "";
    for (WBNameCallback cb : calls) cb(group.c_str(), name);
}

// Callbacks run only when the base setter reports an actual change. Type callbacks always run;
// name callbacks run unless quiet is set. Group and name are held as std::string because a
// callback may change or replace the group.
bool GroupClient::setBool(const char* name, bool value, bool quiet)
{
    if (!Group::setBool(name, value, quiet)) return false;
    const auto calls = boolCallbacks;
    const std::string group = name_ ? name_ : "";
    // Normalising through key() means callbacks get "" instead of null for an unnamed value.
    const std::string n = key(name);
    for (WBBoolCallback cb : calls) cb(group.c_str(), n.c_str(), value);
    if (!quiet) notifyNameCallbacks(n.c_str());
    return true;
}

bool GroupClient::setInt32(const char* name, int32_t value, bool quiet)
{
    if (!Group::setInt32(name, value, quiet)) return false;
    const auto calls = int32Callbacks;
    const std::string group = name_ ? name_ : "";
    const std::string n = key(name);
    for (WBInt32Callback cb : calls) cb(group.c_str(), n.c_str(), value);
    if (!quiet) notifyNameCallbacks(n.c_str());
    return true;
}

bool GroupClient::setString(const char* name, const char* value, bool quiet)
{
    // The value may live in the map this call replaces.
    const UTString held(value);
    if (!Group::setString(name, held.isNull() ? nullptr : held.c_str(), quiet)) return false;
    const auto calls = stringCallbacks;
    const std::string group = name_ ? name_ : "";
    const std::string n = key(name);
    // Callbacks get the text held in held, not the map entry, so they see the new value even if an
    // earlier callback overwrote that entry.
    for (WBStringCallback cb : calls) cb(group.c_str(), n.c_str(), held.isNull() ? nullptr : held.c_str());
    if (!quiet) notifyNameCallbacks(n.c_str());
    return true;
}

bool GroupClient::setStringList(const char* name, const UTStringList& value, bool quiet)
{
    // The list is copied first because value may be the stored list itself. copyList would clear
    // that list before reading it.
    UTStringList held;
    copyList(held, value);
    if (!Group::setStringList(name, held, quiet)) return false;
    const auto calls = stringListCallbacks;
    const std::string group = name_ ? name_ : "";
    const std::string n = key(name);
    for (WBStringListCallback cb : calls) cb(group.c_str(), n.c_str(), held);
    if (!quiet) notifyNameCallbacks(n.c_str());
    return true;
}

bool GroupClient::deleteName(const char* name, int32_t type, bool quiet)
{
    // The name is normalised first, so delete callbacks get "" rather than null. type is passed
    // through unchanged, so a type-0 delete reports type 0.
    const std::string n = key(name);
    if (!Group::deleteName(n.c_str(), type, quiet)) return false;
    const auto calls = deleteCallbacks;
    const std::string group = name_ ? name_ : "";
    for (WBDeleteCallback cb : calls) cb(group.c_str(), n.c_str(), type);
    if (!quiet) notifyNameCallbacks(n.c_str());
    return true;
}

// Without an owner nothing is sent. Each value is wrapped in its own record and sent with blocking
// false, no retry handler and no status, so send results are not seen here. The order is bools,
// int32s, strings, then string lists, each in key order.
void GroupClient::publishAll()
{
    if (!owner) return;
    const char* g = name_;
    for (const auto& e : boolValues) {
        BoolValueInfo info(g, e.first.c_str(), e.second);
        owner->send_ChangeBoolValue(info, false, nullptr, nullptr);
    }
    for (const auto& e : int32Values) {
        Int32ValueInfo info(g, e.first.c_str(), e.second);
        owner->send_ChangeInt32Value(info, false, nullptr, nullptr);
    }
    for (const auto& e : stringValues) {
        StringValueInfo info(g, e.first.c_str(), e.second.isNull() ? nullptr : e.second.c_str());
        owner->send_ChangeStringValue(info, false, nullptr, nullptr);
    }
    for (const auto& e : stringListValues) {
        StringListValueInfo info(g, e.first.c_str(), e.second);
        owner->send_ChangeStringListValue(info, false, nullptr, nullptr);
    }
}

// ---- Registries -------------------------------------------------------------------------

WBDefaultRegistry<bool>& wb_default_bools()
{
    // Function-local statics: each registry is built on its first call and shared by every caller
    // afterwards.
    static WBDefaultRegistry<bool> r;
    return r;
}
WBDefaultRegistry<int32_t>& wb_default_int32s()
{
    static WBDefaultRegistry<int32_t> r;
    return r;
}
WBDefaultRegistry<UTString>& wb_default_strings()
{
    static WBDefaultRegistry<UTString> r;
    return r;
}
WBDefaultRegistry<UTStringList>& wb_default_stringlists()
{
    static WBDefaultRegistry<UTStringList> r;
    return r;
}
// A vector of ((group, name), callback) pairs keeps duplicates and registration order.
// GroupClient's constructor scans it from start to end.
std::vector<std::pair<std::pair<std::string, WBValueName>, WBNameCallback>>& wb_name_callback_registry()
{
    static std::vector<std::pair<std::pair<std::string, WBValueName>, WBNameCallback>> r;
    return r;
}

// ---- Group files ------------------------------------------------------------------------

namespace {
// group_dir_known caches the outcome, failure included. Once it is set, the cached group_dir is
// returned even when it is null.
bool group_dir_known = false;
char* group_dir = nullptr;
}  // namespace

const char* wb_group_dir(void)
{
    if (group_dir_known) return group_dir;
    group_dir_known = true;
    const char* base = gen_getuserconfigdir(1, nullptr);
    // Without a per-user configuration directory the failure is remembered. Later calls also
    // return null until the reset.
    if (!base) return nullptr;
    group_dir = gen_path_join_if_relative(base, "WhiteBoard");
    (void)gen_mkdir(group_dir, 0755);
    return group_dir;
}

char* wb_group_file_name(const char* group)
{
    // A null group gives just ".wbd". The caller owns the returned text.
    return gen_strcat2(group ? group : "", ".wbd");
}

char* wb_group_path(const char* group)
{
    // The intermediate file name is freed once it has been joined. The caller owns the returned
    // path.
    char* file = wb_group_file_name(group);
    char* path = gen_path_join_if_relative(wb_group_dir(), file);
    gen_free_hook(file);
    return path;
}

void wb_group_dir_reset_for_testing(void)
{
    // Frees and nulls the cached folder and clears the flag, so the next wb_group_dir call works
    // it out again.
    gen_free_and_null(&group_dir);
    group_dir_known = false;
}
