// The router proxy's kept connections of one kind (the established ones, or
// the served ones still in set-up): their records in the order they were
// added, found by endpoint and by their pair of resource numbers without a
// walk over all of them, and taken out without moving the others. A router
// that ends thousands of connections at once costs the proxy a lookup per
// connection, not a walk over every connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>

class ServiceConnectionRecord;
class STPSpecClass;

class ServiceConnectionTable {
public:
    // Appends the record. Its endpoint's resource numbers are read now: they
    // do not change while the record is kept (an endpoint gets them from
    // setTransport before its record is made).
    void add(ServiceConnectionRecord* record);
    // Takes the record out (it is not deleted); false when it is not here.
    bool remove(ServiceConnectionRecord* record);
    // The first record, in order, whose endpoint has the local and remote
    // resource numbers; null when none has (a record without an endpoint
    // has none).
    ServiceConnectionRecord* findByPair(uint32_t localRN, uint32_t remoteRN) const;
    // The first record, in order, of the endpoint (null matches a record
    // without one); null when there is none.
    ServiceConnectionRecord* findByEndpoint(const STPSpecClass* endpoint) const;

    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    ServiceConnectionRecord* front() const { return order_.empty() ? nullptr : order_.begin()->second; }
    // Every record in order, by the number it was added under.
    const std::map<uint64_t, ServiceConnectionRecord*>& records() const { return order_; }

private:
    // Where a kept record stands in each index.
    struct Place {
        uint64_t seq = 0;
        uintptr_t endpoint = 0;
        bool hasPair = false;
        uint32_t localRN = 0;
        uint32_t remoteRN = 0;
    };
    uint64_t nextSeq_ = 0;
    std::map<uint64_t, ServiceConnectionRecord*> order_;
    std::map<const ServiceConnectionRecord*, Place> places_;
    // (local RN, remote RN, order) and (endpoint address, order): the first
    // entry of a key is the record that comes first in order.
    std::map<std::tuple<uint32_t, uint32_t, uint64_t>, ServiceConnectionRecord*> byPair_;
    std::map<std::pair<uintptr_t, uint64_t>, ServiceConnectionRecord*> byEndpoint_;
};
