// The WhiteBoard protocol, client side: the conversation between this
// process and the WhiteBoard state service, which keeps named groups of
// typed values in step across the processes of the suite. Text bodies
// (packet kind 14): every message body starts with the message name, every
// field travels under its name, there is no field dictionary. Every message
// in both directions is one-way; values the client asks for come back as
// ordinary incoming messages.
//
// WhiteBoard_client_Impl is the endpoint: its two tables, the receive
// dispatcher (by the first token when the id is -1) with one pure handler
// per message, and one send operation per outgoing message. WhiteBoard
// (whiteboard.h) implements the handlers.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_list.h"
#include "shared/libcxxutil/ut_string.h"
#include "shared/stp_transport/stp_protocol.h"
#include "shared/stp_transport/stp_protocol_endpoint.h"

constexpr const char* kWhiteBoardGroup = "WhiteBoard";
constexpr const char* kWhiteBoardRole = "client";
constexpr const char* kWhiteBoardVersion = "1";

enum WhiteBoardReceiveId : int32_t {
    WB_RECV_Changes = 0,
    WB_RECV_DeleteEvent = 1,
    WB_RECV_SetBoolValue = 2,
    WB_RECV_SetInt32Value = 3,
    WB_RECV_SetStringListValue = 4,
    WB_RECV_SetStringValue = 5,
    WB_RECV_COUNT = 6,
};

enum WhiteBoardSendId : int32_t {
    WB_SEND_ChangeBoolValue = 0,
    WB_SEND_ChangeInt32Value = 1,
    WB_SEND_ChangeStringListValue = 2,
    WB_SEND_ChangeStringValue = 3,
    WB_SEND_DeleteName = 4,
    WB_SEND_RegisterGroup = 5,
    WB_SEND_RequestAllChanges = 6,
    WB_SEND_RequestChangesInGroup = 7,
    WB_SEND_SaveGroupChangesToFile = 8,
    WB_SEND_COUNT = 9,
};

extern const STPMessageDesc WhiteBoard_client_receiveTable[WB_RECV_COUNT];
extern const STPMessageDesc WhiteBoard_client_sendTable[WB_SEND_COUNT];

// ---- Value records: one named value {group, name, value}; strings owned ----

class BoolValueInfo {
public:
    BoolValueInfo() = default;
    BoolValueInfo(const char* group, const char* name, bool value);
    BoolValueInfo(const BoolValueInfo& other);
    BoolValueInfo& operator=(const BoolValueInfo&) = delete;
    ~BoolValueInfo();
    const char* getGroup() const { return _group; }
    const char* getName() const { return _name; }
    bool getValue() const { return _value; }

    template <class V>
    void fields(V& v)
    {
        v.str("_group", _group);
        v.str("_name", _name);
        v.num("_value", _value);
    }

    char* _group = nullptr;
    char* _name = nullptr;
    bool _value = false;
};

class Int32ValueInfo {
public:
    Int32ValueInfo() = default;
    Int32ValueInfo(const char* group, const char* name, int32_t value);
    Int32ValueInfo(const Int32ValueInfo& other);
    Int32ValueInfo& operator=(const Int32ValueInfo&) = delete;
    ~Int32ValueInfo();
    const char* getGroup() const { return _group; }
    const char* getName() const { return _name; }
    int32_t getValue() const { return _value; }

    template <class V>
    void fields(V& v)
    {
        v.str("_group", _group);
        v.str("_name", _name);
        v.num("_value", _value);
    }

    char* _group = nullptr;
    char* _name = nullptr;
    int32_t _value = 0;
};

class StringValueInfo {
public:
    StringValueInfo() = default;
    StringValueInfo(const char* group, const char* name, const char* value);
    StringValueInfo(const StringValueInfo& other);
    StringValueInfo& operator=(const StringValueInfo&) = delete;
    ~StringValueInfo();
    const char* getGroup() const { return _group; }
    const char* getName() const { return _name; }
    const char* getValue() const { return _value; }

    template <class V>
    void fields(V& v)
    {
        v.str("_group", _group);
        v.str("_name", _name);
        v.str("_value", _value);
    }

    char* _group = nullptr;
    char* _name = nullptr;
    char* _value = nullptr;
};

class StringListValueInfo {
public:
    StringListValueInfo() = default;
    StringListValueInfo(const char* group, const char* name, const UTStringList& value);
    StringListValueInfo(const StringListValueInfo& other);
    StringListValueInfo& operator=(const StringListValueInfo&) = delete;
    ~StringListValueInfo();
    const char* getGroup() const { return _group; }
    const char* getName() const { return _name; }
    const UTStringList& getValue() const { return _value; }

    template <class V>
    void fields(V& v)
    {
        v.str("_group", _group);
        v.str("_name", _name);
        if constexpr (V::kDecoding) {
            v.strList(
                "_value", 0, [](uint32_t) { return static_cast<const char*>(nullptr); },
                [&](char* s) {
                    (void)_value.append(s);
                    gen_free_hook(s);
                });
        } else {
            v.strList(
                "_value", _value.count, [this](uint32_t i) { return elementText(i); }, [](char*) {});
        }
    }

    char* _group = nullptr;
    char* _name = nullptr;
    UTStringList _value;

private:
    // The i-th element's text (walks the list; lists are short).
    const char* elementText(uint32_t i) const;
};

// An array of value records as Changes carries it: _count as the service
// sent it; the records actually present (_length of them) are what is
// walked, so a count that disagrees with its array never reaches past it.
template <class T>
class ValueInfoArray {
public:
    ValueInfoArray() = default;
    // Takes over the array of count records (new[]).
    ValueInfoArray(int32_t count, T* info)
        : _count(count), _info(info), _length(info && count > 0 ? count : 0)
    {
    }
    ValueInfoArray(const ValueInfoArray&) = delete;
    ValueInfoArray& operator=(const ValueInfoArray&) = delete;
    ~ValueInfoArray() { delete[] _info; }

    int32_t count() const { return _count; }
    // Records present (what the handler walks).
    int32_t length() const { return _length; }
    // Element i, or null outside the records present.
    T* element(int32_t i) const { return i >= 0 && i < _length ? &_info[i] : nullptr; }

    template <class V>
    void fields(V& v)
    {
        v.num("_count", _count);
        if constexpr (V::kDecoding) {
            uint32_t present = 0xFFFFFFFFu;
            v.recordArray(
                "_info", "_count", present, _info, [](uint32_t n) { return new T[n]; },
                [&](T& e) { e.fields(v); });
            _length = _info ? static_cast<int32_t>(present) : 0;
        } else {
            v.recordArray(
                "_info", "_count", _length, _info, [](uint32_t n) { return new T[n]; },
                [&](T& e) { e.fields(v); });
        }
    }

    int32_t _count = 0;
    T* _info = nullptr;
    int32_t _length = 0;
};

using BoolValueInfoArray = ValueInfoArray<BoolValueInfo>;
using Int32ValueInfoArray = ValueInfoArray<Int32ValueInfo>;
using StringValueInfoArray = ValueInfoArray<StringValueInfo>;
using StringListValueInfoArray = ValueInfoArray<StringListValueInfo>;

// ---- The endpoint ----------------------------------------------------------------

struct WhiteBoardProtocol {
    static constexpr const char* kGroup = kWhiteBoardGroup;
    static constexpr const char* kRole = kWhiteBoardRole;
    static constexpr const char* kVersion = kWhiteBoardVersion;
    static constexpr const char* kClassName = "WhiteBoard_client_Impl";
    static constexpr bool kText = true;
    static constexpr int32_t kReceiveCount = WB_RECV_COUNT;
    static constexpr int32_t kSendCount = WB_SEND_COUNT;
    static const STPMessageDesc* receiveTable() { return WhiteBoard_client_receiveTable; }
    static const STPMessageDesc* sendTable() { return WhiteBoard_client_sendTable; }
    static const STPFieldDictionary* dictionary() { return nullptr; }
};

class WhiteBoard_client_Impl : public STPEndpoint<WhiteBoardProtocol> {
public:
    void receiveAsciiMessage(STPMessage* message, STPMessage* reply, int32_t messageId) override;

    // Handlers, one per received message.
    virtual void SetBoolValue(BoolValueInfo& info) = 0;
    virtual void SetInt32Value(Int32ValueInfo& info) = 0;
    virtual void SetStringValue(StringValueInfo& info) = 0;
    virtual void SetStringListValue(StringListValueInfo& info) = 0;
    virtual void DeleteEvent(const char* group, const char* name, int32_t type) = 0;
    virtual void Changes(BoolValueInfoArray& bool_info_array, Int32ValueInfoArray& int32_info_array,
                         StringValueInfoArray& string_info_array,
                         StringListValueInfoArray& stringlist_info_array) = 0;

    // One-way sends (blocking flag, retry handler or null, status or null).
    void send_ChangeBoolValue(BoolValueInfo& info, bool blocking, RetryHandler* retry, STPStatus* status);
    void send_ChangeInt32Value(Int32ValueInfo& info, bool blocking, RetryHandler* retry, STPStatus* status);
    void send_ChangeStringListValue(StringListValueInfo& info, bool blocking, RetryHandler* retry,
                                    STPStatus* status);
    void send_ChangeStringValue(StringValueInfo& info, bool blocking, RetryHandler* retry, STPStatus* status);
    void send_DeleteName(const char* group, const char* name, int32_t type, bool blocking,
                         RetryHandler* retry, STPStatus* status);
    void send_RegisterGroup(const char* groupname, bool broadcast_changes, bool use_disk,
                            const char* use_filename, bool blocking, RetryHandler* retry, STPStatus* status);
    void send_RequestAllChanges(bool blocking, RetryHandler* retry, STPStatus* status);
    void send_RequestChangesInGroup(const char* groupname, bool blocking, RetryHandler* retry,
                                    STPStatus* status);
    void send_SaveGroupChangesToFile(const char* groupname, const char* filename, bool blocking,
                                     RetryHandler* retry, STPStatus* status);

protected:
    ~WhiteBoard_client_Impl() override = default;
};
