// The JSON message splitter: cuts a byte stream that arrives in arbitrary
// chunks into complete top-level JSON objects, parses each and hands the
// parsed values, in arrival order, to the derived class's handleMsg.
//
// Braces are counted to find where an object ends; with the switch
// JSONMessageHandlerCurlyBraceInStringFix (on by default, latched when a
// splitter is constructed) braces inside JSON strings are not counted. An
// unfinished object is carried over to the next chunk. Every input byte can
// be copied into a transcript file before anything is parsed.
//
// Text between messages (after one message's closing brace and before the
// next opening brace) is no message: it is skipped wherever the chunks are
// cut, and handleTextOutside hears of each run of it that is not white
// space, in order among the messages. JSON has strings only inside a
// value, so a '"' there opens none: every '{' outside a message begins one.
#pragma once

#include <cstdint>
#include <string>

#include "shared/gen_switch.h"

struct JsValue;

// The longest unfinished message the splitter carries from chunk to chunk;
// a longer one is a framing error.
constexpr int32_t kJsonMessageMaxPending = 64 * 1024 * 1024;

class JSONMessageHandler {
public:
    JSONMessageHandler();
    virtual ~JSONMessageHandler();
    JSONMessageHandler(const JSONMessageHandler&) = delete;
    JSONMessageHandler& operator=(const JSONMessageHandler&) = delete;

    // Called once per complete message, in order. The value is freed when
    // the call returns.
    virtual void handleMsg(JsValue* msg) = 0;
    // Called once for each run of text other than white space that lies
    // between messages (or before the first), with the line of its first
    // byte, in order among the handleMsg calls. The text is skipped; a '{'
    // in it still begins a message. By default nothing is said.
    virtual void handleTextOutside(uint64_t line);

    // Copies every byte fed from now on into the file (created 0666 when
    // missing, truncated). A file that cannot be opened is not written.
    void openLog(const char* path);
    // Copies every byte fed from now on to fd, which stays its owner's
    // (-1: no copy).
    void logTo(int fd);
    // Copies every complete message into the event log under the category,
    // after the prefix (may be null).
    void setEventLog(const char* category, const char* prefix);

    // Appends a chunk to the stream; parses and delivers every message it
    // completes. False after a framing or parse error: the messages completed
    // before the error are delivered first, the rest of the chunk is dropped.
    // The chunk is written to while a message that ends inside it is parsed
    // in place, and restored afterwards.
    [[nodiscard]] bool feed(char* bytes, int32_t count);

    // State of the scan, for tests. Only a message that began is carried.
    int32_t pendingLength() const { return pendingLength_; }
    // Bytes other than whitespace wait for the rest of a message.
    bool hasUnfinishedMessage() const;
    int32_t depth() const { return depth_; }
    // A '{' has begun a message in what was fed (text outside messages
    // alone begins none).
    bool messageBegun() const { return messageLine_ != 0; }
    int32_t queueCount() const { return queueCount_; }
    int transcriptFd() const { return transcriptFd_; }
    // Lowers the carry-over limit (tests).
    void setPendingLimit(int32_t limit) { pendingLimit_ = limit; }

    // After feed returned false: where the stream was refused, as a line
    // (from 1, counted by line feeds over every byte fed), and why. Text
    // that does not parse gives the line of the parser's first error and
    // its text without the quoted input; a stray '}' its own line and "a '}'
    // that closes no '{'"; a message over the limit the line where it began
    // and "a message longer than N bytes begins there".
    uint64_t refusedLine() const { return refusedLine_; }
    const std::string& refusedReason() const { return refusedReason_; }

private:
    struct PointerHolder {
        JsValue* value = nullptr;
        uint64_t outsideLine = 0;  // not 0: a run of text outside messages, at this line
        PointerHolder* next = nullptr;
    };

    [[nodiscard]] bool appendPending(const char* bytes, int32_t n);
    void clearPending();
    void enqueue(JsValue* value, uint64_t outsideLine = 0);
    void deliver();

    char* pending_ = nullptr;  // unfinished message, no terminator
    int32_t pendingLength_ = 0;
    int32_t pendingCapacity_ = 0;
    int32_t depth_ = 0;
    uint8_t inString_ = 0;
    uint8_t escapeNext_ = 0;
    PointerHolder* queueHead_ = nullptr;
    PointerHolder* queueTail_ = nullptr;
    int32_t queueCount_ = 0;
    uint8_t dispatching_ = 0;
    char* logCategory_ = nullptr;
    char* logPrefix_ = nullptr;
    int transcriptFd_ = -1;  // -1: no transcript (or it could not be opened)
    bool transcriptOwned_ = true;
    int32_t pendingLimit_ = kJsonMessageMaxPending;
    uint64_t nextLine_ = 1;     // the line of the next byte fed
    uint64_t messageLine_ = 0;  // the line (from 1) of the '{' that began the message in hand; 0 before any
    bool outsideRun_ = false;   // text outside messages was met since the last message began
    uint64_t refusedLine_ = 0;
    std::string refusedReason_;
};

// Whether braces inside JSON strings are ignored: latched from the switch
// by every construction of a splitter.
extern uint8_t braceInStringFix;
