// The differential harness of the STM decode: one capture, cut into chunks,
// decoded by the program's decoder and by the reference decoder of
// stm_reference/ with the same configuration. Each side records what an
// observer of the decode sees: the output file's size after every decode and
// its bytes at the end of each trace, its ".ready" marker, the stop reasons
// and error texts, and every event and message given to the reformatter
// operations. Used by the differential tests and by the differential fuzz
// target (no test framework here).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "capture/capture_builder.h"
#include "dbserv/trace/trace_plugins/stm/trace_plugin_stm.h"
#include "dbserv/trace/trace_plugins/stm/trace_reformat_ops.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_format.h"
#include "shared/gen_switch.h"
#include "shared/json/js_value.h"
#include "stm_reference/trace_plugin_stm.h"
#include "stm_reference/trace_stm_common.h"

namespace stm_diff {

enum class Sink { OnChip, Parallel, Hsst, SeparateStreams };
enum class Output { StmFull, StmRaw, IetFrames, IetRaw };

inline const char* sinkName(Sink s)
{
    switch (s) {
        case Sink::OnChip:
            return "on-chip";
        case Sink::Parallel:
            return "parallel";
        case Sink::Hsst:
            return "HSST";
        case Sink::SeparateStreams:
            return "separate-streams";
    }
    return "";
}

inline const char* outputName(Output o)
{
    switch (o) {
        case Output::StmFull:
            return "STM-full";
        case Output::StmRaw:
            return "STM-raw-data";
        case Output::IetFrames:
            return "IET-frames";
        case Output::IetRaw:
            return "IET-raw-data";
    }
    return "";
}

struct DiffCase {
    Sink sink = Sink::OnChip;
    Output output = Output::StmFull;
    std::vector<uint8_t> ids;
    std::vector<stm_test::CaptureChunk> chunks;
    std::vector<bool> start_cookie;  // per chunk; missing entries: true
    bool probe_timestamps = false;
    bool abs_timestamps = false;
    // The probe's extra timestamp checks (trace data buffers carry the
    // expected previous timestamp of each absolute one).
    bool extra_timestamp_checks = false;
    // Shingle decode: absolute timestamps of the probe set frame markers.
    bool shingle = false;
    // An end cookie on the last chunk (frame_offset, frame_start_buffer_offset).
    int end_cookie_index = -1;
    uint32_t end_cookie_distance = 0;
    // Verification counters in full trace packets and HSST data chunks.
    bool verify_packets = false;
    // The HSST tag byte the chunks must carry (0: none) and whether header
    // bit 4 tells that no frame begins in a chunk.
    uint8_t hsst_tag = 0;
    bool hsst_frame_start_bit = false;
    // Raw packets shown: the line of each stream byte read and of each
    // chunk's end go to the log beside the events, in the order given.
    bool raw_packets_shown = false;
    // Messages formatted per side: those after the first formatted_messages
    // are compared by their event codes only (a capture of noise can give a
    // message for nearly every byte).
    size_t formatted_messages = SIZE_MAX;
    // Each stream's current timestamp (the probe timestamps of the bytes
    // read, added up) recorded after every decode.
    bool stream_timestamps = true;
    // The saved IDs configured anew in another order before the decode of
    // chunk ids_again_at (none when empty): the same streams, other parsers.
    std::vector<uint8_t> ids_again;
    size_t ids_again_at = 0;
};

// What one side's decode showed.
struct DecodeRecord {
    std::vector<std::string> steps;  // per decode: stop reason, error, file state
    std::string log;                 // events and messages in order, a line each
};

inline std::string readWhole(const std::string& path, bool* exists)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    *exists = fd >= 0;
    if (fd < 0) return out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// A number in decimal at the end of a text.
inline void appendNumber(std::string& text, uint64_t n)
{
    char digits[24];
    const auto printed = std::to_chars(digits, digits + sizeof digits, n);
    text.append(digits, printed.ptr);
}

// The size of a file, -1 when there is none.
inline int64_t fileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// What the decoding layers of one side reported, one line each in order:
// every event and marker, and every message with its event code (its text
// too for the first `formatted` messages). One text instead of a line
// object per report: a capture of noise gives hundreds of reports.
class DiffRecorder : public TracePluginReformatterOps {
public:
    DiffRecorder(size_t formatted, bool shingle) : formatted_(formatted), shingle_(shingle)
    {
        text.reserve(4096);
    }

    std::string text;

    bool on_link_sync_error() override
    {
        line("link sync error");
        return true;
    }
    void report_probe_event(int32_t code, const uint8_t* e) override { lineWithEvent("probe", code, e); }
    void on_trigger(bool external) override { line(external ? "trigger external" : "trigger"); }
    void on_frame_start() override { line("frame start"); }
    void vadd_message(int32_t event, const char* format, va_list args) override
    {
        const size_t n = messages_++;
        char code[16];
        const auto printed = std::to_chars(code, code + sizeof code, event);
        text += "message ";
        text.append(code, printed.ptr);
        if (n < formatted_) {
            char buf[512];
            if (n < kOwnFormatter || !plainFormat(format))
                gen_vsnprintf(buf, sizeof buf, format, args);
            else
                vsnprintf(buf, sizeof buf, format, args);
            text += ' ';
            text += buf;
        }
        text += '\n';
    }
    void add_marker(uint64_t time) override { linef("marker %llu", static_cast<unsigned long long>(time)); }
    void on_absolute_timestamp(uint64_t t) override
    {
        linef("absolute %llu", static_cast<unsigned long long>(t));
    }
    void on_status_change(int32_t s, uint32_t pc) override { linef("status %d 0x%08x", s, pc); }
    void on_status_change_2(int32_t s, uint32_t pc) override { linef("status2 %d 0x%08x", s, pc); }
    void on_register_info(uint8_t r, uint32_t v) override { linef("register %d 0x%08x", r, v); }
    void on_trace_start() override { line("trace start"); }
    void on_clock_sync(const uint8_t* e) override { lineWithEvent("clock sync", 0, e); }
    void on_protocol_error() override { line("protocol error"); }
    void on_discontinuity() override { line("discontinuity"); }
    void on_autotune() override { line("autotune"); }
    void on_probe_code(uint32_t v) override { linef("probe code %u", v); }
    void on_itm_stimulus(uint8_t port, uint32_t v) override { linef("itm %u 0x%08x", port, v); }
    void on_alternate_trace_id(uint8_t id, const uint8_t*, uint8_t count) override
    {
        linef("alternate %u %u", id, count);
    }
    bool shingle_decode() const override { return shingle_; }
    void count_problem(TraceProblem) override {}

private:
    // The first messages are formatted by the program's own formatter (so
    // that its conversions stay in the fuzzer's reach); the later ones by the
    // C library where it prints the format exactly alike (see plainFormat),
    // at a fraction of the cost.
    static constexpr size_t kOwnFormatter = 8;
    // A format whose conversions are all d, i, u, x, X, s or "%%", with no
    // flag but '-' and '0', an optional width and no precision or length
    // modifier: both formatters print it alike.
    static bool plainFormat(const char* f)
    {
        for (; *f; ++f) {
            if (*f != '%') continue;
            ++f;
            while (*f == '-' || *f == '0') ++f;
            while (*f >= '0' && *f <= '9') ++f;
            if (!*f || !std::strchr("diuxXs%", *f)) return false;
        }
        return true;
    }
    void line(const char* s)
    {
        text += s;
        text += '\n';
    }
    template <typename... A>
    void linef(const char* f, A... a)
    {
        char buf[600];
        snprintf(buf, sizeof buf, f, a...);
        line(buf);
    }
    // An event's name, code and its eight bytes in hexadecimal.
    void lineWithEvent(const char* name, int32_t code, const uint8_t* e)
    {
        linef("%s %d %02x%02x%02x%02x%02x%02x%02x%02x", name, code, e[0], e[1], e[2], e[3], e[4], e[5], e[6],
              e[7]);
    }

    size_t formatted_;
    bool shingle_;
    size_t messages_ = 0;
};

// Line n (from 0) of a text of lines, "(none)" past its end.
inline std::string lineOf(const std::string& text, size_t n)
{
    size_t at = 0;
    for (size_t i = 0; i < n; i++) {
        at = text.find('\n', at);
        if (at == std::string::npos) return "(none)";
        at++;
    }
    if (at >= text.size()) return "(none)";
    return text.substr(at, text.find('\n', at) - at);
}

inline void addItems(TraceConfigItems& items, const DiffCase& dc)
{
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, dc.sink == Sink::OnChip ? "ETB" : "Trace Port", ints);
    items.addBool("HSST", dc.sink == Sink::Hsst, false);
    items.addBool("ETM Separate Streams", dc.sink == Sink::SeparateStreams, false);
    items.addBool("Plugin Reformat Packet Verify", dc.verify_packets, false);
    items.addBool("STM Raw Data Packet", dc.output == Output::StmRaw || dc.output == Output::IetRaw, false);
}

// A decode on each side: the program's decoder reads its configuration as
// resolved by configure_sink, the reference decoder reads the items.
inline uint32_t decodeChunk(STMChunkDecoder& d, const STMChunk& c, const TraceConfigItems*, std::string* e)
{
    const TraceStatus status = d.decode(c);
    if (e) *e = status.message();
    return status ? DECODE_STOP_CONTINUE : DECODE_STOP_WITH_MESSAGE;
}
inline uint32_t decodeChunk(stm_reference::STMChunkDecoder& d, const stm_reference::STMChunk& c,
                            const TraceConfigItems* items, std::string* e)
{
    return d.decode(c, items, e);
}

// The raw-packet lines of a side, written to its log: a stream byte's line
// with its bytes, a chunk's line with its text.
inline void addBytesLine(std::string& log, const uint8_t* bytes, uint32_t count)
{
    static constexpr char kHex[] = "0123456789abcdef";
    char line[64] = "raw bytes";
    size_t at = 9;
    for (uint32_t i = 0; i < count; i++) {
        if (at > sizeof line - 3) {
            log.append(line, at);
            at = 0;
        }
        line[at++] = ' ';
        line[at++] = kHex[bytes[i] >> 4];
        line[at++] = kHex[bytes[i] & 15];
    }
    line[at++] = '\n';
    log.append(line, at);
}
inline void addInfoLine(std::string& log, const char* text)
{
    log += "raw info ";
    log += text;
    log += '\n';
}

// The program's decoder shows raw packets through its core output.
class RecordingCoreOutput final : public STMCoreOutput {
public:
    explicit RecordingCoreOutput(std::string& log) : log_(log) {}
    bool rawPacketsShown() const override { return true; }
    void chunkInfoLine(const char* text) override { addInfoLine(log_, text); }
    void flushRawBytesLine(const uint8_t* bytes, uint32_t count) override
    {
        addBytesLine(log_, bytes, count);
    }
    // The line is empty whenever it is reset (nothing is appended to it):
    // resetting it shows nothing.
    void resetRawBytesLine() override {}
    void addChunkEndPacket(CoreSightTimestampState&, uint64_t probe_timestamp) override
    {
        log_ += "chunk end " + std::to_string(probe_timestamp) + "\n";
    }

private:
    std::string& log_;
};

// The reference decoder shows them through its raw-packet lines.
class RecordingLines final : public stm_reference::RawPacketLines {
public:
    explicit RecordingLines(std::string& log) : log_(log) {}
    void bytesLine(const uint8_t* bytes, uint32_t count) override { addBytesLine(log_, bytes, count); }
    void infoLine(const char* text) override { addInfoLine(log_, text); }

private:
    std::string& log_;
};

// One side: Support, Decoder, Writer and Chunk are the types of the
// program's decoder or of the reference decoder.
template <class Support, class Decoder, class Writer, class Chunk>
DecodeRecord runSide(const DiffCase& dc, const TraceConfigItems& items, const std::string& path)
{
    DecodeRecord rec;
    const std::string ready_path = path + ".ready";
    rec.steps.reserve(2 * dc.chunks.size());
    DiffRecorder r(dc.formatted_messages, dc.shingle);
    // Whether the file and its marker were there at the last look.
    bool file_seen = false;
    bool ready_seen = false;
    r.set_abs_timestamps_supported(dc.abs_timestamps);
    r.set_extra_timestamp_checks(dc.extra_timestamp_checks);
    r.set_hsst_tag(dc.hsst_tag);
    r.set_hsst_frame_start_bit(dc.hsst_frame_start_bit);
    {
        Support sup;
        RecordingCoreOutput output(r.text);
        RecordingLines lines(r.text);
        constexpr bool kReference = std::is_same_v<Decoder, stm_reference::STMChunkDecoder>;
        auto core = [&] {
            if constexpr (kReference)
                return static_cast<TracePlugin*>(nullptr);
            else
                return dc.raw_packets_shown ? static_cast<STMCoreOutput*>(&output) : nullptr;
        };
        Decoder dec(&sup, &r, core());
        if constexpr (kReference) {
            if (dc.raw_packets_shown) dec.show_raw_packets(&lines);
        }
        dec.configure_sink(&items);
        dec.drop_outputs();
        const uint32_t id_count = static_cast<uint32_t>(dc.ids.size() < 32 ? dc.ids.size() : 32);
        if constexpr (requires { sup.set_ids(dc.ids.data(), id_count); }) {
            // The program's support keeps its output configuration behind calls.
            sup.set_full_output(dc.output == Output::StmFull);
            sup.set_writer(std::make_unique<Writer>(path.c_str()));
            sup.set_ids(dc.ids.data(), id_count);
        } else {
            sup.full_output = dc.output == Output::StmFull;
            sup.writer = std::make_unique<Writer>(path.c_str());
            sup.id_count = static_cast<uint8_t>(id_count);
            for (size_t i = 0; i < id_count; i++) sup.ids[i] = dc.ids[i];
        }
        if constexpr (requires { dec.set_timestamp_mode(0u); })
            dec.set_timestamp_mode(dc.probe_timestamps ? 2u : 0u);
        else
            dec.timestamps.mode = dc.probe_timestamps ? 2 : 0;
        for (size_t i = 0; i < dc.chunks.size(); i++) {
            if (!dc.ids_again.empty() && i == dc.ids_again_at) {
                const auto n = static_cast<uint32_t>(std::min<size_t>(dc.ids_again.size(), 32));
                if constexpr (kReference) {
                    sup.id_count = static_cast<uint8_t>(n);
                    for (size_t k = 0; k < n; k++) sup.ids[k] = dc.ids_again[k];
                } else {
                    sup.set_ids(dc.ids_again.data(), n);
                }
            }
            const stm_test::CaptureChunk& ch = dc.chunks[i];
            bool cookie = i >= dc.start_cookie.size() || dc.start_cookie[i];
            dec.restore_state(cookie);
            Chunk c;
            c.data = ch.data.data();
            c.length = static_cast<uint32_t>(ch.data.size());
            c.first_chunk = ch.first;
            c.last_chunk = ch.last;
            JsValue* end = nullptr;
            if (dc.end_cookie_index >= 0 && i + 1 == dc.chunks.size()) {
                end = JsValue_NewObject();
                static_cast<void>(JsValue_ObjSet(end, "frame_offset", JsValue_NewInt64(dc.end_cookie_index)));
                static_cast<void>(JsValue_ObjSet(end, "frame_start_buffer_offset",
                                                 JsValue_NewInt64(dc.end_cookie_distance)));
                c.end_cookie = end;
            }
            std::string error;
            uint32_t stop = decodeChunk(dec, c, &items, &error);
            if (end) JsValue_Free(end);
            // The writer only appends to its file within a trace (a trace's
            // first chunk opens it anew): its size after every decode and its
            // bytes at the trace's end show every state it was in.
            const int64_t size = fileSize(path);
            const bool ready = fileSize(ready_path) >= 0;
            std::string& step = rec.steps.emplace_back();
            step.reserve(48 + error.size() + 64 * id_count);
            step += "stop ";
            appendNumber(step, stop);
            step += " error '";
            step += error;
            step += "' file ";
            if (size >= 0)
                appendNumber(step, static_cast<uint64_t>(size));
            else
                step += '-';
            if (ready) step += " ready";
            for (size_t k = 0; dc.stream_timestamps && k < id_count; k++) {
                const auto* s = [&] {
                    if constexpr (kReference)
                        return sup.extractor.stream_by_id(dc.ids[k]);
                    else
                        return sup.extractor().stream_by_id(dc.ids[k]);
                }();
                step += ' ';
                if (s)
                    appendNumber(step, s->current_timestamp);
                else
                    step += '-';
                // The ID's parser: the timestamp its packets' fields give.
                const auto& p = [&]() -> const auto&
                {
                    if constexpr (kReference)
                        return sup.parsers[k];
                    else
                        return sup.parser(static_cast<uint32_t>(k));
                }
                ();
                step += '/';
                appendNumber(step, p.timestamp);
                step += '/';
                appendNumber(step, p.last_timestamp);
                step += p.timestamp_seen ? '+' : '-';
            }
            if (i + 1 == dc.chunks.size() || dc.chunks[i + 1].first) {
                bool exists = false;
                rec.steps.push_back(readWhole(path, &exists));
            }
            file_seen = size >= 0;
            ready_seen = ready;
        }
    }
    // The next decode in the directory starts without them (a writer that
    // opens no file leaves none, and none of an earlier decode is taken for
    // its own); only the writer's open() makes the file.
    if (file_seen) unlink(path.c_str());
    if (ready_seen) unlink(ready_path.c_str());
    rec.log = std::move(r.text);
    return rec;
}

// Empty when both decoders agree, else what differs first.
inline std::string compareDecodes(const DiffCase& dc, const std::string& dir)
{
    // The switch is set only for the decodes that ask for the checks.
    const int checks = GSwitch_Get(&gsw_TraceSpoolExtraTimestampChecks);
    const int wanted = dc.extra_timestamp_checks ? 1 : 0;
    if (checks != wanted) GSwitch_Set(&gsw_TraceSpoolExtraTimestampChecks, wanted);
    // Both sides read the same items (neither changes them).
    TraceConfigItems items;
    addItems(items, dc);
    // The files of each side in the directory (named once per directory).
    static std::string named_dir, program_path, reference_path;
    if (named_dir != dir) {
        named_dir = dir;
        program_path = dir + "/program.bin";
        reference_path = dir + "/reference.bin";
    }
    DecodeRecord now = runSide<TracePluginSTMSupport, STMChunkDecoder, CoreSightFileWriter, STMChunk>(
        dc, items, program_path);
    DecodeRecord ref =
        runSide<stm_reference::TracePluginSTMSupport, stm_reference::STMChunkDecoder,
                stm_reference::CoreSightFileWriter, stm_reference::STMChunk>(dc, items, reference_path);
    if (checks != wanted) GSwitch_Set(&gsw_TraceSpoolExtraTimestampChecks, checks);
    static const std::string kNone = "(none)";
    for (size_t i = 0; i < now.steps.size() || i < ref.steps.size(); i++) {
        const std::string* a = i < now.steps.size() ? &now.steps[i] : &kNone;
        const std::string* b = i < ref.steps.size() ? &ref.steps[i] : &kNone;
        if (*a != *b) {
            if (getenv("STM_DIFF_DUMP")) {
                a = &now.steps.back();
                b = &ref.steps.back();
                FILE* fa = fopen("/tmp/stm_diff_program.bin", "wb");
                fwrite(a->data(), 1, a->size(), fa);
                fclose(fa);
                FILE* fb = fopen("/tmp/stm_diff_reference.bin", "wb");
                fwrite(b->data(), 1, b->size(), fb);
                fclose(fb);
            }
            if (a->size() > 200 || b->size() > 200) {
                size_t k = 0;
                while (k < a->size() && k < b->size() && (*a)[k] == (*b)[k]) k++;
                return "decode " + std::to_string(i) + ": output files differ from byte " +
                       std::to_string(k) + " (sizes " + std::to_string(a->size()) + " and " +
                       std::to_string(b->size()) + ")";
            }
            return "decode " + std::to_string(i) + ": program '" + *a + "', reference '" + *b + "'";
        }
    }
    if (now.log != ref.log) {
        size_t k = 0;
        while (k < now.log.size() && k < ref.log.size() && now.log[k] == ref.log[k]) k++;
        const auto n = static_cast<size_t>(
            std::count(now.log.begin(), now.log.begin() + static_cast<std::ptrdiff_t>(k), '\n'));
        return "report " + std::to_string(n) + ": program '" + lineOf(now.log, n) + "', reference '" +
               lineOf(ref.log, n) + "'";
    }
    return "";
}

}  // namespace stm_diff
