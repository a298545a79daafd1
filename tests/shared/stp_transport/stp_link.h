// Two transports of one process linked as an in-process pair, each side
// with the other's deliver function, so that a send is read by the peer
// before it returns.
#pragma once

#include "shared/stp_transport/stp_transport.h"

namespace stp_test {

struct Link {
    STPTransport* a = nullptr;
    STPTransport* b = nullptr;

    explicit Link(bool withDeliverers = true)
    {
        (void)createInProcessPair(&a, &b);
        if (withDeliverers) {
            attach(a, b);
            attach(b, a);
        }
    }
    ~Link()
    {
        a->release();
        b->release();
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // self reads peer's output queue and calls peer's deliver function.
    static void attach(STPTransport* self, STPTransport* peer)
    {
        int32_t* start = nullptr;
        int32_t* length = nullptr;
        int32_t* capacity = nullptr;
        uint8_t** buffer = nullptr;
        getInProcessChannel(peer, &start, &length, &capacity, &buffer);
        STPDeliverFunction deliver = nullptr;
        uint32_t cookie = 0;
        (void)findInProcessDeliverer(peer, &deliver, &cookie);
        (void)attachInProcessPeer(self, false, start, length, capacity, buffer, deliver, cookie);
    }
};

}  // namespace stp_test
