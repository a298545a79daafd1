/*
 * Tests the trigger-capabilities record: its defaults, how events and exceptions are appended and
 * looked up, and that copies own their strings. Events are added with name, internal name, default
 * value, edge flag and two masks, and found by internal name.
 */
#include "dbserv/trace/ts_trigger_caps.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TraceTriggerCapsTest, DefaultsAndGrowth)
{
    // A fresh record has the three support flags on, no counter and no event array.
    TraceTriggerCaps caps;
    EXPECT_EQ(caps.supports_triggering, 1);
    EXPECT_EQ(caps.supports_filtering, 1);
    EXPECT_EQ(caps.supports_pc_range_filtering, 1);
    EXPECT_EQ(caps.has_counter, 0);
    EXPECT_EQ(caps.events_num, 0u);
    EXPECT_EQ(caps.events, nullptr);

    caps.addEvent("Start", "start", "0", 1, 3, 7);
    caps.addEvent("Stop", "stop", nullptr, 0, 15, 15);
    caps.addEvent("Data", ":data", "x", 0, 1, 2);
    ASSERT_EQ(caps.events_num, 3u);
    EXPECT_STREQ(caps.events[0].name, "Start");
    EXPECT_STREQ(caps.events[1].internal_name, "stop");
    EXPECT_EQ(caps.events[1].default_value, nullptr);
    EXPECT_STREQ(caps.events[2].default_value, "x");
    EXPECT_EQ(caps.events[0].edge_event, 1);
    EXPECT_EQ(caps.events[0].simple_trigger_mask, 3u);
    EXPECT_EQ(caps.events[0].resource_mask, 7u);

    // Lookup compares internal_name exactly and with case, so "Stop" misses the event named "Stop"
    // whose internal name is "stop".
    EXPECT_EQ(caps.findEvent("stop"), &caps.events[1]);
    EXPECT_EQ(caps.findEvent("Stop"), nullptr);
    EXPECT_EQ(caps.findEvent(nullptr), nullptr);
    caps.addEvent("Unnamed", nullptr, nullptr, 0, 15, 15);
    // An event added with a null internal name is then found by both "" and null, while a null
    // query found nothing before that event existed.
    EXPECT_EQ(caps.findEvent(""), &caps.events[3]);
    EXPECT_EQ(caps.findEvent(nullptr), &caps.events[3]);

    caps.addException("Reset", 0x0);
    caps.addException("IRQ", 0x18);
    ASSERT_EQ(caps.exceptions_num, 2u);
    EXPECT_STREQ(caps.exceptions[1].name, "IRQ");
    EXPECT_EQ(caps.exceptions[1].address, 0x18u);

    // Clearing events drops every entry, so earlier lookups now fail.
    caps.clearEvents();
    EXPECT_EQ(caps.events_num, 0u);
    EXPECT_EQ(caps.findEvent("stop"), nullptr);
}

TEST(TraceTriggerCapsTest, AssignmentCopiesDeeply)
{
    TraceTriggerCaps a;
    a.addEvent("Start", "start", "0", 1, 3, 7);
    a.addException("IRQ", 0x18);
    a.has_sequencer = 1;
    a.supports_filtering = 0;
    a.mmd_num = 4;
    a.use_custom_utdl = 1;

    TraceTriggerCaps b;
    b.addEvent("Old", "old", "", 0, 0, 0);
    // b's own event "Old" is replaced, not kept alongside. Clearing a afterwards shows b holds its
    // own copies, and the scalar flags and counts are copied too.
    b = a;
    a.clearEvents();
    a.clearExceptions();
    ASSERT_EQ(b.events_num, 1u);
    EXPECT_STREQ(b.events[0].internal_name, "start");
    ASSERT_EQ(b.exceptions_num, 1u);
    EXPECT_STREQ(b.exceptions[0].name, "IRQ");
    EXPECT_EQ(b.has_sequencer, 1);
    EXPECT_EQ(b.supports_filtering, 0);
    EXPECT_EQ(b.mmd_num, 4u);
    EXPECT_EQ(b.use_custom_utdl, 1);

    // Self-assignment leaves the object as it was (it used to free its own
    // arrays before copying from them).
    TraceTriggerCaps& self = b;
    b = self;
    ASSERT_EQ(b.events_num, 1u);
    EXPECT_STREQ(b.events[0].name, "Start");
    EXPECT_STREQ(b.exceptions[0].name, "IRQ");

    // The copy constructor copies strings as well, down to default_value.
    const TraceTriggerCaps c(b);
    EXPECT_STREQ(c.events[0].default_value, "0");
}

}  // namespace
