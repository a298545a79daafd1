// Set-up of the plug-in core: symbol, command and register lists, event
// types, the configuration flag rules, the trigger-language data test, the
// task state of decode cookies, application updates and init_data JSON.

#include <memory>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "decode_fixture.h"
#include "gtest/gtest.h"
#include "shared/config/xswitch.h"
#include "shared/fresh_scenario.h"
#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "support/test_support.h"

using namespace decode_test;

namespace {

// Appends one copy of the range to the address space.
void addRange(TraceAddressSpaceInfo* as, const TraceMemRange& r)
{
    // ASSERT_TRUE inside a void helper only returns from this helper when it fails, so the calling
    // test records the failure but goes on running.
    ASSERT_TRUE(as->addMemRanges(&r, 1));
}

// The init data is taken by value, so each decoder gets its own copy, or a default-constructed one
// when none is given.
std::unique_ptr<FakeDecoder> makeDecoder(FakeClient* client, TracePluginInitData d = {})
{
    return std::make_unique<FakeDecoder>(client, &d);
}

// Copies each name, then frees each string and finally the array with gen_free_hook, so the caller
// must not use `names` afterwards and `count` must not exceed the array's length.
std::vector<std::string> takeNames(char** names, uint32_t count)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
        out.emplace_back(names[i]);
        gen_free_hook(names[i]);
    }
    gen_free_hook(names);
    return out;
}

// The length reported by the buffer bounds the copy, so the result holds exactly the printed text.
std::string printed(const JsValue* v)
{
    StringBuffer sb;
    JsValue_Print(&sb, v);
    return std::string(sb.text(), static_cast<size_t>(sb.length()));
}

// Application information with plain lists.
class ListAppInfo : public TraceAppInfo {
public:
    // Linear search: the first space whose identifier equals `id` wins, and an unknown id gives
    // nullptr.
    const TraceAddressSpaceInfo* findAddressSpaceById(uint64_t id) const override
    {
        for (const auto& as : spaces)
            if (as->_aid_tcs_id.getId() == id) return as.get();
        return nullptr;
    }
    // The first space that is either physical or carries the kernel address-space identifier
    // counts as the supervisor. With only virtual, non-kernel spaces the result is nullptr.
    const TraceAddressSpaceInfo* findSupervisor() const override
    {
        for (const auto& as : spaces)
            if (!as->is_virtual || as->_aid_tcs_id == TCS_ID_KernelAddressSpace) return as.get();
        return nullptr;
    }
    uint32_t addressSpaceCount() const override { return static_cast<uint32_t>(spaces.size()); }
    const TraceAddressSpaceInfo* addressSpaceAt(uint32_t i) const override
    {
        return i < spaces.size() ? spaces[i].get() : nullptr;
    }
    // A non-empty `task_ids` list decides the count. Otherwise the bare `tasks` number is reported
    // even though taskIdAt then fails for every index.
    uint32_t taskCount() const override
    {
        return task_ids.empty() ? tasks : static_cast<uint32_t>(task_ids.size());
    }
    bool taskIdAt(uint32_t i, uint64_t* tid) const override
    {
        if (i >= task_ids.size()) return false;
        *tid = task_ids[i];
        return true;
    }
    uint32_t osaCommandCount() const override { return static_cast<uint32_t>(osa.size()); }
    // The returned pointers point into the stored strings, so they stay valid only while `osa` is
    // left unchanged.
    bool osaCommandAt(uint32_t i, const char** command, const char** response) const override
    {
        if (i >= osa.size()) return false;
        *command = osa[i].first.c_str();
        *response = osa[i].second.c_str();
        return true;
    }

    // Each space is held by a unique_ptr, so the returned pointer survives later pushes and is
    // invalidated only when `spaces` is cleared.
    TraceAddressSpaceInfo* addSpace(uint64_t id, bool is_virtual)
    {
        auto as = std::make_unique<TraceAddressSpaceInfo>();
        as->_aid_tcs_id = TCS_ID(id, TCS_ENTITY_ADDRESS_SPACE);
        as->is_virtual = is_virtual ? 1 : 0;
        spaces.push_back(std::move(as));
        return spaces.back().get();
    }

    std::vector<std::unique_ptr<TraceAddressSpaceInfo>> spaces;
    // Count reported by taskCount only while `task_ids` is empty.
    uint32_t tasks = 0;
    std::vector<uint64_t> task_ids;
    std::vector<std::pair<std::string, std::string>> osa;
};

}  // namespace

// ---- Lists -------------------------------------------------------------------------

TEST(SetupLists, SymbolsListedNewestFirstAndLookedUpIgnoringCase)
{
    TracePluginSetupLists lists;
    TracePluginSetupLists* p = &lists;
    // The sentinel shows that asking an empty list for its names leaves the count untouched.
    uint32_t count = 99;
    EXPECT_EQ(p->symbolNames(&count), nullptr);
    EXPECT_EQ(count, 99u);
    // The names come back newest first, in the reverse order of adding.
    for (const char* n : {"a", "b", "c"}) p->addSymbol(n);
    char** names = p->symbolNames(&count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(takeNames(names, count), (std::vector<std::string>{"c", "b", "a"}));

    const uint64_t starts[] = {1, 2, 3};
    const uint64_t ends[] = {4, 5, 6};
    // The address pairs are taken in listed order, so start 1 and end 4 belong to "c", and 3 and 6
    // to "a".
    p->putSymbolAddresses(3, starts, ends);
    uint64_t end = 0;
    // Lookup ignores case: "C" finds the symbol added as "c".
    EXPECT_EQ(p->symbolAddress("C", &end), 1u);
    EXPECT_EQ(end, 4u);
    EXPECT_EQ(p->symbolAddress("A", &end), 3u);
    EXPECT_EQ(end, 6u);

    kvt_test::StderrCapture capture;
    end = 42;
    // An unknown symbol gives all ones, leaves `end` at 42 and prints a message to standard error.
    EXPECT_EQ(p->symbolAddress("zz", &end), ~0ULL);
    EXPECT_EQ(end, 42u);
    EXPECT_NE(capture.finish().find("Symbol zz not found in TracePlugin::getSymbolAddr"), std::string::npos);
}

TEST(SetupLists, WrongNumberOfSymbolAddressesWarnsAndStoresThePairsPresent)
{
    // Two symbols, "b" listed first; the client's message carries 3 or 1 pairs.
    struct Case {
        uint32_t count;
        uint64_t b_address;
        uint64_t a_address;
    };
    const uint64_t starts[] = {10, 20, 30};
    const uint64_t ends[] = {11, 21, 31};
    // Each case gives the count of pairs and the addresses then expected for "b" (listed first)
    // and "a". Three pairs fill both and drop the third, one pair fills only "b", and zero pairs
    // fill neither, so unfilled symbols read as 0.
    const Case cases[] = {{3, 10, 20}, {1, 10, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        TracePluginSetupLists lists;
        TracePluginSetupLists* p = &lists;
        p->addSymbol("a");
        p->addSymbol("b");
        kvt_test::StderrCapture capture;
        p->putSymbolAddresses(c.count, starts, ends);
        EXPECT_NE(capture.finish().find("Wrong number of address pairs in putSymbolAddresses"),
                  std::string::npos);
        // A null end pointer is accepted when only the start is wanted.
        EXPECT_EQ(p->symbolAddress("b", nullptr), c.b_address);
        EXPECT_EQ(p->symbolAddress("a", nullptr), c.a_address);
    }
}

TEST(SetupLists, OSACommandsUniqueAndResponsesParsed)
{
    TracePluginSetupLists lists;
    TracePluginSetupLists* p = &lists;
    p->addOSACommand("tasks");
    p->addOSACommand("spaces");
    // The repeated command is stored once, so two names are listed.
    p->addOSACommand("tasks");
    uint32_t count = 0;
    EXPECT_EQ(takeNames(p->osaCommandNames(&count), 2), (std::vector<std::string>{"spaces", "tasks"}));
    EXPECT_EQ(count, 2u);

    const char* commands[] = {"tasks", "unknown", "spaces"};
    const char* responses[] = {"{\"n\": 3}", "{}", "not json"};
    kvt_test::StderrCapture capture;
    // Three outcomes at once: a response for a command never added is dropped, a parsed one is
    // stored, and unparseable text stores nothing and logs the command's name.
    p->processOSACommandResponses(3, commands, responses);
    const std::string err = capture.finish();
    EXPECT_EQ(printed(p->osaCommandResponse("tasks")), "{ \"n\" : 3 }");
    EXPECT_EQ(p->osaCommandResponse("spaces"), nullptr);
    EXPECT_EQ(p->osaCommandResponse("unknown"), nullptr);
    EXPECT_NE(err.find("Failed to parse JSON response string from \"spaces\" OSA command:\n"),
              std::string::npos)
        << err;

    // Only the first command, "tasks", is paired with the empty response.
    const char* empty[] = {""};
    p->processOSACommandResponses(1, commands, empty);
    // An empty response also removes the response stored for that command earlier.
    EXPECT_EQ(p->osaCommandResponse("tasks"), nullptr) << "an empty response stores none";
}

TEST(SetupLists, RequestedRegistersOnceEach)
{
    TracePluginSetupLists lists;
    TracePluginSetupLists* p = &lists;
    uint32_t count = 7;
    // Unlike symbolNames, an empty register list sets the count to 0.
    EXPECT_EQ(p->registers(&count), nullptr);
    EXPECT_EQ(count, 0u);
    // The duplicate 5 is dropped and the first-seen order is kept, giving 5, 9, 1. The caller
    // frees the array.
    for (uint32_t r : {5u, 9u, 5u, 1u}) p->addRegister(r);
    uint32_t* regs = p->registers(&count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<uint32_t>(regs, regs + 3), (std::vector<uint32_t>{5, 9, 1}));
    gen_free_hook(regs);
}

// ---- Event types --------------------------------------------------------------------

TEST(PluginSetup, EventTypesNumberedFrom128UntilAllAreTaken)
{
    FakeClient client;
    auto p = makeDecoder(&client);
    // Numbering starts at 128 and each call takes the next number.
    EXPECT_EQ(p->addEventType("Probe Event", false, true, false, false, 1), 128u);
    for (uint32_t n = 129; n <= 255; ++n) ASSERT_EQ(p->addEventType("x", true, false, false, false, 0), n);
    // After 255 no number is left, and the overflowing request gets all ones and adds no
    // description.
    EXPECT_EQ(p->addEventType("one too many", false, false, false, false, 0), 0xFFFFFFFFu);
    // 128 descriptions: numbers 128 through 255 inclusive.
    EXPECT_EQ(p->eventDescriptions()->count, 128u);
    JsValue* first = nullptr;
    // Descriptions are keyed by the decimal event number as a string and hold the name and the
    // five flags.
    ASSERT_TRUE(JsValue_ObjGet(p->eventDescriptions(), "128", &first));
    EXPECT_EQ(
        printed(first),
        "{ \"string\" : \"Probe Event\", \"hidden\" : false, \"error\" : true, \"protocol_error\" : false, "
        "\"exception\" : false, \"discontinuity\" : 1 }");

    // Initialize copies the registered names into the event table at their numbers.
    ASSERT_TRUE(p->initialize());
    ASSERT_NE(p->eventInfo()[128].name, nullptr);
    EXPECT_STREQ(p->eventInfo()[128].name, "Probe Event");
}

TEST(PluginSetup, InitializeNeedsACpuPluginUnlessTheDecoderSkipsIt)
{
    FakeClient client;
    auto p = makeDecoder(&client);
    // By default the fake decoder skips the CPU plug-in, so initialize succeeds without one. Once
    // skipping is turned off, the missing plug-in makes it fail.
    EXPECT_TRUE(p->initialize());
    p->setSkipCpuPlugin(false);
    EXPECT_FALSE(p->initialize());
}

// ---- Configuration flag rules ---------------------------------------------------------

namespace {

// A back end that creates nothing. Only whether one is set matters to these cases.
struct NullBackend : TBS_Backend {
    TBS_EncoderInterface* createEncoder(const TBS_EncoderParams&) override { return nullptr; }
    TBS_StreamBufInterface* createStreamBuffer(uint32_t) override { return nullptr; }
    void selfCheck(const TBS_CheckParams&, TBS_StreamBufInterface*, const TS_Packet*, uint32_t) override {}
};

struct FlagCase {
    const char* name;
    bool bytestream_switch;
    bool dont_delay;
    uint32_t min_version, max_version;
    bool has_timestamps;
    int32_t os;
    bool shingle_switch;
    bool backend;
    bool can_output_bytestream;
    bool supports_shingle_decode;
};

}  // namespace

class ConfigureFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ConfigureFlags, BytestreamAndShingleOffers)
{
    const FlagCase& c = GetParam();
    NullBackend backend;
    // Both product switches are set for the guard's lifetime and restored afterwards.
    core_test::ProductSwitchGuard sw({{XSW_TraceBytestreamInPlugin, c.bytestream_switch ? 1 : 0},
                                      {XSW_ParallelShingleDecoding, c.shingle_switch ? 1 : 0}});
    FakeClient client;
    TracePluginInitData d;
    d.os = c.os;
    d.traceserv_min_bytestream_version = c.min_version;
    d.traceserv_max_bytestream_version = c.max_version;
    auto p = makeDecoder(&client, d);
    p->setBytestreamBackend(c.backend ? &backend : nullptr);
    p->plugin_info.dont_delay_timestamps = c.dont_delay;
    // The hook runs inside configure and sets the flags as a decoder would report them.
    p->configure_body = [&](FakeDecoder& f) {
        f.plugin_info.has_timestamps = c.has_timestamps;
        f.plugin_info.supports_shingle_decode = 1;
    };
    EXPECT_TRUE(p->configure());
    EXPECT_EQ(p->plugin_info.can_output_bytestream != 0, c.can_output_bytestream);
    EXPECT_EQ(p->plugin_info.supports_shingle_decode != 0, c.supports_shingle_decode);
    // The version is 6 in every row, whether or not bytestream output is offered.
    EXPECT_EQ(p->plugin_info.bytestream_version, 6u);
}

// Bytestream output is offered only when the switch is on, timestamps are not delayed, the
// server's version range holds 6, timestamps exist and a back end is set. Shingle decoding
// additionally needs its switch and an os other than 10. No row offers shingle decoding without
// bytestream output.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigureFlags,
    ::testing::Values(FlagCase{"all_met", true, true, 6, 6, true, 0, true, true, true, true},
                      FlagCase{"switch_off", false, true, 6, 6, true, 0, true, true, false, false},
                      FlagCase{"delays_timestamps", true, false, 6, 6, true, 0, true, true, false, false},
                      FlagCase{"min_7", true, true, 7, 9, true, 0, true, true, false, false},
                      FlagCase{"max_5", true, true, 1, 5, true, 0, true, true, false, false},
                      FlagCase{"range_1_to_9", true, true, 1, 9, true, 0, true, true, true, true},
                      FlagCase{"no_timestamps", true, true, 6, 6, false, 0, true, true, false, false},
                      FlagCase{"os_10", true, true, 6, 6, true, 10, true, true, true, false},
                      FlagCase{"shingle_switch_off", true, true, 6, 6, true, 0, false, true, true, false},
                      FlagCase{"no_bytestream_library", true, true, 6, 6, true, 0, true, false, false,
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginSetup, ConfigureReadsItemsAndMarksEmbeddedTimestamps)
{
    FakeClient client;
    auto p = makeDecoder(&client);
    (void)p->tgt_options.addNum("traceserv version", 7, false);
    (void)p->tgt_options.addBool("Wall Clock Sync", true, false);
    p->setDecodeOptions({.reconstruct_gaps = true});
    p->configure_body = [](FakeDecoder& f) { f.plugin_info.timestamps_embedded_in_packets = 1; };
    EXPECT_TRUE(p->configure());
    // The server version is read from the "traceserv version" option.
    EXPECT_EQ(p->traceserv_version, 7);
    ASSERT_TRUE(p->createPacketRing(false).isOk());
    // One packet is output for the wall-clock sync with the option on.
    p->addWallClockSyncPacket(1, 2, 60);  // written with "Wall Clock Sync" on
    EXPECT_EQ(p->outputPacketCount(), 1u);
    // Embedded timestamps make configure add the "Timestamps in packets" option.
    EXPECT_TRUE(p->tgt_options.getBool("Timestamps in packets"));
    // The first configure turns the requested gap reconstruction off.
    EXPECT_FALSE(p->decodeOptions().reconstructGaps()) << "gap reconstruction needs has_gaps";

    // After validation is started, a second configure leaves gap reconstruction on.
    p->startValidation(1, nullptr, nullptr, 0);
    EXPECT_TRUE(p->configure());
    EXPECT_TRUE(p->decodeOptions().reconstructGaps());
}

TEST(PluginSetup, SixtyFourBitAddressesClearedForA32BitExecutableOfFamily16)
{
    kvt_test::TempDirEnv env;
    // A 64-byte file whose ELF identification bytes give the magic, the 32-bit class,
    // little-endian data and version 1.
    std::string elf32(64, '\0');
    elf32[0] = 0x7F;
    elf32[1] = 'E';
    elf32[2] = 'L';
    elf32[3] = 'F';
    elf32[4] = 1;  // 32-bit class
    elf32[5] = 1;
    elf32[6] = 1;
    kvt_test::writeFile(env.file("target.elf"), elf32);
    struct Case {
        uint32_t family;
        std::string exec;
        bool kept;
    };
    // Only family 16 with a readable 32-bit file clears 64-bit addresses. Another family, or a
    // file that cannot be read, keeps the flag the decoder set.
    const Case cases[] = {{16, env.file("target.elf"), false},
                          {24, env.file("target.elf"), true},
                          {16, env.file("missing.elf"), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exec);
        FakeClient client;
        TracePluginInitData d;
        d.cpu_type.cpuMajorType = c.family;
        auto p = makeDecoder(&client, d);
        // The executable name is handed over as a heap copy.
        p->setExecName(gen_strdup(c.exec.c_str()));
        p->configure_body = [](FakeDecoder& f) { f.plugin_info.has_64bit_addrs = 1; };
        EXPECT_TRUE(p->configure());
        EXPECT_EQ(p->plugin_info.has_64bit_addrs != 0, c.kept);
    }
}

// Each failing step returns its own nonzero code, so the parent's exit code names the first broken
// expectation.
KVT_FRESH_SCENARIO(core_tspe_max_once)
{
    (void)args;
    TracePluginProcessState process;
    FakeClient client;
    auto p = makeDecoder(&client);
    p->setProcessState(&process);
    (void)p->tgt_options.addNum("Traceserv TSPE_MAX", 90, false);
    // The first plug-in sharing the process state takes its configured limit of 90.
    if (!p->configure() || p->initData().traceserv_tspe_max != 90) return 10;
    auto q = makeDecoder(&client);
    q->setProcessState(&process);
    (void)q->tgt_options.addNum("Traceserv TSPE_MAX", 95, false);
    // A second plug-in on the same process state gets 66 rather than its own configured 95.
    if (!q->configure() || q->initData().traceserv_tspe_max != 66) return 11;
    // A plug-in without the process's state keeps its own.
    auto own = makeDecoder(&client);
    (void)own->tgt_options.addNum("Traceserv TSPE_MAX", 95, false);
    if (!own->configure() || own->initData().traceserv_tspe_max != 95) return 13;
    // A limit the server gave is never replaced.
    TracePluginInitData d;
    d.traceserv_tspe_max = 70;
    auto r = makeDecoder(&client, d);
    r->setProcessState(&process);
    // An init-data limit is kept even with the shared process state.
    if (!r->configure() || r->initData().traceserv_tspe_max != 70) return 12;
    return 0;
}

TEST(PluginSetup, EventLimitFromTheConfigurationTakenOncePerProcessState)
{
    // The scenario runs in a child process. Its exit code 0 means every step passed, and the
    // child's standard error is shown on failure.
    const kvt_fresh::Outcome o = kvt_fresh::run("core_tspe_max_once", {});
    EXPECT_TRUE(o.child.exited);
    EXPECT_EQ(o.child.exitCode, 0) << o.child.err;
}

// ---- The trigger-language data test ------------------------------------------------------

struct DataCase {
    const char* name;
    // Trigger-language text, or null for none at all.
    const char* utdl;  // null: none
    int32_t version;
    bool default_value;
    bool expected;
};

class DataTraceEnabled : public ::testing::TestWithParam<DataCase> {};

TEST_P(DataTraceEnabled, ReadsTheDataWord)
{
    const DataCase& c = GetParam();
    FakeClient client;
    auto p = makeDecoder(&client);
    // A null string is passed on as null. Otherwise a heap copy is handed over.
    p->setTriggerLanguage(c.utdl ? gen_strdup(c.utdl) : nullptr);
    p->traceserv_version = c.version;
    EXPECT_EQ(p->dataTraceEnabled(c.default_value), c.expected);
}

// Only the bare ":data" word turns data trace on: "=off" and "=on" both give false. With no
// string, version 8 gives false and version 7 follows the default. A word that appears only on a
// '%' comment line does not count.
INSTANTIATE_TEST_SUITE_P(Table, DataTraceEnabled,
                         ::testing::Values(DataCase{"data", "trace :data", 8, false, true},
                                           DataCase{"data_off", "trace :data=off", 8, true, false},
                                           DataCase{"data_on", "trace :data=on", 8, true, false},
                                           DataCase{"no_string_version_8", nullptr, 8, true, false},
                                           DataCase{"no_string_version_7", nullptr, 7, true, true},
                                           DataCase{"no_string_version_7_default_off", nullptr, 7, false,
                                                    false},
                                           DataCase{"no_data_word", "trace :all", 7, true, false},
                                           DataCase{"data_in_comment_only", "%:data\ntrace", 8, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Task state in cookies -------------------------------------------------------------

TEST(PluginSetup, CookieRestoreWithoutCookieWithAndInShingleMode)
{
    UTString err;
    JsValue* cookie =
        JsParse("{\"last_tid_write_address_value\": 17, \"curr_tid\": 18, \"curr_aid\": 19}", err);
    ASSERT_NE(cookie, nullptr);
    FakeClient client;
    auto p = makeDecoder(&client);

    // Later checks show that the task set here feeds currentAid and the tid feeds lastTid.
    p->setCurrentTask(4);
    p->setCurrentTid(3);
    // Without a cookie the values are reset to all-ones, all-ones and 0 rather than kept from the
    // setters above.
    EXPECT_TRUE(p->restoreStateWithTasks(nullptr));
    EXPECT_EQ(p->tasks().lastTidWriteValue(), 0xFFFFFFFFu);
    EXPECT_EQ(p->tasks().lastTid(), 0xFFFFFFFFu);
    EXPECT_EQ(p->tasks().currentAid(), 0u);

    // Each of the three members is read from the cookie.
    EXPECT_TRUE(p->restoreStateWithTasks(cookie));
    EXPECT_EQ(p->tasks().lastTidWriteValue(), 17u);
    EXPECT_EQ(p->tasks().lastTid(), 18u);
    EXPECT_EQ(p->tasks().currentAid(), 19u);

    // In shingle mode the cookie is ignored, and the values set just before remain.
    p->shingle = true;
    p->setCurrentTask(5);
    p->setCurrentTid(6);
    EXPECT_TRUE(p->restoreStateWithTasks(cookie));
    EXPECT_EQ(p->tasks().lastTid(), 6u) << "shingle decodes carry no task state in cookies";
    EXPECT_EQ(p->tasks().currentAid(), 5u);
    // The base restore ran on every call, shingle mode included.
    EXPECT_EQ(p->restore_calls, 3);

    // A cookie missing members keeps the values.
    p->shingle = false;
    // Only the member present changes. The other two keep 17 and 5.
    JsValue* partial = JsParse("{\"curr_tid\": 40}", err);
    EXPECT_TRUE(p->restoreStateWithTasks(partial));
    EXPECT_EQ(p->tasks().lastTid(), 40u);
    EXPECT_EQ(p->tasks().lastTidWriteValue(), 17u);
    EXPECT_EQ(p->tasks().currentAid(), 5u);
    JsValue_Free(partial);

    // Saving writes the three members.
    DecodeResponse r;
    // Saving writes all three members in this order into the end cookie.
    p->saveStateWithTasks(&r);
    EXPECT_EQ(printed(r.end_cookie),
              "{ \"last_tid_write_address_value\" : 17, \"curr_tid\" : 40, \"curr_aid\" : 5 }");
    DecodeResponse_Free(&r);
    JsValue_Free(cookie);
}

// ---- Application updates -----------------------------------------------------------------

TEST(PluginSetup, TaskIdsFromADataWatchedTaskVariable)
{
    FakeClient client;
    auto p = makeDecoder(&client);
    auto* info = new ListAppInfo;
    // Two tasks with a tid write address turn on both task flags.
    info->tasks = 2;
    info->tid_write_address = 0x8000;
    p->setAppInfo(info);
    p->appInfoUpdated();
    EXPECT_TRUE(p->plugin_info.has_tids);
    EXPECT_TRUE(p->plugin_info.use_tid_write_address);

    // No tasks but the same write address: both flags are cleared.
    auto* none = new ListAppInfo;
    none->tid_write_address = 0x8000;
    p->setAppInfo(none);
    p->appInfoUpdated();
    EXPECT_FALSE(p->plugin_info.has_tids);
    EXPECT_FALSE(p->plugin_info.use_tid_write_address);
}

TEST(PluginSetup, DefaultAddressSpaceIsTheFirstRealOne)
{
    FakeClient client;
    TracePluginInitData d;
    d.has_address_spaces = true;
    auto p = makeDecoder(&client, d);
    auto* info = new ListAppInfo;
    // The virtual space 7 is skipped, and the first non-virtual space, 9, becomes the default
    // rather than 11.
    info->addSpace(7, true);
    info->addSpace(9, false);
    info->addSpace(11, false);
    info->osa.push_back({"tasks", "[1]"});
    p->addOSACommand("tasks");
    p->setAppInfo(info);
    p->appInfoUpdated();
    // The stored OSA response is parsed into JSON for the command added here.
    EXPECT_EQ(p->defaultAddressSpace(), 9u);
    EXPECT_EQ(printed(p->getOSACommandResponse("tasks")), "[ 1 ]");

    // The application information is edited in place, and the next update reads the same object
    // again.
    info->spaces.clear();
    info->addSpace(7, true);
    p->appInfoUpdated();
    // With only a virtual space there is no default, and 0 is reported.
    EXPECT_EQ(p->defaultAddressSpace(), 0u);
}

// ---- Scheduler context -----------------------------------------------------------------

namespace {

// The host base comes first in the base list, so it is constructed before OSTraceHelper receives
// `this` cast to it.
struct TaskRecorder : private TracePluginOSHost, OSTraceHelper {
    explicit TaskRecorder(TracePlugin* p, std::vector<uint64_t>* seen)
        : TracePluginOSHost(p), OSTraceHelper(static_cast<TracePluginOSHost*>(this)), seen_(seen)
    {
    }
    // Each task id reported through the helper is recorded in order.
    void TIDTraced(uint64_t tid, uint64_t) override { seen_->push_back(tid); }
    std::vector<uint64_t>* seen_;
};

}  // namespace

TEST(PluginSetup, SchedulerContextMakesTheKernelTaskCurrentOnce)
{
    FakeClient client;
    TracePluginInitData d;
    // The scheduler range runs from 0x100 up to but not including 0x200.
    d.scheduler_start_addr = 0x100;
    d.scheduler_end_addr = 0x200;
    auto p = makeDecoder(&client, d);
    p->plugin_info.has_tids = 1;
    p->plugin_info.output_buffer_size = 0x10000;
    (void)p->createPacketRing(false);
    kvt_test::StderrCapture capture;
    // An address at the range's end is outside: false and no packets.
    EXPECT_FALSE(p->markSchedulerContext(0x200));
    EXPECT_EQ(p->outputPacketCount(), 0u);
    // Inside the range the kernel task is made current, with packets output and the tid set to all
    // ones but the lowest bit.
    EXPECT_TRUE(p->markSchedulerContext(0x1FF));
    const uint32_t after_first = p->outputPacketCount();
    EXPECT_GT(after_first, 0u);
    EXPECT_EQ(p->tasks().lastTid(), 0xFFFFFFFEu);
    // Already in the kernel task: true again, but no further packets.
    EXPECT_TRUE(p->markSchedulerContext(0x100));
    EXPECT_EQ(p->outputPacketCount(), after_first) << "already in the kernel task";
    capture.finish();
}

TEST(PluginSetup, TaskFoundByAWriteIntoItsControlBlock)
{
    FakeClient client;
    TracePluginInitData d;
    d.scheduler_start_addr = 0x100;
    d.scheduler_end_addr = 0x200;
    auto p = makeDecoder(&client, d);
    auto* info = new ListAppInfo;
    TraceAddressSpaceInfo* kernel = info->addSpace(0, false);
    TraceMemRange data;
    // A code range, so writes into it are not taken as task switches.
    data.addr = 0x90000;
    data.size = 0x1000;
    data.flags = TRACE_MEM_RANGE_CODE;
    data.host_exec_name = gen_strdup("opcode_data");
    addRange(kernel, data);
    // The task ids double as the start addresses of the control blocks searched.
    info->task_ids = {0x5000, 0x8000, 0x8800};
    p->setAppInfo(info);
    std::vector<uint64_t> seen;
    p->setOSHelper(new TaskRecorder(p.get(), &seen));

    uint64_t task = 0;
    // A pc outside the scheduler is rejected unless the last argument is true.
    EXPECT_FALSE(p->detectTaskByDataWrite(0x300, 0x8010, &task, false)) << "pc outside the scheduler";
    EXPECT_TRUE(p->detectTaskByDataWrite(0x300, 0x8010, &task, true));
    // 0x8010 lies in the block that starts at 0x8000, and the block at 0x8800 starts above it.
    EXPECT_EQ(task, 0x8000u) << "the first task in order whose block holds the address";
    EXPECT_TRUE(p->detectTaskByDataWrite(0x150, 0x5FFF, &task, false));
    EXPECT_EQ(task, 0x5000u);
    // An address in no task's block still succeeds, with all ones as the task.
    EXPECT_TRUE(p->detectTaskByDataWrite(0x150, 0x6000, &task, false));
    EXPECT_EQ(task, ~0ULL);
    EXPECT_FALSE(p->detectTaskByDataWrite(0x150, 0x90010, &task, false)) << "writes to opcode data";
    // Each successful detection reports its task once, including the no-task value, while the two
    // rejected writes report nothing.
    EXPECT_EQ(seen, (std::vector<uint64_t>{0x8000, 0x5000, ~0ULL}));
}

// ---- init_data --------------------------------------------------------------------------

TEST(InitDataJson, TwentySixMembersAndTheX86Flag)
{
    TracePluginInitData d;
    d.version = 3;
    d.core_num = 1;
    d.arch = 48;
    d.cpu_type.cpuMajorType = 24;
    d.cpu_type.cpuMinorType = 64;
    d.bigendian_code = true;
    d.traceserv_is_x86_64 = true;
    d.os = 10;
    d.os_config_name = gen_strdup("cfg");
    d.dotsyscall_addr = 0x100;
    d.dotsyscall_inst_size = -2;
    // All ones is printed as -1 and read back as all ones.
    d.scheduler_end_addr = 0xFFFFFFFFFFFFFFFFULL;
    d.traceserv_tspe_max = 100;
    d.traceserv_max_bytestream_version = 6;
    // The printed object has no member for the x86 flag. The bigendian member stays false although
    // bigendian_code is true, and have_os_config_name stays false although a name is set.
    JsValue* json = TracePluginInitData_ToJSON(&d);
    EXPECT_EQ(
        printed(json),
        "{ \"version\" : 3, \"core_num\" : 1, \"arch\" : 48, \"cpu_type.cpuMajorType\" : 24, "
        "\"cpu_type.cpuMinorType\" : 64, \"cpu_type.cpuCoprocType\" : 0, \"bigendian\" : false, "
        "\"bigendian_code\" : true, \"is_dsnap\" : false, \"supports_shmid\" : false, \"os\" : 10, "
        "\"os_config_name\" : \"cfg\", \"have_os_config_name\" : false, \"has_address_spaces\" : false, "
        "\"dotsyscall_addr\" : 256, \"dotsyscall_inst_size\" : -2, \"rom_syscall_addr\" : 0, "
        "\"ASP_SockEmuCall_addr\" : 0, \"is_TALVERINE_version_10_or_later\" : false, "
        "\"scheduler_start_addr\" : 0, \"scheduler_end_addr\" : -1, \"traceserv_tspe_max\" : 100, "
        "\"traceserv_can_accept_bytestream\" : false, \"inval_mem_on_write_to_unknown\" : false, "
        "\"traceserv_min_bytestream_version\" : 0, \"traceserv_max_bytestream_version\" : 6 }");

    TracePluginInitData back;
    back.os_config_name = gen_strdup("old");
    // Reading replaces the name already held with "cfg" and also sets the x86 flag.
    ASSERT_TRUE(TracePluginInitData_FromJSON(json, &back));
    EXPECT_TRUE(back.traceserv_is_x86_64);
    EXPECT_EQ(back.cpu_type.cpuMinorType, 64u);
    EXPECT_EQ(back.dotsyscall_inst_size, -2);
    EXPECT_EQ(back.scheduler_end_addr, 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_STREQ(back.os_config_name, "cfg");

    TracePluginInitData copy;
    TracePluginInitData_copy(&copy, &back);
    EXPECT_STREQ(copy.os_config_name, "cfg");
    // Copying duplicates the name into its own string.
    EXPECT_NE(copy.os_config_name, back.os_config_name);
    // Clearing nulls the name and zeroes the numbers.
    TracePluginInitData_clear(&copy);
    EXPECT_EQ(copy.os_config_name, nullptr);
    EXPECT_EQ(copy.traceserv_tspe_max, 0u);
    TracePluginInitData_clear(&back);
    TracePluginInitData_clear(&d);
    JsValue_Free(json);
}

// ---- Operating-system helpers at Initialize and Configure -----------------------------

namespace {

// Sets product switch slots for the life of the object.
class SlotSetting {
public:
    SlotSetting(std::initializer_list<std::pair<int32_t, uint8_t>> slots)
    {
        // Each slot's prior value is saved before the new one is written.
        for (const auto& [slot, value] : slots) {
            saved_.emplace_back(slot, xswitch_table[slot]);
            xswitch_table[slot] = value;
        }
    }
    ~SlotSetting()
    {
        // Restoring in reverse order means a slot listed twice ends at the value it had before
        // construction.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) xswitch_table[it->first] = it->second;
    }

private:
    std::vector<std::pair<int32_t, uint8_t>> saved_;
};

}  // namespace

TEST(PluginSetup, SmallKernelSymbolsAtInitializeAndTheTaskListAtConfigure)
{
    struct Case {
        uint32_t major;
        uint8_t delay;
        uint32_t symbols;
    };
    // Each case gives the CPU family, the delay switch and the number of symbols expected: 66 for
    // family 0 with delay, 67 for family 24, and 65 with the delay switch off.
    for (const Case& c : {Case{0, 1, 66}, Case{24, 1, 67}, Case{0, 0, 65}}) {
        SCOPED_TRACE(std::to_string(c.major) + " " + std::to_string(c.delay));
        SlotSetting slots{{XSW_GenericQOrvTraceTaskAwareness, 1}, {XSW_QorvTraceDelayTid, c.delay}};
        FakeClient client;
        TracePluginInitData d;
        d.os = 10;
        d.cpu_type.cpuMajorType = c.major;
        auto p = makeDecoder(&client, d);
        // Without the helper family, initialize would register no operating-system symbols.
        p->setHelperFamily(trace_os_helper_family());
        ASSERT_TRUE(p->initialize());
        uint32_t count = 0;
        char** names = p->getSymbolsToLookup(&count);
        ASSERT_EQ(count, c.symbols);
        // Newest first: the marker of index 0 was registered first.
        EXPECT_STREQ(names[count - 1], "qv_kernel_task_trace_index_00");
        // The 64 index markers 00 through 3f occupy the last 64 slots of the newest-first list.
        EXPECT_STREQ(names[count - 64], "qv_kernel_task_trace_index_3f");
        for (uint32_t i = 0; i < count; ++i) gen_free_hook(names[i]);
        gen_free_hook(names);
        uint32_t commands = 0;
        // Exactly one OSA command is requested at initialize.
        char** osa = p->getOSACommands(&commands);
        ASSERT_EQ(commands, 1u);
        EXPECT_STREQ(osa[0], "get_task_table");
        gen_free_hook(osa[0]);
        gen_free_hook(osa);

        // The debugger found the first marker: Configure asks for the task list.
        std::vector<uint64_t> starts(count, 0);
        std::vector<uint64_t> ends(count, 0);
        // Only the oldest slot, marker 00, gets an address. Every other start stays 0.
        starts[count - 1] = 0x1000;
        p->putSymbolAddresses(count, starts.data(), ends.data());
        // Cleared first, so the flag can only come from this configure.
        p->plugin_info.needs_task_list = 0;
        EXPECT_TRUE(p->configure());
        EXPECT_EQ(p->plugin_info.needs_task_list, 1);
    }

    // Another operating system registers nothing and needs no list.
    SlotSetting slots{{XSW_GenericQOrvTraceTaskAwareness, 1}};
    FakeClient client;
    auto p = makeDecoder(&client);
    p->setHelperFamily(trace_os_helper_family());
    ASSERT_TRUE(p->initialize());
    uint32_t count = 0;
    EXPECT_EQ(p->getSymbolsToLookup(&count), nullptr);
    EXPECT_TRUE(p->configure());
    EXPECT_EQ(p->plugin_info.needs_task_list, 0);
}

TEST(PluginSetup, ApplicationUpdateChoosesTheSmallKernelHelper)
{
    // Operating system 10 with the task-awareness switch on and the delay switch off.
    SlotSetting slots{{XSW_GenericQOrvTraceTaskAwareness, 1}, {XSW_QorvTraceDelayTid, 0}};
    FakeClient client;
    TracePluginInitData d;
    d.os = 10;
    auto p = makeDecoder(&client, d);
    p->setHelperFamily(trace_os_helper_family());
    ASSERT_TRUE(p->initialize());
    uint32_t count = 0;
    // Only the count is needed here, so the names are freed at once.
    char** names = p->getSymbolsToLookup(&count);
    for (uint32_t i = 0; i < count; ++i) gen_free_hook(names[i]);
    gen_free_hook(names);
    std::vector<uint64_t> starts(count, 0);
    std::vector<uint64_t> ends(count, 0);
    // The same marker-00 address as in the previous test.
    starts[count - 1] = 0x1000;  // marker 00
    p->putSymbolAddresses(count, starts.data(), ends.data());

    // Without an answer to "get_task_table" the helper does not load.
    p->appInfoUpdated();
    // With the marker found but no task-table response, no helper is loaded and the task flag
    // stays off.
    EXPECT_EQ(p->osHelper(), nullptr);
    EXPECT_EQ(p->plugin_info.has_tids, 0);

    TraceAppInfo info;
    info.osa_commands = new TraceOSACommand[1];
    info.num_osa_commands = 1;
    info.osa_commands[0].command = gen_strdup("get_task_table");
    info.osa_commands[0].response = gen_strdup("{\"task_table\":[5]}");
    // The update stores the "get_task_table" response, and the next application update loads the
    // helper.
    p->updateAppInfo(info);
    p->appInfoUpdated();
    ASSERT_NE(p->osHelper(), nullptr);
    EXPECT_EQ(p->plugin_info.has_tids, 1);
    // Once the helper is loaded, task ids are on and parallel decoding is off.
    EXPECT_EQ(p->plugin_info.can_decode_in_parallel, 0);
}
