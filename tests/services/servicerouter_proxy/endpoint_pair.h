// Two endpoints of one small protocol on an in-process link: the served one
// (local) and the client's (peer), each bound to the other's resource
// numbers. The router proxy's tests serve connections through them.
#pragma once

#include <cstdint>

#include "shared/stp_transport/stp_link.h"
#include "shared/stp_transport/test_endpoint.h"

namespace proxy_test {

inline stp_test::Interface testInterface()
{
    stp_test::Interface i;
    i.tags = {"a"};
    i.receive = {{"Ping", "a:%u4% ", 0, 0x12}};
    i.send = {{"Ping", "a:%u4% ", 0, 0x12}};
    return i;
}

struct EndpointPair {
    stp_test::Link link;
    stp_test::TestEndpoint* local = new stp_test::TestEndpoint(testInterface());
    stp_test::TestEndpoint* peer = new stp_test::TestEndpoint(testInterface());
    EndpointPair(uint32_t localRN, uint32_t remoteRN)
    {
        local->setTransport(link.a, localRN, remoteRN, 0);
        peer->setTransport(link.b, remoteRN, localRN, 0);
    }
    ~EndpointPair()
    {
        local->setTransport(nullptr, 0, 0, 0);
        peer->setTransport(nullptr, 0, 0, 0);
        local->release();
        peer->release();
    }
    EndpointPair(const EndpointPair&) = delete;
    EndpointPair& operator=(const EndpointPair&) = delete;
};

}  // namespace proxy_test
