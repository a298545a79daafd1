// Direct mode: the decoder driven without any other process of the suite.
// Built from an init file, it reads JSON messages on standard input and is
// the decoder's client: everything the decoder reports becomes one line of
// JSON on standard output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dbserv/trace/trace_plugins/core/trace_plugin_interface.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_types.h"
#include "shared/libcxxutil/ut_console.h"

class TracePlugin;
class TracePluginTranscript;
class TraceRawSource;
class ReplayRawSource;
struct TracePluginConfigData;
struct JsValue;

class TracePluginDirect : public TracePluginInterface, public StdIOListener, public JSONMessageHandler {
public:
    // Builds the decoder and its front end from an init file; null when the
    // file cannot be used, no decoder exists for its init data, or the
    // decoder's set-up fails.
    static TracePluginDirect* createFromInitFile(const char* path);

    TracePluginDirect();
    ~TracePluginDirect() override;

    // The decoder's client interface.
    void DecodeResponse(struct DecodeResponse* response) override;
    void PrintToCommandPane(bool error, const char* text) override;
    void PrintToCommandPaneOnce(uint32_t type, const char* text) override;
    void NotifyUserOfTraceProblem(const char* message, const char* help_key) override;
    void ReportMissingOpcode(uint64_t address) override;
    void AddTaskInfo(const TraceTaskInfo* task) override;
    bool isDisconnected() override;

    // Standard input and its errors.
    void dataReceived(const char* data, int32_t count) override;
    void reportError(const char* text) override;
    // Hands one chunk to the splitter; false after a framing or parse error.
    [[nodiscard]] bool feedInput(const char* data, int32_t count);

    // One parsed input message.
    void handleMsg(JsValue* msg) override;
    // Text outside the messages: a warning with its line.
    void handleTextOutside(uint64_t line) override;

    // Applies a Configure's settings to the decoder and runs its
    // configuration.
    void configure(TracePluginConfigData* config);
    // Appends the output of every later decode to the file (created 0666
    // when missing, truncated).
    void openOutputLog(const char* path);
    // Writes the object as one line, in the output pipe when this returns,
    // and frees it.
    void sendMessage(JsValue* msg);
    // At the end of the input: warns when it stopped inside a message, which
    // is then never handled.
    void reportUnfinishedInput(const char* source);
    // Whether a write of the answers to standard output failed (other than
    // for a reader that went away); said on standard error when found.
    // Final once finishOutput has run.
    bool answersLost() const { return answersLost_; }

    // Makes the decoder this front end's (owned, destroyed with the front
    // end): its client, its raw source and the process's current decoder.
    void setPlugin(std::unique_ptr<TracePlugin> decoder);
    // The decoder this front end drives (null before setPlugin).
    TracePlugin* getDecoder() const { return plugin.get(); }

    // Recording: the run is recorded into the directory (see
    // TracePluginTranscript::startRecording); raw trace still comes from
    // shared memory, and each block read is appended to "data.bin".
    void startRecording(const char* directory, const char* init_file);
    // Replay: the directory's files are opened (a failure ends the
    // process); raw trace comes from its "data.bin" from now on.
    void startReplay(const char* directory);
    // The replay's "messages.json" (-1 when not replaying).
    int replayMessagesFd() const;
    // A replay met a raw-data file without a usable block for a Decode and
    // reads no further input.
    bool replayStopped = false;

protected:
    void outputFailed(int32_t error) override;

private:
    TraceRawSource* rawSource() const { return source_.get(); }
    // How the warnings about the input name the run: "Replay" or "Direct mode".
    const char* modeName() const { return replay_ ? "Replay" : "Direct mode"; }
    void handleDecode(const JsValue* msg);
    void handleOverlapMerge(const JsValue* msg);
    void handleShmDone(const JsValue* msg);
    void handleAddMemoryRanges(const JsValue* msg);
    void handleValidateReconstructorSetup(const JsValue* msg);
    void handleAppInfoUpdated(const JsValue* msg);
    void handleConfigure(const JsValue* msg);

    char* input_ = nullptr;  // writable copy of the chunk being fed
    int32_t inputCapacity_ = 0;
    std::unique_ptr<TracePluginTranscript> transcript_;
    std::unique_ptr<TraceRawSource> source_;
    ReplayRawSource* replay_ = nullptr;         // source_ while replaying
    std::string inputName_ = "standard input";  // where the messages come from, for warnings
    bool answersLost_ = false;
    // Declared after what it refers to (the raw source); the destructor
    // drops it first all the same.
    std::unique_ptr<TracePlugin> plugin;
};
