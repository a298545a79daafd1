// A reformatter over the real plug-in core for tests of the reformat layers:
// a client that keeps what the core tells the user, a reformatter of no
// architecture whose output ring tests can size and read back as text, and
// a guard that restores the product switch table.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbserv/trace/trace_plugins/core/ts_packet_buf.h"
#include "dbserv/trace/trace_plugins/stm/trace_plugin_reformat.h"
#include "shared/config/xswitch.h"
#include "stm_test_reformatter.h"

namespace stm_plugin_test {

class Client : public TracePluginInterface {
public:
    void DecodeResponse(struct DecodeResponse*) override {}
    void PrintToCommandPane(bool, const char*) override {}
    void PrintToCommandPaneOnce(uint32_t type, const char* text) override
    {
        paneOnce.emplace_back(type, text ? text : "");
    }
    void NotifyUserOfTraceProblem(const char* message, const char* help_key) override
    {
        problems.emplace_back(message ? message : "", help_key ? help_key : "<null>");
    }
    void ReportMissingOpcode(uint64_t) override {}
    void AddTaskInfo(const TraceTaskInfo*) override {}
    bool isDisconnected() override { return false; }

    std::vector<std::pair<uint32_t, std::string>> paneOnce;
    std::vector<std::pair<std::string, std::string>> problems;
};

class Reformatter : public TracePluginReformatter {
public:
    Reformatter(TracePluginInterface* owner, const TracePluginInitData* init)
        : TracePlugin(owner, init), TracePluginReformatter(owner, init)
    {
    }
    const char* getArchName() override { return "Test"; }
    const char* getInfoString() override { return "test"; }
    uint32_t getRawPacketSize() override { return 1; }
    void decodeArch(DecodeInfo*, DecodeResponse*) override {}

    using TracePluginReformatter::autotuneEvent;
    using TracePluginReformatter::etrBase;
    using TracePluginReformatter::etrSink;
    using TracePluginReformatter::etrSize;
    using TracePluginReformatter::etrSizeFromSection;
    using TracePluginReformatter::queuedEvents;
    using TracePluginReformatter::reformatBufferEnd;
    using TracePluginReformatter::setBufferEndForTest;
    using TracePluginReformatter::setBufferForTest;
    using TracePluginReformatter::setEtrBaseForTest;
    using TracePluginReformatter::strategy;

    void useBuffer(uint32_t slots)
    {
        releaseOutputBuffers();
        plugin_info.output_buffer_size = slots * 32;
        (void)createPacketRing(false);
    }
    // "E<n>" per event packet, "T:<text>" per text (continuations joined),
    // "#<type>" per packet of another type.
    std::vector<std::string> summary() const
    {
        std::vector<std::string> out;
        const TS_Packet_Buf* buf = outputRings().current();
        if (!buf) return out;
        for (const TS_Packet* p = buf->begin; p != buf->cursor; p++) {
            const char* raw = reinterpret_cast<const char*>(p->u.rawdata);
            if (p->type == TS_PKT_EVENT) {
                out.push_back("E" + std::to_string(p->u.event));
            } else if (p->type == TS_PKT_TEXT) {
                out.push_back("T:" + std::string(raw, strnlen(raw, 16)));
            } else if (p->type == TS_PKT_TEXT_CONTINUATION && !out.empty()) {
                out.back() += std::string(raw, strnlen(raw, 16));
            } else {
                out.push_back("#" + std::to_string(p->type));
            }
        }
        return out;
    }
    // The bytes of the wanted stream held for the next reformat step.
    std::vector<uint8_t> buffered() const
    {
        return std::vector<uint8_t>(reformatBuffer(), reformatBuffer() + reformatBufferEnd());
    }
    // The queued injected entries, as hex.
    std::vector<std::string> queued() const
    {
        std::vector<std::string> out;
        for (const auto& q : queuedEvents())
            out.push_back(stm_decode_test::RecordingReformatter::hex(q.event));
        return out;
    }
};

// Restores the product switch table after a test that sets slots.
class SwitchTable {
public:
    SwitchTable()
    {
        std::memcpy(saved_, xswitch_table, sizeof saved_);
        xswitch_set_defaults();
    }
    ~SwitchTable() { std::memcpy(xswitch_table, saved_, sizeof saved_); }
    SwitchTable(const SwitchTable&) = delete;
    SwitchTable& operator=(const SwitchTable&) = delete;

private:
    uint8_t saved_[XSWITCH_COUNT];
};

}  // namespace stm_plugin_test
