// Helpers of the plug-in core tests: product-switch overrides, the peer view
// of shared-memory segments (from the test support), a fake client and a
// minimal decoder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"
#include "support/shm_peer.h"
#include "support/test_support.h"

namespace core_test {

// Sets product-switch slots for the life of the object; their previous
// values are put back afterwards. (The test program starts with the table's
// defaults, as the program does after start-up.)
class ProductSwitchGuard {
public:
    explicit ProductSwitchGuard(std::map<int32_t, uint8_t> values);
    ~ProductSwitchGuard();
    ProductSwitchGuard(const ProductSwitchGuard&) = delete;
    ProductSwitchGuard& operator=(const ProductSwitchGuard&) = delete;

private:
    std::map<int32_t, uint8_t> saved_;
};

// The peer view of shared-memory segments.
using kvt_test::createPeerSegment;
using kvt_test::openDescriptorCount;
using kvt_test::readSegment;
using kvt_test::removePeerSegment;
using kvt_test::segmentExists;
using kvt_test::segmentName;

}  // namespace core_test
