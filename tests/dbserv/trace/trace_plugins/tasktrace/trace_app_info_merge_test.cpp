/*
 * Exercises TraceAppInfo's whole-list operations: mapping executable paths by directory, by file
 * or by path map, removing records superseded by a newer record, updating from a newer one,
 * removing executables, and merging. The helpers write address spaces and tasks straight into the
 * record's public arrays and counts. Each test then calls one operation and checks the fields, the
 * counts and the messages caught by MessageCapture.
 */
#include <gtest/gtest.h>

#include <string>

#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/ts_path_map.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

// Address spaces given as (AID number, virtual, name, executable).
struct Space {
    uint64_t aid;
    bool isVirtual;
    const char* name;
    const char* exe;
    // Left at 0 by the four-value initializers; only the tests that give a fifth value set a
    // hardware PID.
    uint32_t hwPid = 0;
};

void setSpaces(TraceAppInfo& info, std::initializer_list<Space> spaces)
{
    // Frees the previous array first, so a second call on the same record replaces its spaces, as
    // the path-map step does.
    delete[] info.as_info;
    info.as_info = new TraceAddressSpaceInfo[spaces.size()];
    info.num_address_spaces = static_cast<int32_t>(spaces.size());
    int32_t i = 0;
    for (const Space& s : spaces) {
        TraceAddressSpaceInfo& as = info.as_info[i++];
        as._aid_tcs_id = TCS_ID(s.aid, TCS_ENTITY_ADDRESS_SPACE);
        as.is_virtual = s.isVirtual;
        // Names are duplicated with gen_strdup, so each record holds copies of its own rather than
        // the literals.
        as.name = gen_strdup(s.name);
        as.host_exec_name = gen_strdup(s.exe);
        as.hw_pid = s.hwPid;
    }
}

// life defaults to 0; only the update test passes 1, to give the tasks a life cycle to compare.
void addTask(TraceAppInfo& info, uint64_t aid, uint64_t tid, const char* name, uint32_t life = 0)
{
    TraceTaskInfo t;
    t.set(aid, tid, life, name, 0);
    info.appendTask(t);
}

}  // namespace

TEST(TraceAppInfoLists, ExecutablesMappedByPrefixAndByDirectory)
{
    kvt_test::TempDirEnv env;
    kvt_test::writeFile(env.file("app.elf"), "x");
    kvt_test::writeFile(env.file("kernel.elf"), "x");
    TraceAppInfo info;
    setSpaces(info, {{0, false, "kernel", "/target/vmlinux"},
                     {2, true, "app", "/build/out/app.elf"},
                     {3, true, "gone", "/build/out/gone.elf"}});
    TraceMemRange r;
    r.host_exec_name = gen_strdup("/target/vmlinux");
    // The supervisor's range carries the same executable name, so the mapping steps below also
    // have to deal with the range.
    ASSERT_TRUE(info.as_info[0].addMemRanges(&r, 1));

    std::string missing = kvt_test::takeString(info.mapExecutablePaths(env.path().c_str()));
    EXPECT_STREQ(info.as_info[1].host_exec_name, env.file("app.elf").c_str()) << "found in the directory";
    EXPECT_STREQ(info.as_info[0].host_exec_name, "/target/vmlinux");
    // '/target/vmlinux' is listed twice, once for the space and once for its range, because
    // neither name exists in the directory; app.elf is found there and is not listed.
    EXPECT_EQ(missing, "Cannot find '/target/vmlinux' in directory '" + env.path() +
                           "'\nCannot find '/target/vmlinux' in directory '" + env.path() +
                           "'\nCannot find '/build/out/gone.elf' in directory '" + env.path() + "'\n");

    const std::string kernel = env.file("kernel.elf");
    // Given a file rather than a directory, the non-virtual space takes that path itself, while
    // the virtual space keeps the name it found before.
    missing = kvt_test::takeString(info.mapExecutablePaths(kernel.c_str()));
    EXPECT_STREQ(info.as_info[0].host_exec_name, kernel.c_str()) << "the supervisor takes the file itself";
    EXPECT_STREQ(info.as_info[0].mem_range_info[0].host_exec_name, kernel.c_str())
        << "and so do its ranges of that file";
    EXPECT_STREQ(info.as_info[1].host_exec_name, env.file("app.elf").c_str()) << "an existing name stays";

    TracePathMap map;
    map.addPair("/build/out", "/home/me/out");
    setSpaces(info, {{2, true, "app", "/build/out/app.elf"}});
    // The path-map form replaces the matching '/build/out' prefix and keeps the rest of the path.
    info.mapExecutablePaths(&map);
    EXPECT_STREQ(info.as_info[0].host_exec_name, "/home/me/out/app.elf");
}

TEST(TraceAppInfoLists, RemoveSupersededWarnsWhereRecordsDisagree)
{
    TraceAppInfo old_info, newer;
    setSpaces(old_info,
              {{0, false, "kernel", nullptr}, {2, true, "app", nullptr, 5}, {3, true, "kept", nullptr}});
    addTask(old_info, 2, 10, "main");
    addTask(old_info, 2, 11, "worker");
    setSpaces(newer, {{1, false, "kernel", nullptr}, {2, true, "app2", nullptr, 5}});
    addTask(newer, 2, 10, "main");
    addTask(newer, 2, 11, "other");

    kvt_test::MessageCapture cap;
    // Traced: old tasks 10 and 11 both share a TID with newer tasks and are removed, and only pair
    // 11, whose names differ, warns. AID 2's space is removed with a warning for its new name. The
    // old kernel space goes without a warning. AID 3, which is absent from newer, is the only
    // space kept.
    old_info.removeSuperseded(newer);
    EXPECT_EQ(cap.texts(),
              (std::vector<std::string>{
                  "Task \"worker\" has same TID as previously traced task \"other\".\n",
                  "AddressSpace \"app2\" has same AID as previously traced AddressSpace \"app\".\n"}));
    EXPECT_EQ(old_info.num_tasks, 0);
    ASSERT_EQ(old_info.num_address_spaces, 1);
    EXPECT_STREQ(old_info.as_info[0].name, "kept");
}

TEST(TraceAppInfoLists, UpdateFromTakesTheNewerNamesAndLifeCycles)
{
    TraceAppInfo info, newer;
    setSpaces(info, {{0, false, "kernel", nullptr}, {2, true, "app", nullptr}});
    addTask(info, 0, 0xFFFFFFFE, "system");
    addTask(info, 2, 10, "main", 1);
    addTask(info, 2, 11, "gone", 1);
    setSpaces(newer, {{7, false, "linux", nullptr}, {2, true, "app-renamed", nullptr, 9}});
    addTask(newer, 2, 10, "main-renamed", 2);

    kvt_test::MessageCapture cap;
    // The system task (TID 0xFFFFFFFE) and 'gone' are absent from newer. The checks below expect
    // the system task to stay alive and 'gone' to be marked dead in its life cycle 1.
    EXPECT_TRUE(info.updateFrom(newer));
    EXPECT_EQ(info.as_info[0]._aid_tcs_id.getId(), 7u) << "the kernel space takes the newer supervisor's AID";
    EXPECT_STREQ(info.as_info[0].name, "linux");
    EXPECT_EQ(info.task_info[0]._aid_tcs_id.getId(), 7u) << "tasks of AID 0 move with it";
    EXPECT_EQ(info.task_info[0].deadInLifeCycle, 0u) << "the system task never dies";
    EXPECT_STREQ(info.as_info[1].name, "app-renamed");
    EXPECT_EQ(info.as_info[1].hw_pid, 9u);
    EXPECT_STREQ(info.task_info[1].name, "main-renamed");
    EXPECT_EQ(info.task_info[1].lifeCycle, 2u);
    EXPECT_EQ(info.task_info[2].deadInLifeCycle, 1u);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].code, 5u);
}

TEST(TraceAppInfoLists, RemoveExecutablesAndMerge)
{
    kvt_test::TempDirEnv env;
    kvt_test::writeFile(env.file("a.elf"), "a");
    kvt_test::writeFile(env.file("b.elf"), "b");
    const std::string a = env.file("a.elf"), b = env.file("b.elf");
    TraceAppInfo info;
    setSpaces(info, {{1, true, "a", a.c_str()}, {2, true, "b", b.c_str()}});
    addTask(info, 1, 10, "ta");
    addTask(info, 2, 20, "tb");
    const char* files[] = {a.c_str()};
    // Removing a.elf drops its space (AID 1) and, with it, the task of AID 1.
    info.removeExecutables(files, 1);
    ASSERT_EQ(info.num_address_spaces, 1);
    EXPECT_STREQ(info.as_info[0].name, "b");
    ASSERT_EQ(info.num_tasks, 1);
    EXPECT_STREQ(info.task_info[0].name, "tb");

    TraceAppInfo other;
    setSpaces(other, {{5, true, "c", nullptr}});
    addTask(other, 5, 50, "tc");
    const TCS_ID two(2u, TCS_ENTITY_ADDRESS_SPACE), five(5u, TCS_ENTITY_ADDRESS_SPACE);
    info.num_map_items = 2;
    info.pv_map = new TracePvMapItem[2];
    // Fields in order: region size, physical start, virtual start, page size, reverse flag, AID.
    info.pv_map[0] = {0x1000, 0, 0x5000, 0x1000, 0, two};
    info.pv_map[1] = {0x1000, 0, 0x1000, 0x1000, 0, five};
    other.num_map_items = 3;
    other.pv_map = new TracePvMapItem[3];
    other.pv_map[0] = {0x1000, 0, 0x5800, 0x1000, 0, two};  // overlaps: dropped
    other.pv_map[1] = {0x1000, 0, 0x2000, 0x1000, 0, two};
    other.pv_map[2] = {0x1000, 0, 0x5800, 0x1000, 0, five};
    // other's first item overlaps 0x5000..0x6000 of AID 2 and is dropped. Its AID 5 item at 0x5800
    // overlaps nothing of AID 5 and stays, so four items remain, in the order checked below.
    info.merge(other);
    EXPECT_STREQ(info.as_info[0].name, "c") << "the other object's records come first";
    EXPECT_STREQ(info.task_info[0].name, "tc");
    ASSERT_EQ(info.num_map_items, 4);
    const uint64_t starts[] = {0x2000, 0x5000, 0x1000, 0x5800};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info.pv_map[i].virt_start, starts[i]) << i;
}
