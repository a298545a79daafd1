// The WhiteBoard protocol, client side: tables, value records, the receive
// dispatcher and the send operations.
#include "services/servicerouter_proxy/whiteboard_protocol.h"

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"

// WB_VALUE_SPEC builds the field spec of one value record, with the value's own spec spliced in.
// WB_ARRAY_SPEC wraps that as a _count field followed by _count such records.
#define WB_VALUE_SPEC(type) "{_group:%str% _name:%str% _value:" type " }"
#define WB_ARRAY_SPEC(type) "{_count:%num% _info:*(_count)[" WB_VALUE_SPEC(type) "] } "

// Rows are in name order, and each row's third column equals its position, 0 to 5. In the Changes
// row, the string-list element spec is split over two literals that join into "[%str%]".
const STPMessageDesc WhiteBoard_client_receiveTable[WB_RECV_COUNT] = {
    {"Changes",
     "bool_info_array:" WB_ARRAY_SPEC("%num%") "int32_info_array:" WB_ARRAY_SPEC(
         "%num%") "string_info_array:" WB_ARRAY_SPEC("%str%") "stringlist_info_array:" WB_ARRAY_SPEC("[%str%"
                                                                                                     "]"),
     0, 0x2},
    {"DeleteEvent", "group:%str% name:%str% type:%num% ", 1, 0x2},
    {"SetBoolValue", "info:" WB_VALUE_SPEC("%num%") " ", 2, 0x2},
    {"SetInt32Value", "info:" WB_VALUE_SPEC("%num%") " ", 3, 0x2},
    {"SetStringListValue", "info:" WB_VALUE_SPEC("[%str%]") " ", 4, 0x2},
    {"SetStringValue", "info:" WB_VALUE_SPEC("%str%") " ", 5, 0x2},
};

// Send rows follow the same pattern, numbered 0 to 8 in name order. RequestAllChanges carries no
// fields, so its spec is empty.
const STPMessageDesc WhiteBoard_client_sendTable[WB_SEND_COUNT] = {
    {"ChangeBoolValue", "info:" WB_VALUE_SPEC("%num%") " ", 0, 0x2},
    {"ChangeInt32Value", "info:" WB_VALUE_SPEC("%num%") " ", 1, 0x2},
    {"ChangeStringListValue", "info:" WB_VALUE_SPEC("[%str%]") " ", 2, 0x2},
    {"ChangeStringValue", "info:" WB_VALUE_SPEC("%str%") " ", 3, 0x2},
    {"DeleteName", "group:%str% name:%str% type:%num% ", 4, 0x2},
    {"RegisterGroup", "groupname:%str% broadcast_changes:%num% use_disk:%num% use_filename:%str% ", 5, 0x2},
    {"RequestAllChanges", "", 6, 0x2},
    {"RequestChangesInGroup", "groupname:%str% ", 7, 0x2},
    {"SaveGroupChangesToFile", "groupname:%str% filename:%str% ", 8, 0x2},
};

namespace {

// Gives a record its own duplicate of a text. Null stays null, so a record may hold a null group,
// name or value.
char* copy(const char* s)
{
    return s ? gen_strdup(s) : nullptr;
}

// The send operations take const texts; the visitors read them only.
char* out(const char* s)
{
    return const_cast<char*>(s);
}

}  // namespace

// ---- Value records -----------------------------------------------------------------

BoolValueInfo::BoolValueInfo(const char* group, const char* name, bool value)
    : _group(copy(group)), _name(copy(name)), _value(value)
{
}
// Copies are deep: the copy duplicates every text again, so destroying either record frees only
// its own texts.
BoolValueInfo::BoolValueInfo(const BoolValueInfo& other)
    : _group(copy(other._group)), _name(copy(other._name)), _value(other._value)
{
}
// Frees the two texts the record duplicated; the bool value needs no release.
BoolValueInfo::~BoolValueInfo()
{
    gen_free_hook(_group);
    gen_free_hook(_name);
}

Int32ValueInfo::Int32ValueInfo(const char* group, const char* name, int32_t value)
    : _group(copy(group)), _name(copy(name)), _value(value)
{
}
Int32ValueInfo::Int32ValueInfo(const Int32ValueInfo& other)
    : _group(copy(other._group)), _name(copy(other._name)), _value(other._value)
{
}
Int32ValueInfo::~Int32ValueInfo()
{
    gen_free_hook(_group);
    gen_free_hook(_name);
}

StringValueInfo::StringValueInfo(const char* group, const char* name, const char* value)
    : _group(copy(group)), _name(copy(name)), _value(copy(value))
{
}
StringValueInfo::StringValueInfo(const StringValueInfo& other)
    : _group(copy(other._group)), _name(copy(other._name)), _value(copy(other._value))
{
}
// The string record also owns its value text and frees it with the names.
StringValueInfo::~StringValueInfo()
{
    gen_free_hook(_group);
    gen_free_hook(_name);
    gen_free_hook(_value);
}

StringListValueInfo::StringListValueInfo(const char* group, const char* name, const UTStringList& value)
    : _group(copy(group)), _name(copy(name))
{
    // Each element text is appended to the record's own list, so the record does not depend on the
    // caller's list afterwards.
    for (const UTStringListNode* n = value.head; n; n = n->next) (void)_value.append(n->value);
}
StringListValueInfo::StringListValueInfo(const StringListValueInfo& other)
    : _group(copy(other._group)), _name(copy(other._name))
{
    for (const UTStringListNode* n = other._value.head; n; n = n->next) (void)_value.append(n->value);
}
StringListValueInfo::~StringListValueInfo()
{
    // Only the two name texts are freed here. _value is a member and is destroyed along with the
    // record.
    gen_free_hook(_group);
    gen_free_hook(_name);
}

// Steps i nodes from the head. An index past the end, such as 3 on a two-element list, gives null,
// and so does an element whose text is null.
const char* StringListValueInfo::elementText(uint32_t i) const
{
    const UTStringListNode* n = _value.head;
    for (uint32_t k = 0; n && k < i; ++k) n = n->next;
    return n && !n->value.isNull() ? n->value.c_str() : nullptr;
}

// ---- The receive table ------------------------------------------------------------

namespace {

// The records of the service's messages; each owns what it decoded.
template <class T>
struct WBInfoMessage {
    // Nests the single value record under the field name "info", matching the receive specs that
    // read info:{...}.
    T info;
    template <class V>
    void fields(V& v)
    {
        v.record("info", [&] { info.fields(v); });
    }
};

// Holds the four arrays of one Changes message and visits them in the order the Changes spec lists
// them.
struct WBChanges {
    BoolValueInfoArray b;
    Int32ValueInfoArray i;
    StringValueInfoArray s;
    StringListValueInfoArray l;
    template <class V>
    void fields(V& v)
    {
        v.record("bool_info_array", [&] { b.fields(v); });
        v.record("int32_info_array", [&] { i.fields(v); });
        v.record("string_info_array", [&] { s.fields(v); });
        v.record("stringlist_info_array", [&] { l.fields(v); });
    }
};

// Copying is deleted because the record frees its decoded texts in its destructor. Two copies
// would both free the same pointers.
struct WBDeleteEvent {
    char* group = nullptr;
    char* name = nullptr;
    int32_t type = 0;
    WBDeleteEvent() = default;
    WBDeleteEvent(const WBDeleteEvent&) = delete;
    WBDeleteEvent& operator=(const WBDeleteEvent&) = delete;
    ~WBDeleteEvent()
    {
        gen_free_hook(group);
        gen_free_hook(name);
    }
    template <class V>
    void fields(V& v)
    {
        // The field names and their order follow the DeleteEvent row of the receive table.
        v.str("group", group);
        v.str("name", name);
        v.num("type", type);
    }
};

using WhiteBoardReceiveTable = STPReceiveTable<
    STPReceive<WB_RECV_Changes, WBChanges, [](auto& e, WBChanges& m) { e.Changes(m.b, m.i, m.s, m.l); }>,
    STPReceive<WB_RECV_DeleteEvent, WBDeleteEvent,
               [](auto& e, WBDeleteEvent& m) { e.DeleteEvent(m.group, m.name, m.type); }>,
    STPReceive<WB_RECV_SetBoolValue, WBInfoMessage<BoolValueInfo>,
               [](auto& e, WBInfoMessage<BoolValueInfo>& m) { e.SetBoolValue(m.info); }>,
    STPReceive<WB_RECV_SetInt32Value, WBInfoMessage<Int32ValueInfo>,
               [](auto& e, WBInfoMessage<Int32ValueInfo>& m) { e.SetInt32Value(m.info); }>,
    STPReceive<WB_RECV_SetStringListValue, WBInfoMessage<StringListValueInfo>,
               [](auto& e, WBInfoMessage<StringListValueInfo>& m) { e.SetStringListValue(m.info); }>,
    STPReceive<WB_RECV_SetStringValue, WBInfoMessage<StringValueInfo>,
               [](auto& e, WBInfoMessage<StringValueInfo>& m) { e.SetStringValue(m.info); }>>;

}  // namespace

// ---- Endpoint ----------------------------------------------------------------------

void WhiteBoard_client_Impl::receiveAsciiMessage(STPMessage* message, STPMessage* reply, int32_t messageId)
{
    // Dispatches through WhiteBoardReceiveTable. It pairs each receive row with a record type and
    // a lambda that passes the decoded record to the matching virtual handler.
    receiveByTable<WhiteBoardReceiveTable>(*this, message, reply, messageId);
}

void WhiteBoard_client_Impl::send_ChangeBoolValue(BoolValueInfo& info, bool blocking, RetryHandler* retry,
                                                  STPStatus* status)
{
    // Each send names its row and fills in the fields through a visitor. The field names used are
    // those in that row's spec in the send table.
    sendRow(WB_SEND_ChangeBoolValue, blocking, retry, status,
            [&](auto& v) { v.record("info", [&] { info.fields(v); }); });
}

void WhiteBoard_client_Impl::send_ChangeInt32Value(Int32ValueInfo& info, bool blocking, RetryHandler* retry,
                                                   STPStatus* status)
{
    sendRow(WB_SEND_ChangeInt32Value, blocking, retry, status,
            [&](auto& v) { v.record("info", [&] { info.fields(v); }); });
}

void WhiteBoard_client_Impl::send_ChangeStringListValue(StringListValueInfo& info, bool blocking,
                                                        RetryHandler* retry, STPStatus* status)
{
    sendRow(WB_SEND_ChangeStringListValue, blocking, retry, status,
            [&](auto& v) { v.record("info", [&] { info.fields(v); }); });
}

void WhiteBoard_client_Impl::send_ChangeStringValue(StringValueInfo& info, bool blocking, RetryHandler* retry,
                                                    STPStatus* status)
{
    sendRow(WB_SEND_ChangeStringValue, blocking, retry, status,
            [&](auto& v) { v.record("info", [&] { info.fields(v); }); });
}

void WhiteBoard_client_Impl::send_DeleteName(const char* group, const char* name, int32_t type, bool blocking,
                                             RetryHandler* retry, STPStatus* status)
{
    sendRow(WB_SEND_DeleteName, blocking, retry, status, [&](auto& v) {
        // out() only removes const so that the visitor's str slot accepts the pointer.
        v.str("group", out(group));
        v.str("name", out(name));
        v.num("type", type);
    });
}

void WhiteBoard_client_Impl::send_RegisterGroup(const char* groupname, bool broadcast_changes, bool use_disk,
                                                const char* use_filename, bool blocking, RetryHandler* retry,
                                                STPStatus* status)
{
    sendRow(WB_SEND_RegisterGroup, blocking, retry, status, [&](auto& v) {
        v.str("groupname", out(groupname));
        // The bool flags are sent as numbers through num, matching the %num% fields of the
        // RegisterGroup row.
        v.num("broadcast_changes", broadcast_changes);
        v.num("use_disk", use_disk);
        v.str("use_filename", out(use_filename));
    });
}

void WhiteBoard_client_Impl::send_RequestAllChanges(bool blocking, RetryHandler* retry, STPStatus* status)
{
    // The row has no fields, so the visitor lambda ignores its argument.
    sendRow(WB_SEND_RequestAllChanges, blocking, retry, status, [](auto&) {});
}

void WhiteBoard_client_Impl::send_RequestChangesInGroup(const char* groupname, bool blocking,
                                                        RetryHandler* retry, STPStatus* status)
{
    // The group name is the only field, matching the RequestChangesInGroup row.
    sendRow(WB_SEND_RequestChangesInGroup, blocking, retry, status,
            [&](auto& v) { v.str("groupname", out(groupname)); });
}

void WhiteBoard_client_Impl::send_SaveGroupChangesToFile(const char* groupname, const char* filename,
                                                         bool blocking, RetryHandler* retry,
                                                         STPStatus* status)
{
    sendRow(WB_SEND_SaveGroupChangesToFile, blocking, retry, status, [&](auto& v) {
        // Both texts go out as they are given, group name first, as the SaveGroupChangesToFile
        // spec orders them.
        v.str("groupname", out(groupname));
        v.str("filename", out(filename));
    });
}
