// The common body of protocol endpoints: the receive dispatcher of binary
// protocols, one-way sends and synchronous sends, each driven by the visit
// functions of the protocol definition (stp_protocol.h). A protocol side
// derives from STPProtocolEndpoint, installs its tables in its constructor
// and writes one handler call per received message and one send operation
// per sent message in terms of these helpers. It adds no data of its own.
//
// Log records: "RECV: " + name + ": " + fields + "\n" for each received
// message and each reply a synchronous send receives, "REPLY: " for the
// reply a handler gives, and the fields of "SEND: " records (which send()
// begins). Every dispatch and send runs inside a "Stack" scope named by the
// message's channel name.
#pragma once

#include <cstdint>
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
                    if (blocking)
                        (void)transport->sendMessage(message, retry, status);
                    else
                        (void)transport->enqueueMessage(message);
                    delete message;
                }
                (void)endSend(row, blocking, retry, &condition, -1);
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
                const uint32_t sequence = transport->sendMessage(message, retry, status);
                delete message;
                if (endSend(row, true, retry, &condition, static_cast<int32_t>(sequence))) {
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
