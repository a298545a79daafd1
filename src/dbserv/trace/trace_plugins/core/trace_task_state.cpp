/*
 * Tracks which task and address space a decode is in, matches traced writes to the task-id
 * variable against the application's tasks, and carries this state across chunks through a JSON
 * cookie that save writes and restore reads.
 */
#include "dbserv/trace/trace_plugins/core/trace_task_state.h"

#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "shared/json/js_value.h"

bool TraceTaskState::switchAddressSpace(uint64_t aid)
{
    if (aid == current_aid_) return false;
    current_aid_ = aid;
    return true;
}

const TraceTaskInfo* TraceTaskState::tidWritten(const TraceAppInfo& app, uint64_t value, uint8_t size)
{
    if (value == last_tid_write_value_) return nullptr;
    // Example: size 2 gives mask 0xFFFF, so the task with id 0x12345 matches a written value
    // 0x2345.
    const uint64_t mask = size < 4 ? (1ULL << (size * 8u)) - 1 : 0xFFFFFFFFULL;
    for (int32_t i = 0; i < app.num_tasks; ++i) {
        const TraceTaskInfo& t = app.task_info[i];
        if ((t._tid_tcs_id.getId() & mask) == value) {
            // Stores the task's full id, not the written value, so a repeated truncated value is
            // filtered only when the id already fits in the write.
            last_tid_write_value_ = t._tid_tcs_id.getId();
            return &t;
        }
    }
    return nullptr;
}

uint64_t TraceTaskState::restore(const JsValue* start_cookie, bool shingle)
{
    uint64_t aid = current_aid_;
    if (!start_cookie) {
        // Without a cookie the decode starts fresh: no task and address space 0.
        last_tid_write_value_ = TS_TID_NONE;
        last_tid_ = TS_TID_NONE;
        aid = 0;
    } else if (!shingle) {
        uint64_t v = 0;
        // A key missing from the cookie leaves that field as it was.
        if (JsValue_ObjGetUint64(start_cookie, "last_tid_write_address_value", &v)) last_tid_write_value_ = v;
        if (JsValue_ObjGetUint64(start_cookie, "curr_tid", &v)) last_tid_ = v;
        if (JsValue_ObjGetUint64(start_cookie, "curr_aid", &v)) aid = v;
    }
    return aid;
}

JsValue* TraceTaskState::save() const
{
    JsValue* c = JsValue_NewObject();
    // A failed add is not reported; the object is returned with whichever keys were added.
    bool ok = JsValue_ObjAddUint64(c, "last_tid_write_address_value", last_tid_write_value_);
    ok = JsValue_ObjAddUint64(c, "curr_tid", last_tid_) && ok;
    ok = JsValue_ObjAddUint64(c, "curr_aid", current_aid_) && ok;
    (void)ok;
    return c;
}
