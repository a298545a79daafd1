// The product switches the plug-in core reads: slots of the product switch
// table (XSW_<Name> in shared/config/xswitch.h), each read as a byte, 0
// meaning off. Start-up fills the table with its defaults and the switch
// files.
#pragma once

#include <cstdint>

#include "shared/config/xswitch.h"

// Whether the switch in the slot is on (a slot outside the table is off).
inline bool trace_product_switch(int32_t slot)
{
    return xswitch_on(slot);
}
