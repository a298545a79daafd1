// The router announces N trace-server connections to the service and then
// drops them all, through the proxy's handlers of the two router events,
// as a router that lost many trace servers at once does. Service mode
// serves every connection from one thread: what the drops cost, every
// other trace server waits for.
//  - BM_RouterAnnounceAndDrop/N/established: N ConnectionRequestedEvents
//    for the service's RN (each makes the program's front end,
//    TracePluginSTP, and answers on the router link), then N
//    ConnectionDroppedEvents and one turn of the event loop that finishes
//    what the drops left (the negotiator's idle pass, the timers). With
//    established 0 the connections are still negotiating when they are
//    dropped (their peers never answered), with 1 they are established
//    (a connection of the process to itself needs no negotiation).
//    Counters: announce_us and drop_us per connection. The time per
//    connection is to stay flat as N grows.
//  - BM_IdleTimersRemoveEach: N listeners each with a timer, then each
//    removed (the end of a connection removes its timers).
// Run pinned to one core:
//   taskset -c 2 build-release/bin/bench_router_drops
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_stp.h"
#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/stp_transport/stp_socket.h"

// The proxy's service table, which only the router's RNBlockReservedEvent
// fills (after a negotiation this benchmark does not play).
struct ServiceRouterProxyTestAccess {
    static void serve(ServiceRouter_Proxy* proxy, uint32_t rn, ServiceFactory* factory)
    {
        proxy->factoriesByRN[rn] = factory;
        proxy->ownRNs[rn] = true;
    }
};

namespace {

constexpr uint32_t kServiceRN = 100;
constexpr uint32_t kOwnPluginId = 5;
constexpr uint32_t kTraceServerPluginId = 9;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The global proxy on a loopback router link whose far end (a plain
// socket) this side reads and discards.
struct RouterLink {
    RouterLink()
    {
        STPStatus st;
        uint32_t port = 0;
        const int32_t listenFd = getListenSocketAnyPort(&port, &st, true);
        if (listenFd < 0) return;
        factory = new TracePlugin_ServiceFactory();  // makes the global proxy
        proxy = ServiceRouter_Proxy::getGlobal();
        if (proxy && proxy->connectToRouterAt("127.0.0.1", static_cast<int32_t>(port), 0))
            routerFd = acceptClient(listenFd, true, &st);
        close(listenFd);
        if (routerFd < 0) return;
        proxy->skipNegotiation();
        proxy->PluginId(kOwnPluginId);
        ServiceRouterProxyTestAccess::serve(proxy, kServiceRN, factory);
        ok = true;
    }
    ~RouterLink()
    {
        pump();
        if (routerFd >= 0) close(routerFd);
        ServiceRouter_Proxy::destroyGlobal(false);
        delete factory;
        ServiceFactory::clearRegistryForTesting();
    }
    RouterLink(const RouterLink&) = delete;
    RouterLink& operator=(const RouterLink&) = delete;

    // One turn of the event loop without waiting, then what the proxy wrote
    // read and thrown away.
    void pump()
    {
        if (IdleNotifier* n = IdleNotifier::get()) {
            n->notifyIdle(false);
            n->notifyTimers(false);
            n->notifySocketActivity(0, true, false);
        }
        uint8_t sink[65536];
        while (routerFd >= 0 && recv(routerFd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }

    bool ok = false;
    int32_t routerFd = -1;
    TracePlugin_ServiceFactory* factory = nullptr;
    ServiceRouter_Proxy* proxy = nullptr;
};

void BM_RouterAnnounceAndDrop(benchmark::State& state)
{
    const auto n = static_cast<uint32_t>(state.range(0));
    const bool established = state.range(1) != 0;
    RouterLink link;
    if (!link.ok) {
        state.SkipWithError("no router link");
        return;
    }
    const ServiceRouterStringList none{};
    const uint32_t plugin = established ? kOwnPluginId : kTraceServerPluginId;
    double announce = 0, drop = 0;
    // One round: the seconds its announcements and its drops took.
    auto round = [&](double* announced, double* dropped) {
        Clock::time_point start = Clock::now();
        for (uint32_t i = 0; i < n; ++i) {
            link.proxy->ConnectionRequestedEvent(plugin, 77, kServiceRN, 1000 + i, none, false, 0, nullptr);
            // The router's packets come some hundred to a read; the loop
            // turns between reads.
            if (i % 256 == 255) link.pump();
        }
        link.pump();
        *announced += secondsSince(start);
        if (link.proxy->numConnections() != static_cast<int32_t>(n)) state.SkipWithError("not all announced");
        start = Clock::now();
        for (uint32_t i = 0; i < n; ++i) {
            link.proxy->ConnectionDroppedEvent(kServiceRN, 1000 + i);
            if (i % 256 == 255) link.pump();
        }
        link.pump();
        *dropped += secondsSince(start);
        if (link.proxy->numConnections() != 0) state.SkipWithError("not all dropped");
    };
    // An untimed round first: the first one takes its memory fresh from the
    // system, which would be counted for a large N (one round) and averaged
    // away for a small one (many rounds).
    double unused = 0;
    round(&unused, &unused);
    for (auto _ : state) round(&announce, &drop);
    const double connections = static_cast<double>(state.iterations()) * n;
    state.SetItemsProcessed(static_cast<int64_t>(connections));
    state.counters["announce_us"] = announce / connections * 1e6;
    state.counters["drop_us"] = drop / connections * 1e6;
    state.counters["per_connection_us"] = (announce + drop) / connections * 1e6;
}
BENCHMARK(BM_RouterAnnounceAndDrop)
    ->ArgNames({"n", "established"})
    ->ArgsProduct({{1000, 2000, 4000, 8000, 16000}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

class NullTimer : public TimerListener {
public:
    void timerExpired(int64_t) override {}
};

void BM_IdleTimersRemoveEach(benchmark::State& state)
{
    const auto n = static_cast<size_t>(state.range(0));
    IdleNotifier notifier;
    std::vector<NullTimer> timers(n);
    for (auto _ : state) {
        for (NullTimer& t : timers) notifier.addTimer(&t, 60000);
        for (NullTimer& t : timers) benchmark::DoNotOptimize(notifier.removeTimer(&t));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_IdleTimersRemoveEach)->RangeMultiplier(2)->Range(1000, 16000);

}  // namespace

BENCHMARK_MAIN();
