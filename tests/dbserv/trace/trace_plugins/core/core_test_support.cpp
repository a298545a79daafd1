#include "core_test_support.h"

#include <cstring>

namespace core_test {

namespace {

// The table as start-up leaves it before any switch file is read.
const bool g_defaults_set = (xswitch_set_defaults(), true);

}  // namespace

ProductSwitchGuard::ProductSwitchGuard(std::map<int32_t, uint8_t> values)
{
    (void)g_defaults_set;
    for (const auto& [slot, value] : values) {
        if (slot < 0 || slot >= XSWITCH_COUNT) continue;
        saved_.emplace(slot, xswitch_table[slot]);
        xswitch_table[slot] = value;
    }
}

ProductSwitchGuard::~ProductSwitchGuard()
{
    for (const auto& [slot, value] : saved_) xswitch_table[slot] = value;
}

}  // namespace core_test
