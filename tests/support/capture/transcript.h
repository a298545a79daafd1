// The pieces of a direct-mode session and of its transcript that tests,
// fuzz targets and benchmarks write: the init file's text, the Decode
// message line a client sends, the data.bin block that a transcript holds
// for each Decode (a little-endian u32 byte count, then the raw bytes), and
// a whole transcript directory (init.json, messages.json, data.bin) as
// `-replay` reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stm_test {

struct DecodeMessage {
    uint32_t shmKey = 1;
    size_t packetOffset = 0;
    size_t numPackets = 0;
    size_t maxPackets = 0;
    std::optional<bool> shingle;  // not written when unset
    bool firstChunk = false;
    std::optional<bool> realFirstChunk;  // not written when unset
    bool lastChunk = false;
    std::string startCookie;  // a JSON text carried as a string; none when empty
    bool spaced = false;      // the readable form of the checked-in transcripts
};

// One Decode message line, newline included: compact, or with spaces
// around every colon and after every comma and brace as in the checked-in
// sample and golden transcripts.
std::string decodeMessageLine(const DecodeMessage& m);

// The 4-byte header of a data.bin block of n bytes.
std::array<uint8_t, 4> transcriptBlockHeader(uint32_t n);
// Appends a whole block (header and bytes) to data.
void appendTranscriptBlock(std::vector<uint8_t>& data, const std::vector<uint8_t>& bytes);

// The blocks of a data.bin's bytes, in order; a block cut short, and what
// follows it, is left out.
std::vector<std::vector<uint8_t>> transcriptBlocks(const std::string& data);

// An init file for an STM decoder of the given core, with the target
// options as the JSON text of the configuration items.
std::string initFileText(const std::string& tgtOptions, uint32_t core = 1);

// Writes init.json (the text given) and `count` Decodes into dir: the i-th
// of blocks[i % blocks.size()], each naming its block's bytes as its units,
// the first with first_chunk and real_first_chunk, the last with
// last_chunk. Written block by block, so that a long transcript of repeated
// blocks costs no memory. False when a file cannot be written.
bool writeTranscriptDir(const std::string& dir, const std::string& init,
                        const std::vector<std::vector<uint8_t>>& blocks, size_t count);

}  // namespace stm_test
