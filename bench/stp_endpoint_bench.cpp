// Request/reply round trips through two service endpoints over a loopback
// TCP connection: the client sends a binary request with one field and
// waits for the reply, which the server's handler fills. Both transports
// are served by the waits of the one thread, as in the program.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>

#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_socket.h"
#include "shared/stp_transport/stp_specclass.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

// The one message kind of the interface; Client and Server install it in opposite slots of
// installInterface, and the loop sends it under the id of the client's first send row.
const STPMessageDesc kAsk[] = {{"Ask", "Count:%u4% | Count:%u4% ", 0, 0x1}};
const char* const kTags[] = {"Count"};

class Client : public STPSpecClass {
public:
    Client() { installInterface("Bench", "client", "1", kTags, 1, nullptr, 0, kAsk, 1); }
    // Local 1 and remote 2 mirror the server's 2 and 1, and match the first two arguments of
    // newBinaryMessage in the loop.
    uint32_t defaultLocalRN() override { return 1; }
    uint32_t defaultRemoteRN() override { return 2; }
};

class Server : public STPSpecClass {
public:
    Server() { installInterface("Bench", "server", "1", kTags, 1, kAsk, 1, nullptr, 0); }
    uint32_t defaultLocalRN() override { return 2; }
    uint32_t defaultRemoteRN() override { return 1; }
    void receiveBinaryMessage(STPMessage* m, STPMessage* reply, int32_t) override
    {
        // The reply carries the request's first field plus one, so the loop's value counts round
        // trips: after three iterations it reads 3.
        if (reply) reply->binPutU4(0, m->binGetU4(0) + 1);
    }
};

// Each wait serves the server's end without waiting, then the client's.
class PumpRetry : public RetryHandler {
public:
    PumpRetry(STPTransport* server, STPTransport* client) : server_(server), client_(client) {}
    // Returns false as soon as either transport is closed.
    bool retryOp() override { return !server_->isClosed() && !client_->isClosed(); }
    void wait() override
    {
        // The server end goes first with a timeout of 0, so a request already written is answered
        // before the client end waits, with a timeout of 1, for the reply.
        server_->serviceOnce(0, nullptr);
        client_->serviceOnce(1, nullptr);
    }

private:
    STPTransport* server_;
    STPTransport* client_;
};

void BM_EndpointRoundTripLoopback(benchmark::State& state)
{
    STPStatus st;
    uint32_t port = 0;
    // Port 0 on entry; the call stores the port actually bound, which connect uses next.
    const int32_t listenFd = getListenSocketAnyPort(&port, &st, true);
    if (listenFd < 0) {
        state.SkipWithError("no listening socket");
        return;
    }
    auto* clientT = new STPTransport(kSTPQueueSize);
    auto* serverT = new STPTransport(kSTPQueueSize);
    clientT->connect("127.0.0.1", static_cast<uint16_t>(port), &st);
    // The accept is only tried when connect succeeded; -1 otherwise sends both cases to the same
    // skip.
    const int32_t accepted = st.code == 0 ? acceptClient(listenFd, true, &st) : -1;
    if (accepted < 0) {
        state.SkipWithError("no connection");
        close(listenFd);
        clientT->release();
        serverT->release();
        return;
    }
    serverT->bindFD(accepted, &st);
    auto* client = new Client();
    auto* server = new Server();
    client->setTransport(clientT, 0, 0, 0);
    server->setTransport(serverT, 0, 0, 0);
    // Both ends skip negotiation before the first message is sent.
    client->skipNegotiation();
    server->skipNegotiation();
    PumpRetry pump(serverT, clientT);

    uint32_t value = 0;
    for (auto _ : state) {
        STPMessage* m = clientT->newBinaryMessage(1, 2, STP_KIND_BINARY, client->getSendRow(0)->id, 0x1);
        m->binPutU4(0, value);
        // A sequence of 0 marks a failed send, and the loop then skips with st.text; the message
        // is deleted either way once sent.
        const uint32_t seq = clientT->sendMessage(m, &pump, &st).isOk() ? m->sequence : 0;
        delete m;
        STPMessage* reply = seq ? clientT->awaitResponse(seq, &pump, nullptr, &st) : nullptr;
        if (!reply) {
            state.SkipWithError(st.text);
            break;
        }
        value = reply->binGetU4(0);
        delete reply;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    benchmark::DoNotOptimize(value);
    // The endpoints are released first, then both transports are closed and released.
    client->release();
    server->release();
    clientT->close(nullptr);
    serverT->close(nullptr);
    clientT->release();
    serverT->release();
}
BENCHMARK(BM_EndpointRoundTripLoopback)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
