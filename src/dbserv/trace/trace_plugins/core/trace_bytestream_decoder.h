// TBS_Decoder: reads a bytestream back into packets, and TBS_CheckBytestream,
// the self-check that compares what it reads with the packets the encoder
// was given. The stream is treated as untrusted: every field read is
// bounded by the bytes that remain, every count is checked against the
// room in the output before a record is expanded, and a stream that breaks
// a rule of the format stops the reading with an error (never the
// program).
//
// Instruction records are rebuilt from the program's code: opcodes come
// from the bytestream opcode cache, and what is known about each address
// (opcode, InstData, the successor after each outcome) is kept in one graph
// per address space, so that a loop expands without asking again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "dbserv/trace/trace_plugins/core/trace_bytestream_shared.h"
#include "dbserv/trace/trace_plugins/core/trace_cpu_interface.h"
#include "dbserv/trace/ts_types.h"

class OpcodeCacheBase;

struct TBS_DecodeContext {
    bool has_address_spaces = false;
    bool has_tids = false;
};

// One instruction address of one address space.
struct TBS_InstNode {
    InstData inst;
    uint64_t address = 0;
    TBS_InstNode* next[2] = {nullptr, nullptr};  // after not executed, after executed
    uint32_t opcode = 0;
    uint8_t last_executed = 0;
};

// The instruction graphs: per address space, the node map and the node
// that was current when the address space was left. Emptied when the nodes
// of all maps exceed the limit.
class TBS_InstInfoMaps {
public:
    using NodeMap = std::unordered_map<uint64_t, TBS_InstNode>;

    // Empties both maps when the nodes exceed the limit; true when it did.
    bool checkSize();
    void clear();
    size_t totalSize() const;

    uint32_t limit = 163840;
    std::map<uint64_t, TBS_InstNode*> left_nodes;
    std::map<uint64_t, NodeMap> maps;
};

class TBS_Decoder {
public:
    struct Setup {
        TBS_DecodeContext context;
        uint32_t cpu_major = 0;
        uint64_t default_aid = 0;
        OpcodeCacheBase* opcodes = nullptr;  // null: no code is readable
        TraceCpuInterface* cpu = nullptr;    // null: instructions never branch
        TBS_InstInfoMaps* graphs = nullptr;  // null: the decoder's own
    };

    enum Status : uint32_t {
        TBS_DECODE_DONE = 0,    // the input was consumed
        TBS_DECODE_FULL = 1,    // the next record needs more output room
        TBS_DECODE_BROKEN = 2,  // the stream breaks the format (error())
    };

    TBS_Decoder();
    TBS_Decoder(const TBS_Decoder&) = delete;
    TBS_Decoder& operator=(const TBS_Decoder&) = delete;

    void setup(const Setup& s);
    // Forgets the stream state (not the graphs).
    void reset();
    // Reads whole records from *input into packets at *output while both
    // remain; advances both; the number of packets produced. A record whose
    // packets do not fit is left unread (status TBS_DECODE_FULL).
    uint32_t decode(const uint8_t** input, const uint8_t* input_end, TS_Packet** output,
                    TS_Packet* output_end);

    Status status() const { return status_; }
    // Why the stream is broken (valid while status() is TBS_DECODE_BROKEN).
    const char* error() const { return error_; }
    bool opcodeErrorReported() const { return opcode_error_; }

private:
    struct Block {
        TBS_BlockDesc desc;
        uint8_t mode = 0;
        uint8_t first_executed = 0;
        bool valid = false;
    };

    bool readRecord(TBS_ByteReader& r, TS_Packet** out, TS_Packet* out_end);
    bool readTimeRecord(TBS_ByteReader& r, uint8_t code);
    bool readInstrRecord(TBS_ByteReader& r, uint8_t code, TS_Packet** out, size_t room);
    bool readDataRecord(TBS_ByteReader& r, uint8_t code, TS_Packet** out, size_t room);
    bool readPacketRecord(TBS_ByteReader& r, uint8_t code, TS_Packet** out);
    // Marks the output full; false, for the record that did not fit.
    bool full();
    void fail(const char* why);
    uint64_t nextTime();
    void emitBlock(const Block& b, TS_Packet** out);
    const InstData* findNode(TS_Packet* packet, TBS_InstNode** node);
    TBS_InstNode* fetchInstruction(TS_Packet* packet, const InstData** inst);
    // n code bytes at address into out (null: only whether they are there).
    bool readCode(uint64_t address, uint32_t n, uint8_t* out);
    void switchAddressSpace(uint64_t from, uint64_t to);
    uint64_t spaceOf(uint64_t aid) const { return aid ? aid : default_aid_; }

    // Set-up.
    TBS_DecodeContext context_;
    uint32_t cpu_major_ = 0;
    uint64_t default_aid_ = 0;
    OpcodeCacheBase* opcodes_ = nullptr;
    TraceCpuInterface* cpu_ = nullptr;
    TBS_InstInfoMaps own_graphs_;
    TBS_InstInfoMaps* graphs_ = &own_graphs_;

    // Stream state.
    bool mode_set_ = false;
    uint8_t mode_ = 0;
    uint64_t last_instr_addr_ = 0;
    uint64_t last_data_addr_ = 0;
    uint64_t return_addr_ = 0;
    uint64_t abs_time_ = 0;
    uint64_t diff_ = 0;
    uint64_t last_time_ = 0;
    bool last_time_known_ = false;
    uint64_t current_tid_ = TBS_NO_TASK;
    uint64_t current_aid_ = TBS_NO_AID;
    Block last_block_;

    TBS_InstNode sentinel_;
    TBS_InstNode* current_node_ = &sentinel_;
    TBS_InstInfoMaps::NodeMap* current_map_ = nullptr;
    uint64_t window_start_ = 0;
    uint64_t window_len_ = 0;
    const uint8_t* window_ = nullptr;
    InstData fallback_;
    bool opcode_error_ = false;

    Status status_ = TBS_DECODE_DONE;
    const char* error_ = "";
};

// Compares a decoded packet with the expected one: the type, then the
// fields of the type; the first difference is printed (information level).
bool comparePackets(const TS_Packet* expected, const TS_Packet* decoded, bool compare_executed,
                    uint64_t default_aid);

// Decodes the stream [data, data_end) and compares it with the packets:
// skip decoded packets are passed over, at most limit packets compared.
// Every difference is an error message; after 100 the check gives up and
// switches the product switch TraceBytestreamInPluginCheck off. Returns
// the number of errors.
uint32_t TBS_CheckBytestream(TBS_Decoder* decoder, const TS_Packet* packets, const TS_Packet* packets_end,
                             const uint8_t* data, const uint8_t* data_end, uint32_t skip, uint32_t limit,
                             bool compare_executed, uint64_t default_aid);
