// JSON forms of the decode records, read and written by the direct front
// end: the Decode parameters, the 19-member response and the overlap
// markers of a shingle merge.

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "shared/gen_string.h"
#include "shared/json/js_value.h"
#include "shared/json/json_serialize.h"

namespace {

#define REQ_MEMBER(kind, field, name)                                    \
    {                                                                    \
        kind, static_cast<int32_t>(offsetof(DecodeRequest, field)), name \
    }

// The request without the task id of the target state, which is no plain
// field and is read member by member.
const JsonMemberDesc kRequestMembers[] = {
    REQ_MEMBER(JSON_MEMBER_UINT32, shm_key, "shm_key"),
    REQ_MEMBER(JSON_MEMBER_UINT32, packet_offset, "packet_offset"),
    REQ_MEMBER(JSON_MEMBER_UINT32, num_packets, "num_packets"),
    REQ_MEMBER(JSON_MEMBER_UINT32, max_packets, "max_packets"),
    REQ_MEMBER(JSON_MEMBER_UINT32, trigger_packet, "trigger_packet"),
    REQ_MEMBER(JSON_MEMBER_BOOL, target_state.start_halted, "target_state.start_halted"),
    REQ_MEMBER(JSON_MEMBER_UINT64, target_state.start_address, "target_state.start_address"),
    REQ_MEMBER(JSON_MEMBER_BOOL, target_state.start_user, "target_state.start_user"),
};

const JsonMemberDesc kRequestMembersTail[] = {
    REQ_MEMBER(JSON_MEMBER_BOOL, target_state.stop_halted, "target_state.stop_halted"),
    REQ_MEMBER(JSON_MEMBER_BOOL, first_chunk, "first_chunk"),
    REQ_MEMBER(JSON_MEMBER_BOOL, real_first_chunk, "real_first_chunk"),
    REQ_MEMBER(JSON_MEMBER_BOOL, last_chunk, "last_chunk"),
    REQ_MEMBER(JSON_MEMBER_BOOL, shingle, "shingle"),
    REQ_MEMBER(JSON_MEMBER_BOOL, sparse, "sparse"),
    REQ_MEMBER(JSON_MEMBER_STRING, start_cookie, "start_cookie"),
    REQ_MEMBER(JSON_MEMBER_STRING, end_cookie, "end_cookie"),
    REQ_MEMBER(JSON_MEMBER_STRING, secondary_sync_cookie, "secondary_sync_cookie"),
    REQ_MEMBER(JSON_MEMBER_UINT64, last_timestamp, "last_timestamp"),
    REQ_MEMBER(JSON_MEMBER_BOOL, last_timestamp_set, "last_timestamp_set"),
    REQ_MEMBER(JSON_MEMBER_UINT64, bytes_to_end, "bytes_to_end"),
};

#undef REQ_MEMBER

template <size_t N>
constexpr JsonStructDesc descOf(const JsonMemberDesc (&rows)[N])
{
    return {static_cast<int32_t>(N), rows, nullptr};
}

const JsonStructDesc kRequestDesc = descOf(kRequestMembers);
const JsonStructDesc kRequestDescTail = descOf(kRequestMembersTail);

#define RESP_MEMBER(kind, field, name)                                    \
    {                                                                     \
        kind, static_cast<int32_t>(offsetof(DecodeResponse, field)), name \
    }

const JsonMemberDesc kResponseMembers[] = {
    RESP_MEMBER(JSON_MEMBER_UINT32, shm_key, "shm_key"),
    RESP_MEMBER(JSON_MEMBER_UINT32, num_packets, "num_packets"),
    RESP_MEMBER(JSON_MEMBER_UINT32, start_offset, "start_offset"),
    RESP_MEMBER(JSON_MEMBER_STRING, start_cookie_str, "start_cookie_str"),
    RESP_MEMBER(JSON_MEMBER_UINT32, end_offset, "end_offset"),
    RESP_MEMBER(JSON_MEMBER_STRING, end_cookie_str, "end_cookie_str"),
    RESP_MEMBER(JSON_MEMBER_BOOL, end_cookie_not_valid, "end_cookie_not_valid"),
    RESP_MEMBER(JSON_MEMBER_UINT32, stop_reason, "stop_reason"),
    RESP_MEMBER(JSON_MEMBER_UINT64, opcode_miss_addr, "opcode_miss_addr"),
    RESP_MEMBER(JSON_MEMBER_UINT64, opcode_miss_aid, "opcode_miss_aid"),
    RESP_MEMBER(JSON_MEMBER_STRING, error_description, "error_description"),
    RESP_MEMBER(JSON_MEMBER_BOOL, have_secondary_sync, "have_secondary_sync"),
    RESP_MEMBER(JSON_MEMBER_BOOL, need_secondary_sync, "need_secondary_sync"),
    RESP_MEMBER(JSON_MEMBER_UINT32, num_markers, "num_markers"),
    RESP_MEMBER(JSON_MEMBER_UINT32, packet_offset, "packet_offset"),
    RESP_MEMBER(JSON_MEMBER_UINT32, bytestream_bytes, "bytestream_bytes"),
    RESP_MEMBER(JSON_MEMBER_UINT32, trigger_packet_idx, "trigger_packet_idx"),
    RESP_MEMBER(JSON_MEMBER_UINT32, num_pids, "num_pids"),
    RESP_MEMBER(JSON_MEMBER_INT32, fixup_prevpid_offset, "fixup_prevpid_offset"),
};

#undef RESP_MEMBER

static_assert(sizeof kResponseMembers / sizeof kResponseMembers[0] == 19, "a decode response has 19 members");
const JsonStructDesc kResponseDesc = descOf(kResponseMembers);

const JsonMemberDesc kMarkerMembers[] = {
    {JSON_MEMBER_UINT64, static_cast<int32_t>(offsetof(TS_Marker, timestamp)), "timestamp"},
    {JSON_MEMBER_UINT64, static_cast<int32_t>(offsetof(TS_Marker, start_pnum)), "start_pnum"},
};
const JsonStructDesc kMarkerDesc = descOf(kMarkerMembers);

bool isObject(const JsValue* v)
{
    return v && v->kind == JS_OBJECT;
}

// The names and kinds of the members of the target state's task id, which
// is built from both and has no field of its own to read them into.
const JsonMemberDesc kStartTidMembers[] = {
    {JSON_MEMBER_UINT64, 0, "target_state.start_tid.num"},
    {JSON_MEMBER_UINT32, 0, "target_state.start_tid.type"},
};

const char* kindGiven(const JsValue* v)
{
    switch (v->kind) {
        case JS_NULL:
            return "null";
        case JS_BOOL:
            return "a bool";
        case JS_INT:
            return "an integer";
        case JS_STRING:
            return "a string";
        case JS_OBJECT:
            return "an object";
        default:
            return "an array";
    }
}

bool isOneOrZero(const JsValue* v)
{
    return v->kind == JS_INT && (v->value.integer == 0 || v->value.integer == 1);
}

// Whether the value is read for a member of this kind (the request's tables
// hold bools, unsigned integers and strings only). A JsValue keeps the 64
// bits of an integer: json_deserialize would cut one outside a 32-bit
// member's range to its low bits, so such a value is not read. A 64-bit
// member reads every integer; a negative one cannot be told from the large
// one with the same bits.
bool readsAs(const JsValue* v, uint32_t kind)
{
    switch (kind) {
        case JSON_MEMBER_BOOL:
            return v->kind == JS_BOOL;
        case JSON_MEMBER_STRING:
            return v->kind == JS_STRING || v->kind == JS_NULL;
        case JSON_MEMBER_UINT32:
            return v->kind == JS_INT && v->value.integer >= 0 && v->value.integer <= int64_t{UINT32_MAX};
        default:
            return v->kind == JS_INT;
    }
}

// The member's value when it is present and read.
const JsValue* readable(const JsValue* obj, const JsonMemberDesc& m)
{
    JsValue* v = nullptr;
    return JsValue_ObjGet(obj, m.name, &v) && v && readsAs(v, m.kind) ? v : nullptr;
}

const char* defaultTextOf(uint32_t kind)
{
    switch (kind) {
        case JSON_MEMBER_BOOL:
            return "false";
        case JSON_MEMBER_STRING:
            return "null";
        default:
            return "0";
    }
}

DecodeRequestMisread misreadOf(const JsonMemberDesc& m, const JsValue* v)
{
    DecodeRequestMisread r;
    r.member = m.name;
    r.given = kindGiven(v);
    r.default_text = defaultTextOf(m.kind);
    switch (m.kind) {
        case JSON_MEMBER_BOOL:
            if (v->kind == JS_INT) r.given = "an integer other than 1 and 0";
            r.needs = "a bool (true or false, or 1 or 0)";
            break;
        case JSON_MEMBER_STRING:
            r.needs = "a string (JSON text) or null";
            break;
        case JSON_MEMBER_UINT32:
            if (v->kind == JS_INT) {
                r.given = "an integer out of range";
                r.needs = "an integer from 0 to 4294967295";
                break;
            }
            r.needs = "an integer";
            break;
        default:
            r.needs = "an integer";
            break;
    }
    return r;
}

// Looks at each member of the rows that the object holds: a bool member
// given as 1 or 0 is stored; one of a kind that is not read is added to
// misread (when given). A 32-bit member out of range, which
// json_deserialize stored cut to its low bits, gets back its value in
// `before` (null for rows without a field of their own).
void checkKinds(const JsValue* obj, const JsonMemberDesc* rows, size_t n, const DecodeRequest* before,
                DecodeRequest* request, std::vector<DecodeRequestMisread>* misread)
{
    for (size_t i = 0; i < n; ++i) {
        const JsonMemberDesc& m = rows[i];
        JsValue* v = nullptr;
        if (!JsValue_ObjGet(obj, m.name, &v) || !v || readsAs(v, m.kind)) continue;
        if (m.kind == JSON_MEMBER_BOOL && isOneOrZero(v)) {
            const bool b = v->value.integer == 1;
            memcpy(reinterpret_cast<char*>(request) + m.offset, &b, sizeof b);
            continue;
        }
        if (before && m.kind == JSON_MEMBER_UINT32 && v->kind == JS_INT)
            memcpy(reinterpret_cast<char*>(request) + m.offset,
                   reinterpret_cast<const char*>(before) + m.offset, sizeof(uint32_t));
        if (misread) misread->push_back(misreadOf(m, v));
    }
}

template <size_t N>
void checkKinds(const JsValue* obj, const JsonMemberDesc (&rows)[N], const DecodeRequest* before,
                DecodeRequest* request, std::vector<DecodeRequestMisread>* misread)
{
    checkKinds(obj, rows, N, before, request, misread);
}

// Every member the request is read from, in the order in which
// DecodeRequest_ToJSON writes them.
struct MemberRows {
    const JsonMemberDesc* rows;
    size_t n;
};
const MemberRows kAllRequestMembers[] = {
    {kRequestMembers, std::size(kRequestMembers)},
    {kStartTidMembers, std::size(kStartTidMembers)},
    {kRequestMembersTail, std::size(kRequestMembersTail)},
};

const JsonMemberDesc* requestMember(const char* name)
{
    for (const MemberRows& t : kAllRequestMembers)
        for (size_t i = 0; i < t.n; ++i)
            if (strcmp(t.rows[i].name, name) == 0) return &t.rows[i];
    return nullptr;
}

// The member read whose name lies nearest to name, when it lies close
// enough to be what was meant (gen_near_name_edits, as for the names of
// configuration items). The first of equally near ones.
const JsonMemberDesc* nearestMember(std::string_view name)
{
    const JsonMemberDesc* best = nullptr;
    int32_t bestDistance = 0;
    for (const MemberRows& t : kAllRequestMembers) {
        for (size_t i = 0; i < t.n; ++i) {
            const int32_t d = gen_near_name_edits(name, t.rows[i].name);
            if (d >= 0 && (!best || d < bestDistance)) {
                best = &t.rows[i];
                bestDistance = d;
            }
        }
    }
    return best;
}

// Adds each member of the object that the request is not read from, in the
// object's order, with the nearest member that is read.
void listUnread(const JsValue* obj, std::vector<DecodeRequestMisread>* misread)
{
    // Whether the object gives a member read, looked up once for each one
    // named nearest: a scan of the object for every member not read would
    // cost time that grows with the square of the members.
    struct Given {
        const JsonMemberDesc* member;
        bool given;
    };
    std::vector<Given> looked;  // (at most one for each member read)
    auto gives = [&](const JsonMemberDesc* near) {
        for (const Given& g : looked)
            if (g.member == near) return g.given;
        looked.push_back({near, JsValue_ObjFind(obj, near->name) >= 0});
        return looked.back().given;
    };
    for (uint32_t i = 0; i < obj->count; ++i) {
        const JsMember* m = obj->value.members[i];
        if (!m || !m->key || requestMember(m->key)) continue;
        DecodeRequestMisread r;
        r.member = m->key;
        if (const JsonMemberDesc* near = nearestMember(m->key)) {
            r.nearest = near->name;
            if (!gives(near)) r.default_text = defaultTextOf(near->kind);
        }
        misread->push_back(r);
    }
}

// Appends the members of src to dst (taken over).
void appendMembers(JsValue* dst, JsValue* src)
{
    if (!isObject(src)) {
        JsValue_Free(src);
        return;
    }
    for (uint32_t i = 0; i < src->count; ++i) {
        JsMember* m = src->value.members[i];
        if (JsValue_ObjAdd(dst, m->key, m->value)) m->value = nullptr;
    }
    JsValue_Free(src);
}

}  // namespace

bool DecodeRequest_FromJSON(const JsValue* obj, DecodeRequest* request,
                            std::vector<DecodeRequestMisread>* misread)
{
    if (!request || !isObject(obj)) return false;
    // (A shallow copy: only plain fields are taken back from it.)
    const DecodeRequest before = *request;
    bool ok = json_deserialize(obj, &kRequestDesc, request);
    checkKinds(obj, kRequestMembers, &before, request, misread);
    uint64_t num = request->target_state.start_tid.getId();
    uint32_t type = request->target_state.start_tid.getType();
    const bool have_num =
        readable(obj, kStartTidMembers[0]) && JsValue_ObjGetUint64(obj, kStartTidMembers[0].name, &num);
    const bool have_type =
        readable(obj, kStartTidMembers[1]) && JsValue_ObjGetUint32(obj, kStartTidMembers[1].name, &type);
    if (have_num || have_type) request->target_state.start_tid = TCS_ID(num, type);
    checkKinds(obj, kStartTidMembers, nullptr, request, misread);
    ok = json_deserialize(obj, &kRequestDescTail, request) && ok;
    checkKinds(obj, kRequestMembersTail, &before, request, misread);
    if (misread) listUnread(obj, misread);
    return ok;
}

JsValue* DecodeRequest_ToJSON(const DecodeRequest* request)
{
    if (!request) return nullptr;
    JsValue* obj = json_serialize(&kRequestDesc, request);
    bool ok =
        JsValue_ObjAddUint64(obj, "target_state.start_tid.num", request->target_state.start_tid.getId());
    ok =
        JsValue_ObjAddUint32(obj, "target_state.start_tid.type", request->target_state.start_tid.getType()) &&
        ok;
    (void)ok;
    appendMembers(obj, json_serialize(&kRequestDescTail, request));
    return obj;
}

JsValue* DecodeResponse_ToJSON(const DecodeResponse* response)
{
    return response ? json_serialize(&kResponseDesc, response) : nullptr;
}

bool DecodeResponse_FromJSON(const JsValue* obj, DecodeResponse* response)
{
    if (!response || !isObject(obj)) return false;
    return json_deserialize(obj, &kResponseDesc, response);
}

bool OverlapMarker_FromJSON(const JsValue* obj, TS_Marker* marker)
{
    if (!marker) return false;
    *marker = TS_Marker{};
    marker->last_timetag = 0;
    marker->next_timetag = 0;
    if (!isObject(obj)) return false;
    return json_deserialize(obj, &kMarkerDesc, marker);
}

JsValue* OverlapMarker_ToJSON(const TS_Marker* marker)
{
    return marker ? json_serialize(&kMarkerDesc, marker) : nullptr;
}
