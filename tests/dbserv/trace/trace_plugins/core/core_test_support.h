// Helpers of the plug-in core tests: product-switch overrides, a peer view
// of shared-memory segments written with the system calls directly, a fake
// client and a minimal decoder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_product_switches.h"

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

// The segment name of a key, as the trace server forms it.
std::string segmentName(uint32_t key);
// Whether a segment of that key exists.
bool segmentExists(uint32_t key);
// The whole segment of that key read as a peer would (empty when missing).
std::vector<uint8_t> readSegment(uint32_t key);
// Creates a segment as the server would (size bytes, filled with fill);
// false when the name is taken.
bool createPeerSegment(uint32_t key, uint32_t size, uint8_t fill);
void removePeerSegment(uint32_t key);
// Number of open descriptors of this process.
int openDescriptorCount();

}  // namespace core_test
