#include "dbserv/trace/trace_plugins/frontends/trace_plugin_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/json/json_parse.h"
#include "shared/varne.h"

uint8_t braceInStringFix = 1;

namespace {

// The line feeds among n bytes.
uint64_t lineFeeds(const char* p, size_t n)
{
    uint64_t lines = 0;
    const char* end = p + n;
    while (p < end && (p = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p))))) {
        ++lines;
        ++p;
    }
    return lines;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The line of a byte of a chunk, found by counting line feeds forward from
// the last byte asked about (asked in ascending order): each byte of a chunk
// is counted at most once, and only up to the last byte asked about.
class LineCursor {
public:
    LineCursor(const char* bytes, uint64_t firstLine) : bytes_(bytes), line_(firstLine) {}
    uint64_t at(int32_t i)
    {
        line_ += lineFeeds(bytes_ + at_, static_cast<size_t>(i - at_));
        at_ = i;
        return line_;
    }

private:
    const char* bytes_;
    int32_t at_ = 0;
    uint64_t line_;
};

}  // namespace

JSONMessageHandler::JSONMessageHandler()
{
    braceInStringFix = GSwitch_Get(&gsw_JSONMessageHandlerCurlyBraceInStringFix) ? 1 : 0;
}

void JSONMessageHandler::handleTextOutside(uint64_t) {}

JSONMessageHandler::~JSONMessageHandler()
{
    if (transcriptOwned_ && transcriptFd_ >= 0) close(transcriptFd_);
    while (queueHead_) {
        PointerHolder* node = queueHead_;
        queueHead_ = node->next;
        JsValue_Free(node->value);
        delete node;
    }
    queueTail_ = nullptr;
    gen_free_and_null(&pending_);
    gen_free_and_null(&logCategory_);
    gen_free_and_null(&logPrefix_);
}

void JSONMessageHandler::logTo(int fd)
{
    if (transcriptOwned_ && transcriptFd_ >= 0) close(transcriptFd_);
    transcriptOwned_ = false;
    transcriptFd_ = fd;
}

void JSONMessageHandler::openLog(const char* path)
{
    if (transcriptOwned_ && transcriptFd_ >= 0) close(transcriptFd_);
    transcriptOwned_ = true;
    // Truncated: a transcript recorded again into the same file must not keep
    // the tail of an older, longer one.
    transcriptFd_ = gen_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

void JSONMessageHandler::setEventLog(const char* category, const char* prefix)
{
    logCategory_ = gen_strdup_free(logCategory_, category);
    logPrefix_ = gen_strdup_free(logPrefix_, prefix);
}

bool JSONMessageHandler::appendPending(const char* bytes, int32_t n)
{
    if (n <= 0) return true;
    if (n > pendingLimit_ - pendingLength_) return false;
    const int32_t need = pendingLength_ + n;
    if (need > pendingCapacity_) {
        // Amortised growth: one large message arriving in small pieces costs
        // linear time, not quadratic.
        int64_t cap = pendingCapacity_ < 256 ? 256 : static_cast<int64_t>(pendingCapacity_) * 2;
        if (cap < need) cap = need;
        if (cap > pendingLimit_) cap = pendingLimit_;
        pending_ = static_cast<char*>(gen_realloc_hook(pending_, cap));
        pendingCapacity_ = static_cast<int32_t>(cap);
    }
    memcpy(pending_ + pendingLength_, bytes, static_cast<size_t>(n));
    pendingLength_ = need;
    return true;
}

bool JSONMessageHandler::hasUnfinishedMessage() const
{
    for (int32_t i = 0; i < pendingLength_; ++i) {
        const char c = pending_[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
    }
    return false;
}

void JSONMessageHandler::clearPending()
{
    gen_free_and_null(&pending_);
    pendingLength_ = 0;
    pendingCapacity_ = 0;
}

void JSONMessageHandler::enqueue(JsValue* value, uint64_t outsideLine)
{
    auto* node = new PointerHolder;
    node->value = value;
    node->outsideLine = outsideLine;
    if (queueTail_)
        queueTail_->next = node;
    else
        queueHead_ = node;
    queueTail_ = node;
    ++queueCount_;
}

void JSONMessageHandler::deliver()
{
    if (dispatching_) return;  // the running loop delivers what was queued
    dispatching_ = 1;
    while (queueHead_) {
        PointerHolder* node = queueHead_;
        queueHead_ = node->next;
        if (!queueHead_) queueTail_ = nullptr;
        --queueCount_;
        if (node->outsideLine)
            handleTextOutside(node->outsideLine);
        else
            handleMsg(node->value);
        JsValue_Free(node->value);
        delete node;
    }
    queueTail_ = nullptr;
    dispatching_ = 0;
}

bool JSONMessageHandler::feed(char* bytes, int32_t count)
{
    if (!bytes || count < 0) count = 0;
    if (transcriptFd_ >= 0 && count > 0) {
        // The transcript receives every byte, broken input included, before
        // anything is parsed.
        int64_t done = 0;
        while (done < count) {
            const int64_t n = gen_write(transcriptFd_, bytes + done, static_cast<uint64_t>(count - done));
            if (n <= 0) break;
            done += n;
        }
    }

    // The chunk's line feeds are counted once for the line of the next
    // chunk; the line of a byte in it is counted only where one is needed
    // (a message's start, text outside messages, a stray brace).
    LineCursor lines(bytes, nextLine_);
    nextLine_ += lineFeeds(bytes, static_cast<size_t>(count));

    int32_t messageStart = 0;
    // The depth in a local while the chunk is scanned (kept in a register
    // on the path most bytes take), stored back before anything else can
    // look at it.
    int32_t depth = depth_;
    for (int32_t i = 0; i < count; ++i) {
        const char b = bytes[i];
        if (braceInStringFix) {
            if (inString_) {
                if (escapeNext_)
                    escapeNext_ = 0;
                else if (b == '"')
                    inString_ = 0;
                else if (b == '\\')
                    escapeNext_ = 1;
                continue;
            }
            // Strings exist only inside a message: outside one a '"' is
            // text like any other, so a lone one in a note cannot hide the
            // '{' of the messages after it.
            if (b == '"' && depth > 0) {
                inString_ = 1;
                continue;
            }
        }
        if (b == '{') {
            if (depth == 0) {
                messageStart = i;
                messageLine_ = lines.at(i);
                outsideRun_ = false;
            }
            ++depth;
            continue;
        }
        if (b != '}') {
            // Text between messages is skipped; its first byte that is not
            // white space is named once.
            if (depth == 0 && !outsideRun_ && !isBlank(b)) {
                outsideRun_ = true;
                enqueue(nullptr, lines.at(i));
            }
            continue;
        }
        if (depth == 0) {
            refusedLine_ = lines.at(i);
            refusedReason_ = "a '}' that closes no '{'";
            outsideRun_ = false;
            depth_ = depth;
            // The messages completed before the stray brace are answered;
            // only what follows it in this chunk is lost.
            deliver();
            gen_error("JSONMessageHandler: mismatched '}' in JSON message.");
            return false;
        }
        if (--depth != 0) continue;

        // A message is complete: bytes messageStart .. i of this chunk,
        // behind whatever was carried over of it.
        const int32_t len = i - messageStart + 1;
        char* text = nullptr;
        bool allocated = true;
        char saved = 0;
        if (pendingLength_ != 0) {
            text = static_cast<char*>(
                gen_alloc_hook(1, static_cast<uint64_t>(pendingLength_) + static_cast<uint64_t>(len) + 1));
            memcpy(text, pending_, static_cast<size_t>(pendingLength_));
            memcpy(text + pendingLength_, bytes + messageStart, static_cast<size_t>(len));
            clearPending();
        } else if (i + 1 < count) {
            text = bytes + messageStart;
            saved = bytes[i + 1];
            bytes[i + 1] = '\0';
            allocated = false;
        } else {
            text = gen_strndup(bytes + messageStart, len);
        }

        if (logCategory_) {
            if (logPrefix_)
                varne_log_printf(logCategory_, "%s%s", logPrefix_, text);
            else
                varne_log_string(logCategory_, text);
        }

        UTString error;
        JsParseErrorPlace place;
        JsValue* value = JsParse(text, error, &place);
        if (!value) {
            // The text begins with the message's '{'.
            refusedLine_ = messageLine_ + (place.line ? place.line - 1 : 0);
            refusedReason_ = place.message.c_str();
        }
        if (allocated)
            gen_free_hook(text);
        else
            bytes[i + 1] = saved;
        if (!value) {
            const char* etext = error.c_str();
            if (etext && etext[0]) {
                // As for a stray brace: the messages before this one are
                // answered, the rest of the chunk is lost.
                outsideRun_ = false;
                depth_ = depth;
                deliver();
                gen_error("JSONMessageHandler: JsParse error: %s", etext);
                return false;
            }
        }

        messageStart = i + 1;
        enqueue(value);
    }

    depth_ = depth;

    // Only a message that began is carried to the next chunk; what lies
    // outside messages is not.
    if (depth_ > 0 && !appendPending(bytes + messageStart, count - messageStart)) {
        refusedLine_ = messageLine_;
        refusedReason_ = "a message longer than " + std::to_string(pendingLimit_) + " bytes begins there";
        // An object that never closes would grow without bound: drop it
        // and start over at depth 0.
        clearPending();
        depth_ = 0;
        inString_ = 0;
        escapeNext_ = 0;
        deliver();
        gen_error("JSONMessageHandler: message longer than %d bytes dropped.", pendingLimit_);
        return false;
    }

    deliver();
    return true;
}
