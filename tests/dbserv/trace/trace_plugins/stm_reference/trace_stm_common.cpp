/*
 * Writes the STM and IET output files and feeds them stream bytes. CoreSightFileWriter packs the
 * bytes of several CoreSight IDs into 16-byte formatter frames, or passes raw bytes as they come,
 * through a buffer of up to 1 MiB. Its finish closes the file and touches a ".ready" marker beside
 * it. TracePluginSTMSupport sends each stream byte either straight to the writer (full output) or,
 * once an ASYNC has been found, into the STMStreamParser of that ID, opening the file on the first
 * byte that needs it. begin_output must run before each trace, and flush or finish after each
 * chunk; setup_stm_outputs chooses the IDs, the file name and the output mode.
 */
#include "stm_reference/trace_stm_common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/traceconfigitems_coresight.h"
#include "shared/gen_alloc.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_switch.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"

namespace stm_reference {

namespace {

// Frames are collected here and handed to the file in large writes.
constexpr size_t kWriterBuffer = 1u << 20;
// The buffer's first storage; it doubles as needed up to kWriterBuffer.
constexpr size_t kWriterFirstStorage = 4096;

// Name of the marker file that finish creates once the output is complete; for example "out.bin"
// gives "out.bin.ready".
std::string ready_name(const std::string& name)
{
    return name + ".ready";
}

}  // namespace

// ---- the writer --------------------------------------------------------------------

CoreSightFileWriter::CoreSightFileWriter(const char* name) : name_(name ? name : "") {}

CoreSightFileWriter::~CoreSightFileWriter()
{
    // Closing here writes out what is buffered, but it neither pads an unfinished frame nor
    // creates the marker; only flush and finish do those.
    if (file_) {
        drain_buffer();
        if (!close_file()) gen_error("Unable to close %s", name_.c_str());
    }
}

void CoreSightFileWriter::begin_output()
{
    // A file still open here belongs to a trace whose decode never reached
    // its last chunk: close it (without a marker) so that this trace's first
    // byte opens and replaces it instead of appending to it.
    if (file_) {
        drain_buffer();
        if (!close_file()) gen_error("Unable to close %s", name_.c_str());
    }
    buffered_ = 0;
    waiting_for_id_ = false;
    current_id_ = 0;
    cs_count_ = 0;
    frame_.fill(0);
    opened_this_trace_ = false;
    failed_ = false;
    // The previous trace's marker is removed at once, so it never stands beside this trace's
    // half-written file; the result is ignored, so a missing marker is not an error.
    static_cast<void>(V_unlink(ready_name(name_).c_str()));
}

bool CoreSightFileWriter::open()
{
    if (file_) return true;
    // Opened with "wb", so an existing file is truncated. A failed open raises an error only under
    // the switch, and the caller decides what to drop.
    file_ = V_fopen(name_.c_str(), "wb");
    if (!file_) {
        if (GSwitch_Get(&gsw_CoreSightFileWriterErrorOnFailedOpen))
            gen_error("Unable to open %s", name_.c_str());
        return false;
    }
    // Records that this trace has its own file, so finish does not create an empty one.
    opened_this_trace_ = true;
    buffered_ = 0;
    return true;
}

void CoreSightFileWriter::drain_buffer()
{
    if (buffered_ == 0) return;
    // After a write failure nothing more is written, but the buffer is still emptied, so later
    // bytes are discarded instead of piling up.
    if (file_ && !failed_ && std::fwrite(buffer_.get(), 1, buffered_, file_) != buffered_) {
        gen_error("Unable to write %s", name_.c_str());
        failed_ = true;
    }
    buffered_ = 0;
}

void CoreSightFileWriter::grow(size_t end)
{
    // Starts from 4096 (or the current capacity) and doubles until it reaches end, capped at 1
    // MiB; for example, capacity 0 and end 5000 give 8192. Bytes already buffered are copied over.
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
    // A block that does not fit in the space left empties the buffer first (for example, 16 bytes
    // with 1 MiB - 10 already buffered), so buffered_ + n never exceeds 1 MiB below.
    if (n > kWriterBuffer - buffered_) drain_buffer();
    if (n > kWriterBuffer) {
        // Larger than the whole buffer (raw data): straight to the file.
        if (!failed_ && std::fwrite(bytes, 1, n, file_) != n) {
            gen_error("Unable to write %s", name_.c_str());
            failed_ = true;
        }
        return;
    }
    room_for(buffered_ + n);
    std::memcpy(buffer_.get() + buffered_, bytes, n);
    buffered_ += n;
}

void CoreSightFileWriter::put_frame()
{
    if (waiting_for_id_) GEN_ASSERT(false, "tried to write frame while waiting for new id");
    if (file_ && buffered_ + 16 <= kWriterBuffer) {
        // The common case: a fixed-size copy into the buffer.
        room_for(buffered_ + 16);
        std::memcpy(buffer_.get() + buffered_, frame_.data(), 16);
        buffered_ += 16;
    } else {
        put(frame_.data(), 16);
    }
    // The frame is cleared after each send, so slots that the next frame leaves unwritten are
    // zero.
    frame_.fill(0);
    cs_count_ = 0;
}

void CoreSightFileWriter::write(const uint8_t* bytes, uint32_t n, uint8_t id)
{
    // The next ID differs: the reserved slot becomes the new ID with aux 1, which marks the byte
    // held after it as still belonging to the previous ID. For example, from an empty frame, two
    // bytes of ID 0x10 fill slot 0 with 0x21 and slots 1 and 3 with data, leaving slot 2 reserved;
    // a write for ID 0x11 then puts 0x23 into slot 2.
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
    // Slots 0 to 14 carry IDs and data; reaching 15 sends the frame, and the asserts catch any
    // count beyond it.
    if (cs_count_ == 15) put_frame();
    for (uint32_t i = 0; i < n; i++) {
        // When the last byte of a call would fall into an even slot, a slot is reserved in front
        // of it, because only the next call shows whether the ID changes. Slot 14 is excluded,
        // because the held byte would then go into slot 15 and the count would reach 16.
        if (i + 1 == n && (cs_count_ & 1) == 0 && cs_count_ != 14) {
            reserved_pos_ = cs_count_;
            cs_count_++;
            waiting_for_id_ = true;
        }
        uint8_t b = bytes[i];
        // Even slots hold data with the low bit cleared and moved into the aux bits; odd slots
        // hold the whole byte.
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
    if (n == 1 && file_ && buffered_ < kWriterBuffer) {
        // One payload byte at a time from the parser in raw-data mode.
        room_for(buffered_ + 1);
        buffer_[buffered_++] = bytes[0];
        return;
    }
    put(bytes, n);
}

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

bool CoreSightFileWriter::close_file()
{
    // The stream's error flag is read before closing, because the FILE cannot be used after
    // V_fclose; an earlier stream error counts as a failed close.
    bool ok = std::ferror(file_) == 0;
    if (V_fclose(file_) != 0) ok = false;
    file_ = nullptr;
    return ok;
}

void CoreSightFileWriter::finish()
{
    if (file_) {
        drain_buffer();
        // A close failure is reported only when no write failure was reported before; either
        // failure keeps the marker from being created.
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
        // Set so that a second finish in the same trace does not create the file again.
        opened_this_trace_ = true;
    }
    if (failed_) return;  // a truncated file is never announced as complete
    if (gen_touch(ready_name(name_).c_str()) != 0)
        gen_error("Unable to create %s", ready_name(name_).c_str());
}

std::string stm_core_b_file_name(const std::string& name)
{
    // Inserts "_2" before the last four characters, so "trace.bin" gives "trace_2.bin"; a name of
    // four characters or fewer gets "_2" appended, so "a.bn" gives "a.bn_2".
    if (name.size() > 4) return name.substr(0, name.size() - 4) + "_2" + name.substr(name.size() - 4);
    return name + "_2";
}

// ---- the support ---------------------------------------------------------------------

STMStreamParser* TracePluginSTMSupport::find_parser(uint8_t id)
{
    // Linear search bounded by kMaxIds; for a duplicated ID the first parser wins.
    for (uint32_t i = 0; i < id_count && i < kMaxIds; i++) {
        if (ids[i] == id) return &parsers[i];
    }
    return nullptr;
}

void TracePluginSTMSupport::process_stream_byte(STMStreamParser* parser)
{
    uint8_t b = extractor.next(parser->id, false);
    // Nothing happens without a byte for this ID or without a writer. After a failed open the
    // writer is gone, so later bytes of every parser are skipped until the outputs are set up
    // again.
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
    // Looks for ASYNC: at least 21 consecutive 0xF nibbles, counted across bytes in f_run,
    // followed by a 0 nibble. The low nibble is checked first, and the search stops at the nibble
    // that completes the ASYNC.
    for (int half = 0; half < 2 && !parser->synced; half++) {
        uint8_t n = half == 0 ? (b & 0x0F) : (b >> 4);
        if (n == 0x0F) {
            parser->f_run++;
        } else if (n == 0 && parser->f_run >= 21) {
            parser->synced = true;
            // closing_low records that the 0 was the low nibble, so the high nibble of b follows
            // the ASYNC and still has to be parsed.
            closing_low = half == 0;
        } else {
            parser->f_run = 0;
        }
    }
    if (!parser->synced) return;
    // The file opens at the first ASYNC found by any parser; only the parser that opens it has its
    // timestamps cleared here.
    if (!writer->is_open()) {
        if (!writer->open()) {
            writer.reset();
            return;
        }
        parser->timestamp = 0;
        parser->last_timestamp = 0;
        parser->timestamp_seen = false;
    }
    // The ASYNC consumed by the search is fed again into the emptied ring as 21 F nibbles and a 0.
    // When it closed on the low nibble, 0xF0 gives a 0 then an F, ten 0xFF give 20 more F, and b
    // supplies the closing 0 and its high nibble. When it closed on the high nibble, ten 0xFF then
    // 0x0F give 21 F then 0.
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

void TracePluginSTMSupport::setup_stm_outputs(const TraceConfigItems* items, int32_t core_num, bool stm,
                                              uint8_t* supports_shingle_decode)
{
    if (items->getBool("IET Output Enabled")) {
        // Only cores whose "Trace Architecture" equals 48 (when stm is set) or 44 count as traced
        // for IET.
        uint32_t arch = stm ? 48 : 44;
        uint8_t first = static_cast<uint8_t>(items->getNum("Multicore First Core"));
        uint8_t last = static_cast<uint8_t>(items->getNum("Multicore Last Core"));
        auto traced = [&](int32_t c) {
            return core_in_trace_session(items, c) && items->getNumForCore("Trace Architecture", c) == arch;
        };
        // core_a is the first traced core in first..min(last, 32); it stays core_num when none is
        // found or first is 32 or more. core_b is the first traced core in max(first, 32)..last
        // when last exceeds 32, else -1. Core 32 lies in both ranges.
        int32_t core_a = core_num;
        if (first < 32) {
            for (int32_t c = first; c <= std::min<int32_t>(last, 32); c++) {
                if (traced(c)) {
                    core_a = c;
                    break;
                }
            }
        }
        int32_t core_b = -1;
        if (last > 32) {
            for (int32_t c = std::max<int32_t>(first, 32); c <= last; c++) {
                if (traced(c)) {
                    core_b = c;
                    break;
                }
            }
        }
        if (items->findItem("IET Output File") && (core_num == core_a || core_num == core_b)) {
            if (items->findItem("IET CoreSight Ids")) {
                uint8_t count = 0;
                uint8_t list[kCoreSightIdListMax] = {};
                // The return value of parse_id_list is ignored; the count it gives is clamped to
                // kMaxIds.
                static_cast<void>(parse_id_list(items->getString("IET CoreSight Ids"), &count, list));
                id_count = std::min<uint8_t>(count, kMaxIds);
                for (uint32_t i = 0; i < id_count; i++) ids[i] = list[i];
            } else {
                id_count = 1;
                ids[0] = static_cast<uint8_t>(items->getNum("IET CoreSight Id"));
            }
            const char* file = items->getString("IET Output File");
            std::string name = file ? file : "";
            if (core_num == core_b) name = stm_core_b_file_name(name);
            writer = std::make_unique<CoreSightFileWriter>(name.c_str());
            if (supports_shingle_decode) *supports_shingle_decode = 0;
            full_output = false;
        }
    }
    // STM output is set up only on core 1 and replaces any IET writer and IDs chosen above with
    // its single ID. It is full output unless raw data packets are selected.
    if (items->getBool("STM Output Enabled") && items->findItem("STM Output File") && core_num == 1) {
        id_count = 1;
        ids[0] = static_cast<uint8_t>(items->getNum("STM CoreSight Id"));
        writer = std::make_unique<CoreSightFileWriter>(items->getString("STM Output File"));
        if (supports_shingle_decode) *supports_shingle_decode = 0;
        full_output = !items->getBool("STM Raw Data Packet");
    }
    // The switch forces full output over either choice, including IET output.
    if (GSwitch_Get(&gsw_ForceFullSTMOutput)) full_output = true;
}

}  // namespace stm_reference
