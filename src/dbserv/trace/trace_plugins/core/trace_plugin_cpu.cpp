/*
 * Bridges the decoder to a processor library loaded at run time. The static load functions open
 * the shared library and build a TracePluginCpu whose host table of free functions sends every
 * call-back back to the bridge through its client pointer. They then call the library's
 * initialisation export to get a session and the library's entry table, and set up a JSON-RPC
 * service whose transport is the library's dispatch entry. reset builds the register states from
 * the register information stored by the last successful configure. During decoding, the library's
 * call-backs and the core both read and change the shared CpuStateModel (registers with masks and
 * times, plus data memory) and the instruction data cache, whose misses are decoded through
 * decodeThunk by the library's decode entry.
 */
#include "dbserv/trace/trace_plugins/core/trace_plugin_cpu.h"

#include <cstring>

#include "dbserv/trace/trace_plugin_registry.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_records.h"
#include "dbserv/trace/trace_register_info.h"
#include "dbserv/trace/ts_types.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/genout.h"

namespace {

// Turns the opaque client handle of a call-back back into the bridge; configure sends the bridge's
// own address to the library as "ClientID" for this.
TracePluginCpu* bridgeOf(void* client)
{
    return static_cast<TracePluginCpu*>(client);
}

// ---- Host call-backs ---------------------------------------------------------------

bool hostReadCode(void* client, uint64_t address, int32_t count, uint8_t* out)
{
    // Fills out with program code; a gap in the code is recorded as an opcode miss in the cache
    // and gives false.
    return bridgeOf(client)->readCode(address, count, out);
}

// Returns the register's known-byte mask and stores its value; an unknown number or a register
// with no known bytes gives mask 0 and value 0, so the library can test the mask before trusting
// the value. The time is not used: the answer is the state as it stands now.
uint8_t hostGetRegister(void* client, uint64_t /*time*/, uint32_t num, uint64_t* value)
{
    const CpuRegisterState* s = bridgeOf(client)->state().reg(num);
    if (!s || s->mask == 0) {
        if (value) *value = 0;
        return 0;
    }
    if (value) *value = s->value;
    return s->mask;
}

// An unknown register number is dropped without a message, as in every register call-back below.
void hostSetRegister(void* client, uint64_t time, uint32_t num, uint64_t value)
{
    if (CpuRegisterState* s = bridgeOf(client)->state().reg(num)) s->set(value, time);
}

void hostSetRegisterIfNewer(void* client, uint64_t time, uint32_t num, uint64_t value)
{
    if (CpuRegisterState* s = bridgeOf(client)->state().reg(num)) s->setIfNewer(value, time);
}

void hostInvalidateRegister(void* client, uint64_t time, uint32_t num)
{
    if (CpuRegisterState* s = bridgeOf(client)->state().reg(num)) s->invalidate(time);
}

// The mask has one bit per byte of the register, as maskCoversRegister reads it: 0x0f sets the low
// four bytes through setLow32, 0xff sets the whole register, and any other mask changes nothing.
void hostSetRegisterPart(void* client, uint64_t time, uint32_t num, uint64_t value, uint8_t mask)
{
    CpuRegisterState* s = bridgeOf(client)->state().reg(num);
    if (!s) return;
    if (mask == 0x0f)
        s->setLow32(value, time);
    else if (mask == 0xff)
        s->set(value, time);
}

// Only the full-register mask 0xff is applied, and then only through setIfNewer; other masks leave
// the register as it is.
void hostSetRegisterPartIfNewer(void* client, uint64_t time, uint32_t num, uint64_t value, uint8_t mask)
{
    CpuRegisterState* s = bridgeOf(client)->state().reg(num);
    if (s && mask == 0xff) s->setIfNewer(value, time);
}

// 0x0f forgets only the low four bytes; every other mask, 0xff included, forgets the whole
// register.
void hostInvalidateRegisterPart(void* client, uint64_t time, uint32_t num, uint8_t mask)
{
    CpuRegisterState* s = bridgeOf(client)->state().reg(num);
    if (!s) return;
    if (mask == 0x0f)
        s->invalidateLow32(time);
    else
        s->invalidate(time);
}

// The flags cross the library boundary as bytes and become bools here; a null packet is ignored.
void hostDataAccess(void* client, int32_t num, const TS_Packet* data, uint8_t sign_extend,
                    uint8_t register_involved, uint8_t low32)
{
    if (data) bridgeOf(client)->dataAccess(num, data, sign_extend != 0, register_involved != 0, low32 != 0);
}

// A null output buffer fails the read before the bridge is reached; the time is not used.
bool hostReadData(void* client, uint64_t /*time*/, uint64_t address, uint8_t size, uint8_t* out)
{
    return out && bridgeOf(client)->readData(address, size, out);
}

// Empties the modelled data memory, so later readData calls that miss it fall back to program
// code.
void hostClearData(void* client)
{
    bridgeOf(client)->state().memory.clear();
}

// Fills the table's last entry; for this host the query always answers false.
bool hostQueryFalse(void* /*client*/)
{
    return false;
}

// Reverses n bytes in place, turning the low-first order that dataAccess builds into big-endian
// order and back. For example, 11 22 33 44 becomes 44 33 22 11; an n of 0 or 1 leaves the buffer
// unchanged.
void reverse(uint8_t* b, uint32_t n)
{
    for (uint32_t i = 0; i < n / 2; ++i) {
        const uint8_t t = b[i];
        b[i] = b[n - 1 - i];
        b[n - 1 - i] = t;
    }
}

}  // namespace

// ---- Loading -------------------------------------------------------------------------

const char* TracePluginCpu::transportThunk(void* context, const char* request)
{
    // Transport of the JSON-RPC service: each request text goes to the library's dispatch entry
    // with this bridge's session, and the returned text is the reply.
    auto* self = static_cast<TracePluginCpu*>(context);
    return self->table_.dispatch(self->session_, request);
}

void TracePluginCpu::decodeThunk(void* context, const TS_Packet* packet, InstData* out)
{
    // Called by the instruction data cache on a miss, with the bridge as the context given in the
    // constructor; the library decodes the packet into the cache's record.
    auto* self = static_cast<TracePluginCpu*>(context);
    self->table_.decode(self->session_, packet, out);
}

// Fills the host table before any library sees it. The cache is given decodeThunk and this bridge,
// but the library table it reaches stays empty until init in loadPath fills it.
TracePluginCpu::TracePluginCpu(TraceCpuHost* host, const TracePluginCpuType& cpu_type)
    : decoder_(host), cache_(&TracePluginCpu::decodeThunk, this)
{
    cpu_type_[0] = cpu_type.cpuMajorType;
    cpu_type_[1] = cpu_type.cpuMinorType;
    cpu_type_[2] = cpu_type.cpuCoprocType;
    host_.message_hook = reinterpret_cast<void*>(gen_message_hook);
    host_.readCode = hostReadCode;
    host_.getRegister = hostGetRegister;
    host_.setRegister = hostSetRegister;
    host_.setRegisterIfNewer = hostSetRegisterIfNewer;
    host_.invalidateRegister = hostInvalidateRegister;
    host_.setRegisterPart = hostSetRegisterPart;
    host_.setRegisterPartIfNewer = hostSetRegisterPartIfNewer;
    host_.invalidateRegisterPart = hostInvalidateRegisterPart;
    host_.dataAccess = hostDataAccess;
    host_.readData = hostReadData;
    host_.clearData = hostClearData;
    host_.queryFalse = hostQueryFalse;
    const TracePluginInitData& init = host->initData();
    has_address_spaces_ = init.has_address_spaces;
    // The end of the syscall instruction is its start plus its size: a size of 4 at 0x1000 gives
    // 0x1004, which notifyInstruction compares against.
    dotsyscall_addr_ = init.dotsyscall_addr;
    dotsyscall_end_ =
        init.dotsyscall_addr + static_cast<uint64_t>(static_cast<int64_t>(init.dotsyscall_inst_size));
    rom_syscall_addr_ = init.rom_syscall_addr;
    sock_emu_addr_ = init.ASP_SockEmuCall_addr;
}

TracePluginCpu* TracePluginCpu::load(TraceCpuHost* host, const TracePluginCpuType& cpu_type)
{
    // Plug-ins are found by major CPU type only; when there is no library for that type, this
    // returns null and prints nothing here.
    const char* path = find_trace_cpu_plugin(static_cast<int32_t>(cpu_type.cpuMajorType));
    if (!path) return nullptr;
    return loadPath(host, cpu_type, path);
}

TracePluginCpu* TracePluginCpu::loadPath(TraceCpuHost* host, const TracePluginCpuType& cpu_type,
                                         const char* path)
{
    // A failure to open prints the path, followed by the loader's own error text.
    void* handle = kvt_open_shared_library(path, 0);
    if (!handle) {
        gen_warning("Failed to open trace CPU plugin: %s", path);
        gen_warning("%s", kvt_shared_library_error());
        return nullptr;
    }
    // The bridge is made first so that the host table the library keeps
    // names it as client; it is dropped again when the library cannot be used
    // (the library itself stays loaded).
    auto* bridge = new TracePluginCpu(host, cpu_type);
    bridge->handle_ = handle;
    auto init =
        reinterpret_cast<TraceCpuInitFn>(kvt_get_shared_library_func_ptr(handle, "initTraceCpuPlugin"));
    if (!init) {
        gen_error("initTraceCpuPlugin not exported from trace CPU plugin: %s", path);
        delete bridge;
        return nullptr;
    }
    // The client of every call-back is the bridge: the table is handed over
    // as the host's, and the library receives it by address.
    bridge->session_ = init(path, bridge->cpu_type_, &bridge->host_, &bridge->table_);
    // A session of 0 counts as a failed initialisation.
    if (bridge->session_ == 0) {
        gen_error("Failed to initialize trace CPU plugin: %s", path);
        delete bridge;
        return nullptr;
    }
    // Every request, Setup included, goes through dispatch, so a library without it cannot be
    // driven at all.
    if (!bridge->table_.dispatch) {
        gen_error("trace CPU plugin does not provide a JSON RPC dispatch function: %s", path);
        delete bridge;
        return nullptr;
    }
    bridge->service_ = new JsonRpcService();
    // From here on, every JrSendRequest on this service goes through transportThunk with the
    // bridge as context.
    JrSetContextTransport(bridge->service_, &TracePluginCpu::transportThunk, bridge);
    JsValue* p = bridge->params();
    JsValue* result = nullptr;
    // Setup carries the session and Version 1; if adding the version fails, the request is not
    // sent and the load fails the same way.
    if (!JsValue_ObjAddInt64(p, "Version", 1) || !JrSendRequest(bridge->service_, "Setup", p, &result)) {
        gen_error("TRACE_CPU_RPC_SETUP failed.");
        JsValue_Free(result);
        delete bridge->service_;
        bridge->service_ = nullptr;  // no "EndSession" for a library that was never set up
        delete bridge;
        return nullptr;
    }
    uint64_t reset_fn = 0;
    // A library may return the address of a reset function as a number; when it is present and
    // nonzero, libraryReset calls it directly with the session instead of sending a Reset request.
    if (result && JsValue_ObjGetUint64(result, "Reset function", &reset_fn) && reset_fn != 0) {
        bridge->direct_reset_ = reinterpret_cast<void (*)(uint64_t)>(static_cast<uintptr_t>(reset_fn));
    }
    JsValue_Free(result);
    return bridge;
}

TracePluginCpu::~TracePluginCpu()
{
    delete[] reg_info_;
    // EndSession is sent only when a service exists, that is after Setup succeeded; its result is
    // freed only if the request succeeded.
    if (service_) {
        JsValue* result = nullptr;
        if (JrSendRequest(service_, "EndSession", params(), &result)) JsValue_Free(result);
        delete service_;
    }
}

JsValue* TracePluginCpu::params() const
{
    // Every request's parameters start as an object holding the session; callers add their own
    // fields and pass the object to JrSendRequest.
    JsValue* p = JsValue_NewObject();
    if (!JsValue_ObjAddUint64(p, "SessionID", session_)) return p;
    return p;
}

// ---- Requests --------------------------------------------------------------------------

bool TracePluginCpu::configure(const TracePluginCpuType& cpu_type, bool bigendian_data, bool bigendian_code,
                               bool reconstruct_gaps, int32_t aggressiveness, const TracePluginInfo& info,
                               bool* kernel_uses_mva)
{
    // The bridge's own copies are updated before the request is sent, so they hold the new values
    // even when configure returns false.
    cpu_type_[0] = cpu_type.cpuMajorType;
    cpu_type_[1] = cpu_type.cpuMinorType;
    cpu_type_[2] = cpu_type.cpuCoprocType;
    bigendian_data_ = bigendian_data;
    bigendian_code_ = bigendian_code;
    reconstruct_gaps_ = reconstruct_gaps;
    aggressiveness_ = aggressiveness;
    has_64bit_addrs_ = info.has_64bit_addrs != 0;

    JsValue* p = params();
    // The chain stops at the first field that cannot be added, and the request is then never sent.
    bool ok = JsValue_ObjAddUint64(p, "ClientID", reinterpret_cast<uintptr_t>(this)) &&
              JsValue_ObjAddUint32(p, "CPU Major", cpu_type_[0]) &&
              JsValue_ObjAddUint32(p, "CPU Minor", cpu_type_[1]) &&
              JsValue_ObjAddUint32(p, "CPU CoProc", cpu_type_[2]) &&
              JsValue_ObjAddBool(p, "BigEndian", bigendian_data) &&
              JsValue_ObjAddBool(p, "BigEndian Code", bigendian_code) &&
              JsValue_ObjAddBool(p, "64 bit addrs", info.has_64bit_addrs) &&
              JsValue_ObjAddBool(p, "Quiet", decoder_->quietRequests()) &&
              JsValue_ObjAddBool(p, "Reconstruct gaps", reconstruct_gaps) &&
              JsValue_ObjAddInt32(p, "Reconstruction aggressiveness", aggressiveness);
    JsValue* result = nullptr;
    if (!ok || !JrSendRequest(service_, "Configure", p, &result)) {
        // When building the parameters failed, p was never handed to JrSendRequest and is freed
        // here.
        if (!ok) JsValue_Free(p);
        gen_warning("TRACE_CPU_RPC_CONFIGURE failed.");
        JsValue_Free(result);
        return false;
    }
    JsValue* regs = nullptr;
    if (!result || !JsValue_ObjGet(result, "Registers", &regs)) {
        // Without register information the library cannot be driven: the
        // configuration fails and the previous one stays.
        gen_error("trace CPU plugin did not provide register information.");
        JsValue_Free(result);
        return false;
    }
    // The old register table is replaced only after the reply has shown that it carries Registers.
    delete[] reg_info_;
    reg_info_ = TraceRegisterInfo_ArrayFromJSON(regs, &reg_count_);
    int32_t i32 = 0;
    // Each remaining reply field is optional: a missing one keeps the previous value. For example,
    // the PC register stays 0 if no reply ever named it.
    if (JsValue_ObjGetInt32(result, "PC Register number", &i32)) pc_reg_ = i32;
    if (JsValue_ObjGetInt32(result, "Instruction Alignment", &i32)) inst_align_ = i32;
    bool b = false;
    if (JsValue_ObjGetBool(result, "64 bit regs", &b)) regs64_ = b;
    if (JsValue_ObjGetBool(result, "Supports register reconstruction", &b)) supports_regs_ = b;
    if (JsValue_ObjGetBool(result, "Supports gap reconstruction", &b)) supports_gap_ = b;
    if (JsValue_ObjGetBool(result, "Has Delay Slot", &b)) delay_slot_ = b;
    if (JsValue_ObjGetBool(result, "Has variable length instructions", &b)) variable_length_ = b;
    if (kernel_uses_mva && JsValue_ObjGetBool(result, "Kernel uses MVA for VAS", &b)) *kernel_uses_mva = b;
    JsValue_Free(result);
    return true;
}

void TracePluginCpu::libraryReset()
{
    // Prefers the reset function returned by Setup; otherwise it sends Reset, and it does nothing
    // when no service exists.
    if (direct_reset_) {
        direct_reset_(session_);
        return;
    }
    if (!service_) return;
    JsValue* result = nullptr;
    if (!JrSendRequest(service_, "Reset", params(), &result)) gen_warning("TRACE_CPU_RPC_RESET failed.");
    JsValue_Free(result);
}

void TracePluginCpu::reset()
{
    // The cache returns to address space 0 first, which resets the library if the space changes.
    // The data space then returns to 0, the registers are rebuilt from the last configured table,
    // and the library is reset once more.
    selectCacheAddressSpace(0);
    data_aid_ = 0;
    state_.rebuild(reg_info_, reg_count_);
    libraryReset();
}

// ---- Address spaces and events ------------------------------------------------------------

const InstData* TracePluginCpu::getInstData(const TS_Packet* packet)
{
    // Looks the packet up in the instruction data cache, which decodes it through the library on a
    // miss.
    return &cache_.lookup(packet)->data;
}

void TracePluginCpu::setCurrentAddressSpace(uint64_t aid)
{
    // Only tells the decoder which task its output belongs to; getCurrentAddressSpace reads the
    // cache's space, which this call does not change.
    decoder_->setCurrentTask(aid);
}

void TracePluginCpu::selectCacheAddressSpace(uint64_t id)
{
    // Selecting the space already selected does nothing; a real switch resets the library before
    // the cache changes space.
    if (id == cache_.addressSpace()) return;
    libraryReset();
    if (!cache_.selectAddressSpace(id)) return;
}

void TracePluginCpu::setDataAddressSpace(const TS_Packet* pid)
{
    // A packet naming the current data space changes nothing; a new one is stored and resets the
    // library, as for the cache's space.
    if (pid->u.pid.aid == data_aid_) return;
    data_aid_ = pid->u.pid.aid;
    libraryReset();
}

void TracePluginCpu::eventAdded(uint64_t number, const TS_Packet* event)
{
    // A library event entry that returns true has handled the event itself. Otherwise the event
    // code decides: six codes drop the whole modelled state, one drops only the registers, and all
    // others leave the state unchanged.
    if (table_.event && table_.event(session_, number, event)) return;
    switch (event->u.event) {
        case 1:
        case 2:
        case 4:
        case 30:
        case 31:
        case 32:
            invalidateState();
            break;
        case 53:
            invalidateRegisters();
            break;
        default:
            break;
    }
}

void TracePluginCpu::notifyInstruction(uint64_t number, const TS_Packet* instr)
{
    // Libraries without a syscall entry are never told. The dotsyscall start is reported only
    // while the data space is 0, and it sets syscall_seen_. The end address is reported only while
    // no start has been seen. The rom_syscall_addr_ and sock_emu_addr_ addresses are reported
    // whenever they are reached.
    if (!table_.syscall) return;
    const uint64_t a = instr->address;
    bool call = false;
    if (a == dotsyscall_addr_ && data_aid_ == 0) {
        syscall_seen_ = true;
        call = true;
    } else if (a == dotsyscall_end_ && !syscall_seen_) {
        call = true;
    } else if (a == rom_syscall_addr_ || a == sock_emu_addr_) {
        call = true;
    }
    if (call) table_.syscall(session_, number, instr);
}

void TracePluginCpu::advanceNotExecuted(uint64_t number, const TS_Packet* instr)
{
    // The library's advance entry takes precedence. Without one, the PC is moved past the
    // unexecuted instruction by its decoded size: a 4-byte instruction at 0x2000 sets the PC to
    // 0x2004, stamped with this instruction's number.
    if (table_.advance) {
        table_.advance(session_, number, instr);
        return;
    }
    if (CpuRegisterState* pc = pcState()) pc->set(instr->address + getInstData(instr)->size, number);
}

// ---- Register information ---------------------------------------------------------------

bool TracePluginCpu::maskCoversRegister(uint32_t num, uint8_t mask) const
{
    // One mask bit per byte of the register: a 16-bit register needs 0x03, a 32-bit one 0x0f, and
    // a 64-bit or wider one 0xff. A register number missing from the table counts as covered.
    for (int32_t i = 0; i < reg_count_; ++i) {
        if (reg_info_[i].num != num) continue;
        const uint32_t bytes = reg_info_[i].bits / 8;
        const uint32_t need = bytes >= 8 ? 0xffu : (1u << bytes) - 1;
        return (mask & need) == need;
    }
    return true;
}

void TracePluginCpu::registerParts(uint32_t num, uint32_t* low, uint32_t* high) const
{
    *low = num;
    *high = num;
    // A register without parts, or an unknown number, is its own low and high part; -1 in the
    // table marks a part that does not exist.
    for (int32_t i = 0; i < reg_count_; ++i) {
        if (reg_info_[i].num != num) continue;
        if (reg_info_[i].low_num != -1) *low = static_cast<uint32_t>(reg_info_[i].low_num);
        if (reg_info_[i].high_num != -1) *high = static_cast<uint32_t>(reg_info_[i].high_num);
        return;
    }
}

uint32_t TracePluginCpu::registerOfPart(uint32_t part, bool* high) const
{
    // Entries are searched in table order, testing low before high within each; a number that is
    // no register's part maps to itself with high false.
    for (int32_t i = 0; i < reg_count_; ++i) {
        if (reg_info_[i].low_num == static_cast<int32_t>(part)) {
            *high = false;
            return reg_info_[i].num;
        }
        if (reg_info_[i].high_num == static_cast<int32_t>(part)) {
            *high = true;
            return reg_info_[i].num;
        }
    }
    *high = false;
    return part;
}

// ---- Code and data -------------------------------------------------------------------------

bool TracePluginCpu::readCode(uint64_t address, int32_t count, uint8_t* out)
{
    // lookupCode may supply the code in several pieces, and each is clipped to what is still
    // wanted. For example, wanting 8 bytes with pieces of 6 and then 4, the second piece is
    // clipped to 2. An empty or missing piece is an opcode miss. A count of 0 copies nothing and
    // succeeds; a negative count copies nothing and fails.
    uint32_t done = 0;
    const uint32_t want = count > 0 ? static_cast<uint32_t>(count) : 0;
    while (done < want) {
        uint32_t len = want - done;
        const uint8_t* p = decoder_->lookupCode(address + done, &len);
        if (!p || len == 0) {
            cache_.setOpcodeMiss();
            return false;
        }
        if (len > want - done) len = want - done;
        std::memcpy(out + done, p, len);
        done += len;
    }
    return count >= 0;
}

void TracePluginCpu::dataAccess(int32_t num, const TS_Packet* data, bool sign_extend, bool register_involved,
                                bool low32)
{
    const uint8_t access = data->u.data.access;
    const bool write = (access & TS_ACCESS_WRITE) != 0;
    const bool address_untraced = (access & TS_ACCESS_ADDRESS_NOT_TRACED) != 0;
    uint32_t size = data->u.data.size;
    // The value holds at most 8 bytes, so larger sizes are capped; every change is stamped with
    // the state's current time.
    if (size > 8) size = 8;
    uint64_t value = data->u.data.value;
    const uint64_t time = state_.current_time;
    CpuRegisterState* reg = num >= 0 ? state_.reg(static_cast<uint32_t>(num)) : nullptr;
    // The 4 bit of aggressiveness decides whether a write to an untraced address empties all
    // modelled memory.
    const bool configured_clear = (aggressiveness_ & 4) != 0;

    // Handles a write whose value is unknown. At a known address, only those bytes of memory are
    // forgotten; at an untraced address, all memory is dropped if configured, and left alone
    // otherwise.
    auto untracedWrite = [&]() {
        if (!write) return;
        if (address_untraced) {
            if (configured_clear) state_.memory.clear();
        } else {
            state_.memory.invalidate(data->address, size);
        }
    };

    // The value is untraced. A load forgets its target register. A store goes on only when the
    // source register knows every byte of the access, and that register's value is then used
    // instead.
    if (access & TS_ACCESS_VALUE_NOT_TRACED) {
        if (!register_involved) {
            untracedWrite();
            return;
        }
        if (!write) {
            if (reg) {
                if (low32)
                    reg->invalidateLow32(time);
                else
                    reg->invalidate(time);
            }
            return;
        }
        // One bit per byte of the access, as in maskCoversRegister: size 2 needs 0x03, size 8
        // needs 0xff.
        const uint8_t need = static_cast<uint8_t>(size >= 8 ? 0xff : (1u << size) - 1);
        if (!reg || !reg->knows(need)) {
            untracedWrite();
            return;
        }
        value = reg->value;
    }

    // Loads set the register from the value; stores refresh it only for a 4-byte access, through
    // setIfNewer stamped one before the current time.
    if (register_involved && reg) {
        if (!write) {
            const uint32_t width = has_64bit_addrs_ ? 8 : 4;
            // Sign extension applies only when the access is narrower than the address width of 4
            // or 8 bytes. For size 1 and value 0x80: low 0x80 and sign 0x80 give (0x80^0x80)-0x80
            // = 0xFFFFFFFFFFFFFF80, and with low32 only 0xFFFFFF80 is set.
            if (sign_extend && size < width && size > 0) {
                const uint32_t bits = size * 8;
                const uint64_t sign = 1ULL << (bits - 1);
                const uint64_t low = value & ((1ULL << bits) - 1);
                const uint64_t ext64 = (low ^ sign) - sign;
                if (low32)
                    reg->setLow32(ext64 & 0xFFFFFFFFULL, time);
                else
                    reg->set(ext64, time);
            } else if (low32) {
                reg->setLow32(value, time);
            } else {
                reg->set(value, time);
            }
        } else if (size == 4) {
            reg->setIfNewer(value, time - 1);
        }
    }

    // An untraced address cannot be placed in memory; only the configured clear on a write still
    // applies.
    if (address_untraced) {
        if (write && configured_clear) state_.memory.clear();
        return;
    }
    uint64_t address = data->address;
    // With address spaces, memory is keyed by physical address; an address that does not translate
    // in the data space is not stored.
    if (has_address_spaces_ && !decoder_->virtToPhys(address, data_aid_, &address)) return;
    uint8_t bytes[8];
    // Bytes are laid out low first, then reversed for big-endian data. For example, value
    // 0x11223344 of size 4 is stored as 44 33 22 11 little-endian and as 11 22 33 44 big-endian.
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    if (bigendian_data_) reverse(bytes, size);
    state_.memory.write(address, bytes, size);
}

bool TracePluginCpu::readData(uint64_t address, uint8_t size, uint8_t* out)
{
    // Reads at most 8 bytes, and out must hold 8 because it is cleared to 8 whatever the size.
    // With address spaces, a device-range address while the data space is 0, or an address that
    // does not translate, skips modelled memory.
    const uint32_t n = size > 8 ? 8 : size;
    bool code_only = false;
    uint64_t physical = address;
    if (has_address_spaces_) {
        if (data_aid_ == 0 && decoder_->inDeviceRange(address)) {
            code_only = true;
        } else if (!decoder_->virtToPhys(address, data_aid_, &physical)) {
            code_only = true;
        }
    }
    if (!code_only) {
        std::memset(out, 0, 8);
        if (state_.memory.read(physical, n, out)) {
            if (bigendian_data_) reverse(out, n);
            return true;
        }
    }
    // As a fallback, program code at the untranslated address must supply all n bytes in one
    // piece, or the read fails.
    uint32_t len = n;
    const uint8_t* code = decoder_->lookupCode(address, &len);
    if (!code || len < n) return false;
    std::memset(out, 0, 8);
    std::memcpy(out, code, n);
    if (bigendian_data_) reverse(out, n);
    return true;
}
