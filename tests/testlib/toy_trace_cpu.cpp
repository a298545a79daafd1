// A trace CPU plug-in library for the tests: a toy instruction set of
// fixed 4-byte instructions (the opcode word: operation in bits 24-31,
// register in bits 16-19, immediate in bits 0-15), sixteen 32-bit registers
// with r15 the PC, and JSON-RPC answers written by hand. The tables are laid
// out here from the interface's description, independently of the host's
// headers, and the test steers failures through toy_set_mode.
//
//   0x0F NOP            0x01 B imm       (PC-relative, imm * 4, static)
//   0x02 BNZ r, imm     (conditional, static; executed when r != 0)
//   0x03 LDR r, [imm]   0x04 STR r, [imm]  (4-byte data accesses)
//   0x05 BR r           (indirect: target from r)
//   0x06 MOVI r, imm    0x07 SUBI r, imm
// An opcode word of 0 means "read the code": the word is fetched through the
// host's readCode.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define TOY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Packet {  // the 32-byte decoded-trace record, as the host lays it out
    uint8_t type;
    uint8_t reconstructed;
    uint8_t pad[6];
    uint64_t address;
    uint64_t word16;  // instr: time tag; data: value; event: number in low 32 bits
    uint32_t opcode;  // data: access, size, uncorrelated in its bytes
    uint8_t size;     // instr: size byte
    uint8_t executed;
    uint16_t cycles;
};
static_assert(sizeof(Packet) == 32);

struct Inst {
    uint64_t target;
    uint16_t flags;
    uint8_t lib0;
    uint8_t size;
    uint8_t lib1[4];
};
static_assert(sizeof(Inst) == 16);

using Fn = void*;
struct Host {
    Fn slot[13];
};
struct Library {
    Fn slot[11];
};

using ReadCodeFn = bool (*)(void*, uint64_t, int32_t, uint8_t*);
using GetRegFn = uint8_t (*)(void*, uint64_t, uint32_t, uint64_t*);
using SetRegFn = void (*)(void*, uint64_t, uint32_t, uint64_t);
using DataAccessFn = void (*)(void*, int32_t, const Packet*, uint8_t, uint8_t, uint8_t);
using ReadDataFn = bool (*)(void*, uint64_t, uint64_t, uint8_t, uint8_t*);
using MessageFn = void (*)(uint32_t, const char*, va_list);

struct Toy {
    Host host = {};
    void* client = nullptr;
    std::string reply;
    std::string last_request;
    std::string modes;
    int setup = 0, configure = 0, reset = 0, direct_reset = 0, end = 0, events = 0, syscalls = 0;
};
Toy toy;

bool mode(const char* name)
{
    return toy.modes.find(std::string(",") + name + ",") != std::string::npos;
}

int64_t requestId(const char* request)
{
    const char* p = std::strstr(request, "\"id\"");
    if (!p) return 0;
    p = std::strchr(p, ':');
    return p ? std::strtoll(p + 1, nullptr, 10) : 0;
}

void answer(const char* request, const char* result)
{
    char head[64];
    std::snprintf(head, sizeof head, "%lld", static_cast<long long>(requestId(request)));
    toy.reply = std::string("{\"jsonrpc\":\"2.0\",\"result\":") + result + ",\"id\":" + head + "}";
}

bool isMethod(const char* request, const char* method)
{
    const std::string needle = std::string("\"") + method + "\"";
    const char* m = std::strstr(request, "\"method\"");
    return m && std::strncmp(std::strstr(m, ":") + 2, needle.c_str(), needle.size()) == 0;
}

std::string registers()
{
    std::string r = "[";
    const int last = mode("regs31") ? 31 : 15;
    for (int i = 0; i <= 15; ++i) {
        const int num = (i == 15) ? last : i;
        char one[96];
        std::snprintf(one, sizeof one, "%s{\"Name\":\"r%d\",\"Num\":%d,\"Bits\":32}", i ? "," : "", num, num);
        r += one;
    }
    return r + "]";
}

TOY_EXPORT void toy_direct_reset(uint64_t /*session*/)
{
    ++toy.direct_reset;
}

const char* dispatch(uint64_t /*session*/, const char* request)
{
    toy.last_request = request;
    if (isMethod(request, "Setup")) {
        ++toy.setup;
        if (mode("setup_error")) {
            toy.reply = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-1,\"message\":\"no\"},\"id\":0}";
        } else if (mode("setup_malformed")) {
            toy.reply = "{\"jsonrpc\":\"2.0\",\"result\":{\"Reset function\":";
        } else if (mode("setup_null")) {
            return nullptr;
        } else if (mode("reset_fn")) {
            char r[96];
            std::snprintf(r, sizeof r, "{\"Reset function\":%llu}",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&toy_direct_reset)));
            answer(request, r);
        } else {
            answer(request, "{}");
        }
    } else if (isMethod(request, "Configure")) {
        ++toy.configure;
        if (const char* c = std::strstr(request, "\"ClientID\"")) {
            c = std::strchr(c, ':');
            if (c)
                toy.client =
                    reinterpret_cast<void*>(static_cast<uintptr_t>(std::strtoull(c + 1, nullptr, 10)));
        }
        if (mode("configure_malformed")) {
            toy.reply = "]";
        } else if (mode("configure_no_registers")) {
            answer(request, "{\"PC Register number\":3}");
        } else {
            std::string r = "{\"Registers\":" + registers();
            if (!mode("no_pc")) r += ",\"PC Register number\":15";
            r += ",\"Instruction Alignment\":4,\"Supports gap reconstruction\":true,"
                 "\"Has variable length instructions\":false,\"64 bit regs\":false,"
                 "\"Kernel uses MVA for VAS\":true}";
            answer(request, r.c_str());
        }
    } else if (isMethod(request, "Reset")) {
        ++toy.reset;
        answer(request, "null");
    } else if (isMethod(request, "EndSession")) {
        ++toy.end;
        answer(request, "null");
    } else {
        toy.reply = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"unknown\"},\"id\":0}";
    }
    return toy.reply.c_str();
}

uint32_t fetch(const Packet* p)
{
    if (p->opcode != 0) return p->opcode;
    uint8_t b[4] = {};
    if (!reinterpret_cast<ReadCodeFn>(toy.host.slot[1])(toy.client, p->address, 4, b)) return 0;
    return static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

uint8_t getReg(uint32_t r, uint64_t* v)
{
    return reinterpret_cast<GetRegFn>(toy.host.slot[2])(toy.client, 0, r, v);
}

void setReg(uint64_t time, uint32_t r, uint64_t v)
{
    reinterpret_cast<SetRegFn>(toy.host.slot[3])(toy.client, time, r, v);
}

int64_t simm(uint32_t w)
{
    return static_cast<int16_t>(w & 0xFFFF);
}

void decode(uint64_t /*session*/, const Packet* p, Inst* out)
{
    const uint32_t w = fetch(p);
    *out = Inst{};
    if (w == 0) return;  // the code could not be read
    out->size = 4;
    switch (w >> 24) {
        case 0x01:
            out->flags = (1u << 5) | (1u << 6);
            out->target = p->address + static_cast<uint64_t>(simm(w) * 4);
            break;
        case 0x02:
            out->flags = (1u << 5) | (1u << 6) | (1u << 9);
            out->target = p->address + static_cast<uint64_t>(simm(w) * 4);
            break;
        case 0x03:
        case 0x04:
            out->flags = 1u << 1;
            break;
        case 0x05:
            out->flags = 1u << 5;
            break;
        default:
            break;
    }
}

uint8_t condition(uint64_t /*session*/, uint64_t /*number*/, const Packet* p)
{
    const uint32_t w = fetch(p);
    if ((w >> 24) != 0x02) return 1;
    uint64_t v = 0;
    if ((getReg((w >> 16) & 0xF, &v) & 0x0f) != 0x0f) return 2;
    return (v & 0xFFFFFFFF) != 0 ? 1 : 0;
}

bool branchTarget(uint64_t /*session*/, uint64_t /*number*/, const Packet* p, bool /*made*/, uint64_t* target,
                  uint8_t* m)
{
    const uint32_t w = fetch(p);
    uint64_t v = 0;
    if ((w >> 24) != 0x05 || (getReg((w >> 16) & 0xF, &v) & 0x0f) != 0x0f) return false;
    *target = v & 0xFFFFFFFF;
    *m = 0;
    return true;
}

uint8_t dataPackets(uint64_t /*session*/, uint64_t number, Packet* packets, uint32_t max,
                    const Packet* /*first*/)
{
    const uint32_t w = fetch(&packets[0]);
    const uint32_t op = w >> 24;
    if ((op != 0x03 && op != 0x04) || max < 1) return 0;
    Packet d = {};
    d.type = 1;
    d.address = w & 0xFFFF;
    uint8_t access = op == 0x04 ? 2 : 0;
    uint64_t v = 0;
    if (op == 0x04) {
        if ((getReg((w >> 16) & 0xF, &v) & 0x0f) != 0x0f) access |= 8;
    } else {
        uint8_t b[8] = {};
        if (reinterpret_cast<ReadDataFn>(toy.host.slot[10])(toy.client, number, d.address, 4, b))
            v = static_cast<uint64_t>(b[0] | (b[1] << 8) | (b[2] << 16)) |
                (static_cast<uint64_t>(b[3]) << 24);
        else
            access |= 8;
    }
    d.word16 = v;
    d.opcode = static_cast<uint32_t>(access) | (4u << 8);
    packets[1] = d;
    return 1;
}

bool execute(uint64_t /*session*/, uint64_t number, const Packet* p, const Packet* data, uint32_t count)
{
    const uint32_t w = fetch(p);
    const uint32_t r = (w >> 16) & 0xF;
    uint64_t v = 0;
    switch (w >> 24) {
        case 0x03:
        case 0x04:
            for (uint32_t i = 0; data && i < count; ++i)
                reinterpret_cast<DataAccessFn>(toy.host.slot[9])(toy.client, static_cast<int32_t>(r),
                                                                 &data[i], 0, 1, 0);
            break;
        case 0x06:
            setReg(number, r, w & 0xFFFF);
            break;
        case 0x07:
            if ((getReg(r, &v) & 0x0f) != 0x0f) return false;
            setReg(number, r, (v - (w & 0xFFFF)) & 0xFFFFFFFF);
            break;
        default:
            break;
    }
    return true;
}

bool eventHook(uint64_t /*session*/, uint64_t /*number*/, const Packet* /*event*/)
{
    ++toy.events;
    return true;
}

void syscallNote(uint64_t /*session*/, uint64_t /*number*/, const Packet* /*p*/)
{
    ++toy.syscalls;
}

void notExecuted(uint64_t /*session*/, uint64_t /*number*/, const Packet* /*p*/) {}

}  // namespace

TOY_EXPORT uint64_t initTraceCpuPlugin(const char* path, const uint32_t* cpu_type, Host* host, Library* lib)
{
    if (mode("init_zero")) return 0;
    toy.host = *host;
    toy.client = nullptr;
    (void)path;
    (void)cpu_type;
    std::memset(lib, 0, sizeof *lib);
    if (!mode("no_dispatch")) lib->slot[0] = reinterpret_cast<Fn>(&dispatch);
    lib->slot[1] = reinterpret_cast<Fn>(&decode);
    lib->slot[3] = reinterpret_cast<Fn>(&condition);
    lib->slot[4] = reinterpret_cast<Fn>(&branchTarget);
    lib->slot[5] = reinterpret_cast<Fn>(&dataPackets);
    lib->slot[6] = reinterpret_cast<Fn>(&execute);
    if (mode("event_hook")) lib->slot[7] = reinterpret_cast<Fn>(&eventHook);
    lib->slot[8] = reinterpret_cast<Fn>(&syscallNote);
    lib->slot[10] = reinterpret_cast<Fn>(&notExecuted);
    return 0x5e55;
}

// Modes: a comma-separated list (see the dispatch and init above); resets
// the counters.
TOY_EXPORT void toy_set_mode(const char* modes)
{
    toy = Toy{};
    toy.modes = std::string(",") + (modes ? modes : "") + ",";
}

TOY_EXPORT const char* toy_last_request()
{
    return toy.last_request.c_str();
}

TOY_EXPORT const void* toy_host_table()
{
    return &toy.host;
}

// Counts: 0 Setup, 1 Configure, 2 Reset, 3 direct reset, 4 EndSession,
// 5 event hook, 6 system-call notes.
TOY_EXPORT int toy_count(int which)
{
    const int v[] = {toy.setup, toy.configure, toy.reset,   toy.direct_reset,
                     toy.end,   toy.events,    toy.syscalls};
    return which >= 0 && which < 7 ? v[which] : -1;
}

// Prints through the host's message hook (entry 0).
TOY_EXPORT void toy_message(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    reinterpret_cast<MessageFn>(toy.host.slot[0])(6, fmt, ap);
    va_end(ap);
}
