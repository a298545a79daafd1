// The STM decoding tests start from the product switch table's defaults, as
// the program does after start-up.
#include "shared/config/xswitch.h"

namespace {

const bool g_defaults_set = (xswitch_set_defaults(), true);

}  // namespace
