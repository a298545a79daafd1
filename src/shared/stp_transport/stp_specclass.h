// Service endpoints: one end of one virtual connection (a pair of resource
// numbers) on one STPTransport, with the interface tables of its protocol,
// the state of interface negotiation, the send and receive logs, the retry
// handler of its blocking calls and the connection state.
//
// A protocol class derives from STPSpecClass, installs its tables in its
// constructor (installInterface) and overrides the receive handler of its
// body kind. Packets of kinds 12 to 15 for the endpoint's resource numbers
// reach dispatch through the endpoint's listener; dispatch runs the
// handlers, makes and sends replies, and declines requests that may not be
// delivered yet (the transport holds them), keeping the endpoint alive
// until each one was delivered.
//
// Interface negotiation: each side sends the names of its field dictionary
// and of the messages it receives (control message 1); the receiver merges
// them into its tag map (own field index -> the peer's) and into its send
// rows (the peer's id for each message, -1 when the peer lacks it). Lists
// are sorted by byte value (strcmp order); the merge relies on it.
//
// Endpoints are reference-counted: release() deletes the endpoint when the
// last reference goes. While messages are delayed the endpoint holds one
// reference on itself until they are delivered; on a transport that has
// closed they never will be, and a release that leaves only that hold
// deletes the endpoint. Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/stp_transport/stp_log.h"
#include "shared/stp_transport/stp_message_desc.h"
#include "shared/stp_transport/stp_transport.h"

class STPMessage;
class STPTransport;
class STPSpecClass_HandleMessages;

// Control message ids (packet kind 12).
enum STPControlMessageId : uint32_t {
    CTL_MID_NEGOTIATE = 1,
    CTL_MID_INTERFACE = 2,
    CTL_MID_SYNC = 3,
};

class STPSpecClass : public STPLogOriginator {
public:
    STPSpecClass();
    STPSpecClass(const STPSpecClass&) = delete;
    STPSpecClass& operator=(const STPSpecClass&) = delete;

    // ---- Virtual operations, in slot order ----
    // Reached through release(); the count must be 0 (fatal otherwise).
    virtual ~STPSpecClass();
    // Installs the handler for good (default handlers are refused from
    // then on); the handler already installed is ignored.
    virtual void setRetryHandler(RetryHandler* handler);
    virtual RetryHandler* getRetryHandler();
    // Run once when the virtual connection goes down.
    virtual void connectionDownHook() {}
    // The RNs used when the endpoint is bound with 0.
    virtual uint32_t defaultLocalRN() = 0;
    virtual uint32_t defaultRemoteRN() = 0;
    virtual void beforeDispatch() {}
    virtual void afterDispatch() {}
    // Handlers of received messages; reply is null unless the sender waits
    // for one. The defaults print a warning.
    virtual void receiveAsciiMessage(STPMessage* message, STPMessage* reply, int32_t messageId);
    virtual void receiveBinaryMessage(STPMessage* message, STPMessage* reply, int32_t messageId);
    // The result is sent back as "__ret" when a reply is wanted.
    virtual uint8_t receiveCommand(STPMessage* message, STPMessage* reply, int32_t messageId, int32_t action);

    // ---- Life and binding ----
    // Binds to the transport (references it; null unbinds). RNs of 0 take
    // the defaults. Registers the listener for kinds 12 to 15 from remoteRN
    // to localRN, renames the channels, installs a retry handler on the
    // transport (unless one was fixed) and takes a negotiation message that
    // arrived before the endpoint was bound.
    void setTransport(STPTransport* transport, uint32_t localRN, uint32_t remoteRN, uint32_t eventId);
    STPTransport* getTransport() const { return transport; }
    uint32_t getLocalRN() const { return localRN; }
    uint32_t getRemoteRN() const { return remoteRN; }
    const char* getGroupName() const { return groupName; }
    const char* getChannelName() override { return channelName; }
    int32_t getRefCount() const { return refCount; }
    int32_t getActiveCallCount() const { return activeCalls; }
    int32_t getReceiveCount() const { return receiveCount; }
    int32_t getSendCount() const { return sendCount; }
    int32_t getDelayedCount() const { return delayedCount; }

    void addRef();
    void release();

    // Replaces the current handler unless one was fixed by setRetryHandler
    // (then the given one is destroyed). Takes ownership; never null.
    void setDefaultRetryHandler(RetryHandler* handler);

    // Both logs (null: the endpoint's own default log); not owned.
    void setLog(STPLog* log);
    void setSendLog(STPLog* log);
    void setReceiveLog(STPLog* log);
    void setLogGrowable(bool flag);
    STPLog* getSendLog() const { return sendLog; }
    STPLog* getReceiveLog() const { return receiveLog; }

    // ---- Connection state ----
    // Both flags down and the hook run, once.
    void connectionDown();
    bool isVirtualConnectionDown() const { return !virtualUp; }
    bool isReceivingDown() const { return !receivingUp; }
    bool isDisconnected() const { return !virtualUp && !receivingUp; }
    bool isNegotiated() const { return negotiated; }
    void setVirtualConnectionDown()
    {
        virtualUp = false;
        ++stateChanges_;
    }
    void setReceivingDown()
    {
        receivingUp = false;
        ++stateChanges_;
    }
    // How many times so far an endpoint of the process has been negotiated
    // or has had a flag of its connection put down: while the count stays,
    // no endpoint's isNegotiated or isDisconnected has changed, and one who
    // watches them (the router proxy's negotiator) need not look again.
    static uint64_t stateChanges() { return stateChanges_; }

    // ---- Sending (called by the generated send operations) ----
    // Checks that the row's message may go now. False with the status set
    // (and a "SEND FAILED" log record) when not; on success a "SEND: name: "
    // log record is left open for the caller's fields, a null *retry gets
    // the endpoint's handler, and a blocking send installs the condition
    // and counts itself as an active call until endSend.
    bool send(STPMessageDesc* row, bool blocking, RetryHandler** retry, RetryCondition* condition,
              STPStatus* status);
    // Ends what send began. A request whose packet could not be sent
    // (failed) gets a "FAILED TO SEND" log record; one-way sends pass false.
    // True unless failed.
    bool endSend(STPMessageDesc* row, bool blocking, RetryHandler* retry, RetryCondition* condition,
                 bool failed);
    // Event-log marker of the endpoint's traffic: type 21 on send, 20 on
    // receipt.
    void logTrafficEvent(bool sending);

    // ---- Look-ups ----
    // Receive-row id of the name made of the first length bytes of text;
    // -1 when none.
    int32_t findMessageIdByName(const char* text, int32_t length) const;
    int32_t findMessageIdByFullName(const char* name) const;
    // "" for an id outside the receive table.
    const char* getReceiveMessageName(int32_t id) const;
    // The send row of that name, else the unlisted entry, else null.
    STPMessageDesc* findSendDesc(const char* name);
    STPMessageDesc* findSendDescByName(const char* text, int32_t length);
    const STPMessageDesc* getSendRow(int32_t i) const
    {
        return i >= 0 && i < sendCount ? &sendTable[i] : nullptr;
    }
    const STPMessageDesc* getReceiveRow(int32_t i) const
    {
        return i >= 0 && i < receiveCount ? &receiveTable[i] : nullptr;
    }
    // The peer's flags for a send row after negotiation (the row's own
    // flags before). The row keeps its declared flags: they decide this
    // side's header flags, blocking and one-way behaviour.
    uint32_t getPeerSendFlags(int32_t i) const;

    // ---- Receiving ----
    // Runs one received message (through the listener); false when it was
    // delayed (the transport holds it and offers it again).
    bool dispatch(STPMessage* message, uint32_t kind, int32_t messageId);

    // ---- Interface negotiation ----
    void sendNegotiate(bool blocking, RetryHandler* retry, STPStatus* status);
    void receiveNegotiate(STPMessage* message);
    void awaitTags(RetryHandler* retry, STPStatus* status);
    void negotiate(RetryHandler* retry, STPStatus* status);
    void skipNegotiation(RetryHandler* retry = nullptr, STPStatus* status = nullptr);
    void buildIdentityMaps();
    void receiveInterface(STPMessage* message, STPMessage* reply);
    void requestInterface(RetryHandler* retry, STPStatus* status);
    void receiveSync();
    void synchronize(RetryHandler* retry, STPStatus* status);

    // Writes the body of this side's CTL_MID_NEGOTIATE into message.
    void writeNegotiateBody(STPMessage* message) const;
    // Writes the body of the CTL_MID_INTERFACE reply into message.
    void writeInterfaceBody(STPMessage* message) const;

    // ---- Negotiation results ----
    const char* getPeerName() const { return peerName; }
    const char* getPeerVersion() const { return peerVersion; }
    uint32_t getPeerFlags() const { return peerFlags; }
    bool isInterfaceReceived() const { return interfaceReceived; }
    bool isSyncReceived() const { return syncReceived; }
    int32_t getTagCount() const { return tagCount; }
    // The peer's index of own dictionary name i; -1 when the peer lacks it
    // or i is outside the dictionary.
    int32_t peerTag(int32_t i) const { return i >= 0 && i < tagCount && tagMap ? tagMap[i] : -1; }
    // The tag map (tagCount entries; null for text protocols).
    const int32_t* getTagMap() const { return tagMap; }
    int32_t getUnlistedCount() const { return unlistedCount; }
    const STPMessageDesc* getUnlisted(int32_t i) const
    {
        return i >= 0 && i < unlistedCount ? &unlistedTable[i] : nullptr;
    }
    // The name of receive or send row i ("<group>[<local>,<remote>]::msg_<row>"
    // or "::send_<row>", "[?,?]" until the endpoint is bound; "" outside the
    // table), made at the first call and valid until the endpoint is bound
    // again or its protocol installed again.
    const char* getReceiveChannelName(int32_t i) const;
    const char* getSendChannelName(int32_t i) const;

protected:
    // Installs the protocol's tables (all static, sorted by byte value):
    // the group name, this side's role and version, the field dictionary
    // (null and 0 for text protocols), the receive table and the send table
    // (copied). The tag map starts all -1, every send row carries its own
    // index as id, and the channel names read "[?,?]".
    void installInterface(const char* group, const char* role_, const char* version_,
                          const char* const* tags_, int32_t tagCount_, const STPMessageDesc* receiveTable_,
                          int32_t receiveCount_, const STPMessageDesc* sendTable_, int32_t sendCount_);

    // Sets negotiated, counted among the state changes.
    void markNegotiated()
    {
        negotiated = true;
        ++stateChanges_;
    }

    // Fields in the order of the endpoint's description.
    char* channelName = nullptr;
    // Set through markNegotiated only.
    bool negotiated = false;
    bool interfaceReceived = false;
    bool syncReceived = false;
    STPTransport* transport = nullptr;
    uint32_t localRN = 0;
    uint32_t remoteRN = 0;
    STPLog* sendLog = nullptr;
    STPLog* receiveLog = nullptr;
    int32_t activeCalls = 0;
    int32_t refCount = 1;
    bool destroying = false;
    bool retryHandlerFixed = false;
    RetryHandler* retryHandler = nullptr;
    STPLog* defaultLog = nullptr;
    uint32_t eventId = 0;
    const char* groupName = nullptr;
    int32_t tagCount = 0;
    const char* const* tags = nullptr;
    const char* role = "";
    const char* version = "";
    uint32_t ownFlags = 0;
    int32_t receiveCount = 0;
    const STPMessageDesc* receiveTable = nullptr;
    char** receiveChannelNames = nullptr;
    char* peerName = nullptr;
    char* peerVersion = nullptr;
    uint32_t peerFlags = 0;
    int32_t* tagMap = nullptr;
    int32_t sendCount = 0;
    STPMessageDesc* sendTable = nullptr;
    char** sendChannelNames = nullptr;
    // Whether the channel names read the RNs (set when the endpoint is
    // bound, cleared when its protocol is installed).
    bool channelsBound = false;
    int32_t unlistedCount = 0;
    STPMessageDesc* unlistedTable = nullptr;
    bool virtualUp = true;
    bool receivingUp = true;
    int32_t delayedCount = 0;
    STPSpecClass_HandleMessages* listener = nullptr;
    // The peer's flags per send row, and the field formats that
    // requestInterface replaced (owned; null where the static format stands).
    uint32_t* peerSendFlags = nullptr;
    char** sendSpecCopies = nullptr;

private:
    static inline uint64_t stateChanges_ = 0;

    void renameChannels();
    void freeChannelNames();
    // A row's channel name as the binding of the moment reads it.
    char* makeChannelName(const char* kind, const char* row) const;
    void appendUnlisted(const char* name, int32_t nameLength, uint32_t id, uint32_t flags);
    void bringToForeground() {}
    // The wait loop of awaitTags and synchronize: until *done is set.
    void waitUntil(const bool* done, RetryHandler* retry, STPStatus* status);
};

// Vetoes retries once the endpoint is disconnected; holds a reference on
// the endpoint for its lifetime.
class STP_RetryCondition : public RetryCondition {
public:
    explicit STP_RetryCondition(STPSpecClass* endpoint);
    ~STP_RetryCondition() override;
    STP_RetryCondition(const STP_RetryCondition&) = delete;
    STP_RetryCondition& operator=(const STP_RetryCondition&) = delete;
    bool allowRetry() override;

private:
    STPSpecClass* endpoint_ = nullptr;
};
