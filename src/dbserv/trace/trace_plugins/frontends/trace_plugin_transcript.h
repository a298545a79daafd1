// Process-wide transcript state: whether a recorded transcript is being
// replayed, and the descriptor of its raw-data file ("data.bin") while a
// transcript is recorded or replayed. The front ends set it; the plug-in
// core reads it.
#pragma once

struct TracePluginTranscriptState {
    bool replaying = false;
    int data_fd = -1;
};

extern TracePluginTranscriptState trace_plugin_transcript;
