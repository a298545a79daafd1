// The client interface through which a decoder talks back to the front end
// that drives it (service or direct mode). The front end implements it; the
// decoder takes it from the owner given to its constructor and never owns
// it.
#pragma once

#include <cstdint>

struct DecodeResponse;
class TraceTaskInfo;

class TracePluginInterface {
public:
    // Sends the response of a decode; the decoder frees the response's
    // strings after the call.
    virtual void DecodeResponse(struct DecodeResponse* response) = 0;
    // Shows a text in the client's command pane; error marks it as an error.
    virtual void PrintToCommandPane(bool error, const char* text) = 0;
    // The same, once per type of notice.
    virtual void PrintToCommandPaneOnce(uint32_t type, const char* text) = 0;
    // Tells the user about a problem in the trace; help_key may be null.
    virtual void NotifyUserOfTraceProblem(const char* message, const char* help_key) = 0;
    // Reports an address whose code could not be read (nothing by default).
    virtual void ReportMissingOpcode(uint64_t address) { (void)address; }
    // Sends a newly found task to the client.
    virtual void AddTaskInfo(const TraceTaskInfo* task) = 0;
    // Whether the client is gone (false by default).
    virtual bool isDisconnected() { return false; }
    // Whether texts for the command pane reach the user apart from the
    // answers that callers parse (false by default). A client whose
    // command-pane lines share the stream of those answers answers false:
    // the decoder's warnings to the user then go to standard error only.
    virtual bool commandPaneApart() { return false; }

protected:
    ~TracePluginInterface() = default;
};
