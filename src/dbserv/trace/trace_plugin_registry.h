// The trace plug-in description registry: which library implements the
// trace CPU plug-in for a CPU major type, and which service (and
// executable) implements a trace architecture.
//
// Both are read once per process from the description files (attribute
// files ending in ".udb", any letter case) in "trace/plugins" under the
// site-defaults configuration directory of install type 3, then of install
// type 2 when that directory differs. Files are visited in name order
// (ASCII case ignored, then byte order), so the first description read for
// a key, which wins, does not depend on the file system's listing order.
#pragma once

#include <cstdint>

// The library path for a CPU major type, or null. The text belongs to the
// registry.
const char* find_trace_cpu_plugin(int32_t cpu_major);
// The service name for an architecture number, or null; its executable path
// (possibly null) goes to *exec when given. The texts belong to the registry.
const char* find_trace_arch_plugin(int32_t arch, const char** exec);

// For tests: forgets every entry and the loaded flag; with dirs given, later
// loads scan (site3, install3) and (site2, install2) in place of the
// installation's directories (null texts: the installation's again).
void trace_plugin_registry_reset_for_testing(const char* site3, const char* install3, const char* site2,
                                             const char* install2);
