// Setting a decoder up for a front end: both front ends build their
// decoder through this one function, so that a decoder is wired alike
// whichever way the process is driven.
#pragma once

#include <memory>

class TracePlugin;
class TracePluginInterface;
class TraceRawSource;
struct TracePluginInitData;

// Makes the decoder object for the init data (null when no decoder exists
// for its architecture): create_stm_plugin, unless a fuzz target or test
// put a maker of its own here (one that keeps the plug-in's memory for the
// next plug-in of the process, say).
extern TracePlugin* (*tracePluginDecoderMaker)(TracePluginInterface* owner,
                                               const TracePluginInitData* init_data);

// Builds the decoder for the init data (with tracePluginDecoderMaker) and
// wires it: the client (not owned), the raw source of its requests (not
// owned; null: every request fails), the process's shared state, the
// bytestream backend, the OS helper families, the executable's name (taken
// over; null: none) and the process's current decoder. Null when no decoder
// exists for the init data's architecture (the name is then freed).
// Initialisation itself (TracePlugin::initialize) is the caller's, whose
// refusal differs by front end.
std::unique_ptr<TracePlugin> tracePluginSetUpDecoder(TracePluginInterface* client,
                                                     const TracePluginInitData& init_data,
                                                     TraceRawSource* raw_source, char* exec_name);

// The end of a decoder a front end owned: the process's current decoder no
// longer names it, then it is destroyed.
void tracePluginDropDecoder(std::unique_ptr<TracePlugin>& decoder);
