// In-process transport pairs: two transports of one process that read each
// other's output queue instead of a socket. The two sides may be built
// separately (a service library with its own copy of this code), so they
// exchange only the addresses of the four output-queue fields and a plain
// deliver function taking the transport's id.
#include "shared/stp_transport/stp_transport.h"

bool linkInProcessPair(STPTransport* first, STPTransport* second)
{
    if (!first || !second) return false;
    STPTransport* ends[2] = {first, second};
    for (int i = 0; i < 2; i++) {
        int32_t* start = nullptr;
        int32_t* length = nullptr;
        int32_t* capacity = nullptr;
        uint8_t** buffer = nullptr;
        getInProcessChannel(ends[1 - i], &start, &length, &capacity, &buffer);
        (void)attachInProcessPeer(ends[i], false, start, length, capacity, buffer, nullptr, 0);
    }
    return true;
}

bool createInProcessPair(STPTransport** first, STPTransport** second)
{
    if (!first || !second) return false;
    *first = new STPTransport(kSTPQueueSize);
    *second = new STPTransport(kSTPQueueSize);
    return linkInProcessPair(*first, *second);
}

bool attachInProcessPeer(STPTransport* transport, bool /*unused*/, int32_t* peerStart, int32_t* peerLength,
                         int32_t* peerCapacity, uint8_t** peerBuffer, STPDeliverFunction deliver,
                         uint32_t cookie)
{
    if (!transport) return false;
    transport->inProcess_ = true;
    // The peer takes the output bytes itself: no packet list is kept.
    transport->forgetQueuedPackets();
    transport->connected_ = true;
    transport->peerOutputStart_ = peerStart;
    transport->peerOutputLength_ = peerLength;
    transport->peerOutputCapacity_ = peerCapacity;
    transport->peerOutputBuffer_ = peerBuffer;
    transport->deliverFunction_ = deliver;
    transport->deliverCookie_ = cookie;
    return true;
}

void getInProcessChannel(STPTransport* transport, int32_t** start, int32_t** length, int32_t** capacity,
                         uint8_t*** buffer)
{
    if (transport) transport->output_.exposeFields(start, length, capacity, buffer);
}

void deliverById(uint32_t id)
{
    STPTransport* t = STPTransport::findTransportById(id);
    if (t) t->handleRead(nullptr);
}

bool findInProcessDeliverer(STPTransport* transport, STPDeliverFunction* deliver, uint32_t* cookie)
{
    const bool registered = transport && STPTransport::findTransportById(transport->id_) == transport;
    if (deliver) *deliver = registered ? deliverById : nullptr;
    if (cookie) *cookie = registered ? transport->id_ : 0;
    return registered;
}
