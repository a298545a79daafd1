// WhiteBoard groups on the client side: Group, the in-memory store of one
// group's values by type (bool, int32, string, string list), GroupClient,
// the group as the WhiteBoard client holds it, which tells registered
// callbacks about every change, and group files (".wbd" attribute files in
// the "WhiteBoard" folder of the per-user configuration directory).
//
// Value type numbers (the "type" of DeleteName and DeleteEvent): 0 every
// type (a selector only), 1 bool, 2 int32, 3 string, 4 string list.
//
// Callbacks run synchronously inside the call that changed the value and
// may change the same group again: every callback list is walked over a
// copy taken before the first call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared/libcxxutil/ut_list.h"
#include "shared/libcxxutil/ut_string.h"

class WhiteBoard;

enum WhiteBoardValueType : int32_t {
    WB_TYPE_ALL = 0,
    WB_TYPE_BOOL = 1,
    WB_TYPE_INT32 = 2,
    WB_TYPE_STRING = 3,
    WB_TYPE_STRINGLIST = 4,
};

using WBBoolCallback = void (*)(const char* group, const char* name, bool value);
using WBInt32Callback = void (*)(const char* group, const char* name, int32_t value);
using WBStringCallback = void (*)(const char* group, const char* name, const char* value);
using WBStringListCallback = void (*)(const char* group, const char* name, const UTStringList& value);
using WBDeleteCallback = void (*)(const char* group, const char* name, int32_t type);
using WBNameCallback = void (*)(const char* group, const char* name);

// Value names are case-sensitive; byte order.
using WBValueName = std::string;

class Group {
public:
    explicit Group(const char* name);
    virtual ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // True when the value was stored, false when the name already held it.
    virtual bool setBool(const char* name, bool value, bool quiet);
    virtual bool setInt32(const char* name, int32_t value, bool quiet);
    // A null text and the empty text are equal.
    virtual bool setString(const char* name, const char* value, bool quiet);
    virtual bool setStringList(const char* name, const UTStringList& value, bool quiet);
    // True when the name left at least one map (type 0: every map).
    virtual bool deleteName(const char* name, int32_t type, bool quiet);

    const char* getName() const { return name_; }
    bool getBool(const char* name, bool* value) const;
    bool getInt32(const char* name, int32_t* value) const;
    bool getString(const char* name, UTString* value) const;
    bool getStringList(const char* name, UTStringList* value) const;
    // The names of a type in key order; type 0: bool, int32, string, then
    // string-list names.
    void getNames(int32_t type, UTStringList* names) const;
    bool assignString(const char* name, const UTString& value, bool quiet);
    // Reads a group file into the group; a missing or unreadable file adds
    // nothing and is not an error (true); a null path is false.
    bool loadFromFile(const char* path);
    // Stores every value of other through the setters (not quiet), bools
    // first; true when any value changed.
    bool merge(const Group& other);

    const std::map<WBValueName, bool>& bools() const { return boolValues; }
    const std::map<WBValueName, int32_t>& int32s() const { return int32Values; }
    const std::map<WBValueName, UTString>& strings() const { return stringValues; }
    const std::map<WBValueName, UTStringList>& stringLists() const { return stringListValues; }

protected:
    char* name_ = nullptr;
    std::map<WBValueName, bool> boolValues;
    std::map<WBValueName, int32_t> int32Values;
    std::map<WBValueName, UTString> stringValues;
    std::map<WBValueName, UTStringList> stringListValues;
};

class GroupClient : public Group {
public:
    GroupClient(const char* name, WhiteBoard* owner);
    ~GroupClient() override = default;

    bool setBool(const char* name, bool value, bool quiet) override;
    bool setInt32(const char* name, int32_t value, bool quiet) override;
    bool setString(const char* name, const char* value, bool quiet) override;
    bool setStringList(const char* name, const UTStringList& value, bool quiet) override;
    bool deleteName(const char* name, int32_t type, bool quiet) override;

    void addBoolCallback(WBBoolCallback cb) { boolCallbacks.push_back(cb); }
    void addInt32Callback(WBInt32Callback cb) { int32Callbacks.push_back(cb); }
    void addStringCallback(WBStringCallback cb) { stringCallbacks.push_back(cb); }
    void addStringListCallback(WBStringListCallback cb) { stringListCallbacks.push_back(cb); }
    void addDeleteCallback(WBDeleteCallback cb) { deleteCallbacks.push_back(cb); }
    // A null name stands for every name.
    void addNameCallback(const char* name, WBNameCallback cb);
    // The callbacks of the name in registration order, then those of every
    // name.
    void notifyNameCallbacks(const char* name);
    // Sends every value through the owner's change messages, without status.
    void publishAll();

    WhiteBoard* getOwner() const { return owner; }

private:
    WhiteBoard* owner = nullptr;
    std::map<WBValueName, std::vector<WBNameCallback>> nameCallbacks;
    std::vector<WBNameCallback> everyNameCallbacks;
    std::vector<WBBoolCallback> boolCallbacks;
    std::vector<WBInt32Callback> int32Callbacks;
    std::vector<WBStringCallback> stringCallbacks;
    std::vector<WBStringListCallback> stringListCallbacks;
    std::vector<WBDeleteCallback> deleteCallbacks;
};

// ---- Process-wide registries (read when objects are built) ----
template <class T>
using WBDefaultRegistry = std::map<std::string, std::map<WBValueName, T>>;
WBDefaultRegistry<bool>& wb_default_bools();
WBDefaultRegistry<int32_t>& wb_default_int32s();
WBDefaultRegistry<UTString>& wb_default_strings();
WBDefaultRegistry<UTStringList>& wb_default_stringlists();
// (group, value name) -> callbacks, in registration order.
std::vector<std::pair<std::pair<std::string, WBValueName>, WBNameCallback>>& wb_name_callback_registry();

// ---- Group files ----
// The "WhiteBoard" folder of the per-user configuration directory, created
// (0755) on first use; null without such a directory. Computed once.
const char* wb_group_dir(void);
// New text: the group name followed by ".wbd".
char* wb_group_file_name(const char* group);
// New text: the folder joined with the file name (the file name alone when
// there is no folder).
char* wb_group_path(const char* group);
// For tests: forget the computed folder.
void wb_group_dir_reset_for_testing(void);
