// The router proxy's tables of kept connections.
#include "services/servicerouter_proxy/servicerouter_connection_table.h"

#include "services/servicerouter_proxy/servicerouter_proxy.h"

// Files each record in four ordered maps that are kept in step: order_ by a sequence number from
// nextSeq_, byEndpoint_ and byPair_ keyed by the lookup value plus that number, and places_ from
// the record to the keys it was filed under. add files a record in all four maps, and remove uses
// places_ to erase exactly those keys. A lookup runs lower_bound from sequence 0 for its key, so
// it finds the earliest-added match.
void ServiceConnectionTable::add(ServiceConnectionRecord* record)
{
    Place place;
    // Sequence numbers are never reused, so a record added again goes to the end of the order.
    place.seq = nextSeq_++;
    const STPSpecClass* endpoint = record->getEndpoint();
    place.endpoint = reinterpret_cast<uintptr_t>(endpoint);
    if (endpoint) {
        place.hasPair = true;
        place.localRN = endpoint->getLocalRN();
        place.remoteRN = endpoint->getRemoteRN();
        // Only records with an endpoint go into byPair_; hasPair lets remove know whether to erase
        // from it.
        byPair_.emplace(std::make_tuple(place.localRN, place.remoteRN, place.seq), record);
    }
    byEndpoint_.emplace(std::make_pair(place.endpoint, place.seq), record);
    order_.emplace(place.seq, record);
    places_.emplace(record, place);
}

bool ServiceConnectionTable::remove(ServiceConnectionRecord* record)
{
    auto it = places_.find(record);
    if (it == places_.end()) return false;
    const Place& place = it->second;
    if (place.hasPair) byPair_.erase(std::make_tuple(place.localRN, place.remoteRN, place.seq));
    byEndpoint_.erase(std::make_pair(place.endpoint, place.seq));
    order_.erase(place.seq);
    places_.erase(it);
    return true;
}

ServiceConnectionRecord* ServiceConnectionTable::findByPair(uint32_t localRN, uint32_t remoteRN) const
{
    // Sequence 0 sorts first, so lower_bound lands on the earliest entry for this pair if there is
    // one; the checks below reject an entry that belongs to the next pair.
    auto it = byPair_.lower_bound(std::make_tuple(localRN, remoteRN, uint64_t{0}));
    if (it == byPair_.end() || std::get<0>(it->first) != localRN || std::get<1>(it->first) != remoteRN)
        return nullptr;
    return it->second;
}

ServiceConnectionRecord* ServiceConnectionTable::findByEndpoint(const STPSpecClass* endpoint) const
{
    const uintptr_t key = reinterpret_cast<uintptr_t>(endpoint);
    auto it = byEndpoint_.lower_bound(std::make_pair(key, uint64_t{0}));
    if (it == byEndpoint_.end() || it->first.first != key) return nullptr;
    return it->second;
}
