// The output side of the STM plug-in: the STM and IET output files, written
// as 16-byte CoreSight formatter frames in which every stream keeps its own
// ID (or, in raw-data mode, as the bare STPv2 data payloads), and the
// per-stream handling that feeds them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "stm_reference/coresight_stream_extractor.h"
#include "stm_reference/stm_stream_parser.h"

class TraceConfigItems;

namespace stm_reference {

// One output file. The file is opened lazily, by the first byte that is to
// be written; frames go through a large buffer of its own.
class CoreSightFileWriter {
public:
    explicit CoreSightFileWriter(const char* name);
    // Closes and flushes an open file; no ".ready" marker is written.
    ~CoreSightFileWriter();
    CoreSightFileWriter(const CoreSightFileWriter&) = delete;
    CoreSightFileWriter& operator=(const CoreSightFileWriter&) = delete;

    // Start of a trace: closes a file left open by a trace that did not
    // finish and removes the ".ready" marker.
    void begin_output();
    // Opens the file ("wb", replacing it); false when it cannot be opened.
    [[nodiscard]] bool open();
    bool is_open() const { return file_ != nullptr; }
    // The frame formatter: n (1-255) bytes of one ID.
    void write(const uint8_t* bytes, uint32_t n, uint8_t id);
    // write(&b, 1, id), with the two common cases of a stream of one ID
    // inline: the frame layout is exactly that of write.
    void write_byte(uint8_t b, uint8_t id)
    {
        if (id == current_id_) {
            if (waiting_for_id_) {
                // The byte at the reserved position's successor moves back;
                // the new byte takes the odd position after it.
                uint8_t d = frame_[reserved_pos_ + 1];
                frame_[reserved_pos_] = static_cast<uint8_t>(d & 0xFE);
                set_aux(reserved_pos_, d & 1);
                frame_[reserved_pos_ + 1] = b;
                cs_count_ = static_cast<uint8_t>(reserved_pos_ + 2);
                waiting_for_id_ = false;
                return;
            }
            if (cs_count_ & 1) {
                frame_[cs_count_++] = b;
                if (cs_count_ == 15) put_frame();
                return;
            }
            if (cs_count_ != 14) {
                // An even position is kept free in front of the byte.
                reserved_pos_ = cs_count_;
                frame_[cs_count_ + 1] = b;
                cs_count_ = static_cast<uint8_t>(cs_count_ + 2);
                waiting_for_id_ = true;
                return;
            }
            set_aux(14, b & 1);
            frame_[14] = static_cast<uint8_t>(b & 0xFE);
            cs_count_ = 15;
            put_frame();
            return;
        }
        write(&b, 1, id);
    }
    void write_raw(const uint8_t* bytes, uint32_t n);
    // Pads the partial frame with an ID-0 change and zero bytes, writes it
    // and flushes the file.
    void flush();
    // Closes the file and creates the ".ready" marker, unless writing failed.
    void finish();

    const std::string& name() const { return name_; }
    uint8_t cs_count() const { return cs_count_; }
    const std::array<uint8_t, 16>& frame() const { return frame_; }
    bool waiting_for_id() const { return waiting_for_id_; }
    bool failed() const { return failed_; }

private:
    void put_frame();
    void put(const uint8_t* bytes, uint32_t n);
    void drain_buffer();
    // Storage for the buffer's first end bytes: it grows on demand up to the
    // buffer's full size, so that a small output pays for no more.
    void room_for(size_t end)
    {
        if (end > capacity_) grow(end);
    }
    void grow(size_t end);
    [[nodiscard]] bool close_file();
    void set_aux(uint32_t pos, uint8_t bit)
    {
        uint8_t mask = static_cast<uint8_t>(1u << (pos / 2));
        frame_[15] = static_cast<uint8_t>(bit ? (frame_[15] | mask) : (frame_[15] & ~mask));
    }

    bool waiting_for_id_ = false;
    uint8_t current_id_ = 0;
    uint8_t reserved_pos_ = 0;
    std::array<uint8_t, 16> frame_{};
    uint8_t cs_count_ = 0;
    FILE* file_ = nullptr;
    std::string name_;
    std::unique_ptr<uint8_t[]> buffer_;  // bytes not yet handed to the file
    size_t capacity_ = 0;                // bytes of storage in buffer_
    size_t buffered_ = 0;
    bool opened_this_trace_ = false;
    bool failed_ = false;  // a write, flush or close failed in this trace
};

// Core B's output file name: "_2" in front of the last four characters of a
// longer name, else appended.
std::string stm_core_b_file_name(const std::string& name);

class TracePluginSTMSupport {
public:
    static constexpr uint32_t kMaxIds = 32;

    TracePluginSTMSupport() = default;
    virtual ~TracePluginSTMSupport() = default;

    // The parser bound to id, searching the IDs in configuration order.
    STMStreamParser* find_parser(uint8_t id);
    // The next byte of one stream: written as it comes (full output) or
    // through the stream's parser from its first ASYNC on.
    void process_stream_byte(STMStreamParser* parser);
    // Reads the output configuration: IET output for core A or B, or STM
    // output for core 1 (which replaces it); clears the shingle flag when a
    // writer is set up.
    void setup_stm_outputs(const TraceConfigItems* items, int32_t core_num, bool stm,
                           uint8_t* supports_shingle_decode);

    bool full_output = false;
    uint64_t timestamp_base_pending = 0;  // used as a flag
    uint64_t timestamp_base = 0;
    std::unique_ptr<CoreSightFileWriter> writer;
    CoreSight_Stream_Extractor extractor;
    uint8_t id_count = 0;
    std::array<uint8_t, kMaxIds> ids{};
    std::array<STMStreamParser, kMaxIds> parsers{};
    uint8_t drop_base = 0;
};

}  // namespace stm_reference
