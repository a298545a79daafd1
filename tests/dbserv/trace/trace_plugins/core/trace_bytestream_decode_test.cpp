// The decode driver with the program's bytestream backend: a shingle decode
// of instructions (with their code in the bytestream opcode cache), a raw
// trace packet whose time ties with the instruction before it, data, text
// and a chunk marker is encoded into a shared-memory stream segment, the
// response locates it, and the self-check reads it back without a finding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "dbserv/trace/trace_plugins/core/trace_bytestream_backend.h"
#include "decode_fixture.h"
#include "support/message_capture.h"

using namespace decode_test;

TEST(BytestreamDecode, TheProgramsBackendEncodesAndChecksADecode)
{
    core_test::ProductSwitchGuard sw({{XSW_TraceBytestreamInPluginCheck, 1},
                                      {XSW_TraceBytestreamStats, 1},
                                      {XSW_TraceSeparateMarkerStream, 1}});
    TBS_PluginBackend backend;
    FakeClient client;
    TracePluginInitData d;
    d.core_num = 2;
    d.arch = 48;
    d.traceserv_can_accept_bytestream = true;
    FakeDecoder plugin(&client, &d);
    plugin.setBytestreamBackend(&backend);
    plugin.plugin_info.output_buffer_size = 0x20000;
    plugin.plugin_info.can_output_bytestream = 1;
    plugin.plugin_info.has_unexecuted = 1;
    plugin.shingle = true;
    plugin.traceserv_version = 8;
    plugin.source.serve(pattern(16));

    // Code at 0x1000: word i is 0xC0DE0000 + i.
    uint8_t code[64 * 4];
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t w = 0xC0DE0000u + i;
        memcpy(code + 4 * i, &w, 4);
    }
    plugin.bytestreamOpcodeCache().poke(0x1000, code, sizeof code);

    plugin.body = [](FakeDecoder& p, DecodeInfo*, DecodeResponse* r) {
        p.addEventPacket(TP_EVENT_FIFO_OVERFLOW);
        for (uint32_t i = 0; i < 40; ++i)
            p.addInstructionPacket(0x1000 + 4 * i, 0xC0DE0000u + i, 4, 1, 0, 100 + 2 * i, false);
        const uint8_t raw[] = {0x11, 0x22, 0x33, 0};
        p.addRawTracePackets(raw, 178, false);  // made 179: ordering time 178, the last instruction's
        p.addMarker(777, 0, 0);
        for (uint32_t i = 0; i < 20; ++i) p.addDataPacket(1, 0x8000 + 4 * i, 4, i * 3, 0);
        p.addDataPacket(2, 0x9000, 2, 7, 0);
        p.addTextPackets("%s", "a text of more than sixteen characters");
        for (uint32_t i = 0; i < 8; ++i)
            p.addInstructionPacket(0x1000 + 8 * i, 0xC0DE0000u + 2 * i, 4, 1, 0, 500 + 7 * i, false);
        r->num_packets = 0xFFFF;
    };
    DecodeRequest q;
    q.max_packets = 16;
    q.num_packets = 16;
    q.first_chunk = true;
    q.shingle = true;

    kvt_test::MessageCapture capture;
    runDecode(plugin, q);
    ASSERT_EQ(client.responses.size(), 1u);
    const DecodeResponse& r = client.responses.back().plain;
    const uint32_t packets = plugin.outputPacketCount();
    EXPECT_GT(packets, 70u);
    EXPECT_EQ(r.num_packets, packets);
    EXPECT_GT(r.bytestream_bytes, 0u);
    EXPECT_LT(r.bytestream_bytes, packets * 32u);
    EXPECT_EQ(r.packet_offset, 41000u);
    EXPECT_EQ(r.num_markers, 1u);
    EXPECT_EQ(backend.lastCheckErrors(), 0u);

    // The segment as the server maps it: the marker names the record offset
    // of the first record after its packet (byte 8) and that packet (byte 16).
    const std::vector<uint8_t> seg = core_test::readSegment(r.shm_key);
    ASSERT_GE(seg.size(), 41000u + r.bytestream_bytes);
    uint64_t offset = 0;
    uint64_t pnum = 0;
    memcpy(&offset, seg.data() + 8, 8);
    memcpy(&pnum, seg.data() + 16, 8);
    EXPECT_EQ(pnum, 42u);
    EXPECT_GT(offset, 0u);
    EXPECT_LT(offset, r.bytestream_bytes);
    // After the marker the stream starts afresh: a mode record or a time
    // record comes first.
    const uint8_t first_after = seg[41000 + offset];
    EXPECT_TRUE(first_after == 23 || first_after == 19 || first_after == 21) << int(first_after);

    bool compared = false;
    for (const std::string& t : capture.texts()) {
        EXPECT_EQ(t.find("bytestream does not match"), std::string::npos) << t;
        EXPECT_EQ(t.find("differs"), std::string::npos) << t;
        EXPECT_EQ(t.find("errors getting opcodes"), std::string::npos) << t;
        if (t == "compared " + std::to_string(packets) + " packets against bytestream, 0 errors")
            compared = true;
    }
    EXPECT_TRUE(compared);
}
