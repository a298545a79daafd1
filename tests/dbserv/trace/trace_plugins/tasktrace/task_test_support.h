// Support of the task helper tests: scoped settings of product switch slots
// and named switches, and the host library's once-per-process warnings
// taken out of the way before a test captures messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "shared/config/indconfig.h"
#include "shared/config/xswitch.h"
#include "shared/gen_host.h"
#include "shared/gen_switch.h"
#include "support/message_capture.h"

namespace tasktest {

class SlotGuard {
public:
    SlotGuard(std::initializer_list<std::pair<int32_t, uint8_t>> slots)
    {
        for (const auto& [slot, value] : slots) {
            saved_.emplace_back(slot, xswitch_table[slot]);
            xswitch_table[slot] = value;
        }
    }
    ~SlotGuard()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) xswitch_table[it->first] = it->second;
    }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

private:
    std::vector<std::pair<int32_t, uint8_t>> saved_;
};

// Changing a switch after its first use warns; the warnings are kept off
// the test output.
class SwitchGuard {
public:
    SwitchGuard(GSwitch* sw, bool on) : sw_(sw), saved_(GSwitch_Get(sw))
    {
        kvt_test::MessageCapture quiet;
        GSwitch_Set(sw, on ? 1 : 0);
    }
    ~SwitchGuard()
    {
        kvt_test::MessageCapture quiet;
        GSwitch_Set(sw_, saved_);
    }
    SwitchGuard(const SwitchGuard&) = delete;
    SwitchGuard& operator=(const SwitchGuard&) = delete;

private:
    GSwitch* sw_;
    int saved_;
};

// The configuration reader asks for the program directory, which warns
// once per process when the tests did not set it.
inline void settleHostWarnings()
{
    kvt_test::MessageCapture quiet;
    (void)gen_getprogdir();
    for (int32_t type = 0; type < 4; ++type) (void)gen_getinstalldir(type);
}

}  // namespace tasktest
