// A minimal decoder over TracePlugin, a recording fake client, a fake
// application information, and a readable summary of decoded packets.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"

namespace core_test {

class FakeClient : public TracePluginInterface {
public:
    void DecodeResponse(struct DecodeResponse*) override { ++responses; }
    void PrintToCommandPane(bool, const char* text) override { pane.push_back(text ? text : ""); }
    void PrintToCommandPaneOnce(uint32_t type, const char* text) override
    {
        paneOnce.emplace_back(type, text ? text : "");
    }
    void NotifyUserOfTraceProblem(const char* message, const char* help_key) override
    {
        problems.emplace_back(message ? message : "", help_key ? help_key : "<null>");
    }
    void ReportMissingOpcode(uint64_t address) override { missingOpcodes.push_back(address); }
    void AddTaskInfo(const TraceTaskInfo*) override { ++tasks; }
    bool isDisconnected() override { return false; }

    int responses = 0;
    int tasks = 0;
    std::vector<std::string> pane;
    std::vector<std::pair<uint32_t, std::string>> paneOnce;
    std::vector<std::pair<std::string, std::string>> problems;
    std::vector<uint64_t> missingOpcodes;
};

// Knows the address spaces and tasks it is given; translates by adding
// 0x100000 to the address and records what it was asked.
class FakeAppInfo : public TraceAppInfo {
public:
    const TraceAddressSpaceInfo* findAddressSpaceById(uint64_t id) const override;
    const TraceTaskInfo* findTask(const TCS_ID& task) const override;
    bool isSameTask(uint64_t aid, const TCS_ID& task, uint64_t known_aid, const TCS_ID& known) const override;
    bool findAddressSpaceByHwPid(uint32_t hw_pid, TCS_ID* aid) const override;
    bool virtToPhys(uint64_t address, const TCS_ID& aid, uint64_t* physical) const override;

    std::set<uint64_t> aids;
    std::map<uint64_t, uint64_t> tasks;                               // task id -> address space
    std::map<uint32_t, uint64_t> hwPids;                              // hardware pid -> address space
    mutable std::vector<std::pair<uint64_t, uint64_t>> translations;  // (address, aid)
};

class TestPlugin : public TracePlugin {
public:
    explicit TestPlugin(TracePluginInterface* owner = nullptr, const TracePluginInitData* init = nullptr)
        : TracePlugin(owner, init)
    {
        setSkipCpuPlugin(true);  // a bridge is given by the tests that need one
    }
    const char* getArchName() override { return "Test"; }
    const char* getInfoString() override { return "test decoder"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, DecodeResponse*) override {}
    using TracePlugin::configureArch;  // the default, for its test
    // The current packet buffer and the output form, for the tests that
    // make a state the adders do not.
    using TracePlugin::chooseOutputForm;
    using TracePlugin::outputBuffer;
    using TracePlugin::setRawPacketsFile;

    // A ring in process memory of `slots` packets (shingle: behind a marker
    // area).
    void useProcessBuffer(uint32_t slots, bool with_markers = false);
    std::vector<TS_Packet> packets() const;
    // One word per packet: "E<n>" event, "T:<text>" a whole text (type 4 and
    // its type-3 continuations), "I:<address hex>@<time tag>", "D:<address
    // hex>=<value hex>", "P:<tid hex>/<aid hex>" type 5, "X:<tid hex>/<aid
    // hex>" type 13, "R:<count>[f][F]@<tag>" type 9 (f first, F flag),
    // "C:<tag>" type 12, "#<type>" any other.
    std::vector<std::string> summary() const;
};

}  // namespace core_test
