// TBS_Encoder: turns one decode's packet buffer into bytestream records in
// a TBS_Stream_Buf. It groups instructions into blocks (with a trace CPU
// interface that knows the program's branches), counts repeats of equal
// blocks, writes runs of data accesses as one record, and writes time,
// mode and address-space records only where the reader's state would
// otherwise be wrong. At every chunk marker it forgets that state, so that
// a reader may start at any marker.
#pragma once

#include <cstdint>

#include "dbserv/trace/trace_plugins/core/trace_bytestream_iface.h"
#include "dbserv/trace/trace_plugins/core/trace_bytestream_shared.h"
#include "dbserv/trace/trace_plugins/core/trace_cpu_interface.h"
#include "dbserv/trace/ts_types.h"

// The most bytes one translation step writes: the pending Repeat, the time
// and mode records, RecoveredAID and the largest record (a data run of 255
// followers), plus one PID entry. The room is checked before each step.
constexpr uint32_t TBS_MAX_STEP_BYTES = 10 + 18 + 2 + 9 + (1 + 3 + 9 + 1 + 256 * 9) + TBS_PID_ENTRY_BYTES;

class TBS_Encoder : public TBS_EncoderInterface {
public:
    // cpu may be null: every instruction is then written as one Instr
    // record and no address space is announced.
    TBS_Encoder(bool has_address_spaces, uint64_t default_aid, TraceCpuInterface* cpu, bool direct_mode);

    void newTrace() override;
    void reset() override;
    void setBuffer(TBS_StreamBufInterface* buffer) override;
    void encode(const TS_Packet* packets, uint32_t count, const TS_Marker* markers,
                uint32_t marker_count) override
    {
        encodeBuffer(packets, count, markers, marker_count);
    }
    // The per-packet form is not used: nothing to complete.
    void flush() override {}

    void setStreamBuf(TBS_Stream_Buf* buffer) { buf_ = buffer; }
    TBS_Stream_Buf* streamBuf() const { return buf_; }

    // Encodes one decode's packets; markers (in packet order) are copied
    // into the marker area, each resetting the stream state at its packet.
    void encodeBuffer(const TS_Packet* packets, uint32_t count, const TS_Marker* markers,
                      uint32_t marker_count);
    // Writes the records for the packet at *cursor (and the packets before
    // end that the same record stands for) and moves *cursor past them.
    void TranslateTracePacketsToBytestream(const TS_Packet** cursor, const TS_Packet* end);

    // Packets that did not fit in the stream buffer in the last encode.
    uint32_t droppedPackets() const { return dropped_; }
    // The flag that says "Timetags went backwards in encoder" was warned
    // about (shared by the encoders that warn once between them; null: this
    // encoder's own).
    void shareBackwardsWarning(bool* warned) { backwards_warned_ = warned ? warned : &own_backwards_warned_; }

private:
    void flushRepeat();
    void writeTime(const TS_Packet* p, const TS_Packet* end);
    void writeMode(uint8_t mode);
    void noteTime(uint64_t t);
    void writeInstructions(const TS_Packet** cursor, const TS_Packet* end);
    void writeData(const TS_Packet** cursor, const TS_Packet* end);
    void writeTask(const TS_Packet* p);
    const InstData* instData(const TS_Packet* p);
    void putBody(const TBS_BlockDesc& d);

    bool has_address_spaces_ = false;
    uint64_t default_aid_ = 0;
    TraceCpuInterface* cpu_ = nullptr;
    TBS_Stream_Buf* buf_ = nullptr;

    uint64_t current_tid_ = TBS_NO_TASK;
    uint64_t current_aid_ = TBS_NO_AID;
    bool last_time_known_ = false;
    uint64_t last_time_ = 0;
    uint64_t last_instr_addr_ = 0;
    uint64_t last_data_addr_ = 0;
    uint64_t return_addr_ = 0;
    bool abs_written_ = false;
    uint64_t abs_time_ = 0;
    bool diff_written_ = false;
    uint64_t diff_ = 0;
    bool mode_written_ = false;
    uint8_t mode_ = 0;
    bool have_last_block_ = false;
    TBS_BlockDesc last_block_;
    uint32_t repeat_count_ = 0;
    uint64_t saved_tid_ = TBS_NO_TASK;
    uint64_t saved_aid_ = TBS_NO_AID;
    bool restate_ = false;
    uint32_t dropped_ = 0;
    bool own_backwards_warned_ = false;
    bool* backwards_warned_ = &own_backwards_warned_;
};
