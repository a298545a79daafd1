// The plug-in core's base appInfoUpdated belongs to its set-up code, which
// is not in this tree yet; the decode tests never call it. Remove this file
// once the set-up code defines it.
#include "dbserv/trace/trace_plugins/trace_plugin.h"

void TracePlugin::appInfoUpdated() {}
