// Recording a direct-mode run into a transcript directory, and the files a
// replay reads.
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_entry.h"
#include "shared/config/xswitch.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/genout.h"

namespace {

// Resets the descriptor to -1 after closing, so calling this again, or from the destructor after a
// reopen, never closes a descriptor twice; -1 is the class's mark for a file that is not open.
void closeFd(int* fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Truncated: a transcript recorded again into the same directory must never
// keep the tail of an older recording.
int openForWriting(const char* directory, const char* name)
{
    char* path = gen_path_join(directory, name);
    const int fd = gen_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    gen_free_hook(path);
    return fd;
}

// Only a regular file is read: a directory reads as nothing, and a FIFO
// would hold the replay until a writer came.
int openForReadingOrExit(const char* directory, const char* name)
{
    // gen_open_regular_read sets kind when the path exists but is no regular file, which gives a
    // separate message from an ordinary open failure; both paths end the process.
    char* path = gen_path_join(directory, name);
    const char* kind = nullptr;
    const int fd = gen_open_regular_read(path, &kind);
    if (fd < 0 && kind) gen_fatal_exit(-1, "Failed to open %s: not a regular file (%s)", path, kind);
    if (fd < 0) PERROR_EXIT(-1, "Failed to open %s", path);
    gen_free_hook(path);
    return fd;
}

// Loops because a write may take only part of the buffer; a write of zero bytes or an error
// returns false, and the bytes not yet written are lost.
bool writeAll(int fd, const void* data, uint64_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const int64_t w = gen_write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<uint64_t>(w);
    }
    return true;
}

// Reads exactly count bytes; false on a short read.
bool readExactly(int fd, void* buf, uint32_t count)
{
    // A zero count succeeds without calling read, so an empty block needs no bytes after its
    // length word.
    return count == 0 || gen_read(fd, buf, count) == static_cast<int64_t>(count);
}

}  // namespace

TracePluginTranscript::~TracePluginTranscript()
{
    closeFd(&messages_fd_);
    closeFd(&data_fd_);
    closeFd(&output_fd_);
}

// Each descriptor is closed before it is reopened, so starting a second recording leaks nothing;
// when the switch is off, output_fd_ keeps whatever log was already open.
void TracePluginTranscript::startRecording(const char* directory, const char* init_file)
{
    char* path = gen_path_join(directory, "init.json");
    (void)gen_copy_file(init_file, path);
    gen_free_hook(path);

    closeFd(&messages_fd_);
    messages_fd_ = openForWriting(directory, "messages.json");
    closeFd(&data_fd_);
    data_fd_ = openForWriting(directory, "data.bin");
    if (xswitch_table[XSW_TraceDecodeTranscriptFull]) {
        closeFd(&output_fd_);
        output_fd_ = openForWriting(directory, "output.bin");
    }
}

// Unlike recording, a missing messages.json or data.bin ends the process here rather than leaving
// a descriptor at -1.
void TracePluginTranscript::startReplay(const char* directory)
{
    closeFd(&messages_fd_);
    messages_fd_ = openForReadingOrExit(directory, "messages.json");
    closeFd(&data_fd_);
    data_fd_ = openForReadingOrExit(directory, "data.bin");
    closeFd(&output_fd_);
    output_fd_ = openForWriting(directory, "replay_output.bin");
}

bool TracePluginTranscript::rawBlockAvailable(uint32_t max)
{
    // Looks ahead without consuming: the current position is saved, the end is found, the position
    // is put back, and the length word is read with pread. Example: at 100 and end 110, a length
    // of 6 passes because 110-100-4 = 6, while a length of 7 gives the third error.
    const int fd = data_fd_;
    const off_t at = fd < 0 ? -1 : lseek(fd, 0, SEEK_CUR);
    const off_t end = at < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (at >= 0) (void)lseek(fd, at, SEEK_SET);
    uint8_t head[4] = {};
    const bool haveHead = at >= 0 && end >= at && end - at >= 4 && pread(fd, head, 4, at) == 4;
    uint32_t length = 0;
    if (haveHead) (void)gen_bytes_to_u32(head, &length, 0);
    if (haveHead && length <= max && static_cast<uint64_t>(end - at - 4) >= length) return true;
    if (!haveHead)
        gen_error("Replay: data.bin holds no block for this Decode (offset %I64d); the replay stops here",
                  static_cast<int64_t>(at));
    else if (length > max)
        gen_error(
            "Replay: data.bin block at offset %I64d holds %u bytes, more than a Decode takes (at most "
            "%u); the replay stops here",
            static_cast<int64_t>(at), length, max);
    else
        gen_error(
            "Replay: data.bin block at offset %I64d holds %u bytes of which %I64d are present (at most %u "
            "allowed); the replay stops here",
            static_cast<int64_t>(at), length, static_cast<int64_t>(end - at - 4), max);
    return false;
}

bool TracePluginTranscript::nextRawBlockLength(uint32_t* length)
{
    *length = 0;
    // pread leaves the file position alone, so readRawBlock still finds this length word next.
    const off_t at = data_fd_ < 0 ? -1 : lseek(data_fd_, 0, SEEK_CUR);
    uint8_t head[4] = {};
    if (at < 0 || pread(data_fd_, head, 4, at) != 4) return false;
    (void)gen_bytes_to_u32(head, length, 0);
    return true;
}

// Consumes the length word and then the block, moving the file position past both; a length above
// capacity stops before the body is read.
bool TracePluginTranscript::readRawBlock(uint8_t* buf, uint32_t capacity, uint32_t* bytes)
{
    *bytes = 0;
    uint8_t word[4] = {};
    uint32_t count = 0;
    bool ok = readExactly(data_fd_, word, 4);
    ASSERT(ok, "read(xscript_rawdata_file, &bytes, sizeof(int)) == sizeof(int)", "trace_plugin", 276, 0);
    if (ok) {
        (void)gen_bytes_to_u32(word, &count, 0);
        ok = count <= capacity;
        ASSERT(ok, "bytes <= TS_TRANSFER_BUF_SIZE", "trace_plugin", 277, 0);
    }
    if (ok) {
        ok = readExactly(data_fd_, buf, count);
        ASSERT(ok, "read(xscript_rawdata_file, replaybuf, bytes) == bytes", "trace_plugin", 278, 0);
    }
    if (ok) *bytes = count;
    return ok;
}

// Writes the layout the replay methods read, a 4-byte count and then the bytes; recording simply
// does nothing when data.bin could not be created.
void TracePluginTranscript::writeRawBlock(const uint8_t* data, uint32_t count)
{
    if (data_fd_ < 0) return;
    uint8_t word[4];
    (void)gen_u32_to_bytes(count, word, 0);
    if (!writeAll(data_fd_, word, 4) || !writeAll(data_fd_, data, count))
        gen_warning("Writing the transcript raw data failed");
}

void TracePluginTranscript::openOutputLog(const char* path)
{
    closeFd(&output_fd_);
    // Truncated, so that output recorded again never keeps an older tail.
    output_fd_ = gen_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

void TracePluginTranscript::logOutput(const void* data, uint64_t count)
{
    // Failures are ignored, so a broken output log never stops a decode.
    if (output_fd_ >= 0) (void)writeAll(output_fd_, data, count);
}

// Forwards to the direct front end, which owns the transcript and opens its files through
// startRecording.
void startTranscript(const char* directory, const char* init_file, TracePluginDirect* front)
{
    front->startRecording(directory, init_file);
}
