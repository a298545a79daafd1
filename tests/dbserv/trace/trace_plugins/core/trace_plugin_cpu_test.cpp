// The trace CPU plug-in bridge against the toy library of the test tree:
// loading and its failures, the JSON-RPC set-up, configuration, reset and
// end, every host call-back, the default event handling, system-call
// notifications, the data access rules and instruction decoding through the
// cache.
#include "dbserv/trace/trace_plugins/core/trace_plugin_cpu.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugin_registry.h"
#include "plugin_fixture.h"
#include "shared/config/attr_file.h"
#include "support/message_capture.h"
#include "support/test_support.h"

using core_test::TestPlugin;
using kvt_test::MessageCapture;

namespace {

// The toy library's own controls, reached as a test reaches any library.
struct Toy {
    // Opens the toy library with RTLD_NOW and looks up its test-only controls by name. Opening a
    // path that is already loaded returns the same loaded object, so the mode and counters set
    // here are the ones the bridge's copy uses. The dlsym results are not checked; SetUp asserts
    // the handle before any of them is called.
    Toy()
    {
        handle = dlopen(KVT_TOY_TRACE_CPU_PATH, RTLD_NOW);
        setMode = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "toy_set_mode"));
        lastRequest = reinterpret_cast<const char* (*)()>(dlsym(handle, "toy_last_request"));
        count = reinterpret_cast<int (*)(int)>(dlsym(handle, "toy_count"));
        host = reinterpret_cast<const void* (*)()>(dlsym(handle, "toy_host_table"));
        message = reinterpret_cast<void (*)(const char*, ...)>(dlsym(handle, "toy_message"));
    }
    // Balances the dlopen above. The library stays loaded while any other handle to it remains
    // open.
    ~Toy() { dlclose(handle); }
    Toy(const Toy&) = delete;
    Toy& operator=(const Toy&) = delete;
    void* handle;
    void (*setMode)(const char*);
    const char* (*lastRequest)();
    int (*count)(int);
    const void* (*host)();
    void (*message)(const char*, ...);
};

// Indexes passed to toy_.count, one per kind of library call that the tests count.
enum { kSetup, kConfigure, kReset, kDirectReset, kEnd, kEventHook, kSyscall };

// Major type 77 is the CpuMajor written into the registry's udb file in the registry test. Major,
// minor and coproc appear in the Configure request as 77, 2 and 1.
TracePluginCpuType toyType()
{
    TracePluginCpuType t;
    t.cpuMajorType = 77;
    t.cpuMinorType = 2;
    t.cpuCoprocType = 1;
    return t;
}

class BridgeTest : public ::testing::Test {
protected:
    // Asserting the handle first stops later calls through unresolved function pointers. Each test
    // then starts with the empty mode.
    void SetUp() override
    {
        ASSERT_NE(toy_.handle, nullptr) << dlerror();
        toy_.setMode("");
    }
    // The mode is set before loadPath because initialisation and the Setup exchange happen during
    // the load, and the modes steer the library's answers to both.
    TracePluginCpu* loadToy(const char* modes = "")
    {
        toy_.setMode(modes);
        return TracePluginCpu::loadPath(host_, toyType(), KVT_TOY_TRACE_CPU_PATH);
    }
    // Loaded, configured and reset.
    std::unique_ptr<TracePluginCpu> ready(const char* modes = "")
    {
        // A failed load returns a null pointer unchanged, so callers can ASSERT_NE on it.
        std::unique_ptr<TracePluginCpu> b(loadToy(modes));
        if (!b) return b;
        bool mva = false;
        // Configure must succeed before reset; a failure here fails the calling test but still
        // hands back the bridge.
        EXPECT_TRUE(b->configure(toyType(), false, false, true, 0, plugin_.plugin_info, &mva));
        b->reset();
        return b;
    }
    // The table the toy kept from its load, cast to the host table layout. Every entry takes the
    // bridge as its first argument.
    const TraceCpuHostTable& host() { return *static_cast<const TraceCpuHostTable*>(toy_.host()); }

    Toy toy_;
    // Declared before host_, so host_'s initialiser reads an already constructed plug-in. A test
    // may repoint host_ before calling ready or loadToy.
    TestPlugin plugin_;
    // What the bridges are made with: the plug-in, or a stand-in.
    TraceCpuHost* host_ = plugin_.cpuHost();
};

// The plug-in's side of the bridge with another initialisation record.
class InitRecordHost final : public TraceCpuHost {
public:
    // Forwards every query to the wrapped plug-in host except initData, which returns the record
    // given here. init_ is a reference, so that record must outlive this host.
    InitRecordHost(TraceCpuHost* plugin, const TracePluginInitData& init) : plugin_(plugin), init_(init) {}
    const TracePluginInitData& initData() const override { return init_; }
    bool quietRequests() const override { return plugin_->quietRequests(); }
    const uint8_t* lookupCode(uint64_t address, uint32_t* len) override
    {
        return plugin_->lookupCode(address, len);
    }
    bool virtToPhys(uint64_t address, uint64_t aid, uint64_t* physical) const override
    {
        return plugin_->virtToPhys(address, aid, physical);
    }
    bool inDeviceRange(uint64_t address) const override { return plugin_->inDeviceRange(address); }
    void setCurrentTask(uint64_t aid) override { plugin_->setCurrentTask(aid); }

private:
    TraceCpuHost* plugin_;
    const TracePluginInitData& init_;
};

// messages lists the expected texts in order. "<path>" stands for any platform text, such as a
// dlerror string. A "%s" inside a message is replaced by the path that was tried.
struct LoadFailure {
    const char* name;
    const char* path;  // null: the toy
    const char* modes;
    std::vector<std::string> messages;
};

class BridgeLoadFailure : public BridgeTest, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(BridgeLoadFailure, IsACleanErrorWithItsMessages)
{
    const LoadFailure& c = GetParam();
    toy_.setMode(c.modes);
    const std::string path = c.path ? c.path : KVT_TOY_TRACE_CPU_PATH;
    MessageCapture cap;
    TracePluginCpu* b = TracePluginCpu::loadPath(plugin_.cpuHost(), toyType(), path.c_str());
    EXPECT_EQ(b, nullptr);
    std::vector<std::string> got;
    for (const auto& m : cap.messages()) {
        // The JSON-RPC request log is dropped so that only the bridge's own messages are compared.
        if (m.text.rfind("[JrSendRequest]", 0) == 0) continue;  // the JSON-RPC log, when one is set
        got.push_back(m.text);
    }
    std::vector<std::string> want;
    // "<path>" entries become empty here only so the counts can be compared. Their text is skipped
    // in the loop below.
    for (const auto& m : c.messages) want.push_back(m == "<path>" ? "" : m);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        if (c.messages[i] == "<path>") continue;  // the platform's text
        std::string w = want[i];
        const auto at = w.find("%s");
        // Only the first "%s" is replaced, which is all any case uses.
        if (at != std::string::npos) w.replace(at, 2, path);
        EXPECT_EQ(got[i], w);
    }
    // A failed load never sends EndSession, including when Setup fails after the library
    // initialised.
    EXPECT_EQ(toy_.count(kEnd), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeLoadFailure,
    ::testing::Values(
        LoadFailure{"Missing",
                    "/nonexistent/toy_trace_cpu.so",
                    "",
                    {"Failed to open trace CPU plugin: %s", "<path>"}},
        LoadFailure{"LacksTheExport",
                    KVT_TESTLIB_PATH,
                    "",
                    {"initTraceCpuPlugin not exported from trace CPU plugin: %s"}},
        LoadFailure{"InitReturnsZero", nullptr, "init_zero", {"Failed to initialize trace CPU plugin: %s"}},
        LoadFailure{"NoDispatch",
                    nullptr,
                    "no_dispatch",
                    {"trace CPU plugin does not provide a JSON RPC dispatch function: %s"}},
        LoadFailure{"SetupError", nullptr, "setup_error", {"TRACE_CPU_RPC_SETUP failed."}},
        LoadFailure{"SetupMalformed", nullptr, "setup_malformed", {"TRACE_CPU_RPC_SETUP failed."}},
        LoadFailure{"SetupNoReply", nullptr, "setup_null", {"TRACE_CPU_RPC_SETUP failed."}}),
    [](const ::testing::TestParamInfo<LoadFailure>& i) { return std::string(i.param.name); });

TEST_F(BridgeTest, LoadsThroughTheRegistryOrSilentlyFindsNone)
{
    // Builds two trees, i3 and i2, each with defaults/trace/plugins, and points the registry at
    // them. This way the only description it can find is the one written below.
    kvt_test::TempDirEnv env;
    for (const char* d : {"i3", "i3/defaults", "i3/defaults/trace", "i3/defaults/trace/plugins", "i2",
                          "i2/defaults", "i2/defaults/trace", "i2/defaults/trace/plugins"})
        mkdir(env.file(d).c_str(), 0700);
    trace_plugin_registry_reset_for_testing(env.file("i3/defaults").c_str(), env.file("i3").c_str(),
                                            env.file("i2/defaults").c_str(), env.file("i2").c_str());
    // The description names CpuMajor 77, so toyType matches it. The major type 78 below matches
    // nothing.
    kvt_test::writeFile(env.file("i3/defaults/trace/plugins/toy.udb"),
                        std::string("TraceCPUDescription = 1\nCpuMajor = 77\nFilename = \"") +
                            KVT_TOY_TRACE_CPU_PATH + "\"\n");
    {
        MessageCapture quiet;
        AttrFile warm("Plugin", nullptr, false);
        std::unique_ptr<TracePluginCpu> b(TracePluginCpu::load(plugin_.cpuHost(), toyType()));
        EXPECT_NE(b, nullptr);
        // Messages from the first, successful load are cleared, so the check below covers only the
        // failed lookup, which must stay silent.
        quiet.clear();
        TracePluginCpuType other = toyType();
        other.cpuMajorType = 78;
        EXPECT_EQ(TracePluginCpu::load(plugin_.cpuHost(), other), nullptr);
        EXPECT_TRUE(quiet.messages().empty());
    }
    // Null paths return the registry to its own directories, so later tests do not search the
    // removed temporary tree.
    trace_plugin_registry_reset_for_testing(nullptr, nullptr, nullptr, nullptr);
}

TEST_F(BridgeTest, SetupConfigureResetAndEndSessionAreExchanged)
{
    {
        std::unique_ptr<TracePluginCpu> b(loadToy());
        ASSERT_NE(b, nullptr);
        // 0x5e55 is 24149 in decimal, the SessionID the Setup request carries.
        EXPECT_EQ(b->session(), 0x5e55u);
        EXPECT_EQ(std::string(toy_.lastRequest()),
                  "{ \"jsonrpc\" : \"2.0\", \"method\" : \"Setup\", \"params\" : { \"SessionID\" : 24149, "
                  "\"Version\" : 1 }, \"id\" : 0 }");
        plugin_.setDecodeOptions({.in_random_decompression = true});
        plugin_.plugin_info.has_64bit_addrs = 1;
        bool mva = false;
        ASSERT_TRUE(b->configure(toyType(), true, false, true, 3, plugin_.plugin_info, &mva));
        const std::string req = toy_.lastRequest();
        // The ClientID is the bridge's own address in decimal. The same pointer comes back as the
        // client argument of every host call-back.
        const std::string client = std::to_string(reinterpret_cast<uintptr_t>(b.get()));
        EXPECT_EQ(
            req,
            "{ \"jsonrpc\" : \"2.0\", \"method\" : \"Configure\", \"params\" : { \"SessionID\" : 24149, "
            "\"ClientID\" : " +
                client +
                ", \"CPU Major\" : 77, \"CPU Minor\" : 2, \"CPU CoProc\" : 1, \"BigEndian\" : true, "
                "\"BigEndian Code\" : false, \"64 bit addrs\" : true, \"Quiet\" : true, "
                "\"Reconstruct gaps\" : true, \"Reconstruction aggressiveness\" : 3 }, \"id\" : 1 }");
        EXPECT_TRUE(mva);
        // These values come from the toy's Configure result: sixteen registers, PC in register 15
        // and four-byte alignment.
        EXPECT_EQ(b->registerInfoCount(), 16);
        EXPECT_EQ(b->pcRegister(), 15);
        EXPECT_EQ(b->instructionAlignment(), 4);
        EXPECT_TRUE(b->supportsGapReconstruction());
        EXPECT_FALSE(b->hasVariableLengthInstructions());

        b->reset();
        EXPECT_EQ(b->state().count(), 16u);
        EXPECT_EQ(toy_.count(kReset), 1);
        // Only a change of address space resets the library. The second select of 5 is no change,
        // so the reset count moves from 1 to 2 and stays there.
        b->selectCacheAddressSpace(5);  // a change of address space resets the library too
        b->selectCacheAddressSpace(5);
        EXPECT_EQ(toy_.count(kReset), 2);
        EXPECT_EQ(toy_.count(kEnd), 0);
    }
    // Destroying the bridge at the end of the block sends EndSession once.
    EXPECT_EQ(toy_.count(kEnd), 1);
    EXPECT_NE(std::string(toy_.lastRequest()).find("\"EndSession\""), std::string::npos);

    // A "Reset function" in the Setup result is called instead of "Reset".
    std::unique_ptr<TracePluginCpu> direct(ready("reset_fn"));
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(toy_.count(kDirectReset), 1);
    EXPECT_EQ(toy_.count(kReset), 0);
}

TEST_F(BridgeTest, ConfigureResultsChangeOnlyWhatTheyCarry)
{
    std::unique_ptr<TracePluginCpu> b(ready("no_pc"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pcRegister(), 0);  // never given: 0

    std::unique_ptr<TracePluginCpu> wide(ready("regs31"));
    ASSERT_NE(wide, nullptr);
    // The state holds 32 registers because the largest Num is 31, though only sixteen entries were
    // listed. Unlisted register 20 exists but has no known bytes.
    EXPECT_EQ(wide->state().count(), 32u);  // largest Num 31, sixteen entries
    EXPECT_EQ(wide->state().reg(20)->mask, 0);
    EXPECT_EQ(wide->pcRegister(), 15);

    struct Bad {
        const char* mode;
        const char* message;
    };
    // Each mode makes a second Configure fail on an already configured bridge. The checks show
    // that a failed result leaves the previous sixteen registers and PC 15 in place.
    for (const Bad& c :
         {Bad{"configure_no_registers", "trace CPU plugin did not provide register information."},
          Bad{"configure_malformed", "TRACE_CPU_RPC_CONFIGURE failed."}}) {
        SCOPED_TRACE(c.mode);
        std::unique_ptr<TracePluginCpu> r(ready());
        ASSERT_NE(r, nullptr);
        toy_.setMode(c.mode);
        MessageCapture cap;
        bool mva = false;
        EXPECT_FALSE(r->configure(toyType(), false, false, true, 0, plugin_.plugin_info, &mva));
        bool seen = false;
        // The expected text may appear anywhere among the captured messages, not only as the
        // first.
        for (const auto& m : cap.messages()) seen = seen || m.text == c.message;
        EXPECT_TRUE(seen);
        EXPECT_EQ(r->registerInfoCount(), 16);  // the previous configuration stays
        EXPECT_EQ(r->pcRegister(), 15);
    }
}

// The host table the library received, entry by entry, with the bridge as
// client.
TEST_F(BridgeTest, EveryHostCallBackIsServed)
{
    // Entry 0 is the message printer in force when the library was loaded.
    MessageCapture cap;
    std::unique_ptr<TracePluginCpu> b(ready());
    ASSERT_NE(b, nullptr);
    const TraceCpuHostTable& h = host();
    void* c = b.get();
    cap.clear();
    // The library prints through entry 0 with printf-style arguments, and the text reaches the
    // capture already formatted.
    toy_.message("from the library %d", 7);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].text, "from the library 7");

    const uint8_t code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    plugin_.opcodeCache().poke(0x8000, code, 8);
    uint8_t out[8] = {};
    // Eight bytes sit at 0x8000..0x8007. Reading four from 0x8002 returns bytes 3 to 6, while a
    // read from 0x8006 would need 0x8009.
    EXPECT_TRUE(h.readCode(c, 0x8002, 4, out));
    EXPECT_EQ(out[0], 3);
    EXPECT_FALSE(h.readCode(c, 0x8006, 4, out));  // two bytes short

    uint64_t v = 99;
    // The return value is the mask of valid bytes. With none valid, the value is written as 0.
    EXPECT_EQ(h.getRegister(c, 0, 3, &v), 0);  // nothing known: 0
    EXPECT_EQ(v, 0u);
    h.setRegister(c, 10, 3, 0x1111222233334444ULL);
    EXPECT_EQ(h.getRegister(c, 0, 3, &v), 0xff);
    // Mask 0x0f replaces the low four bytes, so 0x1111222233334444 becomes 0x11112222AAAAAAAA. The
    // mask stays 0xff because the high bytes were already known.
    h.setRegisterPart(c, 11, 3, 0xAAAAAAAA, 0x0f);
    EXPECT_EQ(h.getRegister(c, 0, 3, &v), 0xff);
    EXPECT_EQ(v, 0x11112222AAAAAAAAULL);
    h.setRegisterPart(c, 11, 3, 5, 0xf0);  // other masks: nothing
    h.setRegisterPartIfNewer(c, 12, 3, 5, 0x0f);
    h.setRegisterIfNewer(c, ~0ULL, 3, 6);  // the invalid packet number: nothing
    h.setRegisterIfNewer(c, 9, 3, 6);      // older: nothing
    h.getRegister(c, 0, 3, &v);
    EXPECT_EQ(v, 0x11112222AAAAAAAAULL);
    // A full 0xff mask at time 12 replaces the whole register, giving value 7.
    h.setRegisterPartIfNewer(c, 12, 3, 7, 0xff);
    h.getRegister(c, 0, 3, &v);
    EXPECT_EQ(v, 7u);
    // Invalidating the low four bytes at time 13 leaves only the high four known, so the mask
    // becomes 0xf0.
    h.invalidateRegisterPart(c, 13, 3, 0x0f);
    EXPECT_EQ(h.getRegister(c, 0, 3, &v), 0xf0);
    h.invalidateRegister(c, 12, 3);  // older than the state: nothing
    EXPECT_EQ(h.getRegister(c, 0, 3, &v), 0xf0);
    // Invalidating all eight bytes at a newer time 14 leaves nothing known.
    h.invalidateRegisterPart(c, 14, 3, 0xff);
    EXPECT_EQ(h.getRegister(c, 0, 3, &v), 0);
    // Numbers without a state are ignored.
    h.setRegister(c, 1, 16, 1);
    h.invalidateRegister(c, 1, 1000);
    EXPECT_EQ(h.getRegister(c, 0, 0xFFFFFFFF, &v), 0);

    TS_Packet d;
    d.type = TS_PKT_DATA;
    d.address = 0x40;
    d.u.data.access = TS_ACCESS_WRITE;
    d.u.data.size = 4;
    d.u.data.value = 0xDDCCBBAA;
    // A traced four-byte write is stored little-endian: 0xDDCCBBAA becomes AA BB CC DD at
    // 0x40..0x43.
    h.dataAccess(c, 0, &d, 0, 0, 0);
    uint8_t data[8] = {};
    ASSERT_TRUE(h.readData(c, 0, 0x40, 4, data));
    EXPECT_EQ(data[0], 0xAA);
    EXPECT_EQ(data[3], 0xDD);
    h.clearData(c);
    EXPECT_FALSE(h.readData(c, 0, 0x40, 4, data));
    EXPECT_TRUE(h.readData(c, 0, 0x8000, 2, data));  // falls back to the program code
    EXPECT_EQ(data[1], 2);
    EXPECT_FALSE(h.queryFalse(c));
}

// The masks mark which of a register's eight bytes are known. memory_after lists the four bytes at
// 0x100, with "-" for a byte the state no longer knows.
struct AccessCase {
    const char* name;
    uint8_t access;
    uint8_t size;
    uint64_t value;
    bool sign_extend;
    bool register_involved;
    bool low32;
    uint64_t reg_before;
    uint8_t mask_before;
    uint64_t reg_after;
    uint8_t mask_after;
    const char* memory_after;  // bytes at 0x100..0x103 ("-" unknown)
};

class BridgeDataAccess : public BridgeTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(BridgeDataAccess, FollowsTheRules)
{
    const AccessCase& c = GetParam();
    std::unique_ptr<TracePluginCpu> b(ready());
    ASSERT_NE(b, nullptr);
    // Memory starts as 11 22 33 44, and register 2 starts with the case's value and mask at time
    // 0. The current time is 5, so any change from the access is newer than the register.
    const uint8_t known[4] = {0x11, 0x22, 0x33, 0x44};
    b->state().memory.write(0x100, known, 4);
    CpuRegisterState* r = b->state().reg(2);
    r->value = c.reg_before;
    r->mask = c.mask_before;
    r->time = 0;
    b->state().current_time = 5;
    TS_Packet d;
    d.type = TS_PKT_DATA;
    d.address = 0x100;
    d.u.data.access = c.access;
    d.u.data.size = c.size;
    d.u.data.value = c.value;
    b->dataAccess(2, &d, c.sign_extend, c.register_involved, c.low32);
    EXPECT_EQ(r->value, c.reg_after);
    EXPECT_EQ(r->mask, c.mask_after);
    std::string mem;
    // Each known byte is written as two hex digits and each unknown one as "-", separated by
    // spaces, to match memory_after.
    for (uint64_t a = 0x100; a < 0x104; ++a) {
        uint8_t byte = 0;
        char hex[4];
        snprintf(hex, sizeof hex, "%02x", byte);
        if (b->state().memory.read(a, 1, &byte)) {
            snprintf(hex, sizeof hex, "%02x", byte);
            mem += hex;
        } else {
            mem += "-";
        }
        mem += a < 0x103 ? " " : "";
    }
    EXPECT_EQ(mem, c.memory_after);
}

// UntracedWriteFromAKnownRegister stores the register little-endian because mask 0x0f covers all
// four bytes; with 0x07 every byte becomes unknown. In SignExtendedLow32Read, byte 0x80 becomes
// 0xFFFFFF80 in the low half while the high 0x7 stays, giving 0x7FFFFFF80.
INSTANTIATE_TEST_SUITE_P(
    Rules, BridgeDataAccess,
    ::testing::Values(
        AccessCase{"TracedWriteStoresBytes", TS_ACCESS_WRITE, 2, 0xBEEF, false, false, false, 0, 0, 0, 0,
                   "ef be 33 44"},
        AccessCase{"UntracedWriteInvalidates", TS_ACCESS_WRITE | TS_ACCESS_VALUE_NOT_TRACED, 2, 0, false,
                   false, false, 0, 0, 0, 0, "- - 33 44"},
        AccessCase{"UntracedWriteFromAKnownRegister", TS_ACCESS_WRITE | TS_ACCESS_VALUE_NOT_TRACED, 4, 0,
                   false, true, false, 0xA1B2C3D4, 0x0f, 0xA1B2C3D4, 0xff, "d4 c3 b2 a1"},
        AccessCase{"UntracedWriteFromAnUnknownRegister", TS_ACCESS_WRITE | TS_ACCESS_VALUE_NOT_TRACED, 4, 0,
                   false, true, false, 0xA1B2C3D4, 0x07, 0xA1B2C3D4, 0x07, "- - - -"},
        AccessCase{"UntracedReadInvalidatesTheRegister", TS_ACCESS_VALUE_NOT_TRACED, 4, 0, false, true, false,
                   0x1234, 0xff, 0, 0, "11 22 33 44"},
        AccessCase{"UntracedReadInvalidatesTheLowHalf", TS_ACCESS_VALUE_NOT_TRACED, 4, 0, false, true, true,
                   0x0000000500001234ULL, 0xff, 0x0000000500000000ULL, 0xf0, "11 22 33 44"},
        AccessCase{"SignExtendedReadSetsAllBits", 0, 2, 0x8001, true, true, false, 0, 0,
                   0xFFFFFFFFFFFF8001ULL, 0xff, "01 80 33 44"},
        AccessCase{"SignExtendedLow32Read", 0, 1, 0x80, true, true, true, 0x700000000ULL, 0xf0,
                   0x7FFFFFF80ULL, 0xff, "80 22 33 44"},
        AccessCase{"TracedWriteOfFourSetsTheRegister", TS_ACCESS_WRITE, 4, 0x55667788, false, true, false, 0,
                   0, 0x55667788, 0xff, "88 77 66 55"},
        AccessCase{"UntracedAddress", TS_ACCESS_ADDRESS_NOT_TRACED | TS_ACCESS_WRITE, 4, 1, false, false,
                   false, 0, 0, 0, 0, "11 22 33 44"}),
    [](const ::testing::TestParamInfo<AccessCase>& i) { return std::string(i.param.name); });

// Without the hook, events 1, 2, 4, 30, 31 and 32 clear registers and memory, 53 clears only
// registers, and 5 and 63 clear nothing. In event_hook mode the library's hook is called once
// instead and nothing is cleared.
TEST_F(BridgeTest, EventsInvalidateByDefaultUnlessTheLibraryHandlesThem)
{
    struct Case {
        int32_t event;
        bool registers_cleared;
        bool memory_cleared;
    };
    for (const char* modes : {"", "event_hook"}) {
        const bool hooked = std::string(modes) == "event_hook";
        for (const Case& c : {Case{1, true, true}, Case{2, true, true}, Case{4, true, true},
                              Case{30, true, true}, Case{31, true, true}, Case{32, true, true},
                              Case{53, true, false}, Case{5, false, false}, Case{63, false, false}}) {
            SCOPED_TRACE(std::string(modes) + " event " + std::to_string(c.event));
            std::unique_ptr<TracePluginCpu> b(ready(modes));
            ASSERT_NE(b, nullptr);
            b->state().reg(1)->set(9, 1);
            const uint8_t byte = 1;
            b->state().memory.write(0x10, &byte, 1);
            TS_Packet e;
            e.type = TS_PKT_EVENT;
            e.u.event = c.event;
            // Register 1 and the byte at 0x10 were made known just before, so the checks below
            // show exactly what the event cleared.
            b->eventAdded(7, &e);
            EXPECT_EQ(b->state().reg(1)->mask == 0, c.registers_cleared && !hooked);
            EXPECT_EQ(b->state().memory.pageCount() == 0, c.memory_cleared && !hooked);
            EXPECT_EQ(toy_.count(kEventHook), hooked ? 1 : 0);
        }
    }
}

TEST_F(BridgeTest, SystemCallInstructionsAreNotifiedAndUnexecutedOnesAdvanceThePc)
{
    TracePluginInitData init;
    init.dotsyscall_addr = 0x100;
    init.dotsyscall_inst_size = 4;
    init.rom_syscall_addr = 0x200;
    init.ASP_SockEmuCall_addr = 0x300;
    InitRecordHost with_syscalls(plugin_.cpuHost(), init);
    host_ = &with_syscalls;
    std::unique_ptr<TracePluginCpu> b(ready());
    ASSERT_NE(b, nullptr);
    TS_Packet i;
    i.type = TS_PKT_INSTRUCTION;
    struct Step {
        uint64_t address;
        int calls_after;
    };
    // The end of the system-call instruction counts until the instruction
    // itself was seen; ROM and socket-emulation calls always.
    for (const Step& s :
         {Step{0x104, 1}, Step{0x500, 1}, Step{0x100, 2}, Step{0x104, 2}, Step{0x200, 3}, Step{0x300, 4}}) {
        i.address = s.address;
        b->notifyInstruction(1, &i);
        EXPECT_EQ(toy_.count(kSyscall), s.calls_after) << std::hex << s.address;
    }
    EXPECT_TRUE(b->syscallSeen());

    // Without library entry 9, the PC moves past the instruction.
    plugin_.opcodeCache().poke32(0x400, 0x0F000000);
    i.address = 0x400;
    // The PC becomes 0x400 plus the four-byte instruction, 0x404, stamped with packet number 42.
    b->advanceNotExecuted(42, &i);
    EXPECT_EQ(b->pcState()->value, 0x404u);
    EXPECT_EQ(b->pcState()->time, 42u);
}

TEST_F(BridgeTest, InstructionsAreDecodedByTheLibraryThroughTheCache)
{
    std::unique_ptr<TracePluginCpu> b(ready());
    ASSERT_NE(b, nullptr);
    plugin_.opcodeCache().poke32(0x1000, 0x01000004);  // B +16
    plugin_.opcodeCache().poke32(0x1004, 0x02030002);  // BNZ r3, +8
    TS_Packet i;
    i.type = TS_PKT_INSTRUCTION;
    i.address = 0x1000;
    // The library decodes the word read through the opcode cache. A branch of +16 at 0x1000
    // targets 0x1010, and +8 at 0x1004 targets 0x100C.
    const InstData* d = b->getInstData(&i);
    EXPECT_EQ(d->size, 4);
    EXPECT_TRUE(d->branch());
    EXPECT_EQ(d->target, 0x1010u);
    i.address = 0x1004;
    d = b->getInstData(&i);
    EXPECT_TRUE(d->conditional());
    EXPECT_EQ(d->target, 0x100Cu);
    // Both decodes are cached. An address with no code returns size 0, is not cached, and its
    // warning is captured so it stays quiet.
    EXPECT_EQ(b->instDataCache().used(), 2u);
    i.address = 0x2000;  // no code there: not cached
    MessageCapture quiet;
    EXPECT_EQ(b->getInstData(&i)->size, 0);
    EXPECT_EQ(b->instDataCache().used(), 2u);
}

TEST_F(BridgeTest, RegisterInformationLookUps)
{
    std::unique_ptr<TracePluginCpu> b(ready());
    ASSERT_NE(b, nullptr);
    // Register 3 is 32 bits wide, so only a mask including all of 0x0f covers it. A register with
    // no entry counts as covered whatever the mask.
    EXPECT_TRUE(b->maskCoversRegister(3, 0x0f));  // 32 bits: the low four bytes
    EXPECT_FALSE(b->maskCoversRegister(3, 0x07));
    EXPECT_TRUE(b->maskCoversRegister(99, 0));  // no entry: covered
    uint32_t lo = 0, hi = 0;
    // A single-part register reports itself as both its low and high part. Asking for the owner of
    // part 40 returns 40, and high is set false.
    b->registerParts(3, &lo, &hi);
    EXPECT_EQ(lo, 3u);
    EXPECT_EQ(hi, 3u);
    bool high = true;
    EXPECT_EQ(b->registerOfPart(40, &high), 40u);
    EXPECT_FALSE(high);
}

}  // namespace

TEST_F(BridgeTest, CurrentTaskSwitchesTheOpcodeCacheOnlyOnAChangeButAlwaysTellsTheBridge)
{
    auto* app = new core_test::FakeAppInfo;
    app->aids = {5};
    plugin_.setAppInfo(app);
    // release passes the configured bridge to the plug-in, which the test then reaches through
    // cpuPlugin.
    plugin_.setCpuPlugin(ready().release());
    TracePluginCpu* b = plugin_.cpuPlugin();
    ASSERT_NE(b, nullptr);
    bool miss = false;
    plugin_.opcodeCache().poke32(0x1000, 0x0F000000);  // kernel code

    plugin_.setCurrentTask(5);
    EXPECT_EQ(plugin_.tasks().currentAid(), 5u);
    EXPECT_EQ(b->getCurrentAddressSpace(), 5u);
    // The kernel word was poked at 0x1000. Address space 5 misses there, which shows the opcode
    // cache really switched.
    plugin_.opcodeCache().read32(0x1000, &miss);
    EXPECT_TRUE(miss) << "address space 5 has its own code";

    // The same id again: the bridge is told (its cache went elsewhere
    // meanwhile), the opcode cache is not.
    b->selectCacheAddressSpace(0);
    plugin_.setCurrentTask(5);
    EXPECT_EQ(b->getCurrentAddressSpace(), 5u);
    {
        MessageCapture capture;
        // App info knows only aid 5, so 9 is unknown. The opcode cache warns once and stays where
        // it was, while the task list and the bridge still move to 9.
        plugin_.setCurrentTask(9);  // unknown: the opcode cache warns and stays
        EXPECT_EQ(capture.messages().size(), 1u);
        plugin_.setCurrentTask(9);  // no change: the opcode cache is not asked again
        EXPECT_EQ(capture.messages().size(), 1u);
    }
    EXPECT_EQ(plugin_.tasks().currentAid(), 9u);
    EXPECT_EQ(b->getCurrentAddressSpace(), 9u);

    // Back in address space 0, the kernel word is found and the read reports no miss.
    plugin_.setCurrentTask(0);
    miss = true;
    EXPECT_EQ(plugin_.opcodeCache().read32(0x1000, &miss), 0x0F000000u);
    EXPECT_FALSE(miss);
    EXPECT_EQ(b->getCurrentAddressSpace(), 0u);
}
