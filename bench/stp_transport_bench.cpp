// The transport connection: cutting many small packets out of one large
// read (must be linear in the packet count), one-way packets per second
// and request/reply round trips through a TCP loopback pair.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"

// The input buffer of a transport, filled directly as one recv would.
struct STPTransportTestAccess {
    // Returns the transport's private input queue, so a benchmark can fill it without a socket.
    static STPByteQueue& input(STPTransport* t) { return t->input_; }
};

namespace {

class Counter : public ResponseListener {
public:
    // Counts every delivery and keeps the last sequence; returning true takes the message as
    // handled.
    bool deliver(STPMessage* m, bool) override
    {
        ++count;
        last = m->sequence;
        return true;
    }
    const char* listenerName() override { return "bench"; }
    const char* messageName(const STPMessage*) override { return nullptr; }
    int64_t count = 0;
    uint32_t last = 0;
};

std::vector<uint8_t> smallPackets(int64_t n)
{
    std::vector<uint8_t> stream;
    stream.reserve(static_cast<size_t>(n) * 52);
    for (int64_t i = 0; i < n; ++i) {
        // The same pair 1, 2 and kind as the listener added in the benchmark, so every packet is
        // routed to it; finishHeader gets a value of its own per packet: 2, 3, 4 and on.
        STPMessage m(1, 2, STP_KIND_BINARY, 3, 0, STP_FLAG_ONE_WAY, 0x10001, 1);
        m.binPutU4(1, static_cast<uint32_t>(i));
        m.finishHeader(static_cast<uint32_t>(i + 2));
        uint32_t h = 0;
        uint32_t b = 0;
        const uint8_t* p = m.getRaw(&h, &b);
        stream.insert(stream.end(), p, p + h + b);
    }
    return stream;
}

// All packets arrive in one read; processInput cuts and routes each.
void BM_CutSmallPacketsFromOneRead(benchmark::State& state)
{
    const int64_t n = state.range(0);
    const std::vector<uint8_t> stream = smallPackets(n);
    for (auto _ : state) {
        // Only processInput is timed: creating the transport, adding the listener, filling the
        // input, checking and releasing are paused out.
        state.PauseTiming();
        auto* t = new STPTransport();
        Counter c;
        t->addListener(1, 2, &c, STP_KIND_BINARY);
        // The whole stream goes in at once, so one processInput call faces all n packets, as after
        // a single large recv.
        if (!STPTransportTestAccess::input(t).appendInput(stream.data(), static_cast<int32_t>(stream.size())))
            state.SkipWithError("append");
        state.ResumeTiming();
        t->processInput(nullptr);
        state.PauseTiming();
        // Every one of the n packets must reach the listener exactly once.
        if (c.count != n) state.SkipWithError("lost packets");
        t->removeListener(&c);
        t->release();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    state.SetComplexityN(n);
}
// The 10000 and 100000 cases are fitted to a linear curve in n.
BENCHMARK(BM_CutSmallPacketsFromOneRead)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

// A TCP loopback pair: both ends bound to transports.
struct Loopback {
    STPTransport* a = nullptr;
    STPTransport* b = nullptr;

    // On any failing socket call a and b stay null, which each benchmark checks before use.
    Loopback()
    {
        const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(ls, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(ls, 1) != 0 ||
            getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        const int cs = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(cs, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        // The listening socket is closed once the one connection is accepted.
        const int ss = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(ls);
        const int one = 1;
        // TCP_NODELAY sends small packets without delay, and non-blocking ends let the single
        // thread's reads and writes return instead of waiting.
        for (int fd : {cs, ss}) {
            (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        a = new STPTransport();
        b = new STPTransport();
        // a owns the connecting end and b the accepted one.
        a->bindFD(cs, nullptr);
        b->bindFD(ss, nullptr);
    }
    ~Loopback()
    {
        if (a) a->release();
        if (b) b->release();
    }
};

// Batches of one-way packets from a to b; with many:1 both ends are links
// of many connections, which keep the list of queued packets per
// connection (the router link).
void BM_LoopbackOneWayPackets(benchmark::State& state)
{
    Loopback pair;
    if (!pair.a) {
        state.SkipWithError("loopback");
        return;
    }
    // Both ends switch together, from range(0).
    pair.a->setCarriesManyConnections(state.range(0) != 0);
    pair.b->setCarriesManyConnections(state.range(0) != 0);
    Counter c;
    pair.b->addListener(1, 2, &c, STP_KIND_BINARY);
    constexpr int kBatch = 1000;
    for (auto _ : state) {
        // The count is cumulative across iterations, so the goal is the count so far plus one
        // batch.
        const int64_t want = c.count + kBatch;
        for (int i = 0; i < kBatch; ++i) {
            STPMessage m(1, 2, STP_KIND_BINARY, 3, 0, STP_FLAG_ONE_WAY, 0x10001, 1);
            m.binPutU4(1, static_cast<uint32_t>(i));
            (void)pair.a->enqueueMessage(&m);
        }
        // Alternates flushing a's pending output with serving b (timeout 10) until the whole batch
        // arrived; a closed b ends the benchmark instead of looping forever.
        while (c.count < want) {
            if (pair.a->hasPendingOutput()) pair.a->handleWrite(nullptr);
            pair.b->serviceOnce(10, nullptr);
            if (pair.b->isClosed()) {
                state.SkipWithError("closed");
                return;
            }
        }
    }
    pair.b->removeListener(&c);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_LoopbackOneWayPackets)->ArgName("many")->Arg(0)->Arg(1);

// b answers every request of a; one request and its reply per iteration,
// with the 50th and 99th percentile of the round trips as counters.
class Answerer : public ResponseListener {
public:
    explicit Answerer(STPTransport* t) : t_(t) {}
    bool deliver(STPMessage* m, bool) override
    {
        // The reply swaps the pair to 2, 1 and carries the request's sequence, so a can match it
        // to its wait.
        STPMessage* reply = t_->newReply(2, 1, m->sequence, 0);
        reply->binPutU4(1, 1);
        (void)t_->sendReply(reply, 2, nullptr);
        delete reply;
        ++answered;
        return true;
    }
    const char* listenerName() override { return "bench"; }
    const char* messageName(const STPMessage*) override { return nullptr; }

    int64_t answered = 0;

private:
    STPTransport* t_;
};

void BM_LoopbackRoundTrip(benchmark::State& state)
{
    Loopback pair;
    if (!pair.a) {
        state.SkipWithError("loopback");
        return;
    }
    Answerer answer(pair.b);
    pair.b->addListener(1, 2, &answer, STP_KIND_BINARY);
    // One round-trip time in microseconds per iteration, for the percentiles.
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        STPMessage* m = pair.a->newMessage(1, 2, STP_KIND_BINARY, 3, STP_FLAG_WANTS_REPLY);
        m->binPutU4(1, 7);
        const uint32_t seq = pair.a->sendMessage(m, nullptr, nullptr).isOk() ? m->sequence : 0;
        delete m;
        // The answering side runs in this thread: one pass reads and answers.
        const int64_t want = answer.answered + 1;
        // b is served until it has answered this request and flushed the reply, or until it
        // disconnects.
        while (pair.b->isConnected() && (answer.answered < want || pair.b->hasPendingOutput()))
            pair.b->serviceOnce(10, nullptr);
        // a's wait for the reply is bounded by a retry handler given 5000.
        TimeoutSTPRetryHandler retry(pair.a, 5000);
        STPMessage* reply = pair.a->awaitResponse(seq, &retry, nullptr, nullptr);
        if (!reply) {
            state.SkipWithError("no reply");
            break;
        }
        delete reply;
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    pair.b->removeListener(&answer);
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        // Sorted samples: p50 is at index size/2 and p99 at size*99/100 capped at the last, so
        // 1000 samples give indexes 500 and 990, and 50 give 25 and 49.
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}
BENCHMARK(BM_LoopbackRoundTrip);

}  // namespace

BENCHMARK_MAIN();
