#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dbserv/trace/trace_plugins/stm/fifo_decode_memory.h"
#include "dbserv/trace/trace_plugins/stm/stp_async_scan.h"
#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/traceconfigitems_coresight.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_format.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_number.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/platform/platform_host.h"

namespace {

// Frames are collected here and handed to the file in large writes.
constexpr size_t kWriterBuffer = 1u << 20;
// The buffer's first storage; it doubles as needed up to kWriterBuffer.
constexpr size_t kWriterFirstStorage = 4096;

std::string ready_name(const std::string& name)
{
    return name + ".ready";
}

// A bound as the messages give it: whole seconds, else milliseconds.
std::string bound_text(int64_t ms)
{
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
    return std::to_string(ms) + " ms";
}

// The regular files and FIFOs that writers have open, by what they are: one
// writer of a file at a time in the process (a device such as /dev/null is
// shared).
std::map<gen_file_key, const CoreSightFileWriter*>& open_files()
{
    static auto* files = new std::map<gen_file_key, const CoreSightFileWriter*>;
    return *files;
}

using UnreadTrace = FifoDecodeMemory::UnreadTrace;

bool takes_one_writer(gen_output_kind kind)
{
    return kind == GEN_OUTPUT_REGULAR || kind == GEN_OUTPUT_FIFO;
}

}  // namespace

// ---- the writer --------------------------------------------------------------------

CoreSightFileWriter::CoreSightFileWriter(const char* name) : name_(name ? name : "") {}

CoreSightFileWriter::~CoreSightFileWriter()
{
    // A writer given up (a new configuration, a connection that ended) in
    // the middle of a trace leaves it unfinished.
    close_unfinished_trace();
}

void CoreSightFileWriter::close_unfinished_trace()
{
    if (!file_) return;
    put_line_whole();
    drain_buffer();
    // (A write that failed there closed a file that a reader drains.)
    if (!file_) return;
    // A FIFO's reader still in that trace's bytes would get the next
    // trace's straight after them, with no end of input between: the
    // unfinished trace is remembered as a failed one is, so that the next
    // trace's open checks its pipe. (A regular file is simply rewritten; a
    // trace that wrote nothing left nothing in the pipe to be followed.)
    if (wrote_this_trace_)
        remember_decode(after_last_chunk_ ? UnreadTrace::kAfterLastChunk : UnreadTrace::kUnfinished, true,
                        fifo_hold_);
    if (!close_file()) close_failed();
}

void CoreSightFileWriter::remember_decode(FifoDecodeMemory::UnreadTrace trace, bool replace, FifoHold& hold)
{
    if (reader_drains_ && have_fifo_)
        FifoDecodeMemory::record(fifo_, trace, replace, hold, name_, reader_stall_ms_);
}

void CoreSightFileWriter::begin_output()
{
    // A file still open here belongs to a trace whose decode never reached
    // its last chunk: close it (without a marker) so that this trace's first
    // byte opens and replaces it instead of appending to it.
    close_unfinished_trace();
    wrote_this_trace_ = false;
    buffered_ = 0;
    fmt_ = {};
    line_live_ = false;
    opened_this_trace_ = false;
    closed_at_failure_ = false;
    held_by_old_marker_ = false;
    finished_ = false;
    after_last_chunk_ = false;
    failed_ = false;
    error_.clear();
    refused_in_use_ = false;
    chunks_since_in_use_ = 0;
    // (A writer given no name opens no file and makes no marker: ".ready"
    // in the working directory is none of its own.)
    if (!name_.empty()) remove_old_marker();
}

void CoreSightFileWriter::remove_old_marker()
{
    const std::string ready = ready_name(name_);
    if (gen_remove_if_present(ready.c_str()) == 0) return;
    // A reader that waits for the marker would take the file as complete
    // while this trace rewrites it: the file is left as it is instead.
    const std::string text = "Unable to remove " + ready + ": " + std::strerror(errno) + "; " + name_ +
                             " is not written while its old marker stands";
    if (error_.empty()) error_ = text;
    gen_error("%s", text.c_str());
    failed_ = true;
    held_by_old_marker_ = true;
}

void CoreSightFileWriter::note_error(const char* what, const std::string& reason)
{
    const int saved = errno;
    if (error_.empty())
        error_ = std::string(what) + " " + name_ + ": " + (reason.empty() ? std::strerror(saved) : reason);
    errno = saved;
}

void CoreSightFileWriter::write_failed(const std::string& reason)
{
    const std::string why = reason.empty() ? std::strerror(errno) : reason;
    note_error("Unable to write", why);
    gen_error("Unable to write %s: %s", name_.c_str(), why.c_str());
    failed_ = true;
    // The next trace does not follow this one into the pipe while its
    // reader may still be in this one's bytes (see open); a decode
    // remembered already keeps its place.
    remember_decode(UnreadTrace::kFailed, false, fifo_hold_);
    // What a reader's pipe still holds of this trace is lost with the last
    // descriptor of the pipe: closed now, so that a reader that replaces a
    // stalled one gets none of it, but its next trace from the start. A
    // regular file is closed too: the trace writes nothing more, and
    // another decode may write the file from now on (see open). The rest
    // of the trace opens nothing (see is_open).
    if (file_) {
        static_cast<void>(close_file());
        closed_at_failure_ = true;
    }
}

FILE* CoreSightFileWriter::open_file(gen_output_kind named, std::string* refusal)
{
    refusal->clear();
    wants_reader_ = false;
    // The reply and warning streams' files are told before the open, which
    // would empty a regular file and the replies or warnings in it.
    if (named == GEN_OUTPUT_REPLY || named == GEN_OUTPUT_WARNINGS) {
        *refusal = named == GEN_OUTPUT_REPLY ? kReplyStreamRefusal : kWarningStreamRefusal;
        return nullptr;
    }
    // The name comes from the trace server, which may have made it a FIFO:
    // an open that waited for a reader would stop the whole process.
    FILE* f = V_fopen_nowait(name_.c_str(), "wb");
    if (!f) {
        wants_reader_ = errno == ENXIO && named == GEN_OUTPUT_FIFO;
        if (wants_reader_) {
            const int reason = errno;
            FifoDecodeMemory::noReaderAt(name_);
            errno = reason;
        }
        return nullptr;
    }
    gen_file_key key;
    const gen_output_kind kind = gen_output_kind_of_stream(f, &key);
    if (kind == GEN_OUTPUT_TERMINAL || kind == GEN_OUTPUT_REPLY || kind == GEN_OUTPUT_WARNINGS) {
        *refusal = kind == GEN_OUTPUT_TERMINAL ? kTerminalRefusal
                   : kind == GEN_OUTPUT_REPLY  ? kReplyStreamRefusal
                                               : kWarningStreamRefusal;
        static_cast<void>(V_fclose(f));
        return nullptr;
    }
    // A FIFO's reader takes the output at its own pace; the descriptor
    // never waits, so the writes wait for it themselves. A marker is made
    // beside a regular file or a FIFO only, never beside a device, and
    // never in the system's folders of special files, whatever the name
    // leads to there (/dev/stdout sent to a log file, /proc/self/fd/N).
    reader_drains_ = kind != GEN_OUTPUT_REGULAR;
    ready_marker_ = kind != GEN_OUTPUT_OTHER && !gen_name_in_system_folder(name_.c_str());
    have_fifo_ = kind == GEN_OUTPUT_FIFO;
    fifo_ = key;
    // The FIFO written, held for the memory of its decode (see
    // FifoDecodeMemory), whatever its names lead to by the time it ends;
    // given up with the file unless the decode is remembered.
    fifo_hold_ = have_fifo_ ? FifoDecodeMemory::holdWritten(f, name_) : FifoHold();
    claimed_ = takes_one_writer(kind);
    if (claimed_) {
        claim_ = key;
        open_files()[key] = this;
    }
    return f;
}

void CoreSightFileWriter::open_failed(const std::string& refusal)
{
    note_error("Unable to open", refusal);
    if (!refusal.empty())
        gen_error("Unable to open %s: %s", name_.c_str(), refusal.c_str());
    else
        gen_syserror("Unable to open %s", name_.c_str());
}

bool CoreSightFileWriter::open()
{
    if (file_) return true;
    if (finished_) {
        // The trace's last chunk is done and its ".ready" made, yet a chunk
        // of it goes on (no first chunk came): the file is rewritten (or
        // the FIFO written again) only once that marker is gone, as at a
        // first chunk, and these bytes are no whole trace (see finish).
        finished_ = false;
        after_last_chunk_ = true;
        wrote_this_trace_ = false;
        // The file starts afresh, so its frames start afresh too: the
        // first one names the ID in force again, or a reader of the file
        // would give its bytes to no source.
        fmt_ = {};
        line_live_ = false;
        if (!name_.empty()) remove_old_marker();
        if (held_by_old_marker_) return true;  // the file is left as it is (see is_open)
    }
    std::string refusal;
    const Opened opened = open_checked(&refusal);
    if (opened == Opened::kFailed) {
        // (The switch's first reading loads the switch files, which may
        // change errno: the open's reason is kept across it.)
        const int reason = errno;
        const bool report = GSwitch_Get(&gsw_CoreSightFileWriterErrorOnFailedOpen);
        errno = reason;
        if (report)
            open_failed(refusal);
        else
            note_error("Unable to open", refusal);
        return false;
    }
    // (A refused trace holds the file as is_open says, unopened.)
    opened_this_trace_ = true;
    buffered_ = 0;
    return true;
}

CoreSightFileWriter::Opened CoreSightFileWriter::open_checked(std::string* refusal)
{
    gen_file_key key;
    const gen_output_kind named =
        name_.empty() ? GEN_OUTPUT_UNKNOWN : gen_output_kind_of_name(name_.c_str(), &key);
    // One writer of a file at a time: the other's decode goes on unharmed.
    if (takes_one_writer(named)) {
        const auto other = open_files().find(key);
        if (other != open_files().end() && other->second != this) {
            // (Told so only when it is the trace's first failure.)
            refused_in_use_ = error_.empty();
            refuse("Unable to open", kFileInUse);
            return Opened::kRefused;
        }
    }
    // A FIFO whose decode the process remembers: refused while its reader
    // may still be in that decode's bytes, without opening it for writing,
    // which would wake a reader waiting in its own open (see
    // FifoDecodeMemory).
    const uint64_t now = clock_ ? clock_() : kvt_monotonic_ms();
    bool judged = false;
    if (named == GEN_OUTPUT_FIFO) {
        const FifoDecodeMemory::Verdict verdict =
            FifoDecodeMemory::judgeBeforeOpen(key, name_, reader_stall_ms_, now);
        if (verdict.what == FifoDecodeMemory::Verdict::kRefuse) {
            refuse("Unable to write", verdict.reason);
            return Opened::kRefused;
        }
        judged = verdict.what == FifoDecodeMemory::Verdict::kOpen;
    }
    file_ = open_file(named, refusal);
    if (!file_) return Opened::kFailed;
    if (have_fifo_ && !judged) {
        const std::string reason =
            FifoDecodeMemory::judgeWrittenEnd(fifo_, file_, name_, reader_stall_ms_, now);
        if (!reason.empty()) {
            refuse("Unable to write", reason);
            return Opened::kRefused;
        }
    }
    return Opened::kOpened;
}

void CoreSightFileWriter::refuse(const char* what, const std::string& reason)
{
    note_error(what, reason);
    gen_error("%s %s: %s", what, name_.c_str(), reason.c_str());
    failed_ = true;
    if (file_) static_cast<void>(close_file());
    closed_at_failure_ = true;
}

void CoreSightFileWriter::drain_buffer()
{
    if (buffered_ == 0) return;
    if (file_ && !failed_) write_out(buffer_.get(), buffered_);
    buffered_ = 0;
}

void CoreSightFileWriter::write_out(const uint8_t* bytes, size_t n)
{
    if (n > 0) wrote_this_trace_ = true;
    if (!reader_drains_) {
        if (std::fwrite(bytes, 1, n, file_) != n) write_failed();
        return;
    }
    std::string reason;
    switch (gen_write_waiting(file_, bytes, n, reader_stall_ms_, &wait_left_ms_)) {
        case GEN_WAIT_WRITE_DONE:
            return;
        case GEN_WAIT_WRITE_FAILED:
            write_failed();
            return;
        case GEN_WAIT_WRITE_STALLED:
            reason =
                "the reader stopped taking data (nothing taken for " + bound_text(reader_stall_ms_) + ")";
            break;
        case GEN_WAIT_WRITE_OVERTIME:
            reason = "the reader does not keep up (one Decode's writes waited " +
                     bound_text(reader_wait_ms_) + " for it in all)";
            break;
        case GEN_WAIT_WRITE_DEADLINE:
            reason =
                "the reader does not keep up (other trace servers' requests could wait no longer for "
                "readers, and then it took nothing for " +
                bound_text(GEN_WRITE_KEEP_UP_MS) + ")";
            break;
        case GEN_WAIT_WRITE_GRACE:
            reason =
                "the reader does not keep up (other trace servers' requests could wait no longer for "
                "readers, and then the writes waited " +
                bound_text(GEN_WRITE_OVERDUE_GRACE_MS) + " more for it in all)";
            break;
    }
    if (reason.empty()) {
        write_failed();  // (no other result)
        return;
    }
    // The reader failed the file: remembered for the next open (see open).
    write_failed(reason);
    if (have_fifo_) FifoDecodeMemory::noteReaderFailure(fifo_, std::move(reason));
}

void CoreSightFileWriter::grow(size_t end)
{
    size_t size = capacity_ == 0 ? kWriterFirstStorage : capacity_;
    while (size < end && size < kWriterBuffer) size *= 2;
    if (size > kWriterBuffer) size = kWriterBuffer;
    std::unique_ptr<uint8_t[]> larger(new uint8_t[size]);
    if (buffered_ > 0) std::memcpy(larger.get(), buffer_.get(), buffered_);
    buffer_ = std::move(larger);
    capacity_ = size;
}

void CoreSightFileWriter::put(const uint8_t* bytes, uint32_t n)
{
    if (!file_) return;
    if (n > kWriterBuffer - buffered_) drain_buffer();
    if (n > kWriterBuffer) {
        // Larger than the whole buffer (raw data): straight to the file.
        if (!failed_) write_out(bytes, n);
        return;
    }
    room_for(buffered_ + n);
    std::memcpy(buffer_.get() + buffered_, bytes, n);
    buffered_ += n;
}

void CoreSightFileWriter::put_frame()
{
    if (fmt_.waiting_for_id) GEN_ASSERT(false, "tried to write frame while waiting for new id");
    if (file_ && buffered_ + 16 <= capacity_) {
        // The common case: a fixed-size copy into the buffer's storage
        // (put drains or grows it when the frame does not fit).
        std::memcpy(buffer_.get() + buffered_, fmt_.frame.data(), 16);
        buffered_ += 16;
    } else {
        put(fmt_.frame.data(), 16);
    }
    fmt_.frame.fill(0);
    fmt_.cs_count = 0;
}

void CoreSightFileWriter::write(const uint8_t* bytes, uint32_t n, uint8_t id)
{
    if (line_live_) settle_line();
    if (fmt_.waiting_for_id && id != fmt_.current_id) {
        fmt_.frame[fmt_.reserved_pos] = static_cast<uint8_t>(id * 2 + 1);
        set_aux(fmt_.reserved_pos, 1);
        fmt_.waiting_for_id = false;
    } else if (fmt_.waiting_for_id) {
        uint8_t d = fmt_.frame[fmt_.reserved_pos + 1];
        fmt_.frame[fmt_.reserved_pos] = static_cast<uint8_t>(d & 0xFE);
        set_aux(fmt_.reserved_pos, d & 1);
        fmt_.frame[fmt_.reserved_pos + 1] = 0;
        fmt_.cs_count--;
        fmt_.waiting_for_id = false;
    } else if (id != fmt_.current_id) {
        fmt_.frame[fmt_.cs_count] = static_cast<uint8_t>(id * 2 + 1);
        set_aux(fmt_.cs_count, 0);
        fmt_.cs_count++;
    }
    fmt_.current_id = id;
    if (fmt_.cs_count >= 16) GEN_ASSERT(false, "cs_count >= 16");
    if (fmt_.cs_count == 15) put_frame();
    for (uint32_t i = 0; i < n; i++) {
        if (i + 1 == n && (fmt_.cs_count & 1) == 0 && fmt_.cs_count != 14) {
            fmt_.reserved_pos = fmt_.cs_count;
            fmt_.cs_count++;
            fmt_.waiting_for_id = true;
        }
        uint8_t b = bytes[i];
        if ((fmt_.cs_count & 1) == 0) {
            set_aux(fmt_.cs_count, b & 1);
            b = static_cast<uint8_t>(b & 0xFE);
        }
        fmt_.frame[fmt_.cs_count] = b;
        fmt_.cs_count++;
        if (fmt_.cs_count >= 16) GEN_ASSERT(false, "cs_count >= 16");
        if (fmt_.cs_count == 15) put_frame();
    }
}

// Inlined into write_span's whole-frame loop, the one caller: a call per
// frame costs a third of the full-output decode's writing.
[[gnu::always_inline]] inline void CoreSightFileWriter::put_whole_frame(const uint8_t* b, bool readable16)
{
    // Bytes 0-7 and 8-14 as two little-endian words: the even positions
    // (bytes 0, 2, 4, 6 of each word) lose bit 0 to the auxiliary byte,
    // gathered by one multiplication into bits 48-51.
    uint64_t w0 = 0;
    uint64_t w1 = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&w0, b, 8);
        if (readable16) {
            std::memcpy(&w1, b + 8, 8);  // byte 15 is masked off below
        } else {
            std::memcpy(&w1, b + 8, 7);
        }
    } else {
        for (unsigned k = 0; k < 8; k++) w0 |= static_cast<uint64_t>(b[k]) << (8 * k);
        for (unsigned k = 0; k < 7; k++) w1 |= static_cast<uint64_t>(b[8 + k]) << (8 * k);
    }
    constexpr uint64_t kEvenLow = 0x0001000100010001ULL;
    constexpr uint64_t kGather = 0x0001000200040008ULL;
    const uint64_t aux =
        (((w0 & kEvenLow) * kGather) >> 48 & 0xF) | (((w1 & kEvenLow) * kGather) >> 44 & 0xF0);
    w0 &= 0xFFFEFFFEFFFEFFFEULL;
    w1 = (w1 & 0x00FEFFFEFFFEFFFEULL) | (aux << 56);
    uint8_t* out = fmt_.frame.data();
    if (file_ && buffered_ + 16 <= capacity_) out = buffer_.get() + buffered_;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &w0, 8);
        std::memcpy(out + 8, &w1, 8);
    } else {
        for (unsigned k = 0; k < 8; k++) out[k] = static_cast<uint8_t>(w0 >> (8 * k));
        for (unsigned k = 0; k < 8; k++) out[8 + k] = static_cast<uint8_t>(w1 >> (8 * k));
    }
    if (out == fmt_.frame.data()) {
        put(fmt_.frame.data(), 16);
        fmt_.frame.fill(0);
    } else {
        buffered_ += 16;
    }
}

void CoreSightFileWriter::write_span(const uint8_t* bytes, size_t n, uint8_t id)
{
    if (line_live_) settle_line();
    // An ID change and a reserved position go through write_byte (at most
    // two bytes); after them the ID is the one in force and no position is
    // reserved.
    while (n > 0 && (id != fmt_.current_id || fmt_.waiting_for_id)) {
        write_byte(*bytes++, id);
        n--;
    }
    // Bytes followed by another of the span go to their positions in place:
    // an even position gives its low bit to the auxiliary byte, as a
    // reserved position does once the next byte of the ID fills it.
    auto place = [&](size_t count) {
        uint8_t* f = fmt_.frame.data();
        uint32_t c = fmt_.cs_count;
        uint32_t aux = f[15];
        for (size_t k = 0; k < count; k++) {
            const uint8_t b = bytes[k];
            if (c & 1) {
                f[c] = b;
            } else {
                const uint32_t mask = 1u << (c / 2);
                aux = (aux & ~mask) | ((b & 1u) ? mask : 0u);
                f[c] = static_cast<uint8_t>(b & 0xFE);
            }
            if (++c == 15) {
                f[15] = static_cast<uint8_t>(aux);
                fmt_.cs_count = 15;
                put_frame();
                c = 0;
                aux = 0;
            }
        }
        f[15] = static_cast<uint8_t>(aux);
        fmt_.cs_count = static_cast<uint8_t>(c);
        bytes += count;
        n -= count;
    };
    if (n > 0 && fmt_.cs_count != 0) {
        const size_t room = 15u - fmt_.cs_count;
        place(n - 1 < room ? n - 1 : room);
    }
    // Fifteen bytes of one ID fill a frame completely (the last one goes to
    // position 14), whatever follows them.
    if (fmt_.cs_count == 0)
        for (; n >= 15; n -= 15, bytes += 15) put_whole_frame(bytes, n >= 16);
    // The last byte may have to reserve a position.
    if (n > 1) place(n - 1);
    if (n > 0) write_byte(*bytes, id);
}

namespace {

#if defined(__SSE2__)
using coresight_frame_bytes::load128;
using coresight_frame_bytes::store128;
#endif

#if !defined(__SSE2__)
// Bit 0 of the even positions' bytes of 15 slots (two little-endian words)
// as eight bits in bits 56-63 (the rest 0): the second word's bits moved up
// by four beside the first's, one multiplication puts the bit of byte 2j of
// the first word at bit 48 + j and that of the second at bit 52 + j (the
// other products fall below bit 48, one bit each at distinct places, or
// beyond bit 63).
inline uint64_t gather_even_top(uint64_t w0, uint64_t w1)
{
    using namespace coresight_frame_bytes;
    constexpr uint64_t kGather = 0x0001000200040008ULL;
    return (((w0 & kEvenLow) | (w1 & kEvenLow) << 4) * kGather) >> 48 << 56;
}
#endif

// A frame from 15 slots of write_pieces's line and their marks: every even
// position gives its slot's bit 0 to the auxiliary byte and takes its
// mark's (1 for a kept position: an ID, or a byte final before the call).
// (The 16th slot and mark, the next frame's first, are read and replaced by
// the auxiliary byte; the gather reads the even bytes only.)
inline void make_line_frame(const uint8_t* from, const uint8_t* marks, uint8_t* to)
{
#if defined(__SSE2__)
    // With the baseline vector unit of x86-64: bit 0 of each even byte (the
    // low byte of each 16-bit lane) moved to the lane's sign, the lanes
    // packed to bytes with saturation (0x8000 -> 0x80, 0 -> 0) and their
    // signs taken as one mask.
    const __m128i v = load128(from);
    const __m128i m = load128(marks);
    const __m128i low = _mm_slli_epi16(v, 15);
    const int aux = _mm_movemask_epi8(_mm_packs_epi16(low, low));
    const __m128i kept = _mm_or_si128(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFFFE))), m);
    store128(to, kept);
    to[15] = static_cast<uint8_t>(aux);
#else
    using namespace coresight_frame_bytes;
    constexpr uint64_t kOddWhole = ~kEvenLow;  // bit 0 of the even bytes cleared
    constexpr uint64_t kFifteen = 0x00FFFFFFFFFFFFFFULL;
    const uint64_t w0 = load_le64(from);
    const uint64_t w1 = load_le64(from + 8);
    store_le64(to, (w0 & kOddWhole) | load_le64(marks));
    store_le64(to + 8, (((w1 & kOddWhole) | load_le64(marks + 8)) & kFifteen) | gather_even_top(w0, w1));
#endif
}

// make_line_frame for a line where write_turns may have laid an ID on an
// odd position (its mark 1): it goes to the even position before it and
// the byte there moves up to the ID's (the reserved position of write); it
// applies after that byte (auxiliary bit 1). Then every even position gives
// its slot's bit 0 to the auxiliary byte and takes its mark's (1 for an ID
// or a byte final before the call). (The 16th slot and mark, the next
// frame's first, are read and left out.)
inline void make_line_frame_moving_ids(const uint8_t* from, const uint8_t* marks, uint8_t* to)
{
#if defined(__SSE2__)
    // With the baseline vector unit of x86-64, in 16-bit lanes of an even
    // and an odd position: the lanes with an ID at the odd one swap their
    // bytes; the even bytes' bit 0 moved to the lanes' signs, the lanes
    // packed to bytes with saturation (0x8000 -> 0x80, 0 -> 0) and their
    // signs taken as one mask give the auxiliary byte.
    const __m128i v = load128(from);
    const __m128i m =
        _mm_and_si128(load128(marks), _mm_set_epi8(0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1));
    const __m128i odd_id = _mm_and_si128(m, _mm_set1_epi16(0x0100));
    const __m128i swap = _mm_cmpeq_epi16(odd_id, _mm_set1_epi16(0x0100));
    const __m128i swapped = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    const __m128i ids_moved = _mm_srli_epi16(odd_id, 8);
    const __m128i w =
        _mm_or_si128(_mm_or_si128(_mm_and_si128(swap, swapped), _mm_andnot_si128(swap, v)), ids_moved);
    const __m128i even_marks = _mm_or_si128(_mm_and_si128(m, _mm_set1_epi16(0x0001)), ids_moved);
    const __m128i low = _mm_slli_epi16(w, 15);
    const int aux = _mm_movemask_epi8(_mm_packs_epi16(low, low));
    const __m128i kept =
        _mm_or_si128(_mm_and_si128(w, _mm_set1_epi16(static_cast<short>(0xFFFE))), even_marks);
    store128(to, kept);
    to[15] = static_cast<uint8_t>(aux);
#else
    // The same in words of four lanes.
    using namespace coresight_frame_bytes;
    constexpr uint64_t kOddLow = kEvenLow << 8;
    constexpr uint64_t kOddWhole = ~kEvenLow;  // bit 0 of the even bytes cleared
    constexpr uint64_t kFifteen = 0x00FFFFFFFFFFFFFFULL;
    constexpr uint64_t kEvenBytes = kEvenLow * 0xFF;
    auto lanes = [](uint64_t v, uint64_t m, uint64_t* marks_out) {
        const uint64_t odd_id = m & kOddLow;
        const uint64_t swap = (odd_id >> 8) * 0xFFFF;
        const uint64_t swapped = ((v << 8) & ~kEvenBytes) | ((v >> 8) & kEvenBytes);
        *marks_out = (m & kEvenLow) | odd_id >> 8;
        return (swapped & swap) | (v & ~swap) | odd_id >> 8;
    };
    uint64_t m0 = 0;
    uint64_t m1 = 0;
    const uint64_t w0 = lanes(load_le64(from), load_le64(marks), &m0);
    const uint64_t w1 = lanes(load_le64(from + 8), load_le64(marks + 8) & kFifteen, &m1);
    store_le64(to, (w0 & kOddWhole) | m0);
    store_le64(to + 8, (((w1 & kOddWhole) | m1) & kFifteen) | gather_even_top(w0, w1));
#endif
}

// The position parity of each line slot s (position s % 15): 15 being odd,
// that of s and of its frame s / 15 together.
constexpr auto kSlotOdd = [] {
    std::array<uint8_t, CoreSightFileWriter::kLineSlots> t{};
    for (uint32_t s = 0; s < t.size(); s++) t[s] = static_cast<uint8_t>((s ^ (s / 15)) & 1);
    return t;
}();

// The keys of one word of write_turns's turns whose pieces may be laid as
// one with the next key's: a key whose next key (in turn order) is of the
// same lane has its piece and the next one back to back in the lane's
// output with no ID change between them, so the next key's piece taken from
// where the lane's piece before the first ended lays the same slots. In a
// word of keys, round after round of g lanes (g a power of two), a key is
// of the lane of its bit's place in its round; the next key of the last
// key of a round is the first key of the next round that has one. (The
// last key of a word keeps its piece: the next word is not looked at.)
struct RoundMasks {
    uint32_t g = 1;      // lanes per round
    uint64_t first = 0;  // each round's first bit
    // Per step j: the bits 2^j below the end of their round (low) and 2^j
    // above its start (high).
    std::array<uint64_t, 5> low{};
    std::array<uint64_t, 5> high{};
};

// The masks for 2^steps lanes per round (steps at most 5).
constexpr RoundMasks round_masks(uint32_t steps)
{
    RoundMasks m;
    m.g = 1u << steps;
    for (uint32_t i = 0; i < 64; i++) {
        const uint32_t at = i % m.g;
        if (at == 0) m.first |= uint64_t{1} << i;
        for (uint32_t j = 0; j < steps; j++) {
            if (at + (1u << j) < m.g) m.low[j] |= uint64_t{1} << i;
            if (at >= (1u << j)) m.high[j] |= uint64_t{1} << i;
        }
    }
    return m;
}

// The keys of w less those whose piece goes with the next key's (see
// RoundMasks), in bit steps over all rounds at once, for 2^kSteps lanes per
// round.
template <uint32_t kSteps>
inline uint64_t merge_lane_runs(uint64_t w)
{
    static constexpr RoundMasks m = round_masks(kSteps);
    // Each key's bit spread to the bits below it (down) and above it (up) in
    // its round.
    uint64_t down = w;
    uint64_t up = w;
    for (uint32_t j = 0; j < kSteps; j++) {
        down |= (down >> (1u << j)) & m.low[j];
        up |= (up << (1u << j)) & m.high[j];
    }
    const uint64_t last = w & ~((down >> 1) & m.low[0]);
    const uint64_t first = w & ~((up << 1) & m.high[0]);
    // The first key of the next round that has one, moved down to each
    // round: from the next round, then from twice as far for the rounds
    // still without one, and so on up to eight rounds on (the next key is
    // seldom further; a key whose next one is further keeps its piece).
    constexpr uint64_t kOnes = (uint64_t{1} << m.g) - 1;
    uint64_t next = first >> m.g;
    uint64_t found = (down & m.first) >> m.g;
    for (uint32_t reach = 1; reach < 8 && reach < 64 / m.g - 1; reach *= 2) {
        const uint32_t by = reach * m.g;
        const uint64_t without = (~found & m.first) * kOnes;
        next |= (next >> by) & without;
        found |= found >> by;
    }
    return w & ~(last & next);
}

// Two slots from the low 16 bits of v, the low byte first.
inline void store_le16(uint8_t* p, uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        const auto w = static_cast<uint16_t>(v);
        std::memcpy(p, &w, 2);
    } else {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
}

}  // namespace

void CoreSightFileWriter::put_line_frames(uint32_t frames)
{
    using namespace coresight_frame_bytes;
    PiecesScratch& sc = *pieces_;
    uint8_t* const line = sc.line();
    // Each frame's marks are cleared once it is made, with the byte before
    // them (the frame before's last mark, or the line's last slot, which no
    // piece reaches): one 16-byte store.
    auto clear = [](uint8_t* m) { std::memset(m - 1, 0, 16); };
    auto make = [&](auto make_frame) {
        if (file_ && 16u * frames <= kWriterBuffer - buffered_) {
            room_for(buffered_ + 16u * frames);
            uint8_t* to = buffer_.get() + buffered_;
            uint8_t* const to_end = to + 16u * frames;
            for (uint8_t* from = line; to != to_end; to += 16, from += 15) {
                make_frame(from, from + kMarksAt, to);
                clear(from + kMarksAt);
            }
            buffered_ += 16u * frames;
        } else {
            for (uint32_t k = 0; k < frames; k++) {
                uint8_t frame[16];
                make_frame(line + 15 * k, line + 15 * k + kMarksAt, frame);
                clear(line + 15 * k + kMarksAt);
                put(frame, 16);
            }
        }
    };
    if (line_odd_ids_)
        make(make_line_frame_moving_ids);
    else
        make(make_line_frame);
    // The partial frame moves to the front of the line, its marks with it.
    uint8_t* const marks = sc.marks();
    copy16(line, line + 15 * frames);
    copy16(marks, marks + 15 * frames);
    clear(marks + 15 * frames);
}

uint32_t CoreSightFileWriter::start_line()
{
    // The bytes and ID changes are laid out on a line of slots first (slot
    // s is position s % 15 of frame s / 15), then whole frames are made from
    // it with word steps. An ID always lands on an even position: when the
    // slot due is odd, the byte before it (the last of the piece before, at
    // an even position) moves up and the ID takes its place, as a change
    // after the byte that follows it (the reserved position of write). The
    // even positions that hold an ID or were final before the call are
    // kept: their slot's bit 0 is their auxiliary bit and their mark is
    // their own bit 0 (1). Every other even position gives its bit 0 to the
    // auxiliary byte (its mark is 0).
    using namespace coresight_frame_bytes;
    if (!pieces_) pieces_ = std::make_unique<PiecesScratch>();
    PiecesScratch& sc = *pieces_;
    uint8_t* line = sc.line();
    uint8_t* marks = sc.marks();
    // The partial frame starts the line, taken from the formatter (a byte
    // waiting at the position after a reserved one goes back to the
    // reserved one); while the line is live it is there from the call
    // before.
    const uint32_t c0 = fmt_.waiting_for_id ? fmt_.reserved_pos : fmt_.cs_count;
    copy16(line, fmt_.frame.data());
    line[15] = 0;
    if (fmt_.waiting_for_id) {
        line[c0] = fmt_.frame[c0 + 1];
        line[c0 + 1] = 0;
    }
    std::memset(marks, 0, 32);
    for (uint32_t j = 0; j < (c0 + 1) / 2; j++) {
        marks[2 * j] = static_cast<uint8_t>(line[2 * j] & 1u);
        line[2 * j] =
            static_cast<uint8_t>((line[2 * j] & 0xFEu) | ((static_cast<unsigned>(fmt_.frame[15]) >> j) & 1u));
    }
    line_slots_ = fmt_.waiting_for_id ? c0 + 1 : c0;
    line_odd_ids_ = false;
    return line_slots_;
}

uint32_t CoreSightFileWriter::line_batch_out(uint32_t s)
{
    const uint32_t frames = s / 15;
    put_line_frames(frames);
    return s - 15 * frames;
}

uint32_t CoreSightFileWriter::lay_long(uint32_t s, const uint8_t* b, uint32_t n)
{
    using namespace coresight_frame_bytes;
    uint8_t* const line = pieces_->line();
    if (s >= kPiecesBatch) s = line_batch_out(s);
    // In steps that never take the line past its room.
    for (uint32_t left = n; left > 0;) {
        const uint32_t k = left < 256 ? left : 256;
        for (uint32_t j = 0; j < k; j += 16) copy16(line + s + j, b + j);
        s += k;
        b += k;
        left -= k;
        if (s >= kPiecesBatch) s = line_batch_out(s);
    }
    return s;
}

// One piece of n bytes (n > 0, 16 readable past its end) of the ID whose
// code (the ID times 2) is code at slot s of the line, c.code the code of
// the ID in force before it. Inlined into the loops of write_pieces and
// write_turns, which keep the line, s and the code in locals. Whole frames
// go out once the line holds a batch: checked here (kEachPiece), or by the
// caller at least once per 64 pieces (the line has room for 64 of at most
// 17 slots beyond a batch; longer pieces check it themselves).
template <bool kEachPiece>
[[gnu::always_inline]] inline void CoreSightFileWriter::lay_piece(LineCursor& c, const uint8_t* b, uint32_t n,
                                                                  uint32_t code)
{
    using namespace coresight_frame_bytes;
    uint8_t* const line = c.line;
    uint32_t s = c.s;
    {
        // An ID change goes to the even slot at or before s, the byte there
        // one up, without a branch (the change, and the position, would be
        // mispredicted about every other time). The ID's slot holds its
        // auxiliary bit (0: it applies from the next byte, 1: after it); its
        // mark gives the ID's bit 0. Without a change the same stores go to
        // slot s itself, with no mark (slots from s on have none): the
        // piece's bytes overwrite both slots. (The byte moved up is the
        // piece before's last, kept in the cursor: read back from the line,
        // it would wait for the copy that just wrote it.)
        const uint32_t changed = code != c.code ? 1u : 0u;
        c.code = code;
        if constexpr (kEachPiece) {
            const uint32_t odd = kSlotOdd[s];
            uint8_t* const at = line + s - (odd & changed);
            store_le16(at, (code + odd) | c.last << 8);
            at[kMarksAt] = static_cast<uint8_t>(changed);
        } else {
            // write_turns's pieces, a few bytes each, leave the move to the
            // making of the frame: the ID goes to slot s itself, marked (see
            // make_line_frame_moving_ids).
            line[s] = static_cast<uint8_t>(code);
            line[s + kMarksAt] = static_cast<uint8_t>(changed);
        }
        s += changed;
    }
    if constexpr (kEachPiece) c.last = b[n - 1];
    if (n <= 16) {
        // One copy of 16 bytes (the 16 after a piece's end may be read).
        copy16(line + s, b);
        s += n;
        if (kEachPiece && s >= kPiecesBatch) s = line_batch_out(s);
    } else if (!kEachPiece && n <= 32) {
        copy16(line + s, b);
        copy16(line + s + 16, b + 16);
        s += n;
    } else {
        s = lay_long(s, b, n);
    }
    c.s = s;
}

void CoreSightFileWriter::end_line(const LineCursor& c)
{
    // The slots stay on the line for the next call (whole frames go out
    // once it holds a batch); anything else puts the whole frames out and
    // settles the partial one into the formatter first.
    fmt_.current_id = static_cast<uint8_t>(c.code >> 1);
    line_slots_ = c.s >= kPiecesBatch ? line_batch_out(c.s) : c.s;
    line_live_ = true;
}

void CoreSightFileWriter::put_line_whole()
{
    if (line_live_ && line_slots_ >= 15) line_slots_ = line_batch_out(line_slots_);
}

void CoreSightFileWriter::write_pieces(const Piece* pieces, size_t count)
{
    const uint32_t s0 = begin_line();
    LineCursor c{pieces_->line(), s0, fmt_.current_id * 2u, s0 > 0 ? pieces_->line()[s0 - 1] : 0u};
    for (size_t i = 0; i < count; i++) {
        if (pieces[i].n != 0) lay_piece<true>(c, pieces[i].bytes, pieces[i].n, pieces[i].id * 2u);
    }
    end_line(c);
}

void CoreSightFileWriter::write_turns(const Turns& turns)
{
    const uint32_t s0 = begin_line();
    LineCursor c{pieces_->line(), s0, fmt_.current_id * 2u, 0u};
    line_odd_ids_ = true;
    // Each lane's output, how much of it is laid out and its ID's code, in
    // one record per lane and in locals (the line's byte stores could
    // otherwise be stores to them).
    struct Lane {
        const uint8_t* out;
        uint32_t laid;
        uint32_t code;
    };
    std::array<Lane, kMaxTurnLanes> lanes;
    for (uint32_t t = 0; t < turns.lanes && t < kMaxTurnLanes; t++)
        lanes[t] = {turns.out[t], 0, turns.ids[t] * 2u};
    // (The table pointers and the mask in locals too; a key's lane is its
    // low bits, and so is its bit's index in a word.)
    const uint64_t* const keys = turns.keys;
    const uint32_t words = turns.words;
    const uint32_t* ends = turns.ends;
    const uint32_t mask = turns.lane_mask;
    auto lay = [&](auto merge) {
        for (uint32_t w = 0; w < words; w++, ends += 64) {
            // A word's keys are at most 64 pieces.
            if (c.s >= kPiecesBatch) c.s = line_batch_out(c.s);
            for (uint64_t bits = merge(keys[w]); bits != 0; bits &= bits - 1) {
                const auto bit = static_cast<uint32_t>(std::countr_zero(bits));
                Lane& l = lanes[bit & mask];
                const uint32_t end = ends[bit];
                const uint32_t n = end - l.laid;
                const uint8_t* const b = l.out + l.laid;
                l.laid = end;
                if (n != 0) lay_piece<false>(c, b, n, l.code);
            }
        }
    };
    // Two and four lanes (three go as four) are the common counts; with
    // more, every key is laid.
    if (mask == 1)
        lay([](uint64_t w) { return merge_lane_runs<1>(w); });
    else if (mask == 3)
        lay([](uint64_t w) { return merge_lane_runs<2>(w); });
    else
        lay([](uint64_t w) { return w; });
    end_line(c);
}

CoreSightFileWriter::Formatter CoreSightFileWriter::settled() const
{
    if (!line_live_) return fmt_;
    // The line's partial frame (the whole frames before it are output not
    // yet put out): its slots from line_slots_ on are empty. A last byte at
    // an even position keeps it free in front of it for an ID.
    Formatter f = fmt_;
    const uint32_t first = line_slots_ / 15 * 15;
    const uint32_t pos = line_slots_ - first;
    std::array<uint8_t, 16> slots{};
    std::array<uint8_t, 16> marks{};
    std::memcpy(slots.data(), pieces_->line() + first, pos);
    std::memcpy(marks.data(), pieces_->marks() + first, pos);
    make_line_frame_moving_ids(slots.data(), marks.data(), f.frame.data());
    f.waiting_for_id = (pos & 1) != 0;
    if (f.waiting_for_id) {
        const uint32_t rp = pos - 1;
        f.frame[rp] = 0;
        f.frame[rp + 1] = slots[rp];
        f.frame[15] = static_cast<uint8_t>(f.frame[15] & ~(1u << (rp / 2)));
        f.reserved_pos = static_cast<uint8_t>(rp);
        f.cs_count = static_cast<uint8_t>(rp + 2);
    } else {
        f.cs_count = static_cast<uint8_t>(pos);
    }
    return f;
}

void CoreSightFileWriter::settle_line()
{
    put_line_whole();
    fmt_ = settled();
    line_live_ = false;
}

void CoreSightFileWriter::write_raw(const uint8_t* bytes, uint32_t n)
{
    if (n == 1 && file_ && buffered_ < capacity_) {
        // One payload byte at a time from the parser in raw-data mode.
        buffer_[buffered_++] = bytes[0];
        return;
    }
    put(bytes, n);
}

void CoreSightFileWriter::flush()
{
    if (line_live_) settle_line();
    static const uint8_t zero = 0;
    while (fmt_.cs_count != 0) write(&zero, 1, 0);
    drain_buffer();
    if (file_ && !failed_ && std::fflush(file_) != 0) write_failed();
    // The end of a Decode's chunk: the next one may wait for the reader
    // afresh.
    wait_left_ms_ = reader_wait_ms_;
    // A trace refused because another decode had the file tells so at the
    // chunk refused; the chunks after it say when it was refused, since
    // the other decode may have ended by then.
    if (refused_in_use_ && ++chunks_since_in_use_ > 1) error_ = "Unable to open " + name_ + ": " + kWasInUse;
}

bool CoreSightFileWriter::close_file()
{
    bool ok = std::ferror(file_) == 0;
    // Only a close that fails gives a reason (a stream error was reported
    // when the write failed).
    errno = 0;
    if (V_fclose(file_) != 0) ok = false;
    file_ = nullptr;
    const int reason = errno;
    if (claimed_) {
        const auto it = open_files().find(claim_);
        if (it != open_files().end() && it->second == this) open_files().erase(it);
        claimed_ = false;
    }
    // The decode is over: the FIFO is held on only by the memory of it
    // (a decode remembered took the hold already).
    fifo_hold_ = FifoHold();
    errno = reason;
    return ok;
}

void CoreSightFileWriter::close_failed()
{
    const int reason = errno;
    if (reason != 0)
        gen_error("Unable to close %s: %s", name_.c_str(), std::strerror(reason));
    else
        gen_error("Unable to close %s", name_.c_str());
}

bool CoreSightFileWriter::make_marker()
{
    const std::string ready = ready_name(name_);
    errno = 0;
    if (gen_touch(ready.c_str()) == 0) return true;
    const int reason = errno;
    if (reason != 0)
        gen_error("Unable to create %s: %s", ready.c_str(), std::strerror(reason));
    else
        gen_error("Unable to create %s", ready.c_str());
    return false;
}

void CoreSightFileWriter::finish()
{
    finished_ = true;
    if (held_by_old_marker_) return;  // the file was left as it was
    if (file_) {
        put_line_whole();
        drain_buffer();
        if (!file_) return;  // closed when its last write failed: no marker
    } else if (!opened_this_trace_) {
        // Nothing was written in this trace: an empty file, so that the
        // marker never stands beside an earlier trace's output.
        // (An empty output is no output for a reader still in a failed
        // trace's bytes: its marker would call them complete, so it is
        // refused as any output is.)
        opened_this_trace_ = true;
        std::string refusal;
        const Opened opened = open_checked(&refusal);
        if (opened == Opened::kRefused) return;
        if (opened == Opened::kFailed) {
            open_failed(refusal);
            failed_ = true;
            return;
        }
    } else {
        return;  // closed when a write failed: no marker
    }
    // A FIFO's reader sees the end of the output at the close: the marker
    // is made before it, after the last byte, so that a reader that looks
    // for it at the end finds it there for a whole trace (and a failed
    // close takes it away again). A regular file is closed first, since
    // its close may still fail to write it. Bytes that came after the
    // trace's last chunk are no whole trace: they get no marker.
    const bool marker_first = reader_drains_ && ready_marker_ && !failed_ && !after_last_chunk_;
    const bool marked = marker_first && make_marker();
    // The FIFO stays held past the close while what the close leaves is
    // judged, and no longer unless that is remembered.
    FifoHold hold = std::move(fifo_hold_);
    if (!close_file() && !failed_) {
        note_error("Unable to close");
        close_failed();
        failed_ = true;
        remember_decode(UnreadTrace::kFailed, false, hold);
        if (marked) static_cast<void>(V_unlink(ready_name(name_).c_str()));
    }
    if (failed_) return;  // a truncated file is never announced as complete
    if (after_last_chunk_) {
        // A FIFO's reader still in them gets no other trace after them, as
        // after an unfinished trace.
        if (wrote_this_trace_) remember_decode(UnreadTrace::kAfterLastChunk, false, hold);
        return;
    }
    if (!ready_marker_ || marker_first) return;
    static_cast<void>(make_marker());
}

std::string stm_core_b_file_name(const std::string& name)
{
    if (name.size() > 4) return name.substr(0, name.size() - 4) + "_2" + name.substr(name.size() - 4);
    return name + "_2";
}

// ---- the support ---------------------------------------------------------------------

void TracePluginSTMSupport::set_ids(const uint8_t* list, uint32_t count, std::string item)
{
    id_count_ = std::min(count, kMaxIds);
    std::copy_n(list, id_count_, ids_.begin());
    ids_item_ = std::move(item);
}

void TracePluginSTMSupport::drop_outputs()
{
    writer_.reset();
    writer_without_reader_.reset();
    dropped_writer_error_.clear();
    id_count_ = 0;
    ids_item_.clear();
}

void TracePluginSTMSupport::drop_failed_writer()
{
    dropped_writer_error_ = writer_->error();
    if (writer_->open_wants_reader())
        writer_without_reader_ = std::move(writer_);
    else
        writer_.reset();
}

void TracePluginSTMSupport::retry_writer_without_reader()
{
    if (!writer_without_reader_) return;
    writer_ = std::move(writer_without_reader_);
    dropped_writer_error_.clear();
}

std::string TracePluginSTMSupport::output_failure() const
{
    if (writer_) return writer_->failed() ? writer_->error() : std::string();
    if (id_count_ == 0) return std::string();
    return dropped_writer_error_.empty() ? std::string("No output file is open") : dropped_writer_error_;
}

STMStreamParser* TracePluginSTMSupport::find_parser(uint8_t id)
{
    for (uint32_t i = 0; i < id_count_ && i < kMaxIds; i++) {
        if (ids_[i] == id) return &parsers_[i];
    }
    return nullptr;
}

void TracePluginSTMSupport::process_stream_span(STMStreamParser* parser, const uint8_t* bytes, size_t n)
{
    if (parser->synced && !full_output_ && writer_) {
        // The common case, parsed: a byte of streams that take turns, or a
        // span that the parser takes whole unless it loses synchronisation.
        if (n == 1) {
            parser->push_byte(bytes[0]);
            return;
        }
        const size_t done = parser->push_span(bytes, n);
        if (done == n) return;
        bytes += done;
        n -= done;
    }
    stream_span_rest(parser, bytes, n);
}

namespace {

// Full output copies a stream's bytes unparsed; until the stream's first
// ASYNC they are searched for one, so that the decode can tell a stream
// that never held one, for at most the parser's kAsyncSearchBytes. The 0xF
// run goes on from the bytes before.
void look_for_async(STMStreamParser* parser, const uint8_t* bytes, size_t n)
{
    const size_t left = STMStreamParser::kAsyncSearchBytes - parser->async_searched;
    if (n >= left) {
        n = left;
        parser->async_search_over = true;
    }
    parser->async_searched += static_cast<uint32_t>(n);
    if (stp_async_scan(bytes, n, parser->f_run)) {
        parser->async_seen = true;
        parser->async_search_over = true;
    }
}

}  // namespace

void TracePluginSTMSupport::stream_span_rest(STMStreamParser* parser, const uint8_t* bytes, size_t n)
{
    size_t i = 0;
    while (i < n && writer_) {
        if (full_output_) {
            if (!writer_->is_open() && !writer_->open()) {
                drop_failed_writer();
                return;
            }
            if (!parser->async_search_over) look_for_async(parser, bytes + i, n - i);
            writer_->write_span(bytes + i, n - i, parser->id);
            return;
        }
        if (parser->synced)
            i += parser->push_span(bytes + i, n - i);
        else
            search_sync(parser, bytes[i++]);
    }
}

bool TracePluginSTMSupport::turns_ahead(STMStreamParser* const* turn_parsers, uint32_t count) const
{
    // Parsed ahead only while nothing a parser does reaches another one or
    // the writer's state other than through the pieces it writes: every
    // parser synchronised with no packet ready, the writer open, and no
    // timestamp base that a parser would change.
    bool ahead = !full_output_ && writer_ && writer_->is_open() && count <= kMaxIds;
    for (uint32_t t = 0; ahead && t < count; t++) {
        ahead = turn_parsers[t]->synced && turn_parsers[t]->held() < 60 &&
                !turn_parsers[t]->changes_timestamp_base();
    }
    return ahead;
}

void TracePluginSTMSupport::process_stream_rounds(STMStreamParser* const* turn_parsers,
                                                  const uint8_t* const* from, const uint32_t* counts,
                                                  uint32_t count, uint32_t rounds)
{
    if (rounds > kTurnStep || !turns_ahead(turn_parsers, count)) {
        stream_rounds_bytewise(turn_parsers, from, counts, count, rounds);
        return;
    }
    // A stream that lost synchronisation went on a byte at a time in the
    // step itself: every byte is handled either way.
    static_cast<void>(turn_step(turn_parsers, from, counts, count, rounds));
}

void TracePluginSTMSupport::stream_rounds_bytewise(STMStreamParser* const* turn_parsers,
                                                   const uint8_t* const* from, const uint32_t* counts,
                                                   uint32_t count, uint32_t rounds)
{
    // The rounds before a second stream joins are the first fullest
    // stream's alone: one span.
    std::array<uint32_t, kMaxIds> joins;
    uint32_t alone = count;
    uint32_t together = rounds;  // the first round of two streams or more
    for (uint32_t t = 0; t < count; t++) {
        joins[t] = rounds - counts[t];
        if (joins[t] == 0 && alone == count)
            alone = t;
        else
            together = std::min(together, joins[t]);
    }
    if (alone < count && together > 0) process_stream_span(turn_parsers[alone], from[alone], together);
    for (uint32_t r = together; r < rounds; r++) {
        for (uint32_t t = 0; t < count; t++) {
            if (r >= joins[t]) process_stream_span(turn_parsers[t], from[t] + (r - joins[t]), 1);
        }
    }
}

bool TracePluginSTMSupport::turn_step(STMStreamParser* const* turn_parsers, const uint8_t* const* from,
                                      const uint32_t* lens, uint32_t count, uint32_t rounds)
{
    if (!turn_) turn_ = std::make_unique<TurnScratch>();
    TurnScratch& ts = *turn_;
    // (Set for the count streams only: zeroing whole arrays per call costs
    // more than a short step's listing.)
    std::array<uint32_t, kMaxIds> pushed;
    std::array<uint8_t, kMaxIds> id;
    const uint32_t stride = std::bit_ceil(count);
    const uint32_t shift = static_cast<uint32_t>(std::countr_zero(stride));
    // Each stream's output: where the parser recorded it (in its pushed
    // bytes, unless it went to turn_out_).
    std::array<const uint8_t*, kMaxIds> out;
    // The bytes that make packets ready are few (a packet is some four
    // bytes): each stream's are keyed by turn (round, then stream), so that
    // the keys in order are the pieces in the order written. Stream t
    // joins at round rounds - lens[t].
    const uint32_t words = ((rounds << shift) + 63) / 64;
    std::fill_n(ts.keys.data(), words, uint64_t{0});
    bool all = true;
    bool frames = true;
    for (uint32_t t = 0; t < count; t++) {
        STMStreamParser* const parser = turn_parsers[t];
        std::vector<uint8_t>& recorded = turn_out_[t];
        recorded.clear();
        pushed[t] = static_cast<uint32_t>(parser->push_span_recorded(
            from[t], lens[t], recorded, {ts.ends.data(), ts.keys.data(), shift, t, rounds - lens[t]},
            &out[t]));
        all = all && pushed[t] == lens[t];
        frames = frames && parser->mode == 0;
        id[t] = parser->id;
        if (out[t] == nullptr) {
            // The writer reads 16 bytes past a piece.
            recorded.resize(recorded.size() + 16);
            out[t] = recorded.data();
        }
    }
    if (all && frames) {
        // The writer lays the pieces out in turn order straight from the
        // keys.
        if (writer_)
            writer_->write_turns(
                {ts.keys.data(), words, ts.ends.data(), count, stride - 1, out.data(), id.data()});
        return true;
    }
    std::array<uint32_t, kMaxIds> prev;
    std::fill_n(prev.data(), count, 0u);
    auto write = [&](uint32_t t, uint32_t begin, uint32_t end) {
        if (!writer_) return;
        if (turn_parsers[t]->mode == 0)
            writer_->write_span(out[t] + begin, end - begin, turn_parsers[t]->id);
        else
            writer_->write_raw(out[t] + begin, end - begin);
    };
    if (!all) {
        // A stream lost synchronisation: it goes on a byte at a time from
        // the byte after the one it lost it at, in its turns (after every
        // piece of its recorded output: pushing it may move that output).
        for (uint32_t r = 0; r < rounds; r++) {
            for (uint32_t t = 0; t < count; t++) {
                const uint32_t off = rounds - lens[t];
                if (r < off) continue;
                const uint32_t i = r - off;
                if (i >= pushed[t]) {
                    process_stream_span(turn_parsers[t], from[t] + i, 1);
                    continue;
                }
                const uint32_t key = (r << shift) | t;
                if (((ts.keys[key / 64] >> (key % 64)) & 1) == 0) continue;
                const uint32_t end = ts.ends[key];
                if (end != prev[t]) write(t, prev[t], end);
                prev[t] = end;
            }
        }
        return false;
    }
    for (uint32_t w = 0; w < words; w++) {
        for (uint64_t bits = ts.keys[w]; bits != 0; bits &= bits - 1) {
            const uint32_t key = w * 64 + static_cast<uint32_t>(std::countr_zero(bits));
            const uint32_t t = key & (stride - 1);
            const uint32_t end = ts.ends[key];
            if (end != prev[t]) write(t, prev[t], end);
            prev[t] = end;
        }
    }
    return true;
}

void TracePluginSTMSupport::search_sync(STMStreamParser* parser, uint8_t b)
{
    bool closing_low = false;
    for (int half = 0; half < 2 && !parser->synced; half++) {
        uint8_t n = half == 0 ? (b & 0x0F) : (b >> 4);
        if (n == 0x0F) {
            // (Counted up to the 21 an ASYNC needs: a stream of nothing
            // but 0xF nibbles never overflows the count.)
            if (parser->f_run < 21) parser->f_run++;
        } else if (n == 0 && parser->f_run >= 21) {
            parser->synced = true;
            closing_low = half == 0;
        } else {
            parser->f_run = 0;
        }
    }
    if (!parser->synced) return;
    parser->async_seen = true;
    if (!writer_->is_open()) {
        if (!writer_->open()) {
            drop_failed_writer();
            return;
        }
        parser->timestamp = 0;
        parser->last_timestamp = 0;
        parser->timestamp_seen = false;
    }
    parser->clear_ring();
    if (closing_low) {
        parser->push_byte(0xF0);
        for (int i = 0; i < 10; i++) parser->push_byte(0xFF);
        parser->push_byte(b);
    } else {
        for (int i = 0; i < 10; i++) parser->push_byte(0xFF);
        parser->push_byte(0x0F);
    }
}

// ---- configuration -----------------------------------------------------------------

namespace {

// The cores whose decoders write the IET output: core A, the first core from
// "Multicore First Core" up to core 32 that is in the trace session with the
// architecture (else the decoder's own core), and core B, the first such core
// from core 32 up to "Multicore Last Core" (-1 when none).
struct IETCores {
    int32_t a = 0;
    int32_t b = -1;
};

IETCores iet_cores(const TraceConfigItems* items, int32_t core_num, uint32_t arch)
{
    uint8_t first = static_cast<uint8_t>(items->getNum("Multicore First Core"));
    uint8_t last = static_cast<uint8_t>(items->getNum("Multicore Last Core"));
    auto traced = [&](int32_t c) {
        return core_in_trace_session(items, c) && items->getNumForCore("Trace Architecture", c) == arch;
    };
    IETCores cores;
    cores.a = core_num;
    if (first < 32) {
        for (int32_t c = first; c <= std::min<int32_t>(last, 32); c++) {
            if (traced(c)) {
                cores.a = c;
                break;
            }
        }
    }
    if (last > 32) {
        for (int32_t c = std::max<int32_t>(first, 32); c <= last; c++) {
            if (traced(c)) {
                cores.b = c;
                break;
            }
        }
    }
    return cores;
}

}  // namespace

void TracePluginSTMSupport::setup_stm_outputs(const TraceConfigItems* items, int32_t core_num, bool stm,
                                              uint8_t* supports_shingle_decode)
{
    dropped_writer_error_.clear();
    writer_without_reader_.reset();
    if (items->getBool("IET Output Enabled")) {
        const IETCores cores =
            iet_cores(items, core_num, stm ? kTraceArchitectureSTM : kTraceArchitectureETM4);
        if (items->findItem("IET Output File") && (core_num == cores.a || core_num == cores.b)) {
            if (items->findItem("IET CoreSight Ids")) {
                uint8_t count = 0;
                uint8_t list[kCoreSightIdListMax] = {};
                static_cast<void>(parse_id_list(items->getString("IET CoreSight Ids"), &count, list));
                set_ids(list, count, "IET CoreSight Ids");
            } else {
                const uint8_t id = static_cast<uint8_t>(items->getNum("IET CoreSight Id"));
                set_ids(&id, 1, "IET CoreSight Id");
            }
            const char* file = items->getString("IET Output File");
            std::string name = file ? file : "";
            if (core_num == cores.b) name = stm_core_b_file_name(name);
            writer_ = std::make_unique<CoreSightFileWriter>(name.c_str());
            if (supports_shingle_decode) *supports_shingle_decode = 0;
            full_output_ = false;
        }
    }
    if (items->getBool("STM Output Enabled") && items->findItem("STM Output File") && core_num == 1) {
        const uint8_t id = static_cast<uint8_t>(items->getNum("STM CoreSight Id"));
        set_ids(&id, 1, "STM CoreSight Id");
        const char* file = items->getString("STM Output File");
        writer_ = std::make_unique<CoreSightFileWriter>(file ? file : "");
        if (supports_shingle_decode) *supports_shingle_decode = 0;
        full_output_ = !items->getBool("STM Raw Data Packet");
    }
    if (GSwitch_Get(&gsw_ForceFullSTMOutput)) full_output_ = true;
}

namespace {

// See below.
std::string id_list_notes(const std::string& list);

}  // namespace

std::string stm_outputs_missing_reason(const TraceConfigItems* items, int32_t core_num)
{
    std::string why;
    auto add = [&why](const std::string& text) {
        if (!why.empty()) why += "; ";
        why += text;
    };
    if (!items->getBool("STM Separate Plugin")) {
        add("the Bool item \"STM Separate Plugin\" is not On");
        return why;
    }
    const bool stm = items->getBool("STM Output Enabled");
    const bool iet = items->getBool("IET Output Enabled");
    if (!stm && !iet) add("neither \"STM Output Enabled\" nor \"IET Output Enabled\" is On");
    if (stm && !items->findItem("STM Output File"))
        add("\"STM Output Enabled\" is On but there is no \"STM Output File\" item");
    if (stm && core_num != 1) {
        add("STM output is written only by the decoder of core 1, and \"core_num\" of \"init_data\" is " +
            std::to_string(core_num));
    }
    if (iet && !items->findItem("IET Output File"))
        add("\"IET Output Enabled\" is On but there is no \"IET Output File\" item");
    if (iet) {
        const IETCores cores = iet_cores(items, core_num, kTraceArchitectureSTM);
        if (core_num != cores.a && core_num != cores.b) {
            add("IET output is written only by the decoder of core " + std::to_string(cores.a) +
                (cores.b >= 0 ? " or core " + std::to_string(cores.b) : std::string()) +
                " (the first cores from \"Multicore First Core\" to \"Multicore Last Core\" in the trace "
                "session whose \"Trace Architecture\" is 48), and \"core_num\" of \"init_data\" is " +
                std::to_string(core_num));
        } else if (items->findItem("IET Output File") && items->findItem("IET CoreSight Ids")) {
            // (The list's first piece ends it, or it has none.)
            const TraceConfigItem* list = items->findItem("IET CoreSight Ids");
            const bool text = list->type == TRACE_CONFIG_STRING || list->type == TRACE_CONFIG_CHOICE;
            const std::string notes = text && list->value ? id_list_notes(list->value) : std::string();
            add("\"IET CoreSight Ids\" names no CoreSight ID" + (notes.empty() ? "" : ": " + notes));
        }
    }
    return why;
}

namespace {

std::string hex_byte(uint32_t id)
{
    char text[8];
    gen_snprintf(text, sizeof text, "0x%02x", id);
    return text;
}

std::string hex_value(uint64_t value)
{
    char text[24];
    gen_snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool is_number_blank(char c)
{
    return c == ' ' || (c >= 8 && c <= 13);
}

// One ID value as the decode reads it: a Num item's value, read as the
// number at its start with whatever follows ignored, or a piece of an ID
// list, which must be a number to its end or the list is read no further.
// The value's low 8 bits are the ID.
struct IdText {
    uint8_t id = 0;
    bool wide = false;       // the value read has more than 8 bits
    bool ends_list = false;  // a list piece that is not a number to its end
    std::string how;         // how the text reads, as clauses after "which"
};

IdText read_id_text(const char* text, bool list_piece)
{
    IdText r;
    errno = 0;
    char* end = nullptr;
    const uint64_t value = gen_strtoull_impl(text, &end, 0);
    const bool overflow = errno == ERANGE;
    const bool digits = end && end != text;
    const char* rest = digits ? end : text;
    const char* start = text;
    while (is_number_blank(*start)) start++;
    r.id = static_cast<uint8_t>(value);
    r.wide = value > 0xFF;
    std::vector<std::string> clauses;
    // A list piece that ends the list is read no further.
    if (list_piece && (!digits || *rest != '\0')) {
        r.ends_list = true;
        r.how = digits ? std::string("has text after the number (\"") + rest + "\")" : "is not a number";
        return r;
    }
    if (!digits) clauses.emplace_back("is not a number");
    if (digits && overflow) {
        clauses.push_back("is too large for 64 bits (read as " + hex_value(value) + ")");
    } else if (digits && *start == '-' && value != 0) {
        clauses.push_back("is negative (read as " + hex_value(value) + ")");
    }
    if (digits && !list_piece) {
        const char* after = rest;
        while (is_number_blank(*after)) after++;
        if (*after != '\0')
            clauses.push_back(std::string("has text after the number (\"") + rest +
                              "\") that the decode ignores");
    }
    for (size_t i = 0; i < clauses.size(); i++) r.how += (i == 0 ? "" : " and ") + clauses[i];
    return r;
}

// What the decode makes of a stream of this ID; empty for an ID a trace
// source can have (0x01 to 0x6f).
std::string id_outcome(uint8_t id)
{
    if (id == 0)
        return "the ID of padding, which no trace source has, so no trace source's byte is saved for it";
    if (id < 0x70) return {};
    const std::string above =
        "above the largest ID the decode takes (" + hex_byte(kCoreSightMaxStreamId) + ")";
    if (id <= kCoreSightMaxStreamId)
        return "an ID that CoreSight reserves (0x70 to 0x7f) and no trace source has, so its stream is the "
               "bytes that frames put under that ID, not a trace source's";
    if (id < 0x80) return "an ID that CoreSight reserves, " + above;
    return "more than a 7-bit CoreSight ID holds, " + above;
}

// The ID of a value as read, with what the decode makes of it: "CoreSight
// ID 0x10 (the low 8 bits of the value), the ID of padding, ...".
std::string id_read_as(const IdText& t)
{
    std::string text = "CoreSight ID " + hex_byte(t.id) + (t.wide ? " (the low 8 bits of the value)" : "");
    const std::string outcome = id_outcome(t.id);
    return outcome.empty() ? text : text + ", " + outcome;
}

// What the decode makes of each piece of an ID list that needs saying (not
// a number, read other than as written, an ID no source has or one named
// before), joined by "; ", as far as the decode reads the list.
std::string id_list_notes(const std::string& list)
{
    std::string notes;
    auto note = [&notes](const std::string& text) { notes += (notes.empty() ? "" : "; ") + text; };
    std::vector<uint8_t> read;
    size_t from = 0;
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        const std::string piece = list.substr(from, comma - from);
        from = comma + 1;
        if (piece.empty()) continue;
        const std::string quoted = "\"" + piece + "\"";
        if (read.size() >= static_cast<size_t>(kCoreSightIdListMax)) {
            note(quoted + " is ID number " + std::to_string(read.size() + 1) +
                 ", and the decode reads at most " + std::to_string(kCoreSightIdListMax) +
                 ", so it reads no piece from there on");
            break;
        }
        const IdText t = read_id_text(piece.c_str(), true);
        if (t.ends_list) {
            note(quoted + " " + t.how + ", so the decode reads no piece from there on");
            break;
        }
        const bool again = std::find(read.begin(), read.end(), t.id) != read.end();
        read.push_back(t.id);
        if (t.how.empty() && !t.wide && !again && id_outcome(t.id).empty()) continue;
        note(quoted + (t.how.empty() ? "" : ", which " + t.how + ",") + " is " + id_read_as(t) +
             (again ? ", which the list names before" : ""));
    }
    return notes;
}

const char* item_type_name(uint32_t type)
{
    switch (type) {
        case TRACE_CONFIG_BOOL:
            return "Bool";
        case TRACE_CONFIG_STRING:
            return "String";
        case TRACE_CONFIG_CHOICE:
            return "Choice";
        case TRACE_CONFIG_GROUP:
            return "group";
        default:
            return "Num";
    }
}

}  // namespace

std::string stm_id_item_problem(const TraceConfigItems* items, const std::string& item, const uint8_t* ids,
                                uint32_t count)
{
    const TraceConfigItem* found = item.empty() ? nullptr : items->findItem(item.c_str());
    const std::string quoted = "\"" + item + "\"";
    // Why every Decode stops (an ID above the largest the decode takes, or
    // one named twice), as the stream extractor's set-up says it.
    const std::string refused = CoreSight_Stream_Extractor::ids_refused(ids, count);
    const std::string stops = refused.empty() ? std::string()
                                              : ", so every Decode will be answered with stop reason 3 (\"" +
                                                    refused + "\") and nothing written";
    // (A list is read as text, from a String or a Choice item.)
    if (item == "IET CoreSight Ids" && found &&
        (found->type == TRACE_CONFIG_STRING || found->type == TRACE_CONFIG_CHOICE) && found->value) {
        const std::string notes = id_list_notes(found->value);
        if (notes.empty() && refused.empty()) return {};
        std::string read;
        for (uint32_t i = 0; i < count; i++) read += (i == 0 ? "" : ", ") + hex_byte(ids[i]);
        return quoted + " is \"" + found->value + "\": " + notes + "; the decode reads CoreSight ID" +
               (count == 1 ? " " : "s ") + read + stops +
               ". Give the trace sources' IDs, from 0x01 to 0x6f, each once.";
    }
    std::string what;
    IdText t;
    t.id = count > 0 ? ids[0] : 0;
    if (!found) {
        what = item == "IET CoreSight Id"
                   ? "There is neither an \"IET CoreSight Ids\" nor an \"IET CoreSight Id\" item"
                   : "There is no " + quoted + " item";
    } else if (found->type != TRACE_CONFIG_NUM) {
        what = quoted + " is a " + item_type_name(found->type) + " item, not a Num";
    } else if (!found->value) {
        what = quoted + " has no value";
    } else {
        t = read_id_text(found->value, false);
        if (t.how.empty() && !t.wide && id_outcome(t.id).empty() && refused.empty()) return {};
        what = quoted + " is \"" + found->value + "\"" + (t.how.empty() ? "" : ", which " + t.how);
    }
    return what + ": the decode reads " + id_read_as(t) + stops +
           ". Give the trace source's ID, from 0x01 to 0x6f.";
}

void CoreSightFileWriter::put_frames(const uint8_t* frames, size_t count)
{
    if (file_ && 16 * count <= capacity_ - buffered_) {
        std::memcpy(buffer_.get() + buffered_, frames, 16 * count);
        buffered_ += 16 * count;
        return;
    }
    // A frame at a time, as put_whole_frame places each.
    for (size_t k = 0; k < count; k++) {
        if (file_ && buffered_ + 16 <= capacity_) {
            std::memcpy(buffer_.get() + buffered_, frames + 16 * k, 16);
            buffered_ += 16;
        } else {
            std::memcpy(fmt_.frame.data(), frames + 16 * k, 16);
            put(fmt_.frame.data(), 16);
            fmt_.frame.fill(0);
        }
    }
}
