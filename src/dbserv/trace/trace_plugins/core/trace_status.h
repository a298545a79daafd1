// The decode layer's result type: TraceStatus (shared/trace_status.h), the
// one failure type of the decode path and of the service path's edges.
#pragma once

#include "shared/trace_status.h"
