// The router client and the WhiteBoard client as a service router meets
// them: the input is what a router sends to this process, fed into the
// proxy's transport through an in-process channel. The input is a list of
// chunks, each a little-endian u32 length and that many bytes of the
// router's stream (whole or partial STP packets; a last chunk cut short is
// taken as far as it goes). The proxy runs what this program runs, and every
// wait it makes hands it the next chunk (no clock is involved: a wait with no
// chunk left gives up):
//   1. start-up on the transport: negotiation, the plug-in id, the working
//      directory, the service list (one service factory is registered), the
//      persistence setting; events that arrive meanwhile are handled
//   2. once started, the WhiteBoard client connects through the router
//      (RequestServiceConnection, ConnectionReplyEvent, its own negotiation),
//      joins a group and waits for its values (Changes), then publishes one
//   3. the proxy asks the router for its location, a plug-in's working
//      directory, the count of persistent services and the plug-ins
//      connected, and sends a log-dump, a debugging and a shut-down request
//   4. the chunks left are delivered, and everything is torn down.
// Everything the proxy sends is cut into packets by hand; a packet that is
// not well formed is a finding. What the router could ask for outside this
// process (starting programs, loading libraries, connecting to addresses,
// writing event logs to a directory, ending the process) is kept from
// happening: those requests reach their refusal paths instead. Seeds come
// from make_seeds.py; seeds named bad_* are meant to fail start-up.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_harness.h"
#include "../fuzz_scratch.h"
#include "../fuzz_stp_channel.h"
#include "../fuzz_verdict.h"
#include "services/servicerouter_proxy/servicerouter_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "services/servicerouter_proxy/whiteboard.h"
#include "shared/gen_alloc.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_protocol_endpoint.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

KVT_FUZZ_HARNESS void quiet(uint32_t, const char*, va_list) {}
KVT_FUZZ_HARNESS void noExit(int32_t) {}

constexpr size_t kMaxInput = 1u << 20;
constexpr int32_t kQueueSize = 2048;
// Waits allowed after the last chunk was delivered.
constexpr int kIdleWaits = 2;

// The router's end of the channel: the chunks of the input, handed over one
// per wait.
class Router {
public:
    KVT_FUZZ_HARNESS Router(const uint8_t* data, size_t size)
    {
        size_t at = 0;
        while (at < size) {
            if (size - at < 4) {
                wellFormed = false;
                break;
            }
            size_t n = kvt_fuzz::wireLe32(data + at);
            at += 4;
            if (n > size - at) {
                wellFormed = false;
                n = size - at;
            }
            chunks_.emplace_back(data + at, data + at + n);
            at += n;
        }
    }
    KVT_FUZZ_HARNESS void attach(STPTransport* t)
    {
        transport_ = t;
        (void)attachInProcessPeer(t, false, &start_, &length_, &capacity_, &buffer_, nullptr, 0);
    }
    KVT_FUZZ_HARNESS bool hasMore() const { return next_ < chunks_.size(); }
    // Hands over the next chunk (if any) and lets the proxy read.
    KVT_FUZZ_HARNESS void deliver()
    {
        if (hasMore()) {
            std::vector<uint8_t>& c = chunks_[next_++];
            buffer_ = c.data();
            start_ = 0;
            length_ = static_cast<int32_t>(c.size());
            capacity_ = length_;
        }
        if (transport_ && !transport_->isClosed()) transport_->serviceOnce(0, nullptr);
        drain();
    }
    // Cuts what the proxy sent into packets and drops it.
    KVT_FUZZ_HARNESS void drain()
    {
        if (transport_) kvt_fuzz::drainChannel(transport_);
    }
    KVT_FUZZ_HARNESS void detach() { length_ = 0; }

    bool wellFormed = true;

private:
    std::vector<std::vector<uint8_t>> chunks_;
    size_t next_ = 0;
    STPTransport* transport_ = nullptr;
    int32_t start_ = 0;
    int32_t length_ = 0;
    int32_t capacity_ = 0;
    uint8_t* buffer_ = nullptr;
};

// Every wait of the proxy and the WhiteBoard client: the next chunk. It
// gives up a few waits after the last one (and as soon as a condition, such
// as a connection gone down, says so).
class ChunkRetry : public RetryHandler {
public:
    KVT_FUZZ_HARNESS explicit ChunkRetry(Router* router) : router_(router) {}
    KVT_FUZZ_HARNESS void startOp() override
    {
        RetryHandler::startOp();
        idle_ = 0;
    }
    KVT_FUZZ_HARNESS bool retryOp() override
    {
        if (!RetryHandler::retryOp()) return false;
        return router_->hasMore() || idle_ < kIdleWaits;
    }
    KVT_FUZZ_HARNESS void wait() override
    {
        if (!router_->hasMore()) ++idle_;
        router_->deliver();
    }

private:
    Router* router_;
    int idle_ = 0;
};

// The proxy with the requests that would reach outside this process sent
// to their refusals.
class FuzzProxy : public ServiceRouter_Proxy {
public:
    KVT_FUZZ_HARNESS void StartPlugin(const ServiceRouterStringList& args, uint32_t cookie,
                                      const char* working_dir, const ServiceRouterStringList& envs) override
    {
        // Fewer than seven arguments are refused before anything starts.
        ServiceRouterStringList none{0, nullptr};
        ServiceRouter_Proxy::StartPlugin(args.count < 7 ? args : none, cookie, working_dir, envs);
    }
    KVT_FUZZ_HARNESS void RequestLogDump(const char* reason, bool trace, const char* trace_filename,
                                         const char* history_dir, uint64_t history_buf_size) override
    {
        ServiceRouter_Proxy::RequestLogDump(reason, trace, trace_filename, nullptr,
                                            history_buf_size > kMaxLogSize ? ~uint64_t{0} : history_buf_size);
        (void)history_dir;
    }
    KVT_FUZZ_HARNESS void ConnectionRequestedEvent(uint32_t requesting_plugin_id,
                                                   uint32_t requesting_plugin_pid, uint32_t serviceRN,
                                                   uint32_t remoteRN,
                                                   const ServiceRouterStringList& name_value_pairs,
                                                   bool direct_connect, uint32_t, const char*) override
    {
        // A direct connection without a port is refused before connecting.
        ServiceRouter_Proxy::ConnectionRequestedEvent(requesting_plugin_id, requesting_plugin_pid, serviceRN,
                                                      remoteRN, name_value_pairs, direct_connect, 0, nullptr);
    }
    KVT_FUZZ_HARNESS void ConnectionReplyEvent(const char* serviceName, uint32_t localRN, bool wasFound,
                                               bool is_shared_object, bool wasAccepted, uint32_t serviceRN,
                                               uint32_t plugin_id, uint32_t plugin_pid,
                                               const char* shared_object_name, uint32_t client_cookie,
                                               const char* error_msg) override
    {
        // A library that is not there: the loading fails. The name is a path
        // (into the empty scratch directory), so that the loader opens that
        // file only instead of mapping and unmapping its cache of library
        // names for each of the three names tried.
        (void)shared_object_name;
        ServiceRouter_Proxy::ConnectionReplyEvent(
            serviceName, localRN, wasFound, is_shared_object, wasAccepted, serviceRN, plugin_id, plugin_pid,
            is_shared_object ? "./kvt_fuzz_no_such_library" : nullptr, client_cookie, error_msg);
    }
    KVT_FUZZ_HARNESS void ShutdownNowEvent(const char* message) override
    {
        ServiceRouter_Proxy::ShutdownNowEvent(message);  // gen_exit_hook returns here
    }

private:
    static constexpr uint64_t kMaxLogSize = 1u << 20;
};

// A served service of this process: a plain endpoint of a text protocol
// with no messages, enough for the router to connect a client to it.
class EchoService : public STPProtocolEndpoint {
public:
    KVT_FUZZ_HARNESS EchoService(STPTransport* transport, uint32_t localRN, uint32_t remoteRN)
    {
        installProtocol("FuzzEcho", "service", "1", nullptr, nullptr, 0, nullptr, 0);
        setTransport(transport, localRN, remoteRN, 0);
    }
};

class EchoFactory : public ServiceFactory {
public:
    KVT_FUZZ_HARNESS explicit EchoFactory(ServiceRouter_Proxy* proxy) : ServiceFactory(proxy, "FuzzEcho", 2)
    {
    }
    KVT_FUZZ_HARNESS STPSpecClass* createService(STPTransport* transport, uint32_t serviceRN,
                                                 uint32_t remoteRN) override
    {
        return new EchoService(transport, serviceRN, remoteRN);
    }
};

}  // namespace

KVT_FUZZ_HARNESS extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return -1;
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    gen_exit_hook = noExit;
    static const std::string scratch = kvt_fuzz::scratchDir("servicerouter_client");
    static const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || chdir(scratch.c_str()) != 0) abort();

    Router router(data, size);
    ChunkRetry retry(&router);
    auto* transport = new STPTransport(kQueueSize);
    router.attach(transport);
    // The proxy is this input's own (not the process's one), so that the
    // requests above can be kept inside; the WhiteBoard client connects
    // through it as WhiteBoard::connect does through the process's one.
    auto* proxy = new FuzzProxy;
    auto* factory = new EchoFactory(proxy);
    const bool started = proxy->startupOnTransport(false, transport, &retry);
    router.drain();
    kvt_fuzz::verdict(router.wellFormed && started && proxy->getPluginId() != -1);
    // The WhiteBoard client, with a reference of the target's own that it
    // gives back once the router is gone (below).
    WhiteBoard* heldWb = nullptr;
    if (started) {
        WhiteBoard* wb = WhiteBoard::get();
        heldWb = wb;
        wb->addRef();
        if (proxy->requestServiceConnection("WhiteBoard", wb, nullptr, nullptr, &retry, nullptr, false, false,
                                            false, false, nullptr)) {
            wb->markConnected();
            (void)wb->registerGroup("fuzz", true, false, nullptr, false, true);
            (void)wb->requestChangesInGroup("fuzz", &retry, true);
            (void)wb->setBoolValue("fuzz", "seen", true, true);
            bool flag = false;
            (void)wb->getBoolValue("fuzz", "flag", &flag);
            router.drain();
        }
        const char* host = nullptr;
        int32_t port = 0;
        (void)proxy->getRouterLocation(&host, &port, &retry);
        (void)proxy->valueOfNameOnPlugin(7, "cwd", &retry);
        int32_t total = 0;
        (void)proxy->numPersistentServices(&retry, &total);
        ConnectedPluginInfoList plugins;
        if (proxy->getConnectedPluginInfo(&retry, &plugins)) ConnectedPluginInfoList_free(&plugins);
        (void)proxy->dumpPluginLog(7, "fuzz", false, nullptr, nullptr, 0);
        (void)proxy->debugPlugin("other", true);
        (void)proxy->shutdownRouter("fuzz");
        if (WhiteBoard* wb2 = WhiteBoard::peek()) (void)proxy->dropServiceConnection(wb2, nullptr, true);
    }
    while (router.hasMore()) router.deliver();

    WhiteBoard::disconnect();
    router.drain();
    proxy->stop(nullptr);
    router.drain();
    // The router goes before the last references do, as a router that ends
    // its link: requests that it sent and the endpoints still hold back for
    // a later transaction can no longer come, and each endpoint goes with
    // its owner's release instead of living on with this input's link.
    router.detach();
    transport->close(nullptr);
    if (heldWb) heldWb->release();
    proxy->release();
    delete factory;
    transport->release();
    if (fchdir(home) != 0) abort();
    return 0;
}
