// Configuration items written to the event log, one string record per item,
// while the product switch VARNELogTraceConfigItems is on.
#include "dbserv/trace/traceconfigitems.h"
#include "shared/config/xswitch.h"
#include "shared/gen_format.h"
#include "shared/varne.h"

void TraceConfigItems::dump() const
{
    if (!xswitch_table[XSW_VARNELogTraceConfigItems]) return;
    for (int32_t i = 0; i < num; ++i) {
        // The record's name is cut to 99 characters.
        char name[100];
        (void)gen_snprintf(name, sizeof name, "TraceConfig__%s", items[i].name ? items[i].name : "");
        VARNE_LogString(name, items[i].value ? items[i].value : "");
    }
}
