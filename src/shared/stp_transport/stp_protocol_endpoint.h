// The common body of protocol endpoints: the receive dispatcher, one-way
// sends, synchronous sends and the frame of a wait, each driven by the visit
// functions of the protocol definition (stp_protocol.h).
//
// A protocol side is written in the table form: a protocol description (its
// identity, body kind, interface tables and dictionary; see STPEndpoint), a
// receive table of rows STPReceive<id, record, handler call> in id order,
// and one send operation per sent message that names its row and visits its
// fields. The endpoint derives from STPEndpoint<Protocol>, and its receive
// override hands each message to receiveByTable. It adds no data of its own.
//
// A record of a received message holds what the dispatcher decodes and owns
// it; it offers fields(v) (a one-way message), or request(v) and reply(v)
// (a request: the handler fills the reply members).
//
// Log records: "RECV: " + name + ": " + fields + "\n" for each received
// message and each reply a synchronous send receives, "REPLY: " for the
// reply a handler gives, and the fields of "SEND: " records (which send()
// begins). Every dispatch and send runs inside a "Stack" scope named by the
// message's channel name.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "shared/libcxxutil/ut_kvtlog.h"
#include "shared/stp_transport/stp_protocol.h"
#include "shared/stp_transport/stp_specclass.h"

class STPProtocolEndpoint : public STPSpecClass {
public:
    // The local resource number used when the endpoint is bound with 0.
    uint32_t defaultLocalRN() override { return 1; }
    uint32_t defaultRemoteRN() override { return 2; }
    void connectionDownHook() override {}

protected:
    STPProtocolEndpoint() = default;
    ~STPProtocolEndpoint() override = default;

    // Installs the tables: group, role and version "1"-style stamps, the
    // dictionary (null for text protocols) and both tables.
    void installProtocol(const char* group, const char* role_, const char* version_,
                         const STPFieldDictionary* dictionary, const STPMessageDesc* receive,
                         int32_t receiveN, const STPMessageDesc* send_, int32_t sendN)
    {
        installInterface(group, role_, version_, dictionary ? dictionary->names() : nullptr,
                         dictionary ? dictionary->size() : 0, receive, receiveN, send_, sendN);
    }

    // The tag map of the peer as negotiation left it.
    const int32_t* peerTagMap() const { return tagMap; }

    // Checks a received id against the receive table (unsigned, so -1 is
    // outside). An unknown id writes "RECV: <className>: Received unknown
    // message ID: %d\n" to the receive log and gives false.
    bool knownReceiveId(int32_t id, const char* className)
    {
        if (static_cast<uint32_t>(id) < static_cast<uint32_t>(receiveCount)) return true;
        if (receiveLog) {
            receiveLog->logStart(this);
            receiveLog->printf("RECV: %s: Received unknown message ID: %d\n", className, id);
            receiveLog->logEnd(this);
        }
        return false;
    }

    // Runs one received binary message of a known id: request(visitor)
    // visits the request fields (decoded first), handler() calls the
    // handler, reply(visitor) visits the reply fields (encoded into the
    // reply message when there is one). The caller's objects own what was
    // decoded and what the handler stored.
    template <class Request, class Handler, class Reply>
    void dispatchBinary(const STPFieldDictionary& dict, STPMessage* message, STPMessage* replyMessage,
                        int32_t id, Request&& request, Handler&& handler, Reply&& reply)
    {
        STPFieldDecoder decoder(*message, dict, tagMap);
        request(decoder);
        LogStackScope scope(getReceiveChannelName(id));
        const char* name = receiveTable[id].name;
        if (receiveLog) {
            receiveLog->logStart(this);
            record(*receiveLog, "RECV: ", name, request);
        }
        handler();
        if (replyMessage) {
            STPFieldEncoder encoder(*replyMessage, dict);
            reply(encoder);
            if (sendLog) {
                sendLog->logStart(this);
                record(*sendLog, "REPLY: ", name, reply);
            }
        }
    }

    // The id of a received text message: the body's first token is the
    // message name (read past here), which gives the id when the id handed
    // in is -1. -1 for an id outside the receive table: such a message is
    // dropped without a log record.
    int32_t asciiMessageId(STPMessage* message, int32_t id)
    {
        int32_t length = 0;
        const char* token = message->asciiGetToken(&length);
        if (id == -1) id = findMessageIdByName(token, length);
        return static_cast<uint32_t>(id) < static_cast<uint32_t>(receiveCount) ? id : -1;
    }

    // Runs one received text message of a known id (after asciiMessageId):
    // request(visitor) visits the fields, handler() calls the handler.
    template <class Request, class Handler>
    void dispatchAscii(STPMessage* message, int32_t id, Request&& request, Handler&& handler)
    {
        STPAsciiDecoder decoder(*message);
        request(decoder);
        LogStackScope scope(getReceiveChannelName(id));
        if (receiveLog) {
            receiveLog->logStart(this);
            record(*receiveLog, "RECV: ", receiveTable[id].name, request);
        }
        handler();
    }

    // A one-way send of the send row (steps of a generated one-way send):
    // fields(visitor) visits the message's fields. Binary bodies use the
    // dictionary; with kText the body is the row's name and the fields by
    // name (dict may then be null).
    template <bool kText = false, class Fields>
    void sendOneWay(const STPFieldDictionary* dict, int32_t rowIndex, uint32_t kind, bool blocking,
                    RetryHandler* retry, STPStatus* status, Fields&& fields)
    {
        addRef();
        {
            STP_RetryCondition condition(this);
            STPMessageDesc* row = &sendTable[rowIndex];
            if (send(row, blocking, &retry, &condition, status)) {
                {
                    LogStackScope scope(getSendChannelName(rowIndex));
                    if (logsSend(row)) finishSendRecord(fields);
                    STPMessage* message =
                        transport->newMessage(localRN, remoteRN, kind, row->id, stpPacketFlags(row->flags));
                    if constexpr (kText) {
                        message->asciiPutToken(row->name);
                        STPAsciiEncoder encoder(*message);
                        fields(encoder);
                    } else {
                        STPFieldEncoder encoder(*message, *dict);
                        fields(encoder);
                    }
                    if (blocking) {
                        (void)transport->sendMessage(message, retry, status);
                    } else if (transport->enqueueMessage(message) && transport->hasPendingOutput()) {
                        // What the socket takes now goes at once; the rest
                        // waits in the queue for the event loop to write it
                        // when the socket can take more.
                        transport->handleWrite(nullptr);
                    }
                    delete message;
                }
                (void)endSend(row, blocking, retry, &condition, false);
            }
        }
        release();
    }

    // A synchronous send: request(visitor) visits the request fields,
    // reply(visitor) decodes the reply fields into the caller's
    // out-parameters (which the caller cleared). False when nothing came
    // back (the status tells why).
    template <class Request, class Reply>
    bool sendRequest(const STPFieldDictionary& dict, int32_t rowIndex, RetryHandler* retry, STPStatus* status,
                     Request&& request, Reply&& reply)
    {
        bool answered = false;
        addRef();
        {
            STP_RetryCondition condition(this);
            STPMessageDesc* row = &sendTable[rowIndex];
            if (send(row, true, &retry, &condition, status)) {
                LogStackScope scope(getSendChannelName(rowIndex));
                if (logsSend(row)) finishSendRecord(request);
                STPMessage* message = transport->newMessage(localRN, remoteRN, STP_KIND_BINARY, row->id,
                                                            stpPacketFlags(row->flags));
                {
                    STPFieldEncoder encoder(*message, dict);
                    request(encoder);
                }
                const TraceStatus sent = transport->sendMessage(message, retry, status);
                const uint32_t sequence = message->sequence;
                delete message;
                if (endSend(row, true, retry, &condition, !sent)) {
                    activeCalls++;
                    STPMessage* response = transport->awaitResponse(sequence, retry, &condition, status);
                    activeCalls--;
                    if (response) {
                        logTrafficEvent(false);
                        STPFieldDecoder decoder(*response, dict, tagMap);
                        reply(decoder);
                        if (receiveLog) {
                            receiveLog->logStart(this);
                            record(*receiveLog, "RECV: ", row->name, reply);
                        }
                        delete response;
                        answered = true;
                    }
                }
            }
        }
        release();
        return answered;
    }

    // The frame of a wait for messages on this endpoint's connection: the
    // message depth guarded, the endpoint's retry condition installed in the
    // handler (the endpoint's own when none is given) and the handler's
    // operation started; step(handler) runs until it answers false.
    template <class Step>
    void waitFrame(RetryHandler* retry, Step&& step)
    {
        STPMessageDepthGuard depth(true);
        STP_RetryCondition condition(this);
        RetryHandler* handler = retry ? retry : getRetryHandler();
        if (handler) {
            handler->startOp();
            (void)handler->installCondition(&condition);
        }
        while (step(handler)) {
        }
        if (handler) {
            (void)handler->removeCondition(&condition);
            handler->endOp();
        }
    }

    // One step of a wait: the handler's wait, or one service pass of the
    // link of at most ms milliseconds without a handler.
    static void waitStep(RetryHandler* handler, STPTransport* link, int32_t ms)
    {
        if (handler)
            handler->wait();
        else if (link)
            link->serviceOnce(ms, nullptr);
    }

private:
    bool logsSend(const STPMessageDesc* row) const
    {
        return sendLog && (row->flags & STP_MSG_NOT_LOGGED) == 0;
    }

    template <class Fields>
    void finishSendRecord(Fields& fields)
    {
        STPFieldPrinter printer(*sendLog);
        fields(printer);
        sendLog->append("\n");
        sendLog->logEnd(this);
    }

    // One whole record: prefix, name, ": ", the fields, a line feed.
    template <class Fields>
    void record(STPLog& log, const char* prefix, const char* name, Fields& fields)
    {
        log.append(prefix);
        log.append(name);
        log.append(": ");
        STPFieldPrinter printer(log);
        fields(printer);
        log.append("\n");
        log.logEnd(this);
    }
};

// ---- The table form --------------------------------------------------------------

// One row of a receive table: the message's receive-table id, the record
// the dispatcher decodes it into, and the call of its handler,
// deliver(endpoint, record).
template <int32_t Id, class Record, auto Deliver>
struct STPReceive {
    static constexpr int32_t id = Id;
    using record = Record;
    static constexpr auto deliver = Deliver;
};

// Whether a record is that of a request (it has reply fields).
template <class Record>
concept STPRequestRecord = requires(Record& r, STPSpecWriter& w)
{
    r.reply(w);
};

// The format text that a record's visit functions describe: the fields, or
// for a request the request fields, "| " and the reply fields.
template <class Record>
std::string stpDescribeRecord()
{
    Record m;
    STPSpecWriter w;
    if constexpr (STPRequestRecord<Record>) {
        m.request(w);
        w.reply();
        m.reply(w);
    } else {
        m.fields(w);
    }
    return w.text;
}

// A receive table: its rows, one per receive-table id, in id order.
template <class... Rows>
struct STPReceiveTable {
    static constexpr int32_t kCount = sizeof...(Rows);
    static constexpr bool inIdOrder()
    {
        int32_t next = 0;
        return ((Rows::id == next++) && ...);
    }
    static_assert(inIdOrder(), "receive rows must be listed in id order, one per id");

    // The format text of row id's record (empty outside the table).
    static std::string describe(int32_t id)
    {
        std::string text;
        ((Rows::id == id ? (void)(text = stpDescribeRecord<typename Rows::record>()) : (void)0), ...);
        return text;
    }

    // Runs row id (known to be inside the table) on the endpoint.
    template <class Endpoint, class Self>
    static void run(Self& self, STPMessage* message, STPMessage* reply, int32_t id)
    {
        using Run = void (*)(Self&, STPMessage*, STPMessage*, int32_t);
        static constexpr Run runs[] = {&Endpoint::template runRow<Rows, Self>...};
        runs[id](self, message, reply, id);
    }
};

// The endpoint of one protocol side. Protocol describes it:
//   kGroup, kRole, kVersion   the interface's group, role and version stamp
//   kClassName                named in the receive log's unknown-id record
//   kText                     text bodies (kind 14) rather than binary (15)
//   receiveTable(), kReceiveCount, sendTable(), kSendCount
//   dictionary()              the field dictionary (null for text bodies)
template <class Protocol>
class STPEndpoint : public STPProtocolEndpoint {
protected:
    static constexpr uint32_t kBodyKind = Protocol::kText ? STP_KIND_ASCII : STP_KIND_BINARY;

    STPEndpoint()
    {
        installProtocol(Protocol::kGroup, Protocol::kRole, Protocol::kVersion, Protocol::dictionary(),
                        Protocol::receiveTable(), Protocol::kReceiveCount, Protocol::sendTable(),
                        Protocol::kSendCount);
    }
    ~STPEndpoint() override = default;

    // One received message through the receive table Table: an id outside
    // the receive table is dropped (binary bodies log it); otherwise its row
    // decodes the record, calls the handler on self and, for a request,
    // encodes the reply.
    template <class Table, class Self>
    void receiveByTable(Self& self, STPMessage* message, STPMessage* reply, int32_t id)
    {
        static_assert(Table::kCount == Protocol::kReceiveCount, "one receive row per message");
        if (!message) return;
        if constexpr (Protocol::kText) {
            id = asciiMessageId(message, id);
            if (id < 0) return;
        } else if (!knownReceiveId(id, Protocol::kClassName)) {
            return;
        }
        Table::template run<STPEndpoint>(self, message, reply, id);
    }

    // A one-way send of send row `row`; fields(visitor) visits its fields.
    template <class Fields>
    void sendRow(int32_t row, bool blocking, RetryHandler* retry, STPStatus* status, Fields&& fields)
    {
        sendOneWay<Protocol::kText>(Protocol::dictionary(), row, kBodyKind, blocking, retry, status, fields);
    }

    // A synchronous send of send row `row` (binary bodies): request(visitor)
    // visits the request fields, reply(visitor) the reply's. False when no
    // reply came (the status tells why).
    template <class Request, class Reply>
    bool requestRow(int32_t row, RetryHandler* retry, STPStatus* status, Request&& request, Reply&& reply)
    {
        static_assert(!Protocol::kText, "requests travel in binary bodies");
        return sendRequest(*Protocol::dictionary(), row, retry, status, request, reply);
    }

private:
    template <class...>
    friend struct STPReceiveTable;

    template <class Row, class Self>
    static void runRow(Self& self, STPMessage* message, STPMessage* reply, int32_t id)
    {
        using Record = typename Row::record;
        Record m;
        STPEndpoint& e = self;
        auto deliver = [&] { Row::deliver(self, m); };
        if constexpr (Protocol::kText) {
            e.dispatchAscii(
                message, id, [&](auto& v) { m.fields(v); }, deliver);
        } else if constexpr (STPRequestRecord<Record>) {
            e.dispatchBinary(
                *Protocol::dictionary(), message, reply, id, [&](auto& v) { m.request(v); }, deliver,
                [&](auto& v) { m.reply(v); });
        } else {
            e.dispatchBinary(
                *Protocol::dictionary(), message, reply, id, [&](auto& v) { m.fields(v); }, deliver,
                [](auto&) {});
        }
    }
};
