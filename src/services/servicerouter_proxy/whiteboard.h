// The process's one client of the WhiteBoard state service, reached as the
// service "WhiteBoard" through the service router. It holds the groups the
// process has joined, sets values locally and publishes them, applies the
// values the service reports, and can ask for a group's values and wait
// until they have arrived.
//
// The product switch table reaches it through WhiteBoardInterface (its
// process-wide hook is installed by this unit).
//
// isConnected reports a live connection: it turns false once the service
// connection has gone down (the router dropped it, or its transport closed),
// so that the main loop no longer counts a WhiteBoard connection that is
// gone.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "services/servicerouter_proxy/whiteboard_group.h"
#include "services/servicerouter_proxy/whiteboard_protocol.h"

class RetryHandler;

class WhiteBoard : public WhiteBoard_client_Impl {
public:
    // Connects the singleton through the router proxy; null without a proxy
    // or when the service connection is refused.
    static WhiteBoard* connect(RetryHandler* retry);
    // The singleton, created unconnected when missing.
    static WhiteBoard* get();
    // The singleton or null (creates nothing).
    static WhiteBoard* peek();
    // Drops the service connection (when there is a proxy) and releases the
    // singleton.
    static void disconnect();

    bool isConnected() const;
    GroupClient* findGroup(const char* group, bool create);
    bool registerGroup(const char* group, bool broadcast_changes, bool use_disk, const char* use_filename,
                       bool requestChanges, bool quiet);

    bool addBoolChangeCallback(const char* group, WBBoolCallback cb);
    bool addInt32ChangeCallback(const char* group, WBInt32Callback cb);
    bool addStringChangeCallback(const char* group, WBStringCallback cb);
    bool addStringListChangeCallback(const char* group, WBStringListCallback cb);
    bool addDeleteCallback(const char* group, WBDeleteCallback cb);
    void setAlwaysPublish(const char* group, bool flag);

    bool getBoolValue(const char* group, const char* name, bool* value);
    bool getInt32Value(const char* group, const char* name, int32_t* value);
    bool getStringValue(const char* group, const char* name, UTString* value);
    bool getStringListValue(const char* group, const char* name, UTStringList* value);
    bool getNames(const char* group, int32_t type, UTStringList* names);

    bool setBoolValue(const char* group, const char* name, bool value, bool publish);
    bool setInt32Value(const char* group, const char* name, int32_t value, bool publish);
    bool setStringValue(const char* group, const char* name, const char* value, bool publish);
    bool setStringListValue(const char* group, const char* name, const UTStringList& value, bool publish);
    bool deleteName(const char* group, const char* name, int32_t type, bool publish);

    void setBoolLocal(const char* group, const char* name, bool value);
    void setInt32Local(const char* group, const char* name, int32_t value);
    void setStringLocal(const char* group, const char* name, const char* value);
    void setStringListLocal(const char* group, const char* name, const UTStringList& value);
    void deleteLocal(const char* group, const char* name, int32_t type);

    bool requestChangesInGroup(const char* group, RetryHandler* retry, bool quiet);
    bool requestAllChanges(RetryHandler* retry);
    bool waitForChanges(RetryHandler* retry);

    bool loadGroupFromFile(const char* group, const char* path);
    bool mergeGroupFromFile(const char* group, const char* path);
    bool saveGroupChangesToFile(const char* group, const char* fileName);

    static void registerDefaultBool(const char* group, const char* name, bool value);
    static void registerDefaultInt32(const char* group, const char* name, int32_t value);
    static void registerDefaultString(const char* group, const char* name, const char* value);
    static void registerDefaultStringList(const char* group, const char* name, const UTStringList& value);
    static void registerNameCallback(const char* group, const char* name, WBNameCallback cb);

    // Handlers.
    void SetBoolValue(BoolValueInfo& info) override;
    void SetInt32Value(Int32ValueInfo& info) override;
    void SetStringValue(StringValueInfo& info) override;
    void SetStringListValue(StringListValueInfo& info) override;
    void DeleteEvent(const char* group, const char* name, int32_t type) override;
    void Changes(BoolValueInfoArray& bool_info_array, Int32ValueInfoArray& int32_info_array,
                 StringValueInfoArray& string_info_array,
                 StringListValueInfoArray& stringlist_info_array) override;

    // The service connection went down: no longer connected.
    void connectionDownHook() override;

    bool hasChangesArrived() const { return changesArrived; }
    // Marks the singleton connected (the router proxy's request succeeded).
    void markConnected() { connected = true; }

    WhiteBoard();

protected:
    ~WhiteBoard() override;

private:
    bool connected = false;
    bool changesArrived = false;
    std::map<std::string, bool> alwaysPublish;
    std::map<std::string, GroupClient*> groups;

    bool publishes(const char* group) const;
};

// The program's name that makes a failed wait silent.
constexpr const char* kWhiteBoardServiceProgram = "svc_statemgr";
