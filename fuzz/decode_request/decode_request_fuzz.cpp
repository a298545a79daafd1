// A Decode request as the direct front end reads it (JSON text) run against
// a raw-data block served by the raw source: the request's geometry and
// cookies come from the input, the block's length from its first two bytes. The decoder reads
// every raw byte and timestamp it is given, so any read outside the block
// shows.
//
// Input: byte 0 block length low, byte 1 high (at most 4096), byte 2 the
// raw unit size (1 to 16), byte 3 bit 0 per-unit timestamps; the rest is
// the request's JSON text.
// Seeds named bad_* hold a request that is meant to be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../fuzz_verdict.h"
#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "shared/config/xswitch.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"

namespace {

class Client : public TracePluginInterface {
public:
    void DecodeResponse(struct DecodeResponse* r) override
    {
        last_key = r->shm_key;
        if (r->stop_reason > 3) abort();
    }
    void PrintToCommandPane(bool, const char*) override {}
    void PrintToCommandPaneOnce(uint32_t, const char*) override {}
    void NotifyUserOfTraceProblem(const char*, const char*) override {}
    void ReportMissingOpcode(uint64_t) override {}
    void AddTaskInfo(const TraceTaskInfo*) override {}
    bool isDisconnected() override { return false; }
    uint32_t last_key = 0;
};

class Reader : public TracePlugin {
public:
    Reader(TracePluginInterface* c, const TracePluginInitData* d) : TracePlugin(c, d)
    {
        setSkipCpuPlugin(true);
        plugin_info.output_buffer_size = 0x10000;
    }
    const char* getArchName() override { return "Reader"; }
    const char* getInfoString() override { return "reader"; }
    uint32_t getRawPacketSize() override { return unit; }
    void decodeArch(DecodeInfo* info, DecodeResponse* r) override
    {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < info->raw_bytes; ++i) sum += info->raw_data[i];
        for (uint32_t i = 0; i < info->timestamp_bytes / 8; ++i)
            sum += static_cast<uint32_t>(info->timestampAt(i));
        r->num_packets = sum & 3;
    }
    uint32_t unit = 1;
};

// Serves the block of the current input.
class BlockSource : public TraceRawSource {
public:
    TraceStatus fetch(const DecodeRequest&, const TraceRawArea& area, TraceRawBytes* out) override
    {
        out->locate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), area);
        return TraceStatus::ok();
    }
    void release() override {}
    std::string bytes;
};

Client g_client;
BlockSource g_source;
Reader* g_reader = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    if (!g_reader) {
        xswitch_set_defaults();
        TracePluginInitData d;
        d.traceserv_tspe_max = 0;
        g_reader = new Reader(&g_client, &d);
        g_reader->traceserv_version = 7;
        g_reader->setRawSource(&g_source);
    }
    uint32_t block = (data[0] | (data[1] << 8)) % 4097;
    g_reader->unit = 1 + data[2] % 16;
    g_reader->plugin_info.has_timestamps = data[3] & 1;
    const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);

    UTString error;
    JsValue* obj = JsParse(text.c_str(), error);
    DecodeRequest request;
    kvt_fuzz::verdict(obj && DecodeRequest_FromJSON(obj, &request));
    JsValue_Free(obj);

    g_source.bytes.assign(block, '\0');
    for (uint32_t i = 0; i < block; ++i) g_source.bytes[i] = static_cast<char>(i * 31);
    g_reader->setRequestFlags(request.shingle, request.sparse);  // a changed shingle flag releases the ring
    DecodeInfo info;
    g_reader->fetchRawData(&request, &info);
    g_reader->decode(&info);
    g_reader->releaseRawData();
    g_reader->shmDone(g_client.last_key);
    DecodeInfo_Free(&info);
    DecodeRequest_FreeCookies(&request);
    return 0;
}
