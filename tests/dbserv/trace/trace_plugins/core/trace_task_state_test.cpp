/*
 * Tests TraceTaskState in two parts. A write of a task id is matched against an application's
 * tasks by comparing only as many low bytes as the write's size, and the last matched id is kept
 * so that writing it again reports no change. The last task and the address space are saved into a
 * JSON cookie, and only a non-shingle decode reads the task back from it.
 */
#include "dbserv/trace/trace_plugins/core/trace_task_state.h"

#include <gtest/gtest.h>

#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "shared/json/js_value.h"

TEST(TraceTaskState, ATaskIdWriteNamesTheFirstTaskMatchingUnderTheWritesSize)
{
    TraceAppInfo app;
    for (const uint64_t tid : {0x10012ULL, 0x12ULL, 0x1234ULL}) {
        TraceTaskInfo t;
        t.set(0, tid, 0, nullptr, 0);
        app.appendTask(t);
    }
    TraceTaskState s;
    EXPECT_EQ(s.lastTidWriteValue(), TS_TID_NONE);

    // With a size of one, only the low byte 0x12 is compared, so 0x10012, which was appended
    // before 0x12, is found first.
    const TraceTaskInfo* t = s.tidWritten(app, 0x12, 1);  // one byte: 0x10012 matches first
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->_tid_tcs_id.getId(), 0x10012u);
    // The kept value is the matched task's full id, not the written 0x12.
    EXPECT_EQ(s.lastTidWriteValue(), 0x10012u);

    // The low four bytes of 0x10012 are 0x00010012, which differ from 0x00000012.
    t = s.tidWritten(app, 0x12, 4);  // four bytes: 0x10012 no longer matches
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->_tid_tcs_id.getId(), 0x12u);
    EXPECT_EQ(s.tidWritten(app, 0x12, 4), nullptr) << "the same value again changes nothing";
    EXPECT_EQ(s.lastTidWriteValue(), 0x12u);

    EXPECT_EQ(s.tidWritten(app, 0x99, 2), nullptr);  // no task: the last value stays
    EXPECT_EQ(s.lastTidWriteValue(), 0x12u);
    s.tidWriteUntraced();
    EXPECT_EQ(s.lastTidWriteValue(), TS_TID_NONE);
}

TEST(TraceTaskState, ACookieCarriesTheTaskOfANonShingleDecode)
{
    TraceTaskState s;
    // True only when the address space changes, so the second switch to 19 gives false.
    EXPECT_TRUE(s.switchAddressSpace(19));
    EXPECT_FALSE(s.switchAddressSpace(19));
    s.setLastTid(18);
    s.setPidBase(0x10000);
    // The pid base is added to a plain id: 0x10000 + 0x20 = 0x10020. The kernel id passes through
    // unchanged.
    EXPECT_EQ(s.packetId(0x20), 0x10020u);
    EXPECT_EQ(s.packetId(TS_TID_KERNEL), TS_TID_KERNEL);

    // The caller owns the cookie and frees it with JsValue_Free once both restores are done.
    JsValue* cookie = s.save();
    TraceTaskState next;
    EXPECT_EQ(next.restore(cookie, true), 0u) << "a shingle decode reads no task from the cookie";
    EXPECT_EQ(next.lastTid(), TS_TID_NONE);
    EXPECT_EQ(next.restore(cookie, false), 19u);
    EXPECT_EQ(next.lastTid(), 18u);
    JsValue_Free(cookie);

    EXPECT_EQ(next.restore(nullptr, false), 0u) << "no cookie: no task, address space 0";
    EXPECT_EQ(next.lastTid(), TS_TID_NONE);
    EXPECT_EQ(next.lastTidWriteValue(), TS_TID_NONE);
}
