// The bytestream reader over untrusted bytes, with a little known code (so
// that instruction records fetch opcodes and build their graphs) and a
// trace CPU that makes every fourth address a branch. Every record must be
// read within the input, every count within the output, and a broken
// stream must end the reading without ending the program.
//
// Input: byte 0 bit 0 address spaces, bit 1 task ids, bits 2-3 the CPU
// family (24, 16, 10, 4), bit 4 big-endian code, bit 5 use the trace CPU;
// byte 1 the output room (1 to 256 packets); the rest is the stream.
// Seeds named bad_* are meant to break the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../fuzz_verdict.h"
#include "dbserv/trace/trace_plugins/core/opcode_cache.h"
#include "dbserv/trace/trace_plugins/core/trace_bytestream_decoder.h"
#include "shared/genout.h"

namespace {

class Cpu : public TraceCpuInterface {
public:
    const InstData* getInstData(const TS_Packet* packet) override
    {
        d = InstData();
        d.size = static_cast<uint8_t>(2 + (packet->u.instr.opcode & 2));
        const uint32_t kind = static_cast<uint32_t>(packet->address >> 2) & 7;
        if (kind == 1) d.flags = INST_BRANCH | INST_STATIC_TARGET, d.target = packet->address - 8;
        if (kind == 2) d.flags = INST_CONDITIONAL;
        if (kind == 3) d.flags = INST_BRANCH | INST_RETURNS;
        if (kind == 4) d.flags = INST_BRANCH | INST_STATIC_TARGET | INST_WRITES_RETURN, d.target = 0x1100;
        return &d;
    }
    void setCurrentAddressSpace(uint64_t) override {}
    uint64_t getCurrentAddressSpace() override { return 0; }
    InstData d;
};

void quiet(uint32_t, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    gen_message_hook = quiet;
    const uint8_t flags = data[0];
    const size_t room = 1 + data[1];
    static const uint32_t kFamilies[4] = {24, 16, 10, 4};

    TraceBytestreamOpcodeCache code;
    code.reset(nullptr, (flags & 0x10) != 0);
    uint8_t image[512];
    for (uint32_t i = 0; i < sizeof image; ++i) image[i] = static_cast<uint8_t>(i * 7);
    code.poke(0x1000, image, sizeof image);
    Cpu cpu;

    TBS_Decoder decoder;
    TBS_Decoder::Setup s;
    s.context.has_address_spaces = (flags & 1) != 0;
    s.context.has_tids = (flags & 2) != 0;
    s.cpu_major = kFamilies[(flags >> 2) & 3];
    s.opcodes = &code;
    s.cpu = (flags & 0x20) ? &cpu : nullptr;
    decoder.setup(s);

    std::vector<TS_Packet> out(room);
    const uint8_t* in = data + 2;
    const uint8_t* end = data + size;
    while (in < end) {
        TS_Packet* o = out.data();
        const uint8_t* before = in;
        const uint32_t n = decoder.decode(&in, end, &o, out.data() + out.size());
        if (n != static_cast<uint32_t>(o - out.data()) || in < before || in > end) abort();
        if (decoder.status() == TBS_Decoder::TBS_DECODE_BROKEN || (in == before && n == 0)) break;
    }
    kvt_fuzz::verdict(decoder.status() != TBS_Decoder::TBS_DECODE_BROKEN);
    return 0;
}
