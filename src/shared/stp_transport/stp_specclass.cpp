// Service endpoints: life, binding, the send checks, look-ups and the
// dispatch of received messages. Interface negotiation is in
// stp_negotiate.cpp.
#include "shared/stp_transport/stp_specclass.h"

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/varne.h"

namespace {

// Source name passed to every ASSERT in this file.
constexpr const char* kSource = "src/shared/stp_transport/stp_specclass";

const char* groupOrUnknown(const char* group)
{
    return group ? group : "UnknownGroupName";
}

// Name of the first length bytes of text, compared with a terminated name.
bool sameName(const char* text, int32_t length, const char* name)
{
    // The name must equal exactly the first length characters of text: with text "PING 5" and
    // length 4, "PING" matches, while "PINGS" fails at name[4] and "PI" fails in strncmp.
    if (!name || length < 1) return false;
    return strncmp(name, text, static_cast<size_t>(length)) == 0 && name[length] == '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// The listener: routes the endpoint's packets to dispatch.

class STPSpecClass_HandleMessages : public ResponseListener {
public:
    explicit STPSpecClass_HandleMessages(STPSpecClass* endpoint);
    ~STPSpecClass_HandleMessages() override;
    bool deliver(STPMessage* message, bool soleReceiver) override;
    const char* listenerName() override;
    const char* messageName(const STPMessage* message) override;

private:
    // Not owned: the endpoint deletes this listener before releasing its transport.
    STPSpecClass* endpoint_ = nullptr;
};

STPSpecClass_HandleMessages::STPSpecClass_HandleMessages(STPSpecClass* endpoint) : endpoint_(endpoint) {}

STPSpecClass_HandleMessages::~STPSpecClass_HandleMessages()
{
    // The listener takes itself off the endpoint's transport, which is still referenced at this
    // point because the endpoint deletes the listener before releasing it.
    STPTransport* t = endpoint_ ? endpoint_->getTransport() : nullptr;
    if (t) t->removeListener(this);
}

bool STPSpecClass_HandleMessages::deliver(STPMessage* message, bool /*soleReceiver*/)
{
    // Returns what dispatch returns, which is false when the message is held back for later
    // delivery.
    return endpoint_->dispatch(message, message->kind, static_cast<int32_t>(message->messageId));
}

const char* STPSpecClass_HandleMessages::listenerName()
{
    return endpoint_->getGroupName();
}

const char* STPSpecClass_HandleMessages::messageName(const STPMessage* message)
{
    // Only ASCII and binary messages carry an id into the receive table; other kinds have no name
    // here.
    if (message->kind != STP_KIND_ASCII && message->kind != STP_KIND_BINARY) return nullptr;
    return endpoint_->getReceiveMessageName(static_cast<int32_t>(message->messageId));
}

// ---------------------------------------------------------------------------
// Retry condition

STP_RetryCondition::STP_RetryCondition(STPSpecClass* endpoint) : endpoint_(endpoint)
{
    // Holds a reference on the endpoint for the condition's whole life, so allowRetry can always
    // query it.
    if (endpoint_) endpoint_->addRef();
}

STP_RetryCondition::~STP_RetryCondition()
{
    if (endpoint_) endpoint_->release();
}

bool STP_RetryCondition::allowRetry()
{
    // Retries stop once the endpoint is disconnected, or when the condition has no endpoint.
    return endpoint_ && !endpoint_->isDisconnected();
}

// ---------------------------------------------------------------------------
// Life

STPSpecClass::STPSpecClass()
{
    // A placeholder name that includes the object's address; renameChannels replaces it once a
    // transport is bound.
    channelName = gen_strdup_printf("Uninitialized STPSpecClass: 0x%I64x",
                                    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
    setDefaultRetryHandler(new STPRetryHandler());
    // defaultLog is owned and freed by the destructor; setLog and its siblings fall back to it
    // when given null.
    defaultLog = new STPLog();
    sendLog = defaultLog;
    receiveLog = defaultLog;
}

STPSpecClass::~STPSpecClass()
{
    // refCount must have been brought to zero through release, which is the only path shown here
    // that deletes the object.
    ASSERT(refCount == 0, "refCount == 0", kSource, 461, 0);
    delete retryHandler;
    retryHandler = nullptr;
    if (transport) {
        // The listener is deleted while the transport is still referenced, so its destructor can
        // still remove it from that transport.
        delete listener;
        listener = nullptr;
        transport->release();
        transport = nullptr;
    }
    gen_free_hook(peerName);
    gen_free_hook(peerVersion);
    gen_free_hook(tagMap);
    if (sendSpecCopies)
        for (int32_t i = 0; i < sendCount; i++) gen_free_hook(sendSpecCopies[i]);
    gen_free_hook(sendSpecCopies);
    gen_free_hook(peerSendFlags);
    gen_free_hook(sendTable);
    for (int32_t i = 0; i < unlistedCount; i++) {
        // Unlisted rows own their name and format strings.
        gen_free_hook(const_cast<char*>(unlistedTable[i].name));
        gen_free_hook(const_cast<char*>(unlistedTable[i].format));
    }
    gen_free_hook(unlistedTable);
    delete defaultLog;
    gen_free_hook(channelName);
    freeChannelNames();
}

void STPSpecClass::freeChannelNames()
{
    // Each array is freed with the count it was made with and then nulled, so a second call frees
    // nothing twice.
    if (receiveChannelNames)
        for (int32_t i = 0; i < receiveCount; i++) gen_free_hook(receiveChannelNames[i]);
    gen_free_hook(receiveChannelNames);
    receiveChannelNames = nullptr;
    if (sendChannelNames)
        for (int32_t i = 0; i < sendCount; i++) gen_free_hook(sendChannelNames[i]);
    gen_free_hook(sendChannelNames);
    sendChannelNames = nullptr;
}

void STPSpecClass::installInterface(const char* group, const char* role_, const char* version_,
                                    const char* const* tags_, int32_t tagCount_,
                                    const STPMessageDesc* receiveTable_, int32_t receiveCount_,
                                    const STPMessageDesc* sendTable_, int32_t sendCount_)
{
    // The old arrays are freed while sendCount still holds their old size, before it is replaced
    // below.
    freeChannelNames();
    if (sendSpecCopies)
        for (int32_t i = 0; i < sendCount; i++) gen_free_hook(sendSpecCopies[i]);
    gen_free_hook(sendSpecCopies);
    gen_free_hook(peerSendFlags);
    gen_free_hook(sendTable);
    gen_free_hook(tagMap);

    // groupName, role, version, the tags and the receive table are kept as pointers and must
    // outlive the endpoint; only the send table is copied.
    groupName = group;
    role = role_ ? role_ : "";
    version = version_ ? version_ : "";
    tags = tags_;
    // A null table or a count below 1 gives a count of 0.
    tagCount = tags_ && tagCount_ > 0 ? tagCount_ : 0;
    receiveTable = receiveTable_;
    receiveCount = receiveTable_ && receiveCount_ > 0 ? receiveCount_ : 0;
    sendCount = sendTable_ && sendCount_ > 0 ? sendCount_ : 0;

    tagMap = nullptr;
    if (tagCount > 0) {
        tagMap = static_cast<int32_t*>(gen_alloc_hook(static_cast<uint64_t>(tagCount), sizeof(int32_t)));
        // Every tag starts unmapped (-1).
        for (int32_t i = 0; i < tagCount; i++) tagMap[i] = -1;
    }
    sendTable = nullptr;
    peerSendFlags = nullptr;
    sendSpecCopies = nullptr;
    if (sendCount > 0) {
        sendTable = static_cast<STPMessageDesc*>(
            gen_alloc_hook(static_cast<uint64_t>(sendCount), sizeof(STPMessageDesc)));
        peerSendFlags =
            static_cast<uint32_t*>(gen_alloc_hook(static_cast<uint64_t>(sendCount), sizeof(uint32_t)));
        sendSpecCopies = static_cast<char**>(gen_alloc_hook(static_cast<uint64_t>(sendCount), sizeof(char*)));
        for (int32_t i = 0; i < sendCount; i++) {
            sendTable[i] = sendTable_[i];
            // Each copied send row gets its own index as id, so row 0 has id 0 whatever id the
            // caller's table held.
            sendTable[i].id = static_cast<uint32_t>(i);
            // The peer's flags for a row start as the local row's own flags.
            peerSendFlags[i] = sendTable[i].flags;
            sendSpecCopies[i] = nullptr;
        }
    }
    // The channel names are made when first asked for (most rows never are:
    // formatting every row's two names at each binding cost more than
    // setting up the rest of a connection).
    channelsBound = false;
    // Both name arrays start full of nulls; getReceiveChannelName and getSendChannelName fill them
    // on first use.
    if (receiveCount > 0) {
        receiveChannelNames =
            static_cast<char**>(gen_alloc_hook(static_cast<uint64_t>(receiveCount), sizeof(char*)));
        for (int32_t i = 0; i < receiveCount; i++) receiveChannelNames[i] = nullptr;
    }
    if (sendCount > 0) {
        sendChannelNames =
            static_cast<char**>(gen_alloc_hook(static_cast<uint64_t>(sendCount), sizeof(char*)));
        for (int32_t i = 0; i < sendCount; i++) sendChannelNames[i] = nullptr;
    }
}

void STPSpecClass::addRef()
{
    // While the destructor runs, references taken by the objects it deletes are ignored.
    if (!destroying) refCount++;
}

void STPSpecClass::release()
{
    // During destruction release does nothing, so a reference dropped by an object being deleted
    // cannot delete this endpoint again.
    if (destroying) return;
    --refCount;
    // Left with nothing but the hold for its delayed messages, on a
    // transport that has closed: a closed transport offers its held
    // requests to no one, so those messages never come, and the endpoint
    // and its transport (which it references) would keep each other alive
    // for the rest of the process. The hold is given up instead.
    if (refCount == 1 && delayedCount > 0 && (!transport || transport->isClosed())) {
        delayedCount = 0;
        refCount = 0;
    }
    if (refCount < 1) {
        destroying = true;
        refCount = 0;
        delete this;
    }
}

void STPSpecClass::setDefaultRetryHandler(RetryHandler* handler)
{
    // Takes ownership of handler.
    ASSERT(handler != nullptr, "rt != NULL", kSource, 588, 0);
    // Once setRetryHandler has fixed a handler, later defaults are discarded rather than
    // installed; one that is the current handler itself is kept.
    if (retryHandlerFixed) {
        if (handler != retryHandler) delete handler;
        return;
    }
    if (handler == retryHandler) return;
    delete retryHandler;
    retryHandler = handler;
}

void STPSpecClass::setRetryHandler(RetryHandler* handler)
{
    ASSERT(handler != nullptr, "rt != NULL", kSource, 611, 0);
    // Installing the handler already in place must not destroy it.
    if (handler != retryHandler) delete retryHandler;
    // The handler is fixed, so setDefaultRetryHandler, which setTransport calls, can no longer
    // replace it.
    retryHandler = handler;
    retryHandlerFixed = true;
}

RetryHandler* STPSpecClass::getRetryHandler()
{
    return retryHandler;
}

void STPSpecClass::setLog(STPLog* log)
{
    // setLog sets both directions to one log; setSendLog and setReceiveLog set just one.
    sendLog = log ? log : defaultLog;
    receiveLog = sendLog;
}

void STPSpecClass::setSendLog(STPLog* log)
{
    sendLog = log ? log : defaultLog;
}

void STPSpecClass::setReceiveLog(STPLog* log)
{
    receiveLog = log ? log : defaultLog;
}

void STPSpecClass::setLogGrowable(bool flag)
{
    // When both directions share a log, as they do by default, that log is set twice.
    if (sendLog) sendLog->setGrowable(flag);
    if (receiveLog) receiveLog->setGrowable(flag);
}

// ---------------------------------------------------------------------------
// Binding

void STPSpecClass::renameChannels()
{
    const char* group = groupOrUnknown(groupName);
    gen_free_hook(channelName);
    // For group "Foo" with localRN 3 and remoteRN 7 this gives "STP__Foo [3,7]".
    channelName = gen_strdup_printf("STP__%s [%d,%d]", group, static_cast<int32_t>(localRN),
                                    static_cast<int32_t>(remoteRN));
    // The rows' names made so far name the old binding: they are made again
    // when next asked for.
    channelsBound = true;
    for (int32_t i = 0; i < receiveCount && receiveChannelNames; i++) {
        gen_free_hook(receiveChannelNames[i]);
        receiveChannelNames[i] = nullptr;
    }
    for (int32_t i = 0; i < sendCount && sendChannelNames; i++) {
        gen_free_hook(sendChannelNames[i]);
        sendChannelNames[i] = nullptr;
    }
}

char* STPSpecClass::makeChannelName(const char* kind, const char* row) const
{
    const char* group = groupOrUnknown(groupName);
    // Gives, for example, "Foo[3,7]::msg_Ping" once bound and "Foo[?,?]::msg_Ping" before; the
    // caller owns the new string.
    if (!channelsBound) return gen_strdup_printf("%s[?,?]::%s%s", group, kind, row);
    return gen_strdup_printf("%s[%d,%d]::%s%s", group, static_cast<int32_t>(localRN),
                             static_cast<int32_t>(remoteRN), kind, row);
}

void STPSpecClass::setTransport(STPTransport* transport_, uint32_t localRN_, uint32_t remoteRN_,
                                uint32_t eventId_)
{
    // The new transport is referenced before the old one is released, so passing the transport
    // already bound does not destroy it in between.
    if (transport_) transport_->addRef();
    if (transport) {
        delete listener;
        listener = nullptr;
        transport->release();
    }
    transport = transport_;
    // A zero route number takes the default for that side.
    localRN = localRN_ ? localRN_ : defaultLocalRN();
    remoteRN = remoteRN_ ? remoteRN_ : defaultRemoteRN();
    eventId = eventId_;
    if (transport) {
        listener = new STPSpecClass_HandleMessages(this);
        // The listener is registered for each kind from control to binary on the (remoteRN,
        // localRN) pair.
        for (uint32_t kind = STP_KIND_CONTROL; kind <= STP_KIND_BINARY; kind++)
            transport->addListener(remoteRN, localRN, listener, kind);
    }
    renameChannels();
    // Has no effect when a handler has been fixed by setRetryHandler.
    setDefaultRetryHandler(new STPRetryHandler(transport));
    // A negotiation message that came before the endpoint was bound waits
    // among the unclaimed requests: take it now (it is always deliverable),
    // so that a served connection whose client negotiated early does not
    // stay unnegotiated.
    if (transport) {
        // The extra reference keeps the endpoint alive for the whole of takeUnclaimedRequest,
        // which may dispatch a message to it.
        addRef();
        (void)transport->takeUnclaimedRequest(remoteRN, localRN, STP_KIND_CONTROL);
        release();
    }
}

const char* STPSpecClass::getReceiveChannelName(int32_t i) const
{
    if (i < 0 || i >= receiveCount || !receiveChannelNames) return "";
    // Names are made on first request and cached; renameChannels frees them so that they are made
    // again for the new binding.
    if (!receiveChannelNames[i]) receiveChannelNames[i] = makeChannelName("msg_", receiveTable[i].name);
    return receiveChannelNames[i];
}

const char* STPSpecClass::getSendChannelName(int32_t i) const
{
    if (i < 0 || i >= sendCount || !sendChannelNames) return "";
    if (!sendChannelNames[i]) sendChannelNames[i] = makeChannelName("send_", sendTable[i].name);
    return sendChannelNames[i];
}

uint32_t STPSpecClass::getPeerSendFlags(int32_t i) const
{
    // Out-of-range rows, or an endpoint with no send table, report no flags.
    return i >= 0 && i < sendCount && peerSendFlags ? peerSendFlags[i] : 0;
}

// ---------------------------------------------------------------------------
// Connection state

void STPSpecClass::connectionDown()
{
    // Only a change from up to down is counted and reported; repeated calls do nothing.
    if (!virtualUp && !receivingUp) return;
    virtualUp = false;
    receivingUp = false;
    ++stateChanges_;
    connectionDownHook();
}

// ---------------------------------------------------------------------------
// Sending

bool STPSpecClass::send(STPMessageDesc* row, bool blocking, RetryHandler** retry, RetryCondition* condition,
                        STPStatus* status)
{
    const char* text = nullptr;
    uint32_t code = 0;
    // The first matching check sets the failure; the codes are 3 for not ready, 1 for a virtual
    // connection that is down, 5 for a closed transport and 8 for a row the peer lacks.
    if (!transport) {
        text = "Attempted send on NULL transport.";
        code = 3;
    } else if (!negotiated) {
        text = "Attempted send before negotiation is complete.";
        code = 3;
    } else if (!virtualUp || (row && (row->flags & STP_MSG_REQUEST) && !receivingUp)) {
        text = "[send]: virtual connection is down";
        code = 1;
    } else if (transport->isClosed()) {
        text = "[send]: physical connection is down";
        code = 5;
    } else if (row && row->id == 0xFFFFFFFFu && (peerFlags & 1u) == 0) {
        text = "[send]: sending a message the other side does not support";
        code = 8;
    }
    if (status) {
        if (text)
            status->set(code, text);
        else
            status->clear();
    }
    // Rows marked not-logged, and calls with no row, write nothing to the send log.
    const bool logged = sendLog && row && (row->flags & STP_MSG_NOT_LOGGED) == 0;
    if (logged) {
        sendLog->logStart(this);
        // A failure is logged as a complete entry; on success the entry is started with the row
        // name but not ended here.
        if (text) {
            sendLog->printf("SEND FAILED: %s (%s)\n", row->name, text);
            sendLog->logEnd(this);
        } else {
            sendLog->append("SEND: ");
            sendLog->append(row->name);
            sendLog->append(": ");
        }
    }
    if (text) return false;
    logTrafficEvent(true);
    // A caller that passes a pointer to null gets the endpoint's own retry handler.
    if (retry && *retry == nullptr) *retry = getRetryHandler();
    ASSERT(retry == nullptr || *retry != nullptr, "*pRt != NULL", kSource, 1492, 0);
    // A non-blocking send stops here; a blocking one installs the condition and counts an active
    // call, which endSend with the same arguments must undo.
    if (!blocking) return true;
    ASSERT(retry != nullptr && *retry != nullptr, "(pRt != NULL) && (*pRt != NULL)", kSource, 1499, 0);
    if (condition) (void)(*retry)->installCondition(condition);
    activeCalls++;
    return true;
}

bool STPSpecClass::endSend(STPMessageDesc* row, bool blocking, RetryHandler* retry, RetryCondition* condition,
                           bool failed)
{
    if (sendLog && row && (row->flags & STP_MSG_NOT_LOGGED) == 0 && failed) {
        sendLog->logStart(this);
        sendLog->printf("\tFAILED TO SEND: %s, transport indicates error", row->name);
        sendLog->logEnd(this);
    }
    // Undoes the activeCalls increment and the condition made by the matching blocking send.
    if (blocking) {
        activeCalls--;
        if (condition && retry) (void)retry->removeCondition(condition);
    }
    return !failed;
}

void STPSpecClass::logTrafficEvent(bool sending)
{
    // The marker uses eventId, with 0 for sending and 1 for receiving.
    VARNE_LogMarker(eventId, sending ? 0 : 1);
}

// ---------------------------------------------------------------------------
// Look-ups

int32_t STPSpecClass::findMessageIdByName(const char* text, int32_t length) const
{
    if (!text || length < 1) return -1;
    // Linear search; the result is the row's index in the receive table.
    for (int32_t i = 0; i < receiveCount; i++)
        if (sameName(text, length, receiveTable[i].name)) return i;
    return -1;
}

int32_t STPSpecClass::findMessageIdByFullName(const char* name) const
{
    // An empty or null name finds nothing.
    if (!name || !*name) return -1;
    return findMessageIdByName(name, static_cast<int32_t>(strlen(name)));
}

const char* STPSpecClass::getReceiveMessageName(int32_t id) const
{
    if (id < 0 || id >= receiveCount || !receiveTable[id].name) return "";
    return receiveTable[id].name;
}

STPMessageDesc* STPSpecClass::findSendDescByName(const char* text, int32_t length)
{
    if (!text || length < 1) return nullptr;
    // Send rows are searched before unlisted rows, so a name found in both gives the send row.
    for (int32_t i = 0; i < sendCount; i++)
        if (sameName(text, length, sendTable[i].name)) return &sendTable[i];
    for (int32_t i = 0; i < unlistedCount; i++)
        if (sameName(text, length, unlistedTable[i].name)) return &unlistedTable[i];
    return nullptr;
}

STPMessageDesc* STPSpecClass::findSendDesc(const char* name)
{
    if (!name) return nullptr;
    return findSendDescByName(name, static_cast<int32_t>(strlen(name)));
}

// ---------------------------------------------------------------------------
// Default handlers

void STPSpecClass::receiveAsciiMessage(STPMessage* /*message*/, STPMessage* /*reply*/, int32_t /*messageId*/)
{
    gen_warning("unexpected stp ascii message");
}

void STPSpecClass::receiveBinaryMessage(STPMessage* /*message*/, STPMessage* /*reply*/, int32_t /*messageId*/)
{
    gen_warning("unexpected stp binary message");
}

uint8_t STPSpecClass::receiveCommand(STPMessage* /*message*/, STPMessage* /*reply*/, int32_t /*messageId*/,
                                     int32_t /*action*/)
{
    gen_warning("unexpected stp command message");
    // dispatch writes this result into a reply as "__ret".
    return 0;
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {

void logNote(const char* channel, const char* format, const char* name, const STPMessage* m)
{
    // format must take a string and two ints: the name, then the message's sequence and
    // transaction.
    char* text = gen_strdup_printf(format, name, static_cast<int32_t>(m->sequence),
                                   static_cast<int32_t>(m->transaction));
    VARNE_LogString(channel, text);
    gen_free_hook(text);
}

}  // namespace

bool STPSpecClass::dispatch(STPMessage* message, uint32_t kind, int32_t messageId)
{
    // The reference is held for the whole dispatch; each return path releases it.
    addRef();
    int32_t id = messageId;
    // A command or ASCII message with id -1 is matched by the name at the start of its text, and
    // the id found, -1 again if none, is stored back into the message.
    if ((kind == STP_KIND_COMMAND || kind == STP_KIND_ASCII) && id == -1) {
        int32_t length = 0;
        const char* first = message->asciiGetCommandName(&length);
        id = findMessageIdByName(first, length);
        message->messageId = static_cast<uint32_t>(id);
    }

    const STPMessageDesc* row = nullptr;
    if (kind == STP_KIND_CONTROL) {
        // id is compared as unsigned, so an id of -1 counts as a large value and is marked
        // in-transaction-only.
        message->flags |=
            static_cast<uint32_t>(id) <= 8 ? STP_FLAG_ALWAYS_DELIVERABLE : STP_FLAG_IN_TRANSACTION_ONLY;
    } else if (id >= 0 && id < receiveCount) {
        row = &receiveTable[id];
        // Only these two flags are taken from a receive row; ids outside the table add none.
        message->flags |= row->flags & (STP_MSG_IN_TRANSACTION | STP_MSG_ANY_TIME);
    }
    const char* rowName = row && row->name ? row->name : "N/A";

    // An undeliverable message is marked delayed and counted; the first one adds a hold reference,
    // dropped when the count returns to 0 after delivery.
    if (!transport || !transport->canDeliver(message)) {
        logNote(channelName, "Note: Delaying delivery of %s (%d,%d)", rowName, message);
        delayedCount++;
        message->delayed = 1;
        if (delayedCount == 1) addRef();
        release();
        return false;
    }
    if (!receivingUp)
        logNote(channelName, "Note: Delivering when receiving is down: %s (%d,%d)", rowName, message);

    // The transport is kept in a local and referenced, so the reply and the pops below go to the
    // same transport even if a handler rebinds or releases the endpoint's transport.
    STPTransport* t = transport;
    t->addRef();
    STPTransport::incrementMessageDepth();
    // Pushed after the depth increment and popped before its decrement, so the two stay nested.
    STPTransport::pushTransaction(message->transaction, static_cast<uint16_t>(message->depth),
                                  message->flags);

    STPMessage* reply = nullptr;
    // A reply is made only when the sender asked for one.
    if (message->flags & STP_FLAG_WANTS_REPLY) reply = t->newReply(localRN, remoteRN, message->sequence, 0);
    if (row && (row->flags & STP_MSG_FOREGROUND)) bringToForeground();

    activeCalls++;
    switch (kind) {
        case STP_KIND_CONTROL:
            // Control ids other than these three are ignored.
            if (id == CTL_MID_NEGOTIATE) {
                logTrafficEvent(false);
                receiveNegotiate(message);
            } else if (id == CTL_MID_INTERFACE) {
                logTrafficEvent(false);
                receiveInterface(message, reply);
            } else if (id == CTL_MID_SYNC) {
                logTrafficEvent(false);
                receiveSync();
            }
            break;
        case STP_KIND_COMMAND: {
            // The command's action comes from the "__action" field and its result goes back as
            // "__ret".
            const int32_t action = static_cast<int32_t>(message->asciiGetU4("__action"));
            beforeDispatch();
            const uint8_t result = receiveCommand(message, reply, id, action);
            afterDispatch();
            if (reply) reply->asciiPutU4("__ret", result);
            break;
        }
        case STP_KIND_ASCII:
            beforeDispatch();
            logTrafficEvent(false);
            receiveAsciiMessage(message, reply, id);
            afterDispatch();
            break;
        case STP_KIND_BINARY:
            beforeDispatch();
            logTrafficEvent(false);
            receiveBinaryMessage(message, reply, id);
            afterDispatch();
            break;
        default:
            gen_warning("Unknown STP message type received");
            break;
    }
    activeCalls--;

    if (reply) {
        // The reply is sent only if the virtual connection is still up after the handler, and is
        // deleted either way.
        if (virtualUp) {
            logTrafficEvent(true);
            (void)t->sendReply(reply, 2, nullptr);
        }
        delete reply;
    }
    STPTransport::popTransaction();
    STPTransport::decrementMessageDepth();
    t->release();

    // delayedCount can already be 0 if release gave up the hold on a closed transport, in which
    // case the hold must not be released a second time.
    if (delayedCount > 0 && message->delayed) {
        message->delayed = 0;
        logNote(channelName, "Note: Delivered delayed message %s (%d,%d)", rowName, message);
        if (--delayedCount == 0) {
            VARNE_LogString(
                channelName,
                refCount == 2
                    ? "Note: Destroying STPSpecClass after delivering last delayed message on connection"
                    : "Note: Finished delivering all delayed messages on connection");
            release();
        }
    }
    release();
    return true;
}
