// Interface negotiation of service endpoints: the control messages
// CTL_MID_NEGOTIATE, CTL_MID_INTERFACE and CTL_MID_SYNC, and the merge of
// the peer's sorted lists into the tag map and the send rows.
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_specclass.h"

namespace {

// Text printed in the log lines in place of a null groupName.
const char* groupOrNull(const char* group)
{
    return group ? group : "NULL groupName";
}

// Byte-order (strcmp) comparison of a terminated name with a token of
// length bytes that is not terminated.
int compareName(const char* name, const char* token, int32_t length)
{
    // A null name compares as the empty string, which sorts before any token of nonzero length.
    const auto* a = reinterpret_cast<const unsigned char*>(name ? name : "");
    const auto* b = reinterpret_cast<const unsigned char*>(token);
    for (int32_t i = 0; i < length; i++) {
        if (a[i] == 0) return -1;  // the name is a prefix of the token
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    // The token ran out first. "abc" against the 2-byte token "ab" gives 1, while "ab" against the
    // 3-byte "abc" already returned -1 in the loop.
    return a[length] == 0 ? 0 : 1;
}

// A reference held for the length of a call.
class EndpointRef {
public:
    // Takes a reference on construction and releases it on destruction, so the endpoint keeps one
    // for the whole scope, early returns included.
    explicit EndpointRef(STPSpecClass* e) : e_(e) { e_->addRef(); }
    ~EndpointRef() { e_->release(); }
    EndpointRef(const EndpointRef&) = delete;
    EndpointRef& operator=(const EndpointRef&) = delete;

private:
    STPSpecClass* e_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

void STPSpecClass::writeNegotiateBody(STPMessage* m) const
{
    // The field order here (name, vstamp, flags, tags, then msgs structs of id/name/flags) is what
    // receiveNegotiate reads on the peer.
    m->asciiPutNamedToken("name", role);
    m->asciiPutStr("vstamp", version);
    m->asciiPutU4("flags", ownFlags);
    m->asciiBeginArray("tags", tagCount);
    for (int32_t i = 0; i < tagCount; i++) m->asciiPutToken(tags[i]);
    m->asciiEndArray();
    m->asciiBeginArray("msgs", receiveCount);
    for (int32_t i = 0; i < receiveCount; i++) {
        m->asciiBeginStruct();
        m->asciiPutU4("id", receiveTable[i].id);
        m->asciiPutNamedToken("name", receiveTable[i].name);
        m->asciiPutU4("flags", receiveTable[i].flags);
        m->asciiEndStruct();
    }
    m->asciiEndArray();
}

void STPSpecClass::writeInterfaceBody(STPMessage* m) const
{
    // Each receive row goes out as name plus format, with a null format sent as empty.
    // requestInterface reads this array on the other side.
    m->asciiBeginArray("msgs", receiveCount);
    for (int32_t i = 0; i < receiveCount; i++) {
        m->asciiBeginStruct();
        m->asciiPutNamedToken("name", receiveTable[i].name);
        m->asciiPutFmt("fmt", receiveTable[i].format ? receiveTable[i].format : "");
        m->asciiEndStruct();
    }
    m->asciiEndArray();
}

// ---------------------------------------------------------------------------
// CTL_MID_NEGOTIATE

void STPSpecClass::sendNegotiate(bool blocking, RetryHandler* /*retry*/, STPStatus* status)
{
    // Status 3 and status 1 only report to a caller that passed a status; a null status returns
    // silently.
    EndpointRef hold(this);
    if (!transport) {
        if (status) status->set(3, "[sendNegotiate]: cannot send with NULL transport");
        return;
    }
    if (!virtualUp) {
        if (status) status->set(1, "[sendNegotiate]: virtual connection is down");
        return;
    }
    STPMessage* m =
        transport->newMessage(localRN, remoteRN, STP_KIND_CONTROL, CTL_MID_NEGOTIATE, STP_FLAG_ONE_WAY);
    writeNegotiateBody(m);
    // Blocking sends count as active calls for their duration. Either path deletes the message
    // afterwards.
    if (blocking) {
        activeCalls++;
        (void)transport->sendReply(m, 1, status);
        activeCalls--;
    } else {
        (void)transport->enqueueMessage(m);
    }
    delete m;
}

void STPSpecClass::appendUnlisted(const char* name, int32_t nameLength, uint32_t id, uint32_t flags)
{
    // Grows the table by one row per call. The size is computed in 64 bits, so count times row
    // size cannot overflow int32.
    auto* grown = static_cast<STPMessageDesc*>(gen_realloc_hook(
        unlistedTable,
        (static_cast<int64_t>(unlistedCount) + 1) * static_cast<int64_t>(sizeof(STPMessageDesc))));
    unlistedTable = grown;
    // The name is duplicated from the unterminated token. The format stays null until
    // requestInterface finds a row of that name.
    STPMessageDesc& e = unlistedTable[unlistedCount++];
    e.name = gen_strndup(name, nameLength);
    e.format = nullptr;
    e.id = id;
    e.flags = flags;
}

void STPSpecClass::receiveNegotiate(STPMessage* message)
{
    if (receiveLog) {
        receiveLog->logStart(this);
        receiveLog->printf("RECV: CTL_MID_NEGOTIATE from service %s. localRN: 0x%x, remoteRN: 0x%x: ",
                           groupOrNull(groupName), localRN, remoteRN);
    }
    // The previous peer name and version are freed before they are replaced, so repeated
    // negotiations do not leak them.
    int32_t length = 0;
    const char* token = message->asciiGetNamedToken("name", &length);
    gen_free_hook(peerName);
    peerName = gen_strndup(token, length);
    gen_free_hook(peerVersion);
    peerVersion = message->asciiGetStr("vstamp");
    peerFlags = message->asciiGetU4("flags");
    if (receiveLog) {
        // A missing version is printed by the format engine as "(null)".
        receiveLog->printf("name: \"%s\", vstamp: \"%s\", flags: %d\n", peerName, peerVersion,
                           static_cast<int32_t>(peerFlags));
        receiveLog->logEnd(this);
    }

    // Tags: both lists sorted by byte value. A peer name that the own
    // dictionary lacks is passed over; the loop ends with the array (the
    // count never makes it read past the closing bracket).
    uint8_t* saved = nullptr;
    uint32_t n = message->asciiBeginArrayRead(&saved, "tags");
    int32_t j = 0;
    // Own tags and peer tags are walked together. With own {"a","c"} and peer {"a","b","c"},
    // tagMap[0] becomes 0 and tagMap[1] becomes 2, while "b" is passed over.
    for (uint32_t i = 0; i < n && message->asciiNextValue(); i++) {
        token = message->asciiGetToken(&length);
        if (length == 0) continue;
        while (j < tagCount && compareName(tags[j], token, length) < 0) j++;
        if (j < tagCount && compareName(tags[j], token, length) == 0) tagMap[j] = static_cast<int32_t>(i);
    }
    message->asciiEndArrayRead(saved);

    // Messages: the peer's receive rows against the own send rows.
    bool* matched = nullptr;
    // matched stays null when there are no send rows; every use of it lies inside a loop bounded
    // by sendCount.
    if (sendCount > 0)
        matched = static_cast<bool*>(gen_alloc_hook(static_cast<uint64_t>(sendCount), sizeof(bool)));
    n = message->asciiBeginArrayRead(&saved, "msgs");
    int32_t k = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* v = message->asciiNextValue();
        if (!v) break;
        if (*v != '{') continue;
        uint8_t* inner = nullptr;
        message->asciiBeginStructRead(&inner);
        const uint32_t id = message->asciiGetU4("id");
        token = message->asciiGetNamedToken("name", &length);
        const uint32_t flags = message->asciiGetU4("flags");
        bool rowMatched = false;
        if (length > 0) {
            // Own send rows sorting before the peer's name are absent on the peer and get id
            // 0xFFFFFFFF. A greater own name stops the walk, keeping k for the next peer row.
            while (k < sendCount) {
                const int c = compareName(sendTable[k].name, token, length);
                if (c > 0) break;
                if (c == 0) {
                    sendTable[k].id = id;
                    peerSendFlags[k] = flags;
                    matched[k] = true;
                    rowMatched = true;
                    k++;
                    break;
                }
                sendTable[k].id = 0xFFFFFFFFu;
                k++;
            }
            // A peer row with no own send row of that name is kept in the unlisted table, with the
            // peer's id and flags.
            if (!rowMatched) appendUnlisted(token, length, id, flags);
        }
        message->asciiEndStructRead(inner);
    }
    message->asciiEndArrayRead(saved);
    // Own rows left after the peer's last row, or skipped by the loop's break, are marked absent
    // here.
    for (int32_t r = 0; r < sendCount; r++)
        if (!matched[r]) sendTable[r].id = 0xFFFFFFFFu;
    gen_free_hook(matched);
    // Runs only after both maps are filled, so waiters see complete maps once the flag is set.
    markNegotiated();
}

// Two waiting modes. With a retry handler, it polls retryOp and waits between polls. Without one,
// it drives the transport itself until done is set or the transport reports a nonzero status.
void STPSpecClass::waitUntil(const bool* done, RetryHandler* retry, STPStatus* status)
{
    activeCalls++;
    if (retry) retry->startOp();
    while (!*done) {
        if (retry) {
            if (!retry->retryOp()) {
                // A retry handler also refuses once the link has gone: that
                // end is reported as what it was, not as a time-out.
                if (transport && transport->isClosed() && transport->getEndCause().code != 0)
                    *status = transport->getEndCause();
                else if (transport && transport->isClosed())
                    status->set(STP_STATUS_PEER_CLOSED, "[awaitTags]: physical connection is down");
                else if (!receivingUp)
                    status->set(1, "[awaitTags]: virtual connection is down");
                else
                    status->set(7, "awaitNegotiate: timed out waiting for reply.");
                // On refusal the loop leaves done unset, and status carries the cause chosen
                // above.
                break;
            }
            retry->wait();
        } else {
            // Without a retry handler nothing sets a status when the transport is missing; the
            // loop just ends.
            if (!transport) break;
            transport->serviceOnce(kSTPServiceWaitMs, status);
            // serviceOnce can deliver the awaited control message, which sets *done through
            // receiveNegotiate or receiveSync.
            if (!transport || transport->getStatus()->code != 0) break;
        }
    }
    if (retry) retry->endOp();
    activeCalls--;
}

void STPSpecClass::awaitTags(RetryHandler* retry, STPStatus* status)
{
    EndpointRef hold(this);
    STPStatus local;
    if (!status) status = &local;
    if (!transport) {
        status->set(3, "[awaitTags]: cannot receive tags on NULL transport");
        return;
    }
    if (!receivingUp) {
        status->set(1, "[awaitTags]: virtual connection is down");
        return;
    }
    (void)transport->takeUnclaimedRequest(remoteRN, localRN, STP_KIND_CONTROL);
    // Waits on negotiated, which receiveNegotiate or skipNegotiation sets through markNegotiated.
    waitUntil(&negotiated, retry, status);
}

void STPSpecClass::negotiate(RetryHandler* retry, STPStatus* status)
{
    STPStatus local;
    if (!status) status = &local;
    // The send blocks, and the wait for the peer's tags starts only if the send left status code
    // 0.
    sendNegotiate(true, retry, status);
    if (status->code == 0) awaitTags(retry, status);
}

// Without a peer's lists, own ids are taken as the peer's: tag i maps to i and send row i gets id
// i.
void STPSpecClass::buildIdentityMaps()
{
    for (int32_t i = 0; i < tagCount; i++) tagMap[i] = i;
    for (int32_t i = 0; i < sendCount; i++) sendTable[i].id = static_cast<uint32_t>(i);
}

// The retry handler and status are not used: the maps are set directly, with no message exchanged.
void STPSpecClass::skipNegotiation(RetryHandler* /*retry*/, STPStatus* /*status*/)
{
    buildIdentityMaps();
    markNegotiated();
}

// ---------------------------------------------------------------------------
// CTL_MID_INTERFACE

void STPSpecClass::receiveInterface(STPMessage* /*message*/, STPMessage* reply)
{
    if (receiveLog) {
        receiveLog->logStart(this);
        receiveLog->printf("RECV: %s: localRN: 0x%x, remoteRN: 0x%x. Got CTL_MID_INTERFACE\n",
                           groupOrNull(groupName), localRN, remoteRN);
        receiveLog->logEnd(this);
    }
    // Without a reply message only the receipt is logged.
    if (!reply) return;
    writeInterfaceBody(reply);
    if (sendLog) {
        sendLog->logStart(this);
        sendLog->append("SEND: msgs:");
        sendLog->printf("(%d)[", receiveCount);
        for (int32_t i = 0; i < receiveCount; i++)
            sendLog->printf("{ name:%s fmt:\"%s\"  } ", receiveTable[i].name,
                            receiveTable[i].format ? receiveTable[i].format : "");
        sendLog->append(" ] ");
        sendLog->logEnd(this);
    }
}

void STPSpecClass::requestInterface(RetryHandler* retry, STPStatus* status)
{
    EndpointRef hold(this);
    STPStatus local;
    if (!status) status = &local;
    if (!transport) {
        status->set(3, "[sendNegotiate]: cannot send with NULL transport");
        return;
    }
    STPMessage* request =
        transport->newMessage(localRN, remoteRN, STP_KIND_CONTROL, CTL_MID_INTERFACE, STP_FLAG_WANTS_REPLY);
    activeCalls++;
    const TraceStatus sent = transport->sendMessage(request, retry, status);
    activeCalls--;
    // The sequence number is read before the request is deleted, because awaitResponse matches the
    // reply by it.
    const uint32_t sequence = request->sequence;
    delete request;
    if (!sent) return;
    activeCalls++;
    STPMessage* reply = transport->awaitResponse(sequence, retry, nullptr, status);
    activeCalls--;
    if (!reply) return;

    uint8_t* saved = nullptr;
    const uint32_t n = reply->asciiBeginArrayRead(&saved, "msgs");
    int32_t k = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* v = reply->asciiNextValue();
        if (!v) break;
        if (*v != '{') continue;
        uint8_t* inner = nullptr;
        reply->asciiBeginStructRead(&inner);
        int32_t nameLength = 0;
        const char* name = reply->asciiGetNamedToken("name", &nameLength);
        // Both strings are copied because the tokens are not terminated, while strcmp below needs
        // terminated names.
        char* nameCopy = gen_strndup(name, nameLength);
        int32_t fmtLength = 0;
        const char* fmt = reply->asciiGetNamedQuotedToken("fmt", &fmtLength);
        char* fmtCopy = gen_strndup(fmt, fmtLength);
        bool stored = false;
        // As in receiveNegotiate, k only moves forward. A name greater than the peer's stops the
        // walk for this row.
        while (nameLength > 0 && k < sendCount) {
            const int c = strcmp(sendTable[k].name, nameCopy);
            if (c > 0) break;
            if (c == 0) {
                // The format copy of this row is replaced, and the table row points at the new
                // copy, which sendSpecCopies now owns.
                gen_free_hook(sendSpecCopies[k]);
                sendSpecCopies[k] = fmtCopy;
                sendTable[k].format = fmtCopy;
                stored = true;
                k++;
                break;
            }
            k++;
        }
        // A name not among the send rows is looked up in the unlisted rows. That search stops at
        // the first name greater than the peer's.
        if (!stored && nameLength > 0) {
            for (int32_t u = 0; u < unlistedCount; u++) {
                const int c = strcmp(unlistedTable[u].name, nameCopy);
                if (c > 0) break;
                if (c == 0) {
                    gen_free_hook(const_cast<char*>(unlistedTable[u].format));
                    unlistedTable[u].format = fmtCopy;
                    stored = true;
                    break;
                }
            }
        }
        // A format that no row took is freed here; the name copy is always freed.
        if (!stored) gen_free_hook(fmtCopy);
        gen_free_hook(nameCopy);
        reply->asciiEndStructRead(inner);
    }
    reply->asciiEndArrayRead(saved);
    // Set only when a reply arrived and was read.
    interfaceReceived = true;
    delete reply;
}

// ---------------------------------------------------------------------------
// CTL_MID_SYNC

void STPSpecClass::receiveSync()
{
    if (receiveLog) {
        receiveLog->logStart(this);
        receiveLog->printf("RECV: %s: localRN 0x%x, remoteRN: 0x%x. Got CTL_MID_SYNC\n",
                           groupOrNull(groupName), localRN, remoteRN);
        receiveLog->logEnd(this);
    }
    // A second sync before synchronize consumed the first is only warned about; the flag simply
    // stays set.
    if (syncReceived) {
        static const char kText[] =
            "Received synchronize when we already have a pending unhandled synchronize.\n";
        gen_warning("%s", kText);
        if (receiveLog) {
            receiveLog->logStart(this);
            receiveLog->printf("WARNING: %s", kText);
            receiveLog->logEnd(this);
        }
    }
    syncReceived = true;
}

void STPSpecClass::synchronize(RetryHandler* retry, STPStatus* status)
{
    EndpointRef hold(this);
    STPStatus local;
    if (!status) status = &local;
    // Flags 0x102 are STP_MSG_ONE_WAY plus STP_MSG_NOT_LOGGED.
    static STPMessageDesc syncRow{"__synchronize", "", CTL_MID_SYNC, 0x102};
    // send and endSend take the row by non-const pointer. They get a copy, so nothing they write
    // persists in the static row.
    STPMessageDesc row = syncRow;
    // A failed send leaves its cause in status and nothing is queued.
    if (!send(&row, false, nullptr, nullptr, status)) return;
    STPMessage* m =
        transport->newMessage(localRN, remoteRN, STP_KIND_CONTROL, CTL_MID_SYNC, STP_FLAG_ONE_WAY);
    if (sendLog) {
        sendLog->logStart(this);
        sendLog->printf("SEND: %s localRN: 0x%x, remoteRN: 0x%x. Sending CTL_MID_SYNC\n",
                        groupOrNull(groupName), localRN, remoteRN);
        sendLog->logEnd(this);
    }
    (void)transport->enqueueMessage(m);
    delete m;
    (void)endSend(&row, false, nullptr, nullptr, false);
    // Waits for the peer's own CTL_MID_SYNC, which receiveSync records.
    waitUntil(&syncReceived, retry, status);
    // Clearing the flag on success makes the next synchronize wait for a new sync from the peer.
    if (status->code == 0) syncReceived = false;
}
