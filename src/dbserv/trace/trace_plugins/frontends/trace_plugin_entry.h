// The plug-in process: its message hook, transcript recording and replay,
// and the body of main (version query, direct mode, replay).
#pragma once

#include <cstdarg>
#include <cstdint>

class TracePluginDirect;

// Starts recording a direct-mode run into an existing directory: the init
// file as "init.json", the input as "messages.json", the raw trace of each
// decode in "data.bin", and with TraceDecodeTranscriptFull the output in
// "output.bin". Every file is written from its start (truncated).
void startTranscript(const char* directory, const char* init_file, TracePluginDirect* front);

// Replays a recorded directory; ends the process with -1 when the replay
// cannot start, stops before the end of the recording, or cannot write its
// answers to standard output.
void replayTranscript(const char* directory);

// The process: host start-up, hooks, then the mode the command line asks
// for. Returns the exit code.
int tracePluginMain(int argc, char** argv);
