// Service mode's front end as a trace server meets it: the input is what a
// trace server sends to one "TraceArchPlugin.STM" connection, fed into the
// plug-in's transport through an in-process channel, with the raw trace in
// real shared-memory segments that the target makes, the way the server
// does. The input is a list of records, each a tag byte, a little-endian
// u32 length and that many bytes (a last record cut short is taken as far
// as it goes):
//   'P'  bytes of the server's stream (whole or partial STP packets); the
//        plug-in's transport reads them at once and dispatches every whole
//        packet (negotiation, TracePlugin requests and one-way messages)
//   'S'  a slot number byte (0 to 3), then raw trace placed at the start of
//        that slot's segment
//   'T'  one timer turn of the event loop: the decodes waiting run
// and any other tag is skipped. In 'P' bytes the words "KVS0" to "KVS3"
// stand for the keys of the four segments (a server names its own keys).
// After the last record one more timer turn runs, and the connection ends.
//
// Everything the front end sends back is cut into packets by hand; a packet
// that is not well formed is a finding. Texts that would name a file outside
// the scratch directory (output files, executables) keep their handler from
// running. Seeds come from make_seeds.py; seeds named bad_* are meant to be
// refused (a broken packet, no negotiation).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz_harness.h"
#include "../fuzz_scratch.h"
#include "../fuzz_segment_keeper.h"
#include "../fuzz_stp_channel.h"
#include "../fuzz_verdict.h"
#include "../stm_plugin_pool.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_stp.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

KVT_FUZZ_HARNESS void quiet(uint32_t, const char*, va_list) {}

constexpr size_t kMaxInput = 1u << 20;
constexpr int kSlots = 4;
// Output buffers of the size a service client may ask for (the default's
// two 16 MiB segments would cost more than the decode).
constexpr uint32_t kOutputBufferSize = 0x10000;
constexpr int32_t kQueueSize = 2048;
// The raw-trace segments: as large as a seed's trace and more (an input is
// at most a few KiB under CI's fuzzing). A server's segments are larger,
// but a decode reads no more of a segment than its request covers, so
// the rest would only be copied zeros; a request past the end is refused
// as it is past the end of a larger one.
constexpr size_t kSegmentSize = 0x10000;

KVT_FUZZ_HARNESS bool hasSeparator(const char* s)
{
    return s && (strchr(s, '/') || strchr(s, '\\'));
}

KVT_FUZZ_HARNESS bool itemsNameFiles(const TraceConfigItems& items)
{
    for (int32_t i = 0; i < items.count(); ++i) {
        const TraceConfigItem* item = items.item(i);
        if (item && (hasSeparator(item->value) || hasSeparator(item->default_value))) return true;
    }
    return false;
}

// The front end with its handlers guarded against file names that leave
// the scratch directory, and small output buffers.
class FuzzFront : public TracePluginSTP {
public:
    using TracePluginSTP::TracePluginSTP;

    KVT_FUZZ_HARNESS void Initialize(const TracePluginInitData& init_data, const char* exec_name,
                                     uint32_t* version, char** arch_name, uint32_t* num_symbols_to_lookup,
                                     char*** symbols_to_lookup, char** event_descriptions,
                                     uint32_t* result) override
    {
        if (hasSeparator(exec_name)) return;
        TracePluginSTP::Initialize(init_data, exec_name, version, arch_name, num_symbols_to_lookup,
                                   symbols_to_lookup, event_descriptions, result);
        if (getDecoder()) getDecoder()->setOutputBufferSize(kOutputBufferSize);
    }
    KVT_FUZZ_HARNESS void Configure(bool reconstruct_gaps, uint8_t reconstruction_aggressiveness,
                                    bool read_target_opcodes, bool abort_on_opcode_failure,
                                    bool in_random_decompression, bool display_raw_packets, bool set_max_gap,
                                    uint32_t max_gap, TraceConfigItems& tgt_options_in,
                                    const char* utdl_string_in, TraceConfigItems* tgt_options_out,
                                    char** utdl_string_out, TraceTriggerCaps* trigger_caps,
                                    TracePluginInfo* plugin_info, char** info_string,
                                    uint32_t* raw_packet_size, uint32_t* result, uint32_t* num_osa_commands,
                                    char*** osa_commands, uint32_t* num_registers,
                                    uint32_t** registers) override
    {
        if (itemsNameFiles(tgt_options_in)) return;
        TracePluginSTP::Configure(reconstruct_gaps, reconstruction_aggressiveness, read_target_opcodes,
                                  abort_on_opcode_failure, in_random_decompression, display_raw_packets,
                                  set_max_gap, max_gap, tgt_options_in, utdl_string_in, tgt_options_out,
                                  utdl_string_out, trigger_caps, plugin_info, info_string, raw_packet_size,
                                  result, num_osa_commands, osa_commands, num_registers, registers);
    }
    KVT_FUZZ_HARNESS void CheckConfigItemChange(const char* changed_item_name, TraceConfigItems& items_in,
                                                TraceConfigItems* items_out, char** error_string,
                                                uint32_t* result) override
    {
        if (itemsNameFiles(items_in)) return;
        TracePluginSTP::CheckConfigItemChange(changed_item_name, items_in, items_out, error_string, result);
    }
    KVT_FUZZ_HARNESS void AppInfoUpdated(const TraceAppInfo& app_info, TracePluginInfo* plugin_info,
                                         uint8_t* have_plugin_info) override
    {
        for (int32_t i = 0; app_info.as_info && i < app_info.num_address_spaces; ++i) {
            const TraceAddressSpaceInfo& as = app_info.as_info[i];
            if (hasSeparator(as.host_exec_name)) return;
            for (int32_t r = 0; as.mem_range_info && r < as.num_mem_ranges; ++r)
                if (hasSeparator(as.mem_range_info[r].host_exec_name)) return;
        }
        TracePluginSTP::AppInfoUpdated(app_info, plugin_info, have_plugin_info);
    }
    KVT_FUZZ_HARNESS void AddMemoryRanges(uint64_t aid, int32_t num, const TraceMemRange* mem_ranges) override
    {
        for (int32_t r = 0; mem_ranges && r < num; ++r)
            if (hasSeparator(mem_ranges[r].host_exec_name)) return;
        TracePluginSTP::AddMemoryRanges(aid, num, mem_ranges);
    }
};

// The four raw-trace segments, made once as the server makes them
// ("/KVT_<key>", kSegmentSize bytes) and removed at exit.
struct Segments {
    uint32_t keys[kSlots] = {};
    uint8_t* views[kSlots] = {};
    size_t dirty[kSlots] = {};  // bytes written at the start by the current input
};

KVT_FUZZ_HARNESS Segments& segments()
{
    static Segments* s = [] {
        auto* made = new Segments;
        const uint32_t pid = static_cast<uint32_t>(getpid()) & 0xFFFFu;
        for (int i = 0; i < kSlots; ++i) {
            for (uint32_t attempt = 0;; ++attempt) {
                if (attempt == 64) abort();
                const uint32_t key =
                    0x6B000000u | ((attempt & 0x3Fu) << 18) | (pid << 2) | static_cast<uint32_t>(i);
                char name[32];
                snprintf(name, sizeof name, "/KVT_%u", key);
                const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0) continue;
                void* view = MAP_FAILED;
                if (ftruncate(fd, kSegmentSize) == 0)
                    view = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                close(fd);
                if (view == MAP_FAILED) {
                    shm_unlink(name);
                    abort();
                }
                made->keys[i] = key;
                made->views[i] = static_cast<uint8_t*>(view);
                break;
            }
        }
        atexit([] {
            for (uint32_t key : segments().keys) {
                char name[32];
                snprintf(name, sizeof name, "/KVT_%u", key);
                shm_unlink(name);
            }
        });
        return made;
    }();
    return *s;
}

// Made once: a private directory, the working directory while an input runs
// (the decoder writes its output files by relative names).
KVT_FUZZ_HARNESS const std::string& scratch()
{
    static std::string dir;
    if (!dir.empty()) return dir;
    dir = kvt_fuzz::scratchDir("trace_plugin_service");
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) abort();
    close(null);
    return dir;
}

KVT_FUZZ_HARNESS void emptyScratch()
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(scratch(), ec))
        std::filesystem::remove_all(e.path(), ec);
}

// Cuts what the front end sent into packets and drops it.
KVT_FUZZ_HARNESS void drainOutput(STPTransport* transport)
{
    kvt_fuzz::drainChannel(transport);
}

// The server's bytes with the segment placeholders replaced by the keys.
KVT_FUZZ_HARNESS void substituteKeys(std::vector<uint8_t>& bytes)
{
    const Segments& s = segments();
    for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
        if (bytes[i] != 'K' || bytes[i + 1] != 'V' || bytes[i + 2] != 'S') continue;
        const int slot = bytes[i + 3] - '0';
        if (slot < 0 || slot >= kSlots) continue;
        for (int k = 0; k < 4; ++k)
            bytes[i + static_cast<size_t>(k)] = static_cast<uint8_t>(s.keys[slot] >> (8 * k));
    }
}

}  // namespace

KVT_FUZZ_HARNESS extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return -1;
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    Segments& segs = segments();
    static const bool pooled =
        (kvt_fuzz::PooledSTMPlugin::install(), kvt_fuzz::KeptSegments::install(), true);
    static_cast<void>(pooled);
    static const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || chdir(scratch().c_str()) != 0) abort();

    // The server's end of the channel: the plug-in's transport reads these.
    std::vector<uint8_t> server;
    int32_t serverStart = 0;
    int32_t serverLength = 0;
    int32_t serverCapacity = 0;
    uint8_t* serverBuffer = nullptr;
    // Small queues that grow as needed: zeroing the default 32 KiB twice per
    // input would cost more than most messages.
    auto* transport = new STPTransport(kQueueSize);
    (void)attachInProcessPeer(transport, false, &serverStart, &serverLength, &serverCapacity, &serverBuffer,
                              nullptr, 0);
    auto* front = new FuzzFront(transport, 1, 2);
    front->sendNegotiate(false, nullptr, nullptr);
    drainOutput(transport);

    bool wellFormed = true;
    size_t at = 0;
    while (at < size) {
        const uint8_t tag = data[at++];
        uint32_t length = 0;
        if (size - at >= 4) {
            length = kvt_fuzz::wireLe32(data + at);
            at += 4;
        } else {
            wellFormed = false;
            at = size;
        }
        if (length > size - at) {
            wellFormed = false;
            length = static_cast<uint32_t>(size - at);
        }
        const uint8_t* body = data + at;
        at += length;
        if (tag == 'P') {
            server.assign(body, body + length);
            substituteKeys(server);
            serverBuffer = server.data();
            serverStart = 0;
            serverLength = static_cast<int32_t>(server.size());
            serverCapacity = serverLength;
            transport->serviceOnce(0, nullptr);
        } else if (tag == 'S' && length >= 1 && body[0] < kSlots) {
            const size_t n = std::min<size_t>(length - 1, kSegmentSize);
            memcpy(segs.views[body[0]], body + 1, n);
            if (n > segs.dirty[body[0]]) segs.dirty[body[0]] = n;
        } else if (tag == 'T') {
            IdleNotifier::get()->notifyTimers(false);
        }
        drainOutput(transport);
    }
    IdleNotifier::get()->notifyTimers(false);
    drainOutput(transport);
    kvt_fuzz::verdict(wellFormed && front->isNegotiated() && transport->isConnected());

    // The connection ends as a server's does: the front end goes with its
    // transport still set (its destructor lets go of it), the channel next.
    front->release();
    serverLength = 0;
    transport->release();
    for (int i = 0; i < kSlots; ++i) {
        memset(segs.views[i], 0, segs.dirty[i]);
        segs.dirty[i] = 0;
    }
    emptyScratch();
    if (fchdir(home) != 0) abort();
    return 0;
}
