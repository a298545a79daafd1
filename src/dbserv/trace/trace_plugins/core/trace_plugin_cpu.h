// The trace CPU plug-in bridge: loads the shared library that knows the
// traced processor's instruction set, hands it a table of host call-backs
// (program code, register values, data memory), takes its table of entry
// points, and speaks to it through JSON-RPC 2.0 requests sent through its
// dispatch entry. The bridge holds the instruction data cache and the
// processor state model that the library's entries read and change.
#pragma once

#include <cstdint>

#include "dbserv/trace/trace_plugins/core/cpu_state.h"
#include "dbserv/trace/trace_plugins/core/inst_data_cache.h"
#include "dbserv/trace/trace_plugins/core/trace_cpu_interface.h"
#include "shared/json/json_rpc.h"

struct TracePluginCpuType;
struct TracePluginInitData;
struct TracePluginInfo;
struct TraceRegisterInfo;
struct TS_Packet;

// The host's table, filled before initTraceCpuPlugin is called: entry 0 is
// the host's message printer, entries 1 to 12 take the bridge ("client")
// first.
struct TraceCpuHostTable {
    void* message_hook;  // gen_message_fn
    bool (*readCode)(void* client, uint64_t address, int32_t count, uint8_t* out);
    uint8_t (*getRegister)(void* client, uint64_t time, uint32_t num, uint64_t* value);
    void (*setRegister)(void* client, uint64_t time, uint32_t num, uint64_t value);
    void (*setRegisterIfNewer)(void* client, uint64_t time, uint32_t num, uint64_t value);
    void (*invalidateRegister)(void* client, uint64_t time, uint32_t num);
    void (*setRegisterPart)(void* client, uint64_t time, uint32_t num, uint64_t value, uint8_t mask);
    void (*setRegisterPartIfNewer)(void* client, uint64_t time, uint32_t num, uint64_t value, uint8_t mask);
    void (*invalidateRegisterPart)(void* client, uint64_t time, uint32_t num, uint8_t mask);
    void (*dataAccess)(void* client, int32_t num, const TS_Packet* data, uint8_t sign_extend,
                       uint8_t register_involved, uint8_t low32);
    bool (*readData)(void* client, uint64_t time, uint64_t address, uint8_t size, uint8_t* out);
    void (*clearData)(void* client);
    bool (*queryFalse)(void* client);
};

// The library's table; every entry takes the session first.
struct TraceCpuLibraryTable {
    const char* (*dispatch)(uint64_t session, const char* request);
    void (*decode)(uint64_t session, const TS_Packet* instr, InstData* out);
    bool (*entry2)(uint64_t session, void* a, void* b);
    uint8_t (*condition)(uint64_t session, uint64_t number, const TS_Packet* instr);
    bool (*branchTarget)(uint64_t session, uint64_t number, const TS_Packet* instr, bool made_data,
                         uint64_t* target, uint8_t* mode);
    uint8_t (*dataPackets)(uint64_t session, uint64_t number, TS_Packet* packets, uint32_t max,
                           const TS_Packet* first_traced);
    bool (*execute)(uint64_t session, uint64_t number, const TS_Packet* instr, const TS_Packet* data,
                    uint32_t count);
    bool (*event)(uint64_t session, uint64_t number, const TS_Packet* event);
    void (*syscall)(uint64_t session, uint64_t number, const TS_Packet* instr);
    void (*advance)(uint64_t session, uint64_t number, const TS_Packet* instr);
    void (*notExecuted)(uint64_t session, uint64_t number, const TS_Packet* instr);
};

static_assert(sizeof(TraceCpuHostTable) == 13 * sizeof(void*));
static_assert(sizeof(TraceCpuLibraryTable) == 11 * sizeof(void*));

using TraceCpuInitFn = uint64_t (*)(const char* path, const uint32_t* cpu_type, TraceCpuHostTable* host,
                                    TraceCpuLibraryTable* library);

// What the bridge uses of its decoder: the target's initialisation record
// (read when the bridge is made), the program code, the address
// translation, the device ranges of a reconstruction self-check, the task
// switch of the bytestream reader and the decoder's quiet mode.
class TraceCpuHost {
public:
    virtual const TracePluginInitData& initData() const = 0;
    // Whether the library is asked to be quiet (random decompression).
    virtual bool quietRequests() const = 0;
    // Program code at the address in the current address space: a pointer
    // to the bytes and their count through *len (in: wanted), or null.
    virtual const uint8_t* lookupCode(uint64_t address, uint32_t* len) = 0;
    [[nodiscard]] virtual bool virtToPhys(uint64_t address, uint64_t aid, uint64_t* physical) const = 0;
    // Whether the address lies in a device range given for the
    // reconstruction self-check.
    virtual bool inDeviceRange(uint64_t address) const = 0;
    // Makes the address space current for the decoder's output.
    virtual void setCurrentTask(uint64_t aid) = 0;

protected:
    ~TraceCpuHost() = default;
};

class TracePluginCpu : public TraceCpuInterface {
public:
    // A new bridge for the CPU type's library, or null (after the messages
    // of the failure) when none can be used.
    static TracePluginCpu* load(TraceCpuHost* host, const TracePluginCpuType& cpu_type);
    // The same from a library path.
    static TracePluginCpu* loadPath(TraceCpuHost* host, const TracePluginCpuType& cpu_type, const char* path);
    ~TracePluginCpu() override;

    // "Configure"; false when the request fails or its result has no
    // register information (the previous configuration stays).
    [[nodiscard]] bool configure(const TracePluginCpuType& cpu_type, bool bigendian_data, bool bigendian_code,
                                 bool reconstruct_gaps, int32_t aggressiveness, const TracePluginInfo& info,
                                 bool* kernel_uses_mva);
    // At the start of every decode: address spaces 0, register states built
    // anew, data memory emptied, library reset.
    void reset();
    void libraryReset();

    // TraceCpuInterface.
    const InstData* getInstData(const TS_Packet* packet) override;
    void setCurrentAddressSpace(uint64_t aid) override;
    uint64_t getCurrentAddressSpace() override { return cache_.addressSpace(); }

    void selectCacheAddressSpace(uint64_t id);
    void clearInstDataCache() { cache_.clear(); }
    InstDataCursor* registerCursor() { return cache_.registerCursor(this); }
    void unregisterCursor(InstDataCursor* c) { cache_.unregisterCursor(c); }
    InstDataCache& instDataCache() { return cache_; }

    void setDataAddressSpace(const TS_Packet* pid);
    uint64_t dataAddressSpace() const { return data_aid_; }
    void eventAdded(uint64_t number, const TS_Packet* event);
    void notifyInstruction(uint64_t number, const TS_Packet* instr);
    void advanceNotExecuted(uint64_t number, const TS_Packet* instr);
    void invalidateState() { state_.invalidateState(); }
    void invalidateRegisters() { state_.invalidateRegisters(); }

    // Register information look-ups.
    bool maskCoversRegister(uint32_t num, uint8_t mask) const;
    void registerParts(uint32_t num, uint32_t* low, uint32_t* high) const;
    uint32_t registerOfPart(uint32_t part, bool* high) const;

    // The host call-backs' work (also reached directly by the core).
    [[nodiscard]] bool readCode(uint64_t address, int32_t count, uint8_t* out);
    void dataAccess(int32_t num, const TS_Packet* data, bool sign_extend, bool register_involved, bool low32);
    [[nodiscard]] bool readData(uint64_t address, uint8_t size, uint8_t* out);

    CpuStateModel& state() { return state_; }
    CpuRegisterState* pcState() { return state_.reg(static_cast<uint32_t>(pc_reg_)); }
    const TraceCpuLibraryTable& library() const { return table_; }
    uint64_t session() const { return session_; }
    const TraceCpuHostTable& hostTable() const { return host_; }
    int32_t registerInfoCount() const { return reg_count_; }
    const TraceRegisterInfo* registerInfo() const { return reg_info_; }
    int32_t pcRegister() const { return pc_reg_; }
    int32_t instructionAlignment() const { return inst_align_; }
    bool supportsGapReconstruction() const { return supports_gap_; }
    bool supportsRegisterReconstruction() const { return supports_regs_; }
    bool hasDelaySlot() const { return delay_slot_; }
    bool hasVariableLengthInstructions() const { return variable_length_; }
    bool has64BitRegs() const { return regs64_; }
    bool syscallSeen() const { return syscall_seen_; }

private:
    TracePluginCpu(TraceCpuHost* host, const TracePluginCpuType& cpu_type);
    static void decodeThunk(void* context, const TS_Packet* packet, InstData* out);
    static const char* transportThunk(void* context, const char* request);
    JsValue* params() const;

    TraceCpuHost* decoder_;  // not owned
    uint32_t cpu_type_[3] = {};
    void* handle_ = nullptr;
    JsonRpcService* service_ = nullptr;
    uint64_t session_ = 0;
    TraceCpuLibraryTable table_ = {};
    TraceCpuHostTable host_ = {};
    void (*direct_reset_)(uint64_t session) = nullptr;

    bool has_address_spaces_ = false;
    bool bigendian_data_ = false;
    bool bigendian_code_ = false;
    uint64_t dotsyscall_addr_ = 0;
    bool syscall_seen_ = false;
    uint64_t dotsyscall_end_ = 0;
    uint64_t rom_syscall_addr_ = 0;
    uint64_t sock_emu_addr_ = 0;
    bool reconstruct_gaps_ = false;
    int32_t aggressiveness_ = 0;
    bool has_64bit_addrs_ = false;

    TraceRegisterInfo* reg_info_ = nullptr;
    int32_t reg_count_ = 0;
    int32_t pc_reg_ = 0;
    int32_t inst_align_ = 0;
    bool supports_gap_ = false;
    bool supports_regs_ = false;
    bool delay_slot_ = false;
    bool variable_length_ = false;
    bool regs64_ = false;

    uint64_t data_aid_ = 0;
    InstDataCache cache_;
    CpuStateModel state_;
};
