// What the decode driver needs of the bytestream output: a stream buffer
// (a shared-memory segment the client maps, handed over like a packet
// buffer), the encoder that turns a decode's packets and markers into
// bytestream records, and the self-check that reads them back. The
// bytestream library implements these; the front end gives its backend to
// the plug-in (TracePlugin::setBytestreamBackend). Without a backend no
// bytestream is offered.
#pragma once

#include <cstdint>

#include "dbserv/trace/ts_types.h"

class OpcodeCacheBase;

// One bytestream output buffer.
class TBS_StreamBufInterface {
public:
    virtual ~TBS_StreamBufInterface() = default;
    // Key of the segment the client maps.
    virtual uint32_t key() const = 0;
    // Write position to the start; marker and PID lists emptied; counts 0.
    virtual void reset() = 0;
    virtual uint32_t bytesWritten() const = 0;
    virtual uint32_t packetCount() const = 0;
    virtual uint32_t markerCount() const = 0;
    virtual uint32_t pidCount() const = 0;
    // Byte offset of the records in the segment (behind the marker area).
    virtual uint32_t packetOffset() const = 0;
    // Offset of the task record to fix up, or -1.
    virtual int32_t fixupOffset() const = 0;
    // Why the buffer's storage could not be made (its segment), or null
    // when it was: such a buffer is destroyed unused.
    virtual const char* failure() const { return nullptr; }

    bool in_use = false;
    TBS_StreamBufInterface* next = nullptr;  // the ring
};

// What the encoder is made with.
struct TBS_EncoderParams {
    bool has_address_spaces = false;
    uint64_t default_aid = 0;
    bool per_packet = false;
    // Set once "Timetags went backwards in encoder" was warned about: the
    // warning is given once for all the encoders that share the flag (null:
    // once per encoder).
    bool* time_backwards_warned = nullptr;
};

class TBS_EncoderInterface {
public:
    virtual ~TBS_EncoderInterface() = default;
    // A new trace starts (first chunk).
    virtual void newTrace() = 0;
    // The output was reset.
    virtual void reset() = 0;
    // The buffer the next records go to.
    virtual void setBuffer(TBS_StreamBufInterface* buffer) = 0;
    // Encodes a decode's packets and markers into the buffer.
    virtual void encode(const TS_Packet* packets, uint32_t count, const TS_Marker* markers,
                        uint32_t marker_count) = 0;
    // Per-packet mode: completes the records of the decode.
    virtual void flush() = 0;
};

// What the self-check reads a buffer back with: the target's description
// and the plug-in's bytestream opcode cache (which also names the plug-in
// whose program the reader's instruction graphs describe).
struct TBS_CheckParams {
    bool has_address_spaces = false;
    bool has_tids = false;
    bool has_unexecuted = false;
    uint32_t cpu_major = 0;
    uint64_t default_aid = 0;
    OpcodeCacheBase* opcodes = nullptr;
};

class TBS_Backend {
public:
    virtual ~TBS_Backend() = default;
    virtual TBS_EncoderInterface* createEncoder(const TBS_EncoderParams& params) = 0;
    // A new buffer of size bytes (a shared-memory segment); its failure()
    // says when the segment could not be made.
    virtual TBS_StreamBufInterface* createStreamBuffer(uint32_t size) = 0;
    // Reads the buffer's records back and compares them with the packets
    // the decode produced (errors are reported as messages).
    virtual void selfCheck(const TBS_CheckParams& params, TBS_StreamBufInterface* buffer,
                           const TS_Packet* packets, uint32_t count) = 0;
};
