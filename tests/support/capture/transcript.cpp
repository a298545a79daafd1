/*
 * Builds the text and bytes of transcript pieces by plain string and byte concatenation, without a
 * JSON library. `decodeMessageLine` and `transcriptBlockHeader` are the building blocks:
 * `appendTranscriptBlock` and `writeTranscriptDir` reuse them, so the written files agree byte for
 * byte with the single-piece helpers. `transcriptBlocks` reverses the block layout, reading a
 * data.bin back into its blocks.
 */
#include "capture/transcript.h"

#include <cstdio>

namespace stm_test {

namespace {

const char* boolText(bool b)
{
    return b ? "true" : "false";
}

// Only quote and backslash are escaped. Every other character, including control characters, is
// copied as it is.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string decodeMessageLine(const DecodeMessage& m)
{
    // One set of separator tokens serves both layouts, so the compact and spaced forms differ only
    // in whitespace.
    const std::string open = m.spaced ? "{ " : "{";
    const std::string close = m.spaced ? " }" : "}";
    const std::string colon = m.spaced ? " : " : ":";
    const std::string comma = m.spaced ? ", " : ",";
    std::string params;
    // A separator is added only once `params` is non-empty, so the list never starts with a comma.
    auto add = [&](const char* key, const std::string& value) {
        if (!params.empty()) params += comma;
        params += std::string("\"") + key + "\"" + colon + value;
    };
    add("shm_key", std::to_string(m.shmKey));
    add("packet_offset", std::to_string(m.packetOffset));
    add("num_packets", std::to_string(m.numPackets));
    add("max_packets", std::to_string(m.maxPackets));
    // Optional keys appear only when engaged, and keys always come in this fixed order.
    if (m.shingle) add("shingle", boolText(*m.shingle));
    add("first_chunk", boolText(m.firstChunk));
    if (m.realFirstChunk) add("real_first_chunk", boolText(*m.realFirstChunk));
    add("last_chunk", boolText(m.lastChunk));
    if (!m.startCookie.empty()) add("start_cookie", jsonString(m.startCookie));
    return open + "\"msg\"" + colon + "\"Decode\"" + comma + "\"params\"" + colon + open + params + close +
           close + "\n";
}

std::array<uint8_t, 4> transcriptBlockHeader(uint32_t n)
{
    // Each cast keeps the low 8 bits, low byte first: 0x01020304 gives 04 03 02 01.
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
}

void appendTranscriptBlock(std::vector<uint8_t>& data, const std::vector<uint8_t>& bytes)
{
    const auto header = transcriptBlockHeader(static_cast<uint32_t>(bytes.size()));
    data.insert(data.end(), header.begin(), header.end());
    data.insert(data.end(), bytes.begin(), bytes.end());
}

std::string initFileText(const std::string& tgtOptions, uint32_t core)
{
    return "{\"init_data\":{\"arch\":48,\"core_num\":" + std::to_string(core) +
           "},\"config_data\":{\"tgt_options\":" + tgtOptions + "},\"app_info\":{}}";
}

bool writeTranscriptDir(const std::string& dir, const std::string& init,
                        const std::vector<std::vector<uint8_t>>& blocks, size_t count)
{
    // Mode "wb" truncates existing files. All three are opened before checking, and any that did
    // open are closed at the end.
    FILE* i = fopen((dir + "/init.json").c_str(), "wb");
    FILE* d = fopen((dir + "/data.bin").c_str(), "wb");
    FILE* m = fopen((dir + "/messages.json").c_str(), "wb");
    // An empty `blocks` is rejected, because `k % blocks.size()` would divide by zero.
    bool ok = i != nullptr && d != nullptr && m != nullptr && !blocks.empty();
    if (ok) ok = fwrite(init.data(), 1, init.size(), i) == init.size();
    // Writing stops at the first failed write. With `count` 0, only init.json gets content and the
    // other two files are left empty.
    for (size_t k = 0; ok && k < count; ++k) {
        const std::vector<uint8_t>& block = blocks[k % blocks.size()];
        const auto header = transcriptBlockHeader(static_cast<uint32_t>(block.size()));
        DecodeMessage message;
        // The block's byte count is used both as `num_packets` and as `max_packets`.
        message.numPackets = message.maxPackets = block.size();
        message.firstChunk = k == 0;
        message.realFirstChunk = k == 0;
        message.lastChunk = k + 1 == count;
        const std::string line = decodeMessageLine(message);
        ok = fwrite(header.data(), 1, header.size(), d) == header.size() &&
             fwrite(block.data(), 1, block.size(), d) == block.size() &&
             fwrite(line.data(), 1, line.size(), m) == line.size();
    }
    // A failing `fclose` (for example, an unflushed write) also makes the result false.
    for (FILE* f : {i, d, m})
        if (f != nullptr && fclose(f) != 0) ok = false;
    return ok;
}

std::vector<std::vector<uint8_t>> transcriptBlocks(const std::string& data)
{
    std::vector<std::vector<uint8_t>> blocks;
    // The loop runs while a whole 4-byte header remains. The header is read from its highest byte
    // down, so 02 00 00 00 gives n = 2.
    for (size_t at = 0; data.size() - at >= 4;) {
        size_t n = 0;
        for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(data[at + static_cast<size_t>(i)]);
        at += 4;
        // A block whose size runs past the end stops parsing. Trailing bytes shorter than a header
        // are likewise ignored.
        if (n > data.size() - at) break;
        blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return blocks;
}

}  // namespace stm_test
