// TraceTaskState: the task the decode is in. The current address space,
// the last task written to the output (and the base its ids are or-ed
// with), and the last task id seen written to the task-id variable. A
// decode continued from a cookie takes them from it; the tasks of the
// application information answer which task a traced write names.
#pragma once

#include <cstdint>

#include "dbserv/trace/ts_types.h"

class TraceAppInfo;
class TraceTaskInfo;
struct JsValue;

class TraceTaskState {
public:
    uint64_t currentAid() const { return current_aid_; }
    uint64_t lastTid() const { return last_tid_; }
    uint64_t lastTidWriteValue() const { return last_tid_write_value_; }
    uint64_t pidBase() const { return pid_base_; }
    // Whether this decode has written a task packet yet.
    bool taskPacketWritten() const { return task_packet_written_; }
    // Whether an instruction was added since the last task packet.
    bool instructionSinceTaskChange() const { return inst_since_task_change_; }
    // The id a task is written to the output with.
    uint64_t packetId(uint64_t tid) const { return TS_Packet_task_id(tid, pid_base_); }

    // The address space becomes current; false when it already was.
    bool switchAddressSpace(uint64_t aid);
    void setLastTid(uint64_t tid) { last_tid_ = tid; }
    void setPidBase(uint64_t base) { pid_base_ = base; }
    // A first chunk starts: no task packet written yet.
    void forgetTaskPacket() { task_packet_written_ = false; }
    void taskPacketAdded() { task_packet_written_ = true; }
    void instructionAdded() { inst_since_task_change_ = true; }
    void taskChanged() { inst_since_task_change_ = false; }

    // A traced write of value (size bytes) to the task-id variable: the
    // first task whose id matches under the write's size (ids of 4 bytes and
    // more compare their low 32 bits), whose id becomes the last value
    // written. Null, and nothing changes, when the value is the last one
    // written or no task matches.
    const TraceTaskInfo* tidWritten(const TraceAppInfo& app, uint64_t value, uint8_t size);
    // A write whose value was not traced: the task is unknown.
    void tidWriteUntraced() { last_tid_write_value_ = TS_TID_NONE; }

    // The address space a decode starts in: without a cookie no task and
    // address space 0; a cookie (not read for shingle decodes) gives what it
    // holds, the rest stays.
    uint64_t restore(const JsValue* start_cookie, bool shingle);
    // The cookie that continues the decode (new; free it with JsValue_Free).
    JsValue* save() const;

private:
    uint64_t current_aid_ = 0;
    uint64_t last_tid_ = TS_TID_NONE;
    uint64_t last_tid_write_value_ = TS_TID_NONE;
    uint64_t pid_base_ = 0;
    bool task_packet_written_ = false;
    bool inst_since_task_change_ = false;
};
