// Service mode's front end: every connection that a trace server opens to
// the service "TraceArchPlugin.STM" gets one TracePluginSTP. It is the
// connection's TracePlugin endpoint (its handlers drive one decoder) and at
// the same time that decoder's client interface, so that everything the
// decoder reports goes back to the trace server as TracePlugin messages.
//
// A decode never runs inside the Decode handler: the handler hands the
// request to a DecodeDelayer, a one-shot alarm that runs the decode at the
// event loop's next timer turn and answers with DecodeResponse.
//
// A decode that waits for the reader of its output file (a FIFO's reader)
// holds up every connection. So that no other connection's request waits
// much longer than kOthersWaitMs for readers that do not keep up: each
// decode runs with a deadline for such waits (gen_set_write_wait_deadline)
// of kOthersWaitMs after the arrival of the oldest request that another
// connection has waiting, none when there is none (past the deadline a
// reader that keeps up is still waited for, one that does not is cut
// within GEN_WRITE_KEEP_UP_MS or GEN_WRITE_OVERDUE_GRACE_MS: see
// gen_write_waiting); once a decode has waited for a reader, the decodes
// still due in the same timer turn wait for the next one, so that the loop
// first reads what came meanwhile (a request that came while the decode
// waited is then known to the next decode's deadline); and a connection
// whose last decode waited for its reader starts no next decode while
// another connection that has not decoded since has a request waiting
// longer than kOthersWaitMs: its request waits for the next timer turn,
// keeping its place in its own order, so that the overdue one goes first
// (a long decode of many Decodes into a slow reader thus lets each other
// connection whose request has waited that long run a decode between two
// of its Decodes, and goes on after them; the order of the connections' latest decodes means that of two
// such connections the one that decoded last yields, so none waits for
// the other for ever).
//
// What the front end sends on a socket link is queued, never waited for:
// the event loop writes it when the socket can take it, so a trace server
// that stops reading stalls only its own connection (its requests are no
// longer read once too much output waits, and output that makes no
// progress for the transport's time-out ends the link).
//
// Lifetime rules that keep every pointer valid:
//  - the front end owns its decoder; a new Initialize, and the front end's
//    end, first cancel the decoder's pending DecodeDelayers, then destroy it;
//    a Decode cancelled by an Initialize is answered all the same (stop
//    reason 3), so that every Decode gets exactly one DecodeResponse while
//    its connection lasts;
//  - one decoder never decodes inside its own decode (a blocking send of a
//    decode turns the event loop): a delayer that comes due meanwhile waits
//    for the next timer turn;
//  - a SymbolLookupResult whose count is not the number of symbols asked for
//    is refused with a warning.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin_interface.h"
#include "dbserv/trace/trace_plugins/core/trace_raw_source.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_endpoint.h"
#include "dbserv/trace/trace_plugins/frontends/trace_raw_sources.h"
#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "shared/libcxxutil/ut_idle.h"

class TracePlugin;
struct TracePluginInfo;
class TracePluginSTP;

// One decode request waiting for the next timer turn. Its raw segment is
// read when the decode runs, through the front end's ShmRawSource: what
// the trace server did to the segment meanwhile (removed, emptied, cut
// short) fails that request only, and nothing of the segment is held
// while the request waits.
class DecodeDelayer : public AlarmHandler {
public:
    // Registers the alarm (period 0) and copies the request. The parameters
    // may live on the caller's stack.
    DecodeDelayer(TracePluginSTP* front, TracePlugin* decoder, const DecodeRequest& params);
    ~DecodeDelayer() override;
    DecodeDelayer(const DecodeDelayer&) = delete;
    DecodeDelayer& operator=(const DecodeDelayer&) = delete;

    // Runs the decode (or, while the decoder is inside a decode, moves the
    // request to a new delayer for the next turn).
    void alarm() override;

    TracePlugin* getDecoder() const { return decoder; }

private:
    // Takes over another delayer's request (it keeps nothing).
    DecodeDelayer(TracePluginSTP* front, DecodeDelayer* from);

    // Sets the deadline for waits for an output reader of a decode of
    // front (see TracePluginSTP): kOthersWaitMs after the arrival of the
    // oldest request another connection has waiting, or none.
    static void boundWaitsForOthers(const TracePluginSTP* front);
    // Whether a request of front waits for the next timer turn so that the
    // requests of other connections past their bound go first: front's
    // last decode waited for its output reader, and another connection
    // that has not decoded since has its oldest request waiting longer
    // than kOthersWaitMs and is not inside a decode (see TracePluginSTP).
    static bool yieldsToOverdueOthers(const TracePluginSTP* front);

    TracePluginSTP* front_ = nullptr;  // not owned; outlives the delayer
    TracePlugin* decoder = nullptr;    // not owned
    DecodeRequest request_;            // cookie texts owned
    // No later than the request's arrival (IdleNotifier::arrivalFloorMs
    // when its message was handled); kept when the request moves on.
    uint64_t arrivedMs_ = 0;
};

class TracePluginSTP : public TracePlugin_plugin_Impl, public TracePluginInterface {
public:
    // Binds the endpoint to the transport with the two resource numbers and
    // installs its retry handler (300000 ms, a loop turn of at most 1000 ms
    // per step).
    TracePluginSTP(STPTransport* transport, uint32_t localRN, uint32_t remoteRN);

    // ---- Handlers ----
    void Initialize(const TracePluginInitData& init_data, const char* exec_name, uint32_t* version,
                    char** arch_name, uint32_t* num_symbols_to_lookup, char*** symbols_to_lookup,
                    char** event_descriptions, uint32_t* result) override;
    void SymbolLookupResult(uint32_t num_address_pairs, const uint64_t* start_addresses,
                            const uint64_t* end_addresses) override;
    void Configure(bool reconstruct_gaps, uint8_t reconstruction_aggressiveness, bool read_target_opcodes,
                   bool abort_on_opcode_failure, bool in_random_decompression, bool display_raw_packets,
                   bool set_max_gap, uint32_t max_gap, TraceConfigItems& tgt_options_in,
                   const char* utdl_string_in, TraceConfigItems* tgt_options_out, char** utdl_string_out,
                   TraceTriggerCaps* trigger_caps, TracePluginInfo* plugin_info, char** info_string,
                   uint32_t* raw_packet_size, uint32_t* result, uint32_t* num_osa_commands,
                   char*** osa_commands, uint32_t* num_registers, uint32_t** registers) override;
    void AppInfoUpdated(const TraceAppInfo& app_info, TracePluginInfo* plugin_info,
                        uint8_t* have_plugin_info) override;
    void AddMemoryRanges(uint64_t aid, int32_t num, const TraceMemRange* mem_ranges) override;
    void AddTaskInfo(const TraceTaskInfo& task_info) override;
    void Decode(uint32_t shm_key, uint32_t packet_offset, uint32_t num_packets, uint32_t max_packets,
                uint32_t trigger_packet, TraceTargetState target_state, bool first_chunk, bool last_chunk,
                const char* start_cookie, const char* end_cookie, const char* secondary_sync_cookie,
                uint64_t last_timestamp, bool last_timestamp_set) override;
    void ShmDone(uint32_t shm_key) override;
    void LoadRawHeader(uint32_t bytes, const uint8_t* header, bool has_timestamps,
                       TraceConfigItems* tgt_options_out, uint32_t* result) override;
    void ValidateReconstructorSetup(uint32_t seed, uint32_t num_device_ranges,
                                    const uint64_t* device_range_start_addrs,
                                    const uint64_t* device_range_end_addrs) override;
    void CheckConfigItemChange(const char* changed_item_name, TraceConfigItems& items_in,
                               TraceConfigItems* items_out, char** error_string, uint32_t* result) override;
    void TraceStarted() override;

    // ---- What the decoder calls ----
    virtual void sendDecodeResponse(struct DecodeResponse* response);
    void DecodeResponse(struct DecodeResponse* response) override { sendDecodeResponse(response); }
    void PrintToCommandPane(bool error, const char* text) override;
    void PrintToCommandPaneOnce(uint32_t type, const char* text) override;
    void NotifyUserOfTraceProblem(const char* message, const char* help_key) override;
    void AddTaskInfo(const TraceTaskInfo* task) override;
    // Also true once the connection's link is closed: what would be sent
    // then is lost, so messages go to standard error instead.
    bool isDisconnected() override
    {
        return STPSpecClass::isDisconnected() || !getTransport() || getTransport()->isClosed();
    }
    // The trace server shows the command pane apart from the responses.
    bool commandPaneApart() override { return true; }

    TracePlugin* getDecoder() const { return decoder.get(); }
    // Delayers waiting for a timer turn, oldest first.
    const std::vector<DecodeDelayer*>& pendingDelayers() const { return delayers_; }
    // The live front ends that have requests waiting (pendingDelayers not
    // empty), in no order: what a decode walks to see the requests the
    // other connections have waiting, so that connections without one
    // (however many there are) cost it nothing.
    static const std::vector<TracePluginSTP*>& waitingFronts() { return waiting(); }
    // Whether the decoder is inside a decode.
    bool isDecoding() const { return decoding_; }
    // No request of another connection waits longer than this for a decode
    // that waits for the reader of its output file (a FIFO's reader): see
    // DecodeDelayer::alarm.
    static constexpr uint64_t kOthersWaitMs = 10000;
    // The clock (kvt_monotonic_ms) on which a request's wait is told past
    // kOthersWaitMs; tests replace it.
    static uint64_t (*clockHook)();

protected:
    ~TracePluginSTP() override;
    // The messages raised while a request of this connection is handled go
    // to this connection's trace server.
    void beforeDispatch() override;
    void afterDispatch() override;

private:
    friend class DecodeDelayer;

    // Cancels the decoder's pending delayers and destroys it; with a reason,
    // each cancelled request is then answered with stop reason 3 and that
    // text (while the connection lasts).
    void dropDecoder(const char* why);
    // Answers one Decode that no decoder runs: stop reason 3 with the text,
    // and no output buffer (key all ones).
    void answerWithoutDecode(const char* why);
    // Whether the sends to the trace server block (an in-process link) or
    // are queued for the event loop (a socket link).
    bool waitForSends() const;
    // The decoder's plug-in information as this front end reports it.
    void reportPluginInfo(TracePluginInfo* out) const;
    // The front ends that have requests waiting: each one enters when its
    // first request comes and leaves, in constant time (the last one takes
    // its place), when its last one goes.
    static std::vector<TracePluginSTP*>& waiting();
    // Enters or leaves waiting() as delayers_ now holds requests or none:
    // called after every change of delayers_.
    void followWaiting();

    // The raw trace of the decoder's requests (its buffer kept from one
    // decode to the next). Declared before the decoder, which refers to it.
    ShmRawSource raw_source_;
    std::unique_ptr<TracePlugin> decoder;
    std::vector<DecodeDelayer*> delayers_;
    bool decoding_ = false;
    // The number of this connection's latest decode among all decodes
    // started in the process (0: none yet), and whether it waited for an
    // output reader.
    uint64_t lastDecode_ = 0;
    bool lastDecodeWaited_ = false;
    // Whether an Initialize is answering the Decodes it cancelled.
    bool replacing_ = false;
    // Its place in waiting() while it has requests waiting, kNotWaiting
    // otherwise.
    static constexpr size_t kNotWaiting = ~size_t{0};
    size_t waitingAt_ = kNotWaiting;
};

// Creates a TracePluginSTP for every client of "TraceArchPlugin.STM".
class TracePlugin_ServiceFactory : public ServiceFactory {
public:
    TracePlugin_ServiceFactory();
    STPSpecClass* createService(STPTransport* transport, uint32_t serviceRN, uint32_t remoteRN) override;
};
