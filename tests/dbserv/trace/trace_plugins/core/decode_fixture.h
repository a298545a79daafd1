// A fake client and a fake architecture decoder for the decode driver and
// set-up tests, and a peer that writes raw-trace segments and transcript
// files with plain system calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_raw_source.h"

namespace decode_test {

// What the client saw of one response (texts copied before the driver
// frees them) and the JSON form the direct front end would send.
struct SeenResponse {
    DecodeResponse plain;  // texts and trees cleared
    std::string start_cookie;
    std::string end_cookie;
    std::string error;
    bool has_error = false;
    std::string json;
    // The packets of the output buffer the response names, as the client
    // reads them (packet buffers only).
    std::vector<TS_Packet> packets;
};

class FakeClient : public TracePluginInterface {
public:
    void DecodeResponse(struct DecodeResponse* response) override;
    void PrintToCommandPane(bool, const char*) override {}
    void PrintToCommandPaneOnce(uint32_t, const char*) override {}
    void NotifyUserOfTraceProblem(const char* message, const char*) override { notices.push_back(message); }
    void ReportMissingOpcode(uint64_t) override {}
    void AddTaskInfo(const TraceTaskInfo*) override {}
    bool isDisconnected() override { return false; }

    TracePlugin* plugin = nullptr;
    std::vector<SeenResponse> responses;
    std::vector<std::string> notices;
};

// The raw-trace source of the tests: bytes given by the test (served for
// every request), or else the segment "/KVT_<key>" that the request names,
// mapped read-only with plain system calls. Counts fetches and releases.
class PeerRawSource : public TraceRawSource {
public:
    ~PeerRawSource() override { release(); }
    TraceStatus fetch(const DecodeRequest& request, const TraceRawArea& area, TraceRawBytes* out) override;
    void release() override;
    bool keysAreLive() const override { return keys_live; }

    // Serve these bytes instead of a segment.
    void serve(std::vector<uint8_t> bytes)
    {
        served = std::move(bytes);
        serving = true;
    }

    std::vector<uint8_t> served;
    bool serving = false;
    bool keys_live = true;
    TraceRawArea last_area;
    int fetches = 0;
    int releases = 0;

private:
    void* view_ = nullptr;
    size_t view_size_ = 0;
};

// A decoder whose chunk decoding is a test's function; it records what it
// was given. Its raw source is its own PeerRawSource.
class FakeDecoder : public TracePlugin {
public:
    using Body = std::function<void(FakeDecoder&, DecodeInfo*, DecodeResponse*)>;
    FakeDecoder(FakeClient* client, const TracePluginInitData* init);

    const char* getArchName() override { return "Fake"; }
    const char* getInfoString() override { return "fake decoder"; }
    uint32_t getRawPacketSize() override { return unit; }
    bool configureArch() override;
    using TracePlugin::setSkipCpuPlugin;
    void decodeArch(DecodeInfo* info, DecodeResponse* response) override;
    bool restoreState(JsValue* cookie) override;
    void randomDecompressionHook(DecodeInfo* info) override
    {
        if (random_hook) random_hook(info);
    }

    uint32_t unit = 1;
    Body body;
    std::function<void(FakeDecoder&)> configure_body;
    std::function<void(DecodeInfo*)> random_hook;
    int calls = 0;
    int restore_calls = 0;
    std::vector<uint8_t> raw;
    std::vector<uint64_t> timestamps;
    PeerRawSource source;
};

// A key no other test (and, by the process id, no other process) uses.
uint32_t freshKey();
// Creates the segment of key holding bytes (size: at least bytes.size());
// removed again by the destructor.
class PeerSegment {
public:
    PeerSegment(uint32_t key, const std::vector<uint8_t>& bytes, uint32_t size = 0);
    ~PeerSegment();
    PeerSegment(const PeerSegment&) = delete;
    PeerSegment& operator=(const PeerSegment&) = delete;
    uint32_t key() const { return key_; }
    bool ok() const { return ok_; }

private:
    uint32_t key_ = 0;
    bool ok_ = false;
};

// Bytes 0, 1, 2, ... (mod 251) of length n.
std::vector<uint8_t> pattern(uint32_t n);

// Runs one decode of the request through fetchRawData, decode and
// releaseRawData, as a front end does, and frees what the front end frees.
void runDecode(TracePlugin& plugin, DecodeRequest request);

}  // namespace decode_test
