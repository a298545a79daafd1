/*
 * Tests the lookups and copies of a single TraceAppInfo and its parts: address-space and task
 * lookup, the isSameTask rule for AID 0 and wildcards, task naming and equality, growth and search
 * of an address space's memory ranges, virtual-to-physical mapping, deep copies and the JSON
 * forms. Helpers fill the public arrays either directly or through appendTask. A final
 * table-driven test rebuilds a task list by each means these tests use and checks that findTask
 * still returns the first task of a TID from the current array.
 */
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"

namespace {

// Identifiers with the entity types used here for AIDs and TIDs; the isSameTask table relies on
// the two types differing for the same number.
TCS_ID aidOf(uint64_t n)
{
    return TCS_ID(n, TCS_ENTITY_ADDRESS_SPACE);
}

TCS_ID tidOf(uint64_t n)
{
    return TCS_ID(n, TCS_ENTITY_THREAD);
}

// Address spaces given as (AID number, virtual).
void setSpaces(TraceAppInfo& info, std::initializer_list<std::pair<uint64_t, bool>> spaces)
{
    delete[] info.as_info;
    info.as_info = new TraceAddressSpaceInfo[spaces.size()];
    info.num_address_spaces = static_cast<int32_t>(spaces.size());
    int32_t i = 0;
    for (const auto& [aid, virt] : spaces) {
        info.as_info[i]._aid_tcs_id = aidOf(aid);
        info.as_info[i].is_virtual = virt;
        info.as_info[i].hw_pid = static_cast<uint32_t>(100 + i);
        ++i;
    }
}

void addTask(TraceAppInfo& info, uint64_t aid, uint64_t tid, const char* name)
{
    TraceTaskInfo t;
    t.set(aid, tid, 0, name, 0);
    info.appendTask(t);
}

std::string print(const JsValue* v)
{
    StringBuffer sb;
    JsValue_Print(&sb, v);
    // Builds the string from the buffer's length rather than stopping at a terminator.
    return std::string(sb.text(), static_cast<size_t>(sb.length()));
}

}  // namespace

TEST(TraceAppInfo, FindAddressSpaceByIdZeroAlsoTakesTheFirstNonVirtualSpace)
{
    TraceAppInfo info;
    setSpaces(info, {{5, true}, {7, false}});
    // No space has AID 0, so 0 takes the first non-virtual space (AID 7). Once a space really has
    // AID 0, as in the next setup, that space wins.
    ASSERT_NE(info.findAddressSpaceById(0), nullptr);
    EXPECT_EQ(info.findAddressSpaceById(0)->_aid_tcs_id.getId(), 7u);
    EXPECT_EQ(info.findAddressSpaceById(5)->_aid_tcs_id.getId(), 5u);
    EXPECT_EQ(info.findAddressSpaceById(9), nullptr);

    setSpaces(info, {{0, true}, {7, false}});
    EXPECT_EQ(info.findAddressSpaceById(0)->_aid_tcs_id.getId(), 0u);

    setSpaces(info, {{5, true}, {6, true}});
    // With only virtual spaces there is no supervisor, so AID 0 finds nothing and a task of AID 0
    // matches nothing.
    EXPECT_EQ(info.findAddressSpaceById(0), nullptr);
    EXPECT_EQ(info.findSupervisor(), nullptr) << "no supervisor is a null answer, not an end";
    EXPECT_FALSE(info.isSameTask(0, tidOf(1), 5, tidOf(1)));
}

TEST(TraceAppInfo, IsSameTaskTable)
{
    TraceAppInfo info;
    setSpaces(info, {{3, true}, {4, false}});  // supervisor: AID 4
    // The table checks several rules. A wildcard TID on either side matches any TID of the same
    // AID. AID 0 and the supervisor's AID 4 are the same in both directions, but 0 and 3 are not.
    // AID 0xFFFFFFFF matches nothing, even with wildcards. A TID and an AID identifier of the same
    // number differ.
    const TCS_ID any = TCS_ID_AnyTask;
    struct Case {
        uint64_t aidA;
        TCS_ID tidA;
        uint64_t aidB;
        TCS_ID tidB;
        bool expected;
    } cases[] = {
        {3, tidOf(1), 3, tidOf(1), true},  {3, tidOf(1), 3, tidOf(2), false},
        {3, any, 3, tidOf(2), true},       {3, tidOf(1), 3, any, true},
        {0, tidOf(1), 4, tidOf(1), true},  {4, tidOf(1), 0, tidOf(1), true},
        {0, tidOf(1), 3, tidOf(1), false}, {3, tidOf(1), 5, tidOf(1), false},
        {0xFFFFFFFF, any, 3, any, false},  {3, any, 0xFFFFFFFF, any, false},
        {0, tidOf(1), 0, tidOf(1), true},  {3, tidOf(1), 3, aidOf(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.aidA << "/" << c.tidA.getId() << " vs " << c.aidB << "/" << c.tidB.getId());
        EXPECT_EQ(info.isSameTask(c.aidA, c.tidA, c.aidB, c.tidB), c.expected);
    }
    TraceAppInfo empty;
    EXPECT_FALSE(empty.isSameTask(3, tidOf(1), 3, tidOf(1))) << "no address space at all";
}

TEST(TraceAppInfo, TaskNamesAndComparison)
{
    TraceTaskInfo a;
    // An empty name becomes 'Task ' followed by the TID in lower-case hex; a null name with TID
    // 0xFFFFFFFF becomes 'Unnamed Task'.
    a.set(2, 0x1a2b, 1, "", 0);
    EXPECT_STREQ(a.name, "Task 0x1a2b");
    EXPECT_EQ(a._aid_tcs_id, aidOf(2));
    EXPECT_EQ(a._tid_tcs_id, tidOf(0x1a2b));
    a.set(2, 0xFFFFFFFF, 1, nullptr, 0);
    EXPECT_STREQ(a.name, "Unnamed Task");
    a.set(2, 7, 1, "Idle", 0);
    EXPECT_STREQ(a.name, "Idle");

    TraceTaskInfo b = a;
    EXPECT_NE(b.name, a.name) << "copies are deep";
    EXPECT_TRUE(a == b);
    b.set(2, 7, 1, "IDLE", 0);
    EXPECT_TRUE(a == b) << "names compare ignoring case";
    // Marking b dead in its life cycle 1 makes it differ from a, so equality takes the dead cycle
    // into account.
    b.markDead(1);
    EXPECT_TRUE(a != b);
    b.markAlive(3);
    EXPECT_EQ(b.lifeCycle, 3u);
    EXPECT_EQ(b.deadInLifeCycle, 0u);
    // b's current cycle is now 3, so marking it dead in cycle 2 leaves it alive.
    b.markDead(2);
    EXPECT_EQ(b.deadInLifeCycle, 0u) << "only the current life cycle dies";
}

TEST(TraceAppInfo, AddMemRangesGrowth)
{
    TraceAddressSpaceInfo as;
    TraceMemRange r[3];
    for (int i = 0; i < 3; ++i) {
        r[i].addr = 0x1000u * static_cast<unsigned>(i + 1);
        r[i].size = 0x100;
        r[i].host_exec_name = gen_strdup("app.elf");
    }
    // The first call allocates room for exactly the 3 ranges given; the next call, needing 4,
    // doubles the room to 6.
    ASSERT_TRUE(as.addMemRanges(r, 3));
    EXPECT_EQ(as.mem_range_capacity, 3);
    ASSERT_TRUE(as.addMemRanges(r, 1));
    EXPECT_EQ(as.mem_range_capacity, 6);
    EXPECT_EQ(as.num_mem_ranges, 4);
    EXPECT_NE(as.mem_range_info[3].host_exec_name, r[0].host_exec_name) << "names are duplicated";
    EXPECT_STREQ(as.mem_range_info[3].host_exec_name, "app.elf");

    // A zero or negative count and a null array are each refused and add nothing.
    EXPECT_FALSE(as.addMemRanges(r, 0));
    EXPECT_FALSE(as.addMemRanges(r, -5));
    EXPECT_FALSE(as.addMemRanges(nullptr, 1));
    EXPECT_EQ(as.num_mem_ranges, 4);

    TraceAddressSpaceInfo big;
    TraceMemRange many[1200];
    // 1,200 ranges in one call give room for exactly 1,200; one more range doubles the room to
    // 2,400.
    ASSERT_TRUE(big.addMemRanges(many, 1200));
    EXPECT_EQ(big.mem_range_capacity, 1200);
    ASSERT_TRUE(big.addMemRanges(many, 1));
    EXPECT_EQ(big.mem_range_capacity, 2400);

    big.num_mem_ranges = INT32_MAX - 1;  // pretend: the count may not pass 2^31 - 1
    // INT32_MAX - 1 plus 5 would pass the largest count, so the call is refused.
    EXPECT_FALSE(big.addMemRanges(many, 5));
    // Puts back the 1,201 ranges really stored before the space goes out of scope.
    big.num_mem_ranges = 1201;

    // The ranges are [0x1000,0x1100), [0x2000,0x2100), [0x3000,0x3100) and a second
    // [0x1000,0x1100). 0x2080 lies in the second range, and 0x2100 is just past its end.
    EXPECT_EQ(as.findMemRange(0x2080), &as.mem_range_info[1]);
    EXPECT_EQ(as.findMemRange(0x2100), nullptr);
    as.mem_range_info[2].flags = TRACE_MEM_RANGE_CODE;
    // 0x1010 lies only in the two unflagged copies of the first range, so the flag search finds
    // nothing there.
    EXPECT_EQ(as.findMemRangeWithFlags(0x1010, TRACE_MEM_RANGE_CODE), nullptr);
    EXPECT_EQ(as.findMemRangeWithFlags(0x3010, TRACE_MEM_RANGE_CODE), &as.mem_range_info[2]);
}

// Ranges added in many calls, across many growths of the array: every one is
// kept, in the order added, with all its fields and a name of its own. The
// sizes lie around the growth points of a space that begins with 1,000
// ranges (as given in an application information) and of one that begins
// empty and grows by a few at a time; one call adds more than a doubling
// makes room for. The array is replaced at few of the calls: its room
// doubles, so a long burst does not copy the whole array again and again.
TEST(TraceAppInfo, AddedRangesAreKeptInOrderAcrossGrowths)
{
    // The i-th range ever added.
    const auto rangeNo = [](int32_t i) {
        // Every field differs from range to range. Some ranges carry the code bit, the 64-bit
        // offset lies above 2^32, and every fifth range has no name, so a null name must stay
        // null.
        TraceMemRange r;
        r.addr = 0x100000u + 0x100u * static_cast<uint64_t>(i);
        r.size = 0x10u + static_cast<uint64_t>(i % 7);
        r.flags = static_cast<uint32_t>(i) & TRACE_MEM_RANGE_CODE;
        r.file_offset = static_cast<uint32_t>(3 * i);
        r.file_offset_64 = 0x100000000ull + static_cast<uint64_t>(i);
        r.host_exec_name = i % 5 == 4 ? nullptr : gen_strdup(("part" + std::to_string(i) + ".elf").c_str());
        return r;
    };
    // Worked counts with doubling: from 1,000 the room goes 1,000, 2,000, 4,000, so 2,001 ranges
    // take 3 arrays and 17,000 take 6 (up to 32,000). Three at a time from 3, the room goes 3, 6,
    // and so on to 3,072, which is 11 arrays for 3,001. With 5 and then 12 per call, the second
    // call needs 17, more than the doubled 10; then 29 follows, so 3 arrays.
    const struct Case {
        const char* name;
        int32_t first;  // ranges added by the first call
        int32_t step;   // then ranges per call
        int32_t total;
        int32_t most_arrays;  // arrays the space may have had in all
    } cases[] = {
        {"one short of the first growth", 1000, 1, 1000, 1},
        {"at the first growth", 1000, 1, 1001, 2},
        {"one past the first growth", 1000, 1, 1002, 2},
        {"at the second growth", 1000, 1, 2001, 3},
        {"a burst of 16,000 after 1,000", 1000, 1, 17000, 6},
        {"three at a time from empty", 3, 3, 3 * 1000 + 1, 11},
        {"one call past a doubling", 5, 12, 29, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceAddressSpaceInfo as;
        std::vector<TraceMemRange> added;
        added.reserve(static_cast<size_t>(c.total));
        for (int32_t i = 0; i < c.total; ++i) added.push_back(rangeNo(i));
        int32_t arrays = 0;
        const TraceMemRange* array = nullptr;
        for (int32_t at = 0; at < c.total;) {
            // The first call adds `first`, each later call adds `step`, and the last call is cut
            // to what remains of `total`.
            const int32_t n = std::min(at == 0 ? c.first : c.step, c.total - at);
            ASSERT_TRUE(as.addMemRanges(&added[static_cast<size_t>(at)], n)) << "at " << at;
            at += n;
            ASSERT_EQ(as.num_mem_ranges, at);
            ASSERT_GE(as.mem_range_capacity, at);
            // A changed pointer means the ranges were moved to a new array.
            if (as.mem_range_info != array) ++arrays;
            array = as.mem_range_info;
        }
        EXPECT_LE(arrays, c.most_arrays);
        int32_t wrong = 0;
        for (int32_t i = 0; i < c.total; ++i) {
            const TraceMemRange& got = as.mem_range_info[i];
            const TraceMemRange& want = added[static_cast<size_t>(i)];
            const bool same = got.addr == want.addr && got.size == want.size && got.flags == want.flags &&
                              got.file_offset == want.file_offset &&
                              got.file_offset_64 == want.file_offset_64 &&
                              gen_streq(got.host_exec_name, want.host_exec_name) &&
                              (!want.host_exec_name || got.host_exec_name != want.host_exec_name);
            // Only the first three wrong ranges are reported; wrong still counts them all.
            if (!same && wrong++ < 3) ADD_FAILURE() << "range " << i << " of " << c.total;
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(TraceAppInfo, MaskedTidLookUp)
{
    TraceAppInfo info;
    addTask(info, 1, 0x12000001, "a");
    addTask(info, 1, 0x12000002, "b");
    addTask(info, 1, 0x34000003, "c");
    // The value is masked too: 0x12FFFFFF under 0xFF000000 is 0x12000000, which tasks a and b both
    // match. An ambiguous match gives 0xFFFFFFFF, the same as no match.
    EXPECT_EQ(info.findTidByMaskedValue(0x12FFFFFF, 0xFF000000), 0xFFFFFFFFu) << "two tasks match";
    EXPECT_EQ(info.findTidByMaskedValue(0x34000000, 0xFF000000), 0x34000003u);
    EXPECT_EQ(info.findTidByMaskedValue(0x56000000, 0xFF000000), 0xFFFFFFFFu);
    // Masking the low byte, only b's TID ends in 02.
    EXPECT_EQ(info.findTidByMaskedValue(0x00000002, 0x000000FF), 0x12000002u);
    ASSERT_NE(info.findTask(tidOf(0x12000002)), nullptr);
    EXPECT_STREQ(info.findTask(tidOf(0x12000002))->name, "b");
    EXPECT_EQ(info.findTask(tidOf(0x99)), nullptr);
}

TEST(TraceAppInfo, VirtualToPhysical)
{
    TraceAppInfo info;
    info.num_map_items = 3;
    info.pv_map = new TracePvMapItem[3];
    info.pv_map[0] = {0x1000, 0x80000000, 0x10000, 0x1000, 1, aidOf(2)};  // reversed
    info.pv_map[1] = {0x1000, 0x90000000, 0x10000, 0x1000, 0, aidOf(3)};
    info.pv_map[2] = {0x1000, 0xA0000000, 0x20000, 0, 1, aidOf(2)};  // reversed, page size 0
    uint64_t phys = 0;
    // 0x10010 lies in AID 3's region [0x10000, 0x11000), and its offset 0x10 is added to the
    // physical start 0x90000000.
    EXPECT_TRUE(info.virtToPhys(0x10010, aidOf(3), &phys));
    EXPECT_EQ(phys, 0x90000010u);
    EXPECT_FALSE(info.virtToPhys(0x11000, aidOf(3), &phys)) << "end of the region is excluded";
    EXPECT_FALSE(info.virtToPhys(0x10010, aidOf(2), &phys)) << "reversed regions are no match";
    EXPECT_FALSE(info.virtToPhys(0x20010, aidOf(2), &phys)) << "a page size of 0 is no match, not a division";
    // The highest address falls in no region.
    EXPECT_FALSE(info.virtToPhys(0xFFFFFFFFFFFFFFFFull, aidOf(3), &phys));
}

TEST(TraceAppInfo, CopiesAreDeepAndSelfAssignmentChangesNothing)
{
    TraceAppInfo info;
    setSpaces(info, {{1, false}, {2, true}});
    info.as_info[1].name = gen_strdup("user");
    TraceMemRange r;
    r.host_exec_name = gen_strdup("user.elf");
    ASSERT_TRUE(info.as_info[1].addMemRanges(&r, 1));
    addTask(info, 2, 9, "worker");
    info.num_osa_commands = 1;
    info.osa_commands = new TraceOSACommand[1];
    info.osa_commands[0].command = gen_strdup("tasks");
    info.tid_write_address = 0x2000;

    // Self-assignment through *&info must leave every list and name as it was.
    info = *&info;
    EXPECT_EQ(info.num_address_spaces, 2);
    EXPECT_STREQ(info.as_info[1].name, "user");
    EXPECT_EQ(info.num_tasks, 1);

    TraceAppInfo copy;
    copy = info;
    // The copy has its own arrays and its own copies of names, down to the memory ranges.
    EXPECT_NE(copy.as_info, info.as_info);
    EXPECT_NE(copy.as_info[1].mem_range_info[0].host_exec_name,
              info.as_info[1].mem_range_info[0].host_exec_name);
    EXPECT_STREQ(copy.as_info[1].mem_range_info[0].host_exec_name, "user.elf");
    EXPECT_STREQ(copy.osa_commands[0].command, "tasks");
    EXPECT_TRUE(copy.sameTasks(info));
    EXPECT_EQ(copy.tid_write_address, 0x2000u);

    copy.clear();
    EXPECT_EQ(copy.num_tasks, 0);
    EXPECT_EQ(copy.as_info, nullptr);
    EXPECT_EQ(copy.tid_write_address, 0x2000u) << "clear keeps the write addresses";
}

TEST(TraceAppInfo, JsonFormsRoundTripWithTheirMemberOrder)
{
    const char* text =
        "{\"aid_write_address\":16,\"tid_write_address\":32,"
        "\"pv_map\":[{\"region_size\":4096,\"phys_start\":1,\"virt_start\":2,\"page_size\":4096,\"is_"
        "reverse\":2,"
        "\"_aid_tcs_id.num\":3,\"_aid_tcs_id.type\":8}],"
        "\"task_info\":[{\"_aid_tcs_id.num\":3,\"_aid_tcs_id.type\":8,\"_tid_tcs_id.num\":5,\"_tid_tcs_id."
        "type\":9,"
        "\"name\":\"main\"}],"
        "\"as_info\":[{\"_aid_tcs_id.num\":3,\"_aid_tcs_id.type\":8,\"hw_pid\":7,\"name\":\"app\",\"host_"
        "exec_name\":null,"
        "\"is_virtual\":true,\"flags\":-1,\"mem_range_info\":[{\"addr\":4096,\"size\":256,\"flags\":4,"
        "\"file_offset_64\":512,\"host_exec_name\":\"app.elf\"}]}],"
        "\"exceptions\":[{\"address\":8,\"event\":10}],\"trace_taskcontext_instrumentation\":true,"
        "\"osa_commands\":[{\"command\":\"c\",\"response\":\"{}\"}],\"registers\":[{\"regnum\":-2,\"value\":"
        "4294967295}],"
        "\"first_kernel_address\":18446744073709551615}";
    // The text lists every member in the order ToJSON writes them, so comparing the printed forms
    // below checks that order as well as the values.
    UTString err;
    JsValue* in = JsParse(text, err);
    ASSERT_NE(in, nullptr);
    TraceAppInfo info;
    ASSERT_TRUE(TraceAppInfo_FromJSON(in, &info));
    EXPECT_EQ(info.pv_map[0].is_reverse, 2) << "the byte is kept as it arrived";
    EXPECT_EQ(info.as_info[0].mem_range_info[0].file_offset_64, 512u);
    // Reading gives the range array room for exactly its one range.
    EXPECT_EQ(info.as_info[0].mem_range_capacity, 1);
    EXPECT_EQ(info.task_info[0]._tid_tcs_id, tidOf(5));
    EXPECT_EQ(info.registers[0].regnum, -2);
    EXPECT_EQ(info.first_kernel_address, ~0ull);

    JsValue* out = TraceAppInfo_ToJSON(&info);
    JsValue* expected = JsParse(text, err);
    EXPECT_EQ(print(out), print(expected));
    JsValue_Free(out);
    JsValue_Free(expected);

    // Reading again replaces everything; a non-object is refused after the
    // record was cleared.
    JsValue* small = JsParse("{\"task_info\":[{\"name\":null},7]}", err);
    ASSERT_TRUE(TraceAppInfo_FromJSON(small, &info));
    // The new text has no as_info member, so the spaces read before are gone. Both task_info
    // elements count, even the second, which is not an object.
    EXPECT_EQ(info.num_address_spaces, 0);
    ASSERT_EQ(info.num_tasks, 2);
    EXPECT_EQ(info.task_info[1]._tid_tcs_id, tidOf(0)) << "an element that is no object stays as constructed";
    EXPECT_EQ(info.aid_write_address, 16u) << "absent members leave their fields";
    EXPECT_FALSE(TraceAppInfo_FromJSON(nullptr, &info));
    JsValue_Free(small);
    JsValue_Free(in);

    TraceTaskInfo t;
    // A TID near the top of the 32-bit range checks that the number prints unsigned.
    t.set(8, 0xFFFFFFFE, 0, "sys", 0);
    JsValue* tj = TraceTaskInfo_ToJSON(&t);
    EXPECT_EQ(print(tj),
              "{ \"_aid_tcs_id.num\" : 8, \"_aid_tcs_id.type\" : 8, \"_tid_tcs_id.num\" : 4294967294, "
              "\"_tid_tcs_id.type\" : 9, \"name\" : \"sys\" }");
    TraceTaskInfo back;
    ASSERT_TRUE(TraceTaskInfo_FromJSON(tj, &back));
    // Reading back the written form gives a task equal to the one written.
    EXPECT_TRUE(back == t);
    JsValue_Free(tj);
}

namespace {

// Tasks of AID 1 given as (TID, name).
void setTasks(TraceAppInfo& info, std::initializer_list<std::pair<TCS_ID, const char*>> tasks)
{
    // Every task gets AID 1, so the cases vary only TIDs and names.
    for (const auto& [tid, name] : tasks) {
        TraceTaskInfo t;
        t.set(aidOf(1), tid, 0, name, 0);
        info.appendTask(t);
    }
}

// Looks every task up, so that what the list knows of its tasks is built
// before the step under test changes them.
void lookUpAll(const TraceAppInfo& info)
{
    for (int32_t i = 0; i < info.num_tasks; ++i) (void)info.findTask(info.task_info[i]._tid_tcs_id);
}

// Tasks of AID 1 with TIDs from `from` to `to` (either way), each named the
// prefix and its TID.
void setTaskRange(TraceAppInfo& info, int32_t from, int32_t to, const std::string& prefix)
{
    // Steps towards `to` and stops after adding it, so both ends are included and from == to adds
    // one task.
    for (int32_t tid = from;; tid += from < to ? 1 : -1) {
        setTasks(info, {{tidOf(static_cast<uint64_t>(tid)), (prefix + std::to_string(tid)).c_str()}});
        if (tid == to) break;
    }
}

std::string taskNames(const TraceAppInfo& info)
{
    std::string names;
    for (int32_t i = 0; i < info.num_tasks; ++i)
        names += std::string(names.empty() ? "" : " ") + info.task_info[i].name;
    return names;
}

}  // namespace

// findTask gives the first task of a TID in list order, after every change
// of the list: appends (across the array's growth), a repeated TID, TIDs
// equal by TCS_ID's own rule, and lists replaced, merged, filtered, read or
// copied after earlier look-ups. The tasks' order is that of their adding.
TEST(TraceAppInfo, FindTaskGivesTheFirstTaskOfATidAfterEveryChange)
{
    struct LookUp {
        TCS_ID tid;
        const char* name;  // null: no such task
    };
    struct Case {
        const char* name;
        std::function<void(TraceAppInfo&)> build;
        std::vector<LookUp> lookUps;
        // Expected names of the whole list in order; null skips that check.
        const char* order;
    };
    // Two INVALID identifiers with different numbers, which a case below expects to be the same
    // TID.
    const TCS_ID invalid7(7u, TCS_ENTITY_INVALID);
    const TCS_ID invalid9(9u, TCS_ENTITY_INVALID);
    const Case cases[] = {
        {"a repeated TID finds its first task",
         [](TraceAppInfo& info) {
             setTasks(info, {{tidOf(5), "first"}, {tidOf(6), "other"}});
             lookUpAll(info);
             // A second task of TID 5 is appended after a look-up, and findTask must still give
             // the first.
             setTasks(info, {{tidOf(5), "second"}});
         },
         {{tidOf(5), "first"}, {tidOf(6), "other"}},
         "first other second"},
        {"tasks appended across the array's growth",
         [](TraceAppInfo& info) {
             for (int32_t i = 0; i < 100; ++i) {
                 setTasks(info, {{tidOf(1000 + i), ("t" + std::to_string(i)).c_str()}});
                 // A look-up after every seventh append mixes look-ups with the array's growth.
                 if (i % 7 == 0) lookUpAll(info);
             }
         },
         {{tidOf(1000), "t0"},
          {tidOf(1008), "t8"},
          {tidOf(1009), "t9"},
          {tidOf(1099), "t99"},
          {tidOf(1100), nullptr}},
         nullptr},
        {"every INVALID identifier is the same TID",
         [&](TraceAppInfo& info) {
             // Any INVALID TID, and a default TCS_ID, finds the first INVALID task, while a thread
             // TID of the same number finds none.
             setTasks(info, {{invalid7, "seven"}, {invalid9, "nine"}});
         },
         {{invalid9, "seven"}, {TCS_ID(), "seven"}, {tidOf(9), nullptr}},
         "seven nine"},
        {"the uniquifier tells TIDs apart",
         [](TraceAppInfo& info) {
             // The third argument is the uniquifier: TIDs that differ only in it are different
             // tasks, and the list keeps the order u1, u0.
             setTasks(info, {{TCS_ID(5u, TCS_ENTITY_THREAD, 1), "u1"}, {tidOf(5), "u0"}});
         },
         {{tidOf(5), "u0"},
          {TCS_ID(5u, TCS_ENTITY_THREAD, 1), "u1"},
          {TCS_ID(5u, TCS_ENTITY_THREAD, 2), nullptr}},
         "u1 u0"},
        // (A copy's array has room for its tasks only, and an array of 20
        // tasks is large enough that the allocator gives the next one of
        // its size the same address once it is freed.)
        {"assigned over a list looked up before, then appended to",
         [](TraceAppInfo& info) {
             TraceAppInfo before;
             setTaskRange(before, 1, 20, "b");
             // The record is first a copy of a 20-task list and is looked up. It is then assigned
             // another 20-task list in reverse order, so answers left from the first list would
             // give 'b' names.
             info = before;
             lookUpAll(info);
             TraceAppInfo other;
             setTaskRange(other, 20, 1, "a");
             lookUpAll(other);
             info = other;
             setTasks(info, {{tidOf(21), "a21"}});
             EXPECT_EQ(other.findTask(tidOf(21)), nullptr) << "the copy's task is the copy's own";
         },
         {{tidOf(1), "a1"}, {tidOf(20), "a20"}, {tidOf(21), "a21"}},
         nullptr},
        {"copied, then appended to",
         [](TraceAppInfo& info) {
             TraceAppInfo other;
             setTasks(other, {{tidOf(1), "a1"}});
             lookUpAll(other);
             // Copy-constructed from a looked-up list; the copy's appends must not show in the
             // original, as checked below.
             TraceAppInfo copy(other);
             setTasks(copy, {{tidOf(2), "a2"}, {tidOf(1), "again"}});
             info = copy;
             EXPECT_EQ(other.findTask(tidOf(2)), nullptr);
         },
         {{tidOf(1), "a1"}, {tidOf(2), "a2"}},
         "a1 a2 again"},
        {"cleared, then appended to",
         [](TraceAppInfo& info) {
             setTasks(info, {{tidOf(1), "old1"}, {tidOf(2), "old2"}});
             lookUpAll(info);
             // After clear, the old TID 1 is gone, and TID 2 gives only the new task.
             info.clear();
             setTasks(info, {{tidOf(2), "new2"}});
         },
         {{tidOf(1), nullptr}, {tidOf(2), "new2"}},
         "new2"},
        {"read from JSON over a list looked up before",
         [](TraceAppInfo& info) {
             TraceAppInfo before;
             setTaskRange(before, 1, 20, "b");
             info = before;
             lookUpAll(info);
             TraceAppInfo other;
             setTaskRange(other, 20, 1, "a");
             JsValue* json = TraceAppInfo_ToJSON(&other);
             // Reading JSON replaces the 'b' tasks with the 'a' tasks of the reversed list.
             EXPECT_TRUE(TraceAppInfo_FromJSON(json, &info));
             JsValue_Free(json);
             setTasks(info, {{tidOf(21), "a21"}});
         },
         {{tidOf(1), "a1"}, {tidOf(20), "a20"}, {tidOf(21), "a21"}},
         nullptr},
        {"merged: the other's tasks come first",
         [](TraceAppInfo& info) {
             setTasks(info, {{tidOf(5), "mine"}, {tidOf(6), "six"}});
             lookUpAll(info);
             TraceAppInfo other;
             setTasks(other, {{tidOf(5), "theirs"}});
             // Merge puts the other record's task first, so TID 5 now gives 'theirs'.
             info.merge(other);
         },
         {{tidOf(5), "theirs"}, {tidOf(6), "six"}},
         "theirs mine six"},
        {"superseded tasks removed, then one added again",
         [](TraceAppInfo& info) {
             setTasks(info, {{tidOf(5), "old"}, {tidOf(6), "keep"}});
             lookUpAll(info);
             TraceAppInfo newer;
             setTasks(newer, {{tidOf(5), "old"}});
             // TID 5, which is present in newer, is removed while TID 6 stays; a TID 5 added
             // afterwards is found again.
             info.removeSuperseded(newer);
             EXPECT_EQ(info.findTask(tidOf(5)), nullptr);
             setTasks(info, {{tidOf(5), "again"}});
         },
         {{tidOf(5), "again"}, {tidOf(6), "keep"}},
         "keep again"},
        {"an array put in from outside (as a message decoder does), then appended to",
         [](TraceAppInfo& info) {
             // The array and count are set directly, without appendTask, yet findTask must see
             // both tasks and give d8, not the later 'again', for TID 8.
             info.task_info = new TraceTaskInfo[2];
             info.task_info[0].set(aidOf(1), tidOf(8), 0, "d8", 0);
             info.task_info[1].set(aidOf(1), tidOf(9), 0, "d9", 0);
             info.num_tasks = 2;
             setTasks(info, {{tidOf(10), "d10"}, {tidOf(8), "again"}});
         },
         {{tidOf(8), "d8"}, {tidOf(10), "d10"}},
         "d8 d9 d10 again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceAppInfo info;
        c.build(info);
        for (const LookUp& l : c.lookUps) {
            SCOPED_TRACE(l.name ? l.name : "none");
            const TraceTaskInfo* found = info.findTask(l.tid);
            if (!l.name) {
                EXPECT_EQ(found, nullptr);
                continue;
            }
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found->name, l.name);
            // The found task must lie within the current array, not in an array the record held
            // before.
            EXPECT_GE(found, info.task_info);
            EXPECT_LT(found, info.task_info + info.num_tasks) << "a task of the list itself";
        }
        if (c.order) {
            EXPECT_EQ(taskNames(info), c.order);
        }
    }
}
