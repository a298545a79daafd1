// The output side of the STM plug-in: the STM and IET output files, written
// as 16-byte CoreSight formatter frames in which every stream keeps its own
// ID (or, in raw-data mode, as the bare STPv2 data payloads), and the
// per-stream handling that feeds them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/coresight_stream_extractor.h"
#include "dbserv/trace/trace_plugins/stm/fifo_decode_memory.h"
#include "dbserv/trace/trace_plugins/stm/stm_stream_parser.h"
#include "shared/gen_file.h"

// One output file. The file is opened lazily, by the first byte that is to
// be written; frames go through a large buffer of its own.
class CoreSightFileWriter {
public:
    explicit CoreSightFileWriter(const char* name);
    // Closes and flushes an open file; no ".ready" marker is written, and a
    // FIFO's trace is remembered as unfinished (see begin_output).
    ~CoreSightFileWriter();
    CoreSightFileWriter(const CoreSightFileWriter&) = delete;
    CoreSightFileWriter& operator=(const CoreSightFileWriter&) = delete;

    // Start of a trace: closes a file left open by a trace that did not
    // finish (no marker is made for it) and removes the ".ready" marker. A
    // FIFO left so after its trace wrote bytes is remembered as a failed
    // trace's is (see open): its reader has not seen that trace's end. A
    // marker that stands and cannot be removed fails the trace at once
    // (reported with the system's reason): the file is not opened, so it is
    // never rewritten beside an old marker that would call it complete.
    void begin_output();
    // Opens the file ("wb", replacing it); false when it cannot be opened.
    // The open never waits (a FIFO without a reader fails). A terminal is
    // refused (it would not take the bytes unchanged), and so are the files
    // of the reply and warning descriptors (gen_set_reply_descriptor,
    // gen_set_warning_descriptor). A regular file is written through
    // stdio; anything else (a FIFO, a device) through its descriptor,
    // waiting for its reader within two bounds: the file fails when the
    // reader takes nothing for kReaderStallMs, or when the writes between
    // two flushes (one Decode's) have waited kReaderWaitMs in all, or when,
    // past the process's deadline for such waits
    // (gen_set_write_wait_deadline), the reader does not keep up (see
    // gen_write_waiting). The file is closed as soon as a write fails: the
    // trace writes nothing more, and another may write the file.
    //
    // Two checks come first, each of which fails the trace at once without
    // opening the file (true is returned then, the file held as is_open
    // says, and the next trace tries again): another writer of the process
    // has the file (a regular file or a FIFO, found by what it is) open
    // (kFileInUse); the process remembers a decode of the FIFO that its
    // reader may still be in (see FifoDecodeMemory).
    //
    // An open after the trace finished (a chunk that goes on after its
    // last chunk, with no begin_output since) first removes the trace's
    // ".ready" as begin_output does, and fails the same way when it cannot;
    // the bytes written after it are no whole trace: finish makes no marker
    // for them, and a FIFO remembers them as such a decode.
    [[nodiscard]] bool open();
    // The last open failed because the file is a FIFO that no reader held
    // open: a later trace may find one.
    bool open_wants_reader() const { return wants_reader_; }
    static constexpr const char* kTerminalRefusal =
        "it is a terminal, which does not pass binary output unchanged";
    static constexpr const char* kReplyStreamRefusal = "it is the standard output, which carries the replies";
    static constexpr const char* kWarningStreamRefusal =
        "it is the standard error, which carries the warnings";
    // Why a trace is refused at its open while another writer has its file
    // open (see open).
    static constexpr const char* kFileInUse = "another decode of this process has it open and has not ended";
    // What the chunks after the one so refused say (that decode may have
    // ended by then).
    static constexpr const char* kWasInUse =
        "this decode was refused at an earlier chunk, since another decode of this process had it open "
        "then";
    static constexpr int64_t kReaderStallMs = 2000;
    static constexpr int64_t kReaderWaitMs = 10000;
    // Other bounds, for tests.
    void set_reader_bounds(int64_t stall_ms, int64_t wait_ms)
    {
        reader_stall_ms_ = stall_ms;
        reader_wait_ms_ = wait_ms;
        wait_left_ms_ = wait_ms;
    }
    // The monotonic clock in milliseconds on which the writer tells how
    // long a pipe has been empty (kvt_monotonic_ms); tests give their own.
    using Clock = std::function<uint64_t()>;
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    // The trace has its file: open, or closed at a failed write or a
    // refusal, or held back by an old marker that could not be removed
    // (the rest of the trace writes nothing, and opens nothing again).
    bool is_open() const { return file_ != nullptr || closed_at_failure_ || held_by_old_marker_; }
    // The frame formatter: n (1-255) bytes of one ID.
    void write(const uint8_t* bytes, uint32_t n, uint8_t id);
    // write(&b, 1, id), with the two common cases of a stream of one ID
    // inline: the frame layout is exactly that of write.
    void write_byte(uint8_t b, uint8_t id)
    {
        if (line_live_) settle_line();
        if (id == fmt_.current_id) {
            if (fmt_.waiting_for_id) {
                // The byte at the reserved position's successor moves back;
                // the new byte takes the odd position after it.
                uint8_t d = fmt_.frame[fmt_.reserved_pos + 1];
                fmt_.frame[fmt_.reserved_pos] = static_cast<uint8_t>(d & 0xFE);
                set_aux(fmt_.reserved_pos, d & 1);
                fmt_.frame[fmt_.reserved_pos + 1] = b;
                fmt_.cs_count = static_cast<uint8_t>(fmt_.reserved_pos + 2);
                fmt_.waiting_for_id = false;
                return;
            }
            if (fmt_.cs_count & 1) {
                fmt_.frame[fmt_.cs_count++] = b;
                if (fmt_.cs_count == 15) put_frame();
                return;
            }
            if (fmt_.cs_count != 14) {
                // An even position is kept free in front of the byte.
                fmt_.reserved_pos = fmt_.cs_count;
                fmt_.frame[fmt_.cs_count + 1] = b;
                fmt_.cs_count = static_cast<uint8_t>(fmt_.cs_count + 2);
                fmt_.waiting_for_id = true;
                return;
            }
            set_aux(14, b & 1);
            fmt_.frame[14] = static_cast<uint8_t>(b & 0xFE);
            fmt_.cs_count = 15;
            put_frame();
            return;
        }
        write(&b, 1, id);
    }
    // n bytes of one ID, laid out exactly as n calls of write_byte would lay
    // them out; whole frames of the ID in force are built 15 bytes at a time.
    void write_span(const uint8_t* bytes, size_t n, uint8_t id);
    // Pieces of output of changing IDs, laid out exactly as write_span of
    // each in turn would lay them out, in one pass: the output of streams
    // that take turns, a few bytes a piece. The 16 bytes after each piece's
    // end must be readable (they are not written).
    struct Piece {
        const uint8_t* bytes;
        uint32_t n;
        uint8_t id;
    };
    void write_pieces(const Piece* pieces, size_t count);
    // The output of streams that took turns (lanes), laid out as
    // write_pieces of its pieces in turn order would lay it out, in one pass
    // over the turns with no list of pieces: a bit of keys per key in turn
    // order, key & lane_mask the lane, ends[key] the end of the key's piece
    // in its lane's output (the piece starting where the lane's piece before
    // it ended, at 0 for the first). 16 bytes after each lane's last end
    // must be readable.
    static constexpr uint32_t kMaxTurnLanes = 32;
    // The slots of write_pieces's line: a batch, 64 pieces of at most 33
    // slots beyond it (write_turns checks for a batch once per 64 pieces,
    // each of at most 32 bytes and an ID), and the 16-byte copy of the last
    // one.
    static constexpr uint32_t kLineSlots = 2048 + 64 * 33 + 16;
    struct Turns {
        const uint64_t* keys;
        uint32_t words;  // words of keys
        const uint32_t* ends;
        uint32_t lanes;  // at most kMaxTurnLanes, each below lane_mask + 1
        uint32_t lane_mask;
        const uint8_t* const* out;  // each lane's output
        const uint8_t* ids;         // each lane's ID
    };
    void write_turns(const Turns& turns);
    // True when the next byte of id starts a frame of the ID in force (the
    // file open, no position reserved): then 15 bytes of id make a frame
    // that is their capture frame itself when none of its even bytes has
    // bit 0 set, and put_frames may take such frames as they lie.
    [[nodiscard]] bool at_frame_start(uint8_t id)
    {
        if (line_live_) settle_line();
        return file_ && fmt_.cs_count == 0 && !fmt_.waiting_for_id && fmt_.current_id == id;
    }
    // count frames, 16 bytes each, exactly as write_span of their 15 data
    // bytes would lay them out from a frame start (see at_frame_start).
    void put_frames(const uint8_t* frames, size_t count);
    void write_raw(const uint8_t* bytes, uint32_t n);
    // Pads the partial frame with an ID-0 change and zero bytes, writes it
    // and flushes the file.
    void flush();
    // Closes the file and creates the ".ready" marker, unless writing failed,
    // the file is neither a regular file nor a FIFO (no marker stands
    // beside a device) or its folder is one of the system's folders of
    // special files (gen_name_in_system_folder). A FIFO's marker is made
    // before the close, so that its reader finds it at the end of the
    // output; a regular file's after it. Nor is one made for bytes written
    // after the trace finished (see open).
    void finish();

    const std::string& name() const { return name_; }
    uint8_t cs_count() const { return settled().cs_count; }
    const std::array<uint8_t, 16>& frame() const
    {
        frame_view_ = settled().frame;
        return frame_view_;
    }
    bool waiting_for_id() const { return settled().waiting_for_id; }
    bool failed() const { return failed_; }
    // What failed first since the trace began: "Unable to open|write|close
    // NAME: reason" (empty when nothing failed).
    const std::string& error() const { return error_; }

private:
    void put_frame();
    // A whole frame of the ID in force from 15 bytes (the frame is empty);
    // readable16: a 16th byte may be read (and is ignored).
    void put_whole_frame(const uint8_t* bytes, bool readable16);
    void put(const uint8_t* bytes, uint32_t n);
    // write_pieces: the line's first frames go out, the one after them
    // moves to the front.
    void put_line_frames(uint32_t frames);
    // write_pieces and write_turns: the line, its next slot and the ID in
    // force while pieces are laid out on it.
    struct LineCursor {
        uint8_t* line;  // its marks from line + kMarksAt
        uint32_t s;
        uint32_t code;  // the ID in force times 2
        uint32_t last;  // the byte at slot s - 1 (write_pieces)
    };
    // The line ready for pieces (the slots kept from the call before, or the
    // formatter's partial frame at its front); returns its next slot.
    uint32_t begin_line() { return line_live_ ? line_slots_ : start_line(); }
    // begin_line when the line is not live: the formatter's partial frame
    // moves to it.
    [[gnu::noinline]] uint32_t start_line();
    template <bool kEachPiece>
    void lay_piece(LineCursor& c, const uint8_t* b, uint32_t n, uint32_t code);
    // lay_piece's rare steps, out of its loops: the line's whole frames out
    // once it holds a batch (returns the next slot), and a piece of more
    // than 16 bytes from slot s on (returns the slot after it).
    [[gnu::noinline]] uint32_t line_batch_out(uint32_t s);
    [[gnu::noinline]] uint32_t lay_long(uint32_t s, const uint8_t* b, uint32_t n);
    // The line kept for the next call (its whole frames out only once it
    // holds a batch).
    void end_line(const LineCursor& c);
    // The line's whole frames out, its partial frame kept (when it is live).
    void put_line_whole();
    void drain_buffer();
    // Hands n bytes to the file (the writer's buffer drained before them);
    // a failure fails the file.
    void write_out(const uint8_t* bytes, size_t n);
    // Storage for the buffer's first end bytes: it grows on demand up to the
    // buffer's full size, so that a small output pays for no more.
    void room_for(size_t end)
    {
        if (end > capacity_) grow(end);
    }
    void grow(size_t end);
    [[nodiscard]] bool close_file();
    // Reports a close_file that failed, with the reason the close gave.
    void close_failed();
    // Creates the ".ready" marker; false (reported with the system's
    // reason) when it cannot.
    bool make_marker();
    // Opens the file for output, never waiting, unless it must not take it
    // (see open): null when it cannot be opened (errno says why) or is
    // refused (*refusal says why).
    // named: what the name was before the open.
    FILE* open_file(gen_output_kind named, std::string* refusal);
    // Notes and reports an open_file that gave null.
    void open_failed(const std::string& refusal);
    // Keeps the first failure's text, with the reason given or, without
    // one, the reason errno gives.
    void note_error(const char* what, const std::string& reason = {});
    // A write failed: noted, reported, and the file failed for this trace.
    void write_failed(const std::string& reason = {});
    // The checks of open before the file is opened, the open, and the
    // judgement of a remembered decode by the written end where the pipe
    // could not be looked at before (see open); *refusal as open_file's.
    enum class Opened : uint8_t { kOpened, kRefused, kFailed };
    [[nodiscard]] Opened open_checked(std::string* refusal);
    // A trace failed at once (what: "Unable to open" or "Unable to write"):
    // noted, reported, and the file (when open) closed without touching
    // what is remembered of its FIFO.
    void refuse(const char* what, const std::string& reason);
    // Remembers this writer's decode for its FIFO (when the file is one):
    // replace says whether a decode remembered already gives way to this
    // one; the memory takes hold (this writer's on that FIFO) when it has
    // none.
    void remember_decode(FifoDecodeMemory::UnreadTrace trace, bool replace, FifoHold& hold);
    // Begin_output and the destructor: closes a file left open by a trace
    // that did not finish, without a marker; a FIFO is remembered then
    // when the trace handed it bytes.
    void close_unfinished_trace();
    // begin_output: removes an old ".ready" marker; a marker that stands
    // and cannot be removed fails the trace before its file is opened.
    void remove_old_marker();
    void set_aux(uint32_t pos, uint8_t bit)
    {
        uint8_t mask = static_cast<uint8_t>(1u << (pos / 2));
        fmt_.frame[15] = static_cast<uint8_t>(bit ? (fmt_.frame[15] | mask) : (fmt_.frame[15] & ~mask));
    }

    // The frame being formatted; a new trace starts it afresh.
    struct Formatter {
        bool waiting_for_id = false;
        uint8_t current_id = 0;
        uint8_t reserved_pos = 0;
        std::array<uint8_t, 16> frame{};
        uint8_t cs_count = 0;
    };
    Formatter fmt_;
    // The formatter with write_pieces's partial frame, when it is still on
    // the line (only the ID in force is kept up in fmt_ meanwhile), settled
    // into it; settle_line puts the line's whole frames out and makes it
    // fmt_.
    [[nodiscard]] Formatter settled() const;
    void settle_line();
    bool line_live_ = false;
    // Whether the line may hold an ID on an odd position: write_turns has
    // laid pieces on it since it was started (write_pieces moves the byte
    // before such an ID up itself).
    bool line_odd_ids_ = false;
    uint32_t line_slots_ = 0;                       // the line's slots in use
    mutable std::array<uint8_t, 16> frame_view_{};  // what frame() shows
    // write_pieces's line of slots (a byte in front of kLineSlots) and a
    // mark per slot. An even position's slot holds its auxiliary bit as bit 0, and
    // its mark its own bit 0: 1 for an ID or a byte final before the call,
    // else 0 (slots from the next one on have no mark). The marks lie
    // kMarksAt bytes after the slots, so that a slot and its mark are
    // reached from one base.
    static constexpr uint32_t kPiecesBatch = 2048;
    static_assert(kLineSlots == kPiecesBatch + 64 * 33 + 16);
    static constexpr uint32_t kLineRoom = 1 + kLineSlots;
    static constexpr uint32_t kMarksAt = kLineRoom - 1;
    struct PiecesScratch {
        std::array<uint8_t, kLineRoom + kLineSlots> area;
        uint8_t* line() { return area.data() + 1; }
        uint8_t* marks() { return area.data() + kLineRoom; }
    };
    std::unique_ptr<PiecesScratch> pieces_;
    FILE* file_ = nullptr;
    std::string name_;
    std::unique_ptr<uint8_t[]> buffer_;  // bytes not yet handed to the file
    size_t capacity_ = 0;                // bytes of storage in buffer_
    size_t buffered_ = 0;
    bool opened_this_trace_ = false;
    bool closed_at_failure_ = false;   // see is_open
    bool held_by_old_marker_ = false;  // see is_open and begin_output
    // Not a regular file: written through its descriptor, waiting for its
    // reader (see open).
    bool reader_drains_ = false;
    bool ready_marker_ = true;   // the file takes a ".ready" marker (see finish)
    bool wants_reader_ = false;  // see open_wants_reader
    int64_t reader_stall_ms_ = kReaderStallMs;
    int64_t reader_wait_ms_ = kReaderWaitMs;
    int64_t wait_left_ms_ = kReaderWaitMs;  // of reader_wait_ms_, until the next flush
    Clock clock_;                           // see set_clock (empty: kvt_monotonic_ms)
    // The FIFO the file is open on (have_fifo_ false for any other file),
    // held from its open to its close, or to the memory of its decode (see
    // FifoDecodeMemory::record).
    bool have_fifo_ = false;
    gen_file_key fifo_{};
    FifoHold fifo_hold_;
    // The file open is one that takes one writer at a time: claim_ is what
    // it is (see open).
    bool claimed_ = false;
    gen_file_key claim_{};
    // This trace handed bytes to its file (see begin_output); after the
    // trace finished, since open reopened the file.
    bool wrote_this_trace_ = false;
    // finish ran, and begin_output has not since (see open).
    bool finished_ = false;
    // The file was opened after the trace finished: what it is written
    // with is no whole trace (see open and finish).
    bool after_last_chunk_ = false;
    bool failed_ = false;  // a write, flush or close failed in this trace
    std::string error_;    // see error()
    // The trace was refused with kFileInUse, and the chunks that ended
    // (flush) since.
    bool refused_in_use_ = false;
    uint32_t chunks_since_in_use_ = 0;
};

// Core B's output file name: "_2" in front of the last four characters of a
// longer name, else appended.
std::string stm_core_b_file_name(const std::string& name);

class TraceConfigItems;

// The "Trace Architecture" codes of the cores whose IET output the plug-in
// writes: STM, and ETMv4 (the architecture plug-in that shares this code).
constexpr uint32_t kTraceArchitectureSTM = 48;
constexpr uint32_t kTraceArchitectureETM4 = 44;

// Why setup_stm_outputs set up no stream for the decoder of core_num (items
// that are off or missing, a core that writes no output), as the items to
// change, joined by "; ".
std::string stm_outputs_missing_reason(const TraceConfigItems* items, int32_t core_num);

// Why the ID item that named the saved streams (item, as set_ids kept it)
// does not name them as written or names a stream no trace source can
// have: the item missing or not a Num, a value that is not a number,
// negative, too large, with text after it or wider than 8 bits, and the
// IDs the decode reads (ids, count) with what it makes of them: 0
// (padding) and 0x70 to 0x7c (reserved) save no source's byte, and an ID
// above 0x7c or one named twice stops every Decode (stop reason 3). Empty
// when the item names only IDs a source can have, as written (blanks
// around a number count as written).
std::string stm_id_item_problem(const TraceConfigItems* items, const std::string& item, const uint8_t* ids,
                                uint32_t count);

class TracePluginSTMSupport {
public:
    static constexpr uint32_t kMaxIds = 32;

    TracePluginSTMSupport() = default;
    virtual ~TracePluginSTMSupport() = default;
    // The parsers hold the writer's slot.
    TracePluginSTMSupport(const TracePluginSTMSupport&) = delete;
    TracePluginSTMSupport& operator=(const TracePluginSTMSupport&) = delete;

    // The parser bound to id, searching the IDs in configuration order.
    STMStreamParser* find_parser(uint8_t id);
    // The next n bytes of one stream: written as they come (full output) or
    // through the stream's parser from its first ASYNC on.
    void process_stream_span(STMStreamParser* parser, const uint8_t* bytes, size_t n);
    // Streams read in rounds, a byte of each stream in the round in turn:
    // stream t (from[t], parser turn_parsers[t]) holds counts[t] bytes and
    // joins at round rounds - counts[t], staying to the last. Handled
    // exactly as the same calls of process_stream_span with one byte would
    // handle them: in one pass when every parser can run ahead (see
    // turns_ahead), else a byte at a time (stream_rounds_bytewise).
    void process_stream_rounds(STMStreamParser* const* turn_parsers, const uint8_t* const* from,
                               const uint32_t* counts, uint32_t count, uint32_t rounds);
    // Reads the output configuration: IET output for core A or B, or STM
    // output for core 1 (which replaces it); clears the shingle flag when a
    // writer is set up.
    void setup_stm_outputs(const TraceConfigItems* items, int32_t core_num, bool stm,
                           uint8_t* supports_shingle_decode);

    // The output configuration: whether every byte of a saved stream is
    // written as it comes (full output) or through its parser, the writer
    // (null when no output is set up or its file could not be opened), and
    // the saved IDs in configuration order with the item that named them.
    bool full_output() const { return full_output_; }
    void set_full_output(bool on) { full_output_ = on; }
    CoreSightFileWriter* writer() const { return writer_.get(); }
    // Replaces the writer (null drops it).
    void set_writer(std::unique_ptr<CoreSightFileWriter> writer) { writer_ = std::move(writer); }
    // The writer's slot, for a parser that emits to whichever writer is set.
    const std::unique_ptr<CoreSightFileWriter>* writer_slot() const { return &writer_; }
    uint32_t id_count() const { return id_count_; }
    const uint8_t* ids() const { return ids_.data(); }
    // The first kMaxIds of count IDs; item: the configuration item that named
    // them (empty when none did).
    void set_ids(const uint8_t* list, uint32_t count, std::string item = {});
    const std::string& ids_item() const { return ids_item_; }
    // No writer and no saved ID. (What the process remembers of a decode
    // that a FIFO's reader may not have read to its end stays with the
    // FIFO: see FifoDecodeMemory.)
    void drop_outputs();
    // At a trace's start: a writer dropped because its FIFO had no reader is
    // set again, to try the open afresh.
    void retry_writer_without_reader();
    // Why the output of this decode was not written whole: the writer's
    // error, or why the writer was dropped (its file could not be opened,
    // and no file is written until the next configuration, or, for a FIFO
    // without a reader, until the next trace); empty when the output was
    // written.
    std::string output_failure() const;
    CoreSight_Stream_Extractor& extractor() { return extractor_; }
    const CoreSight_Stream_Extractor& extractor() const { return extractor_; }
    // The parser of the k-th saved ID (k below kMaxIds).
    STMStreamParser& parser(uint32_t k) { return parsers_[k]; }
    const STMStreamParser& parser(uint32_t k) const { return parsers_[k]; }

private:
    bool full_output_ = false;
    std::string ids_item_;
    std::unique_ptr<CoreSightFileWriter> writer_;
    // Why the writer was dropped (empty while it stands or none was set up).
    std::string dropped_writer_error_;
    // Drops a writer whose file cannot be opened, keeping why; one whose
    // FIFO had no reader is kept aside for retry_writer_without_reader.
    void drop_failed_writer();
    std::unique_ptr<CoreSightFileWriter> writer_without_reader_;
    CoreSight_Stream_Extractor extractor_;
    uint32_t id_count_ = 0;
    std::array<uint8_t, kMaxIds> ids_{};
    // Each emits to writer_.
    std::array<STMStreamParser, kMaxIds> parsers_ = parsers_for(writer_, std::make_index_sequence<kMaxIds>{});

    template <size_t... I>
    static std::array<STMStreamParser, kMaxIds> parsers_for(const std::unique_ptr<CoreSightFileWriter>& w,
                                                            std::index_sequence<I...>)
    {
        return {{(static_cast<void>(I), STMStreamParser(&w))...}};
    }
    // turn_step's recorded output per stream.
    std::array<std::vector<uint8_t>, kMaxIds> turn_out_;
    static constexpr uint32_t kTurnStep = kCoreSightStreamFullSize;
    // The rounds of process_stream_rounds a byte at a time (the rounds of
    // the fullest stream alone as one span).
    void stream_rounds_bytewise(STMStreamParser* const* turn_parsers, const uint8_t* const* from,
                                const uint32_t* counts, uint32_t count, uint32_t rounds);
    // Whether the parsers may parse ahead of the turns (see the definition).
    [[nodiscard]] bool turns_ahead(STMStreamParser* const* turn_parsers, uint32_t count) const;
    // One step of at most kTurnStep rounds: stream t's lens[t] bytes from
    // from[t] in the last lens[t] rounds. All its bytes are handled; false
    // when a stream lost synchronisation in it (its bytes after that went
    // a byte at a time, in their turns).
    bool turn_step(STMStreamParser* const* turn_parsers, const uint8_t* const* from, const uint32_t* lens,
                   uint32_t count, uint32_t rounds);
    // A step's pieces by turn: the one of byte r of stream t at key r * s + t
    // (s: the stream count rounded up to a power of two), its end in ends
    // and one bit in keys (the keys in turn order).
    struct TurnScratch {
        std::array<uint32_t, kTurnStep * kMaxIds> ends;
        std::array<uint64_t, kTurnStep * kMaxIds / 64> keys;
    };
    std::unique_ptr<TurnScratch> turn_;
    // One byte of a stream whose parser looks for an ASYNC.
    void search_sync(STMStreamParser* parser, uint8_t b);
    // process_stream_span but for a synchronised stream parsed: full output,
    // a stream looking for an ASYNC (from its start or after a loss of
    // synchronisation), no writer.
    [[gnu::noinline]] void stream_span_rest(STMStreamParser* parser, const uint8_t* bytes, size_t n);
};
