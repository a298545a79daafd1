// Event-log crash dumps.
//
// Minimal version: the abort dump does nothing yet and reports that nothing
// was dumped.
#pragma once

// Dumps the calling thread's event log and tells the user where. dir_out
// (may be null) receives the directory used, or null when nothing was
// dumped; reason may be null.
void RNEDump_DoOnAbortDump(const char** dir_out, const char* reason);
