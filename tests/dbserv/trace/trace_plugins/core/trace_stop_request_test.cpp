#include "dbserv/trace/trace_plugins/core/trace_stop_request.h"

#include <gtest/gtest.h>

#include "shared/gen_alloc.h"

TEST(TraceStopRequest, AStopAtAMarkerWaitsForItsWork)
{
    TraceStopRequest s;
    EXPECT_TRUE(s.stopAtMarker(5));
    EXPECT_FALSE(s.requested());
    EXPECT_FALSE(s.stopAtMarker(2));  // pending: no second request
    EXPECT_EQ(s.pending(), 5u);
    s.workFinished(1);
    EXPECT_FALSE(s.requested());
    s.workFinished(4);
    EXPECT_TRUE(s.requested());
    EXPECT_EQ(s.take(), nullptr);  // no message: a plain stop
    EXPECT_FALSE(s.requestedOrPending());

    EXPECT_TRUE(s.stopAtMarker(0));  // nothing open: at once
    EXPECT_TRUE(s.requested());
    s.workFinished(7);  // nothing pending: nothing changes
    EXPECT_TRUE(s.requested());
}

TEST(TraceStopRequest, TheFirstMessageWinsAndIsHandedOver)
{
    TraceStopRequest s;
    s.stopWithMessage("first");
    s.stopWithMessage("second");
    EXPECT_STREQ(s.message(), "first");
    char* m = s.take();
    EXPECT_STREQ(m, "first");
    gen_free_hook(m);
    EXPECT_FALSE(s.requested());
    s.stopWithMessage(nullptr);  // after the hand-over a new message is taken
    EXPECT_STREQ(s.message(), "");

    TraceStopRequest pending;
    ASSERT_TRUE(pending.stopAtMarker(2));
    pending.decodeEnded();
    EXPECT_FALSE(pending.requestedOrPending());
}
