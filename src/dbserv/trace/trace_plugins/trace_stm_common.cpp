/*
 * Writes STM trace output and decides which decoded bytes reach it. CoreSightFileWriter packs
 * bytes tagged with a source id into 16-byte frames, collects the frames in a 1 MiB buffer and
 * writes them to the file in large blocks. The expected order for each trace is begin_output, then
 * open (done lazily on first use), write or write_raw, flush, and finally finish. finish creates a
 * ".ready" marker file only when nothing failed, and begin_output removes the marker left by an
 * earlier trace. TracePluginSTMSupport pulls bytes per id from the extractor and passes them on.
 * With full_output it writes every byte; otherwise it waits for a sync pattern and then feeds the
 * parser's ring.
 */
#include "dbserv/trace/trace_plugins/trace_stm_common.h"

#include <cerrno>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"

namespace {

// Frames are collected here and handed to the file in large writes.
constexpr size_t kWriterBuffer = 1u << 20;

// The marker file that sits beside the output, e.g. "trace.bin" gives "trace.bin.ready".
std::string ready_name(const std::string& name)
{
    return name + ".ready";
}

}  // namespace

// ---- the writer --------------------------------------------------------------------

CoreSightFileWriter::CoreSightFileWriter(const char* name)
    : name_(name ? name : ""), buffer_(new uint8_t[kWriterBuffer])
{
}

// Buffered frames are still written and the file is closed, but no ready marker is made, and a
// half-filled frame is lost because flush is not called here.
CoreSightFileWriter::~CoreSightFileWriter()
{
    if (file_) {
        drain_buffer();
        if (!close_file()) gen_error("Unable to close %s", name_.c_str());
    }
}

// Clears the frame state for a new trace and removes any old marker, ignoring the result of the
// unlink. It does not close a file that is still open.
void CoreSightFileWriter::begin_output()
{
    waiting_for_id_ = false;
    current_id_ = 0;
    cs_count_ = 0;
    frame_.fill(0);
    opened_this_trace_ = false;
    failed_ = false;
    static_cast<void>(V_unlink(ready_name(name_).c_str()));
}

// A second call while the file is open succeeds without reopening it. A failed open is reported
// only when the switch is set, but it always returns false.
bool CoreSightFileWriter::open()
{
    if (file_) return true;
    file_ = V_fopen(name_.c_str(), "wb");
    if (!file_) {
        if (GSwitch_Get(&gsw_CoreSightFileWriterErrorOnFailedOpen))
            gen_error("Unable to open %s", name_.c_str());
        return false;
    }
    opened_this_trace_ = true;
    buffered_ = 0;
    return true;
}

void CoreSightFileWriter::drain_buffer()
{
    if (buffered_ == 0) return;
    // After one failed write, later buffered bytes are dropped rather than retried, so each trace
    // reports a write error only once.
    if (file_ && !failed_ && std::fwrite(buffer_.get(), 1, buffered_, file_) != buffered_) {
        gen_error("Unable to write %s", name_.c_str());
        failed_ = true;
    }
    buffered_ = 0;
}

void CoreSightFileWriter::put(const uint8_t* bytes, uint32_t n)
{
    if (!file_) return;
    // Drains first when the bytes would not fit in the space left, e.g. 1,048,000 bytes buffered
    // leaves 576, so a 1,000-byte put drains before copying.
    if (n > kWriterBuffer - buffered_) drain_buffer();
    if (n > kWriterBuffer) {
        // Larger than the whole buffer (raw data): straight to the file.
        if (!failed_ && std::fwrite(bytes, 1, n, file_) != n) {
            gen_error("Unable to write %s", name_.c_str());
            failed_ = true;
        }
        return;
    }
    std::memcpy(buffer_.get() + buffered_, bytes, n);
    buffered_ += n;
}

// Must not run while a slot is reserved for a possible id change, because that slot has no final
// content yet.
void CoreSightFileWriter::put_frame()
{
    if (waiting_for_id_) GEN_ASSERT(false, "tried to write frame while waiting for new id");
    put(frame_.data(), 16);
    frame_.fill(0);
    cs_count_ = 0;
}

// Bytes at even positions lose their low bit, which is recorded through set_aux; odd positions
// hold the whole byte, and an odd byte id*2+1 marks a change of id. Worked example from an empty
// frame with current id 0. Writing one byte as id 5 puts 11 at position 0 and the byte at 1. A
// further one-byte write reserves position 2 and puts the byte at 3. If the next write is id 7,
// position 2 becomes 15 with aux 1. If it is id 5 again, the byte moves back to position 2 and the
// count drops to 3.
void CoreSightFileWriter::write(const uint8_t* bytes, uint32_t n, uint8_t id)
{
    if (waiting_for_id_ && id != current_id_) {
        frame_[reserved_pos_] = static_cast<uint8_t>(id * 2 + 1);
        set_aux(reserved_pos_, 1);
        waiting_for_id_ = false;
    } else if (waiting_for_id_) {
        uint8_t d = frame_[reserved_pos_ + 1];
        frame_[reserved_pos_] = static_cast<uint8_t>(d & 0xFE);
        set_aux(reserved_pos_, d & 1);
        frame_[reserved_pos_ + 1] = 0;
        cs_count_--;
        waiting_for_id_ = false;
    } else if (id != current_id_) {
        frame_[cs_count_] = static_cast<uint8_t>(id * 2 + 1);
        set_aux(cs_count_, 0);
        cs_count_++;
    }
    current_id_ = id;
    if (cs_count_ >= 16) GEN_ASSERT(false, "cs_count >= 16");
    // Fifteen positions (0 to 14) are filled per frame before it is written, so an id byte alone
    // may end a frame.
    if (cs_count_ == 15) put_frame();
    for (uint32_t i = 0; i < n; i++) {
        // Reserving position 14 would push the byte to position 15 and the count to 16, so the
        // last byte of a write is only held back from an even position below 14.
        if (i + 1 == n && (cs_count_ & 1) == 0 && cs_count_ != 14) {
            reserved_pos_ = cs_count_;
            cs_count_++;
            waiting_for_id_ = true;
        }
        uint8_t b = bytes[i];
        if ((cs_count_ & 1) == 0) {
            set_aux(cs_count_, b & 1);
            b = static_cast<uint8_t>(b & 0xFE);
        }
        frame_[cs_count_] = b;
        cs_count_++;
        if (cs_count_ >= 16) GEN_ASSERT(false, "cs_count >= 16");
        if (cs_count_ == 15) put_frame();
    }
}

void CoreSightFileWriter::write_raw(const uint8_t* bytes, uint32_t n)
{
    put(bytes, n);
}

// Pads the partial frame with zero bytes of id 0 until a frame is emitted and the count returns to
// 0. This also settles a pending reservation, and it adds an id-0 marker when the current id
// differs.
void CoreSightFileWriter::flush()
{
    static const uint8_t zero = 0;
    while (cs_count_ != 0) write(&zero, 1, 0);
    drain_buffer();
    if (file_ && !failed_ && std::fflush(file_) != 0) {
        gen_error("Unable to write %s", name_.c_str());
        failed_ = true;
    }
}

// Counts a stream error seen before closing as well as a failed close. file_ is cleared either
// way, so no later call touches the closed stream.
bool CoreSightFileWriter::close_file()
{
    bool ok = std::ferror(file_) == 0;
    if (V_fclose(file_) != 0) ok = false;
    file_ = nullptr;
    return ok;
}

// A file that was opened is drained and closed, and a trace that never opened one leaves an empty
// file. The marker follows only when no open, write or close failed in this trace.
void CoreSightFileWriter::finish()
{
    if (file_) {
        drain_buffer();
        if (!close_file() && !failed_) {
            gen_error("Unable to close %s", name_.c_str());
            failed_ = true;
        }
    } else if (!opened_this_trace_) {
        // Nothing was written in this trace: an empty file, so that the
        // marker never stands beside an earlier trace's output.
        FILE* f = V_fopen(name_.c_str(), "wb");
        if (!f) {
            gen_error("Unable to open %s", name_.c_str());
            failed_ = true;
        } else if (V_fclose(f) != 0) {
            gen_error("Unable to close %s", name_.c_str());
            failed_ = true;
        }
        opened_this_trace_ = true;
    }
    if (failed_) return;  // a truncated file is never announced as complete
    if (gen_touch(ready_name(name_).c_str()) != 0)
        gen_error("Unable to create %s", ready_name(name_).c_str());
}

// Inserts "_2" before the last four characters, e.g. "trace.bin" becomes "trace_2.bin". Names of
// four characters or fewer get it appended instead, e.g. "abcd" becomes "abcd_2".
std::string stm_core_b_file_name(const std::string& name)
{
    if (name.size() > 4) return name.substr(0, name.size() - 4) + "_2" + name.substr(name.size() - 4);
    return name + "_2";
}

// ---- the support ---------------------------------------------------------------------

STMStreamParser* TracePluginSTMSupport::find_parser(uint8_t id)
{
    // The count is capped at kMaxIds so the search never reads past the arrays. It returns null
    // for an id that was not configured.
    for (uint32_t i = 0; i < id_count && i < kMaxIds; i++) {
        if (ids[i] == id) return &parsers[i];
    }
    return nullptr;
}

// If the writer cannot be opened it is dropped with writer.reset, and every later byte is ignored
// until a new writer is set.
void TracePluginSTMSupport::process_stream_byte(STMStreamParser* parser)
{
    uint8_t b = extractor.next(parser->id, false);
    if (!extractor.has_byte(parser->id) || !writer) return;
    if (full_output) {
        if (!writer->is_open() && !writer->open()) {
            writer.reset();
            return;
        }
        writer->write_byte(b, parser->id);
        return;
    }
    if (parser->synced) {
        parser->push_byte(b);
        return;
    }
    bool closing_low = false;
    // Checks the low nibble, then the high nibble. A run of at least 21 0xF nibbles followed by a
    // 0 nibble marks sync, and any other nibble restarts the count. The run is kept in f_run
    // across bytes; for example, eleven 0xFF bytes give 22 nibbles, and a following 0xF0 syncs on
    // its low nibble.
    for (int half = 0; half < 2 && !parser->synced; half++) {
        uint8_t n = half == 0 ? (b & 0x0F) : (b >> 4);
        if (n == 0x0F) {
            parser->f_run++;
        } else if (n == 0 && parser->f_run >= 21) {
            parser->synced = true;
            closing_low = half == 0;
        } else {
            parser->f_run = 0;
        }
    }
    if (!parser->synced) return;
    // Timestamps are reset only when this sync is the one that opens the file; a later resync
    // keeps them.
    if (!writer->is_open()) {
        if (!writer->open()) {
            writer.reset();
            return;
        }
        parser->timestamp = 0;
        parser->last_timestamp = 0;
        parser->timestamp_seen = false;
    }
    parser->clear_ring();
    // Rebuilds exactly 21 0xF nibbles followed by one 0 nibble, low nibble first. When the 0 was
    // b's low half, 0xF0 supplies a 0 and then an F, the ten 0xFF bytes add 20 more F nibbles, and
    // b closes the run while keeping its high nibble as data. Otherwise b was all sync, and 0x0F
    // supplies the 21st F followed by the 0.
    if (closing_low) {
        parser->push_byte(0xF0);
        for (int i = 0; i < 10; i++) parser->push_byte(0xFF);
        parser->push_byte(b);
    } else {
        for (int i = 0; i < 10; i++) parser->push_byte(0xFF);
        parser->push_byte(0x0F);
    }
}
