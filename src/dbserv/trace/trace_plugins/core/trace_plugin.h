// TracePlugin: the abstract decoder base from which every architecture
// decoder derives (virtually). One instance serves one client connection:
// it holds the copy of the client's initialisation record, the
// configuration, the target's application information, the output buffers
// of the decodes, the decoding state carried from one chunk to the next and
// the client interface through which it talks back.
//
// Decoders never write the output buffer themselves: they call the adders
// below, which build each TS_Packet, apply the trace server's event limit,
// the task bookkeeping, the OS helper's hooks and the time-tag corrections,
// and store the packet in the current output buffer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "dbserv/trace/trace_plugins/core/opcode_cache.h"
#include "dbserv/trace/trace_plugins/core/trace_bytestream_iface.h"
#include "dbserv/trace/trace_plugins/core/trace_decode_options.h"
#include "dbserv/trace/trace_plugins/core/trace_output_rings.h"
#include "dbserv/trace/trace_plugins/core/trace_overlap_merge.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_cpu.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_interface.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_records.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_setup.h"
#include "dbserv/trace/trace_plugins/core/trace_problem_counts.h"
#include "dbserv/trace/trace_plugins/core/trace_raw_bytes_line.h"
#include "dbserv/trace/trace_plugins/core/trace_raw_source.h"
#include "dbserv/trace/trace_plugins/core/trace_reconstruction_check.h"
#include "dbserv/trace/trace_plugins/core/trace_stop_request.h"
#include "dbserv/trace/trace_plugins/core/trace_task_interface.h"
#include "dbserv/trace/trace_plugins/core/trace_task_state.h"
#include "dbserv/trace/trace_plugins/core/trace_timetag_corrector.h"
#include "dbserv/trace/traceconfigitems.h"
#include "dbserv/trace/ts_event_info.h"
#include "dbserv/trace/ts_trigger_caps.h"
#include "dbserv/trace/ts_types.h"

struct JsValue;
struct DecodeInfo;
struct DecodeRequest;
struct DecodeResponse;

constexpr uint32_t TRACE_PLUGIN_DEFAULT_TSPE_MAX = 66;
constexpr uint32_t TRACE_PLUGIN_DEFAULT_OUTPUT_BUFFER_SIZE = 0x1000000;
constexpr uint32_t TRACE_PLUGIN_MAX_OUTPUT_BUFFER_SIZE = 0x4000000;
constexpr uint32_t TRACE_PLUGIN_CLAMPED_OUTPUT_BUFFER_SIZE = 0x4B40000;
constexpr uint32_t TRACE_PLUGIN_NO_INDEX = TraceOutputRings::NO_TRIGGER;
constexpr int32_t TRACE_PLUGIN_FIRST_EVENT_NUMBER = 128;
// Size of a raw-trace segment when it is opened, and the largest block a
// transcript replay accepts.
constexpr uint32_t TS_TRANSFER_BUF_SIZE = 0x200000;

// Event numbers of the built-in events the core itself emits.
enum : uint32_t {
    TP_EVENT_TRIGGER = 0,
    TP_EVENT_TRACE_DISABLED = 1,
    TP_EVENT_FIFO_OVERFLOW = 2,
    TP_EVENT_DEBUG_MODE = 3,
    TP_EVENT_INTERRUPT = 25,
    TP_EVENT_LOST_SYNC = 31,
    TP_EVENT_UNKNOWN_TASK = 42,
    TP_EVENT_UNKNOWN_OPCODE = 47,
    TP_EVENT_ERROR = 63,
    TP_EVENT_WARNING = 64,
    TP_EVENT_RETURN_FROM_EXCEPTION = 65,
    TP_EVENT_SLEEP = 70,
    TP_EVENT_SOME_TRACE_MISSING = 73,
    TP_EVENT_TRACE_NOT_DECODED = 74,
};

// What the plug-ins of one process share: the configuration item
// "Traceserv TSPE_MAX" is taken once per process, and one bytestream
// warning is given once. The front end owns it
// and gives it to every plug-in it builds (TracePlugin::setProcessState); a
// plug-in without one keeps its own.
struct TracePluginProcessState {
    bool tspe_max_from_config_done = false;
    // "Timetags went backwards in encoder" is warned about once per process.
    bool bytestream_time_backwards_warned = false;
};

// Whether two data packets carry the same value: equal sizes compare the
// low size*8 bits; a 4-byte value of a against an 8-byte value of b
// compares with b's upper half when upper_half is set, else its lower half;
// other sizes never match.
bool dataValuesMatch(const TS_Packet* a, const TS_Packet* b, bool upper_half);

class TracePlugin;

// A TracePlugin as its trace CPU plug-in bridge sees it.
class TracePluginCpuHost final : public TraceCpuHost {
public:
    explicit TracePluginCpuHost(TracePlugin* plugin) : p_(plugin) {}

    const TracePluginInitData& initData() const override;
    bool quietRequests() const override;
    const uint8_t* lookupCode(uint64_t address, uint32_t* len) override;
    [[nodiscard]] bool virtToPhys(uint64_t address, uint64_t aid, uint64_t* physical) const override;
    bool inDeviceRange(uint64_t address) const override;
    void setCurrentTask(uint64_t aid) override;

private:
    TracePlugin* p_;
};

class TracePlugin {
public:
    // Copies init_data (its os_config_name duplicated) and takes the client
    // interface from the owner (none without an owner). A traceserv_tspe_max
    // of 0 becomes 66; any other value is kept and marks the limit as given.
    TracePlugin(TracePluginInterface* owner, const TracePluginInitData* init_data);
    TracePlugin(const TracePlugin&) = delete;
    TracePlugin& operator=(const TracePlugin&) = delete;

    // ---- Virtual operations, in slot order -------------------------------

    // Formats the text and passes it with the type to the client's
    // PrintToCommandPaneOnce.
    virtual void printToCommandPaneOnce(uint32_t type, const char* format, ...);
    virtual ~TracePlugin();
    virtual const char* getArchName() = 0;
    virtual bool checkConfigItemChange(const char* changed_item, const TraceConfigItems* items_in,
                                       TraceConfigItems* items_out, char** error_text);
    virtual const char* getInfoString() = 0;
    // Size in bytes of one raw-trace unit.
    virtual uint32_t getRawPacketSize() = 0;
    // True when the header is empty.
    virtual bool loadRawHeader(const uint8_t* header, uint32_t count, bool has_timestamps);
    virtual void appInfoUpdated();
    virtual void decodeArch(DecodeInfo* info, DecodeResponse* response) = 0;
    virtual void saveState(DecodeResponse* response);
    virtual bool restoreState(JsValue* start_cookie);
    // Adds event `event` and the formatted text (in the order the product
    // switch TraceStringBeforeError chooses).
    virtual void vaddMessage(uint32_t event, const char* format, va_list ap);
    virtual void addMessage(uint32_t event, const char* format, ...);
    virtual void randomDecompressionHook(DecodeInfo* info);

    // ---- The object itself -----------------------------------------------

    // What a front end sets: the client (not owned), the executable's name
    // (taken over), the settings of a Configure (the option list copied
    // when given; the trigger-language text and the raw-packets directory
    // taken over, null for none), a Decode's shingle and sparse flags (a
    // changed shingle flag releases the output buffers), the overlap markers
    // of NextDecodeIsOverlapMerge (taken over; the next decode is an overlap
    // merge), the reconstruction-validation set-up, memory ranges and a new
    // application information. Configuration itself is `configure`.
    void setClient(TracePluginInterface* owner) { client = owner; }
    void setExecName(char* name);
    void setDecodeOptions(const TracePluginDecodeOptions& options, const TraceConfigItems* items,
                          char* utdl_string, char* raw_packets_dir);
    // Only the decode settings of a Configure (the option list, trigger text
    // and raw-packets directory untouched).
    void setDecodeOptions(const TracePluginDecodeOptions& options) { options_.apply(options); }
    // The trigger-language text and the raw-packets directory of a
    // Configure (each taken over; null: none).
    void setTriggerLanguage(char* utdl_string);
    void setRawPacketsTextDir(char* dir);
    // The decode settings in force (configuration applies its rules to them).
    const TraceDecodeOptions& decodeOptions() const { return options_; }
    void setRequestFlags(bool shingle_on, bool sparse_on);
    void setOverlapMarkers(TS_Marker* markers, uint32_t count);
    void startValidation(uint32_t seed, const uint64_t* range_starts, const uint64_t* range_ends,
                         uint32_t range_count);
    // False when the address space is unknown.
    bool addMemoryRanges(uint64_t aid, const TraceMemRange* ranges, int32_t count);
    void updateAppInfo(const TraceAppInfo& info);
    // A task the client reports: added to the application information
    // unless a task of its ID is known (the client is not told back).
    void addReportedTask(const TraceTaskInfo& task);
    // Whether the raw trace carries time tags (a LoadRawHeader setting).
    void setHasTimestamps(bool on) { plugin_info.has_timestamps = on ? 1 : 0; }

    // Where the raw trace of every request comes from (not owned; null: none,
    // every request then fails).
    void setRawSource(TraceRawSource* source) { raw_source_ = source; }
    TraceRawSource* rawSource() const { return raw_source_; }
    // The bytestream library's backend (not owned; null: no bytestream
    // output is offered).
    void setBytestreamBackend(TBS_Backend* backend) { bytestream_backend_ = backend; }
    bool bytestreamBackendInstalled() const { return bytestream_backend_ != nullptr; }
    // The state shared by the plug-ins of this process (not owned; null:
    // this plug-in's own).
    void setProcessState(TracePluginProcessState* state)
    {
        process_state_ = state ? state : &own_process_state_;
    }
    // The operating-system helper families (not owned; null: none applies).
    void setHelperFamily(const TraceHelperFamily* family) { helper_family_ = family; }
    const TraceHelperFamily& helperFamily() const
    {
        return helper_family_ ? *helper_family_ : no_helper_family_;
    }

    // Stops the decode with the message; the first request wins.
    void stopDecodeWithMessage(const char* text);
    // Stops at the next marker once the open smoothing work has completed.
    void requestStopAtMarker();
    // Clears bits of the pending-stop mask; a mask that becomes 0 sets the
    // stop request.
    void clearPendingStopBits(uint32_t bits);
    bool stopRequestedOrPending() const { return stop_.requestedOrPending(); }
    const TraceStopRequest& stopRequest() const { return stop_; }
    // Tells the client about a trace problem once (until the next first
    // chunk or configuration).
    void notifyUserOfTraceProblemOnce(const char* message, const char* help_key);
    // Warns the user that a decode cannot give the output asked for, naming
    // what to change: on standard error and in the event log (the default
    // printer, never the direct client's output lines), and in the command
    // pane of a client that shows it apart from its answers.
    void warnUser(const char* format, ...);

    void setSuppressOutput(bool on) { suppress_output = on; }
    // Replaces the application information (owned; null: one that knows
    // nothing) and the OS helper (owned; null: none).
    void setAppInfo(TraceAppInfo* info);
    void setOSHelper(OSTraceHelper* helper);

    // ---- Output buffers ----------------------------------------------------

    // Creates the packet ring: two equal buffers of output_buffer_size bytes
    // in shared memory pointing at each other, or one buffer in process
    // memory pointing at itself (with the marker area in shingle mode). An
    // error (and no ring) when a segment cannot be made.
    TraceStatus createPacketRing(bool shared)
    {
        return rings_.createPacketRing(plugin_info.output_buffer_size, shared, shingle);
    }
    // Destroys every buffer of the rings.
    void releaseOutputBuffers();
    // A size above 0x4000000 becomes 0x4B40000; a changed size releases the
    // rings.
    void setOutputBufferSize(uint32_t size);
    // Empties the current buffer and closes the smoothing state.
    void resetOutput();
    // The client is done with the buffer of key.
    void shmDone(uint32_t key);
    // The output rings: the current buffers, their packets and markers, the
    // trigger packet and the output form of the decode (read-only; the
    // adders and the decode driver fill them).
    const TraceOutputRings& outputRings() const { return rings_; }
    // Whether the decode in progress writes bytestream, and in its
    // per-packet form.
    bool bytestreamOutput() const { return rings_.bytestreamOutput(); }
    bool perPacketBytestream() const { return rings_.perPacketBytestream(); }
    uint32_t outputPacketCount() const { return rings_.packetCount(); }
    // The recoverable problems of the decode in progress (packets and
    // markers that did not fit, and what the architecture's decoding layers
    // count), counted since the last resetOutput.
    const TraceProblemCounts& problems() const { return problems_; }
    // Counts n problems of the kind; true when they are the first of the
    // kind in this decode. Called where the problem is met, never per byte.
    bool countProblem(TraceProblem kind, uint32_t n = 1) { return problems_.count(kind, n); }
    // The shingle overlap merge and the markers of earlier chunks.
    const TraceOverlapMerge& overlapMerge() const { return overlap_; }
    uint32_t outputMarkerCount() const { return rings_.markerCount(); }
    bool instructionPending() const { return rings_.instructionPending(); }

    // ---- Packets, markers and messages -----------------------------------

    void addInstructionPacket(uint64_t address, uint32_t opcode, uint32_t size, uint8_t executed,
                              uint16_t cycles, uint64_t timetag, bool reconstructed);
    void addDataPackets(uint8_t count, uint32_t access, uint64_t address, uint8_t size,
                        const uint64_t* values, uint8_t flag);
    void addDataPacket(uint32_t access, uint64_t address, uint8_t size, uint64_t value, uint8_t flag);
    void addEventPacket(uint32_t event);
    void addPIDPacket(uint64_t tid, uint64_t aid, bool make_current, bool force);
    void addPIDEntry(uint64_t tid, uint64_t aid, bool force);
    void addEndTaskPacket(bool front_only);
    // Raw trace bytes (a NUL-terminated byte string; null: none).
    void addRawTracePackets(const uint8_t* bytes, uint64_t timetag, bool flag);
    void addRawTraceText(const char* format, ...);
    void addTextPackets(const char* format, ...);
    void vaddTextPackets(const char* format, va_list ap);
    void addWallClockSyncPacket(uint64_t seconds, uint32_t microseconds, uint64_t timetag);
    void addRegisterValuePacket(const uint8_t value[16]);
    void addFunctionEventPacket(uint32_t kind, uint64_t address, uint64_t timetag);
    void addAddressSyncPacket(uint64_t address, uint64_t timetag);
    void addExtendedOpcodePackets(uint32_t count, const uint8_t* bytes);
    void addSingleRawPacket(uint32_t count, const uint8_t* bytes, uint64_t timetag);
    void addMarker(uint64_t timestamp, uint64_t debug_a, uint64_t debug_b);
    void reportUnknownOpcode(uint64_t address);
    void explainMissingTrace();

    // The raw-packets debug file and the raw-bytes line.
    void writeRawPacketsText(const char* text);
    void logRawPacketsInfo(const char* format, ...);
    void resetRawBytesLine();
    void appendRawBytesLine(const char* format, ...);
    void flushRawBytesLine(const uint8_t* bytes, uint32_t count);
    const char* rawBytesLine() const { return raw_bytes_.text(); }

    // Task bookkeeping. setCurrentTask switches the address space of the
    // bridge's instruction cache and, on a change, of the opcode cache.
    void setCurrentTask(uint64_t aid);
    // Appends the task to the application information and tells the client.
    void addTaskInfo(const TraceTaskInfo& task);
    // Adds a task of address space 0 (aid is not used) unless one with that
    // id is known.
    void findOrAddTask(uint64_t aid, uint64_t tid, const char* name);
    // A traced write of the task-id variable (use_tid_write_address) makes
    // the first task whose id matches under the write's size current.
    void checkTidWrite(const TS_Packet* packet);
    // The task state (read-only; the calls above and the two below change it).
    const TraceTaskState& tasks() const { return tasks_; }
    // The task the output is in, and the base or-ed into the ids written.
    void setCurrentTid(uint64_t tid) { tasks_.setLastTid(tid); }
    void setPidBase(uint64_t base) { tasks_.setPidBase(base); }

    // ---- Trace CPU plug-in and gap reconstruction
    // (trace_plugin_reconstruct.cpp, trace_plugin_validate.cpp) -------------

    // The bridge (null when none is loaded).
    TracePluginCpu* cpuPlugin() const { return cpu_.get(); }
    // What a bridge of this plug-in is given to reach it.
    TraceCpuHost* cpuHost() { return &cpu_host_; }
    // Gives the plug-in a bridge (owned; null: none). Initialisation loads
    // one unless the plug-in skips the trace CPU plug-in.
    void setCpuPlugin(TracePluginCpu* cpu);
    // Executes the pending instruction in the processor model, with its
    // traced data packets or the ones the library reconstructs.
    void reconstruct_prev_inst();
    // Fills the gap between the last instruction in the buffer and target;
    // true when it was filled.
    [[nodiscard]] bool reconstructGap(uint64_t target, bool target_executed);
    // Walks the program from pc (see trace_plugin_reconstruct.cpp): 1 target
    // reached, 0 budget used up, 2 ambiguous fork, -1 failed. *count is the
    // budget in and the packets written out.
    int32_t walkImage(uint64_t pc, uint8_t mode, uint64_t target, bool target_executed, TS_Packet* packets,
                      uint64_t first, uint8_t first_condition, uint32_t* count, CpuStateCheckpoint** link,
                      uint32_t depth);
    // The next data packet after number (its number to *out), or null at an
    // instruction, the end or a packet that belongs to no instruction.
    TS_Packet* nextDataPacket(uint64_t number, uint64_t* out);
    // Re-adds the packets with seeded gaps cut into them, lets reconstructGap
    // fill each gap and reports every difference.
    void validateReconstruction(const TS_Packet* packets, int32_t count);

    // ---- Time-tag corrections ----------------------------------------------

    void setSmoothingMode(uint32_t mode);
    void configureSleepAdjust(bool on, uint32_t hold_limit, uint32_t sleep_limit, uint64_t threshold);
    void setCycleSmoothing(bool on);
    void resetCycleSmoothing(bool arm);
    void flushCycleDistribution();
    void resetTimestampInterpolation(bool with_base);
    void endSleepAdjust();
    void sleepEvent();
    void makeTimeTagsIncreasing(TS_Packet* packets, uint32_t count);
    // The corrections' settings and state (read-only; the calls above
    // change them).
    const TraceTimeTagCorrector& timeTags() const { return timetags_; }
    [[nodiscard]] bool virtToPhys(uint64_t address, uint64_t aid, uint64_t* physical) const;

    // ---- What the front ends read and write ---------------------------------
    //
    // Written through the calls above (setExecName, setDecodeOptions,
    // setRequestFlags, startValidation, updateAppInfo, addMemoryRanges,
    // addReportedTask, setHasTimestamps, setClient) and by the
    // architecture's configuration; read for the replies to Initialize,
    // Configure, AppInfoUpdated, LoadRawHeader and Decode.

    TraceAppInfo* app_info = nullptr;  // owned, never null
    TraceConfigItems tgt_options;
    int32_t traceserv_version = 0;
    bool shingle = false;
    TraceTriggerCaps trigger_caps;
    TracePluginInfo plugin_info;
    TracePluginInterface* client = nullptr;

    // ---- What the rest of the decoder reads ----------------------------------

    // The seeded self-check of gap reconstruction (startValidation).
    const TraceReconstructionCheck& reconstructionCheck() const { return check_; }

    // The executable's name (setExecName) and the trigger-language text of
    // the last Configure (null: none).
    const char* execName() const { return exec_name; }
    const char* utdlString() const { return utdl_string_in; }
    // The client's initialisation record as given at construction.
    const TracePluginInitData& initData() const { return init_data; }
    // The event descriptions of Initialize's reply (null until the first
    // addEventType) and the event-info table built from them.
    const JsValue* eventDescriptions() const { return event_descriptions; }
    const TSPEInfoTable& eventInfo() const { return tspe_info; }
    // The address space taken for id 0 (computeDefaultAddressSpace).
    uint64_t defaultAddressSpace() const { return default_aid; }
    OSTraceHelper* osHelper() const { return os_helper; }
    bool outputSuppressed() const { return suppress_output; }
    // Whether the raw-packets text file of the decode in progress is open
    // (then raw-packet lines go to it instead of the output).
    bool rawPacketsTextOpen() const { return raw_packets_file != nullptr; }
    // The time tag of the last instruction packet (all ones before the
    // first one of a trace).
    uint64_t lastInstructionTimeTag() const { return last_timetag; }
    // The target's program code as read from its memory and executable, per
    // address space, and the copy the bytestream reader uses.
    TraceOpcodeCache& opcodeCache() { return opcode_cache; }
    TraceBytestreamOpcodeCache& bytestreamOpcodeCache() { return bytestream_opcode_cache; }

    // ---- Set-up, configuration and target information
    // (trace_plugin_setup.cpp) ------------------------------------------------

    // After Initialize: the helper families register their symbols, the
    // event-info table takes the decoder's event types; false when the
    // decoder needs a trace CPU plug-in and none is available.
    [[nodiscard]] bool initialize();
    // After Configure (flags and options already stored): the flag rules
    // and the architecture's configureArch, whose result it returns.
    [[nodiscard]] bool configure();
    // Symbols whose addresses the debugger is asked for (newest first).
    void addSymbolToLookup(const char* name);
    // New copies of the names (free each and the array with gen_free_hook);
    // null and *count untouched when there are none.
    char** getSymbolsToLookup(uint32_t* count);
    // Gives the i-th symbol (list order) its pair; a count that differs
    // from the list is a fatal assertion.
    void putSymbolAddresses(uint32_t count, const uint64_t* starts, const uint64_t* ends);
    // The address of the symbol (ASCII case ignored), its end through end;
    // all ones after a warning when not registered.
    uint64_t getSymbolAddr(const char* name, uint64_t* end);
    void addOSACommand(const char* name);
    char** getOSACommands(uint32_t* count);
    const JsValue* getOSACommandResponse(const char* name) const;
    // Parses each response of a listed command (texts may be null).
    void processOSACommandResponses(uint32_t count, const char* const* commands,
                                    const char* const* responses);
    void addRequestedRegister(uint32_t number);
    // A new copy of the register numbers (null when there are none).
    uint32_t* getRequestedRegisters(uint32_t* count);
    // Describes a decoder event; its number (128 upwards), or all ones when
    // all 128 are taken.
    uint32_t addEventType(const char* name, bool hidden, bool error, bool protocol_error, bool exception,
                          int32_t discontinuity);
    // Whether the trigger-language string asks for data trace.
    bool dataTraceEnabled(bool default_value);
    bool dataTraceOffRequested(bool default_value);
    bool traceEnabled(bool default_value);
    // Restores the task state from a decode's start cookie (null: none),
    // then calls restoreState.
    bool restoreStateWithTasks(JsValue* start_cookie);
    // Writes the task state into the response's end cookie, then calls
    // saveState.
    void saveStateWithTasks(DecodeResponse* response);
    // Scheduler context: a pc inside the scheduler's range makes the kernel
    // task current (a forced task packet unless it is already). Requires
    // the kernel address space to be current.
    bool markSchedulerContext(uint64_t pc);
    // The task whose control block (4096 bytes from its id) holds a data
    // address written from the scheduler (any pc with force); tells the OS
    // helper. False outside the scheduler or for writes to opcode data.
    bool detectTaskByDataWrite(uint64_t pc, uint64_t data_address, uint64_t* task, bool force);
    // The ELF class of exec_name (computed once): 32, 64 or -1.
    int32_t execElfClass();
    // The default address-space id after an application update.
    void computeDefaultAddressSpace();

    // ---- Decode driver (trace_plugin_decode.cpp) ---------------------------

    // Whether this decode writes bytestream (switch, capabilities, shingle
    // mode and an installed bytestream backend).
    bool bytestreamChosen() const;
    // Fetches the raw trace of the request from the raw source, checks the
    // request's range against it and parses the cookies. A request that
    // cannot be served keeps its error in the DecodeInfo: the decode then
    // answers with it (stop reason 3).
    void fetchRawData(const DecodeRequest* request, DecodeInfo* info);
    // The decode of the last fetch is done: the source may let its bytes go.
    void releaseRawData();
    // Decodes one chunk and answers through the client's DecodeResponse.
    void decode(DecodeInfo* info);
    // One request from start to response, as every front end runs it:
    // fetches the raw trace, takes the request's shingle and sparse flags
    // (a service request carries neither, so they stay off), decodes and
    // answers through the client, then frees the DecodeInfo and lets the
    // raw source release the bytes.
    void decodeRequest(const DecodeRequest& request);
    // Destroys the bytestream buffers.
    void releaseBytestreamRing();

protected:
    // The architecture's step of `configure` (its flags and options; true by
    // default). Only `configure` calls it, so the core's rules always run
    // around it.
    virtual bool configureArch();
    // An architecture that decodes no instructions needs no trace CPU
    // plug-in: initialisation then loads none.
    void setSkipCpuPlugin(bool on) { skip_cpu_plugin = on; }
    // Writes raw-packet lines to the file from now on (taken over and
    // closed at the end of the decode; null: none).
    void setRawPacketsFile(FILE* file);

    // The output form of the decode: bytestream (chosen by the decode driver
    // at the start of every decode) and its per-packet form.
    void chooseOutputForm(bool bytestream, bool per_packet) { rings_.chooseForm(bytestream, per_packet); }
    // The decoder asks for per-packet bytestream output (taken when the
    // switch allows it).
    void requestPerPacketBytestream(bool on) { wants_per_packet_bytestream_ = on; }
    // The current packet buffer (null without a ring), for the core's steps
    // that work on its packets.
    TS_Packet_Buf* outputBuffer() { return rings_.current(); }

    // The common storing step of every adder: the stored slot, or null when
    // output is suppressed or the buffer is full (the packet is counted).
    TS_Packet* storePacket(const TS_Packet& p);
    // Stores the text as type-4 and type-3 packets.
    void storeText(const char* text);
    // addTextPackets for a finished text.
    void addText(const char* text);
    void writeRawPacketLine(const TS_Packet& p);
    void addEventSubstitute(uint32_t event);
    bool eventShowable(uint32_t event) const;
    bool overlapMarkerMatches(TS_Marker& m);

private:
    // The decoder's own sides of the task helpers' and the trace CPU
    // plug-in's interfaces.
    friend class TracePluginOSHost;
    friend class TracePluginCpuHost;

    // One-shot flags: a trace problem told, a missing opcode reported, an
    // unknown opcode told; the trace server gave an event limit.
    bool problem_notified = false;
    bool missing_opcode_reported = false;
    bool unknown_opcode_reported = false;
    bool tspe_limit_given = false;

    // Event numbering.
    int32_t next_event_number = TRACE_PLUGIN_FIRST_EVENT_NUMBER;
    JsValue* event_descriptions = nullptr;  // owned
    TSPEInfoTable tspe_info = {};

    TracePluginInitData init_data;  // os_config_name owned
    uint64_t default_aid = 0;
    char* exec_name = nullptr;             // owned
    char* utdl_string_in = nullptr;        // owned
    char* raw_packets_text_dir = nullptr;  // owned
    bool sparse = false;

    FILE* raw_packets_file = nullptr;  // open only during a decode
    bool suppress_output = false;
    bool clock_sync = false;

    // Task state.
    bool skip_cpu_plugin = false;
    DecodeInfo* decode_info = nullptr;  // only during decodeArch
    bool cpu_plugin_translates_kernel = false;
    bool report_prev_task_fixup = false;
    bool allow_kernel_helper = true;
    OSTraceHelper* os_helper = nullptr;  // owned
    TS_Packet* prev_instr_packet = nullptr;
    uint64_t last_timetag = ~0ULL;

    // Texts are logged as decoder errors from an error event to the next
    // packet.
    bool log_texts_as_errors = false;

    int32_t exec_elf_class = -1;
    bool exec_elf_class_known = false;
    TraceOpcodeCache opcode_cache;
    TraceBytestreamOpcodeCache bytestream_opcode_cache;
    std::unique_ptr<TBS_EncoderInterface> tbs_encoder;

    // Answers the decode in progress with stop reason 3 and the text, with
    // no output buffer: used when none can be had, so that no buffer the
    // client holds is written.
    void answerWithoutOutput(const TraceStatus& failure);
    // ---- The stages of one decode (trace_plugin_decode.cpp) -----------------

    // Picks the output buffer of this decode (building the rings and the
    // encoder when needed).
    // A segment that cannot be made, or both buffers held by a client that
    // must not lose them, fail the decode.
    TraceStatus takeOutputBuffer(const DecodeInfo* info, bool bytestream_output, bool per_packet_bytestream);
    // The per-trace resets of a first chunk, the end of an overlap merge and
    // the state of the start cookie; returns a private copy of the raw bytes
    // when random decompression may change them (null otherwise).
    uint8_t* startChunk(DecodeInfo* info);
    // The chunk's first output: overlap and version texts, the raw-packets
    // text file.
    void startChunkOutput(const DecodeInfo* info);
    // The response's stop reason, with the packets it adds (a failed
    // request answers with its failure).
    void settleStopReason(const DecodeInfo& info, bool bytestream_output, DecodeResponse* response);
    void settleEndOfTrace(const DecodeInfo& info, bool bytestream_output, DecodeResponse* response);
    // Encodes the packets into the bytestream buffer.
    void encodeOutput(bool per_packet_bytestream, DecodeResponse* response);
    // The cookie texts, the output segment and the counts of the response.
    void fillResponse(bool bytestream_output, DecodeResponse* response);

    // ---- Gap reconstruction and its self-check -------------------------------

    struct GapStart;
    struct GapWalk;
    struct ValidationGap;
    // The last instruction in the buffer before end and what follows it;
    // false when the buffer holds none.
    bool findGapStart(uint64_t end, GapStart* start);
    // Executes the gap's last instruction in the processor model (with its
    // data packets) and finds where it goes (*next, *mode); marks the start
    // aborted when that cannot be known.
    void executeGapStart(GapStart* start, TS_Packet* path, uint64_t* next, uint8_t* mode);
    // Walks from next to the target into path1 (and, when the last
    // instruction's condition is unknown, from the sequential address into
    // path2), keeping the path that reaches the target.
    void walkGap(const GapStart& start, uint64_t next, uint8_t mode, uint64_t target, bool target_executed,
                 uint64_t end, TS_Packet* path1, TS_Packet* path2, GapWalk* walk);
    // Stores the reconstructed packets of a path.
    void storeGapPath(const TS_Packet* path, uint32_t count);
    // The gap of length instructions cut into the packets from start.
    ValidationGap findValidationGap(const TS_Packet* packets, uint32_t total, uint32_t start,
                                    uint32_t length) const;
    // Compares what the reconstruction of the gap added with the skipped
    // packets, reports each difference and re-adds what it left out.
    void checkValidationGap(const ValidationGap& gap, const TS_Packet* skipped, uint32_t nskipped,
                            uint32_t out_start);
    // Adds one packet of a validated stretch through its adder.
    void validationAdd(const TS_Packet& p);

    // Clears the completed bits of the pending-stop mask.
    void timeTagWorkFinished(uint32_t bits) { clearPendingStopBits(bits); }

    TraceTimeTagCorrector timetags_;
    TraceProblemCounts problems_;
    // Stores the packets and markers; counts what it drops in problems_.
    TraceOutputRings rings_{problems_};
    bool wants_per_packet_bytestream_ = false;
    TraceOverlapMerge overlap_;
    TraceRawBytesLine raw_bytes_;
    TraceStopRequest stop_;
    TraceDecodeOptions options_;
    TraceTaskState tasks_;
    TraceReconstructionCheck check_;
    // The symbols, OS-awareness commands and registers that set-up asks for
    // (read and filled through addSymbolToLookup and the calls beside it).
    TracePluginSetupLists setup_lists_;
    TracePluginCpuHost cpu_host_{this};
    std::unique_ptr<TracePluginCpu> cpu_;
    TraceRawSource* raw_source_ = nullptr;
    bool raw_fetched_ = false;
    TBS_Backend* bytestream_backend_ = nullptr;
    const TraceHelperFamily* helper_family_ = nullptr;
    static constexpr TraceHelperFamily no_helper_family_{};
    TracePluginProcessState own_process_state_;
    TracePluginProcessState* process_state_ = &own_process_state_;
};
