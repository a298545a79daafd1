// The whole program over one recorded run: an input is cut at its first two
// NUL bytes into an init file, a message stream and the raw-data blocks of a
// transcript ("data.bin": each block a little-endian 32-bit length and its
// bytes). The init file builds the direct front end and the STM decoder as
// the program does, so every sink, output kind, probe-event and
// packet-output choice it can make is reached; the messages are fed to the
// front end, and each Decode takes the next block from memory through the
// decode core's raw-trace source. Output files land in a scratch directory
// that is emptied after every input. make_corpus.sh writes the seeds from
// the bundled sample and the golden transcripts.
//
// Texts holding a path separator are skipped, so that no input can name a
// file outside the scratch directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../fuzz_scratch.h"
#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_raw_source.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"
#include "shared/config/xswitch.h"
#include "shared/gen_process.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_io_listener.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

constexpr uint32_t kOutputBufferSize = 0x10000;

// Hands out the blocks of the input's raw-data section in order, in place:
// reading past a block is reading past what the source said is there.
class MemoryRawSource : public TraceRawSource {
public:
    MemoryRawSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    TraceStatus fetch(const DecodeRequest&, uint64_t, TraceRawBytes* out) override
    {
        if (size_ - at_ < 4) return TraceStatus::error("Decode transcript raw data could not be read");
        const uint32_t length =
            static_cast<uint32_t>(data_[at_]) | static_cast<uint32_t>(data_[at_ + 1]) << 8 |
            static_cast<uint32_t>(data_[at_ + 2]) << 16 | static_cast<uint32_t>(data_[at_ + 3]) << 24;
        at_ += 4;
        if (length > TS_TRANSFER_BUF_SIZE || length > size_ - at_) {
            at_ = size_;
            return TraceStatus::error("Decode transcript raw data could not be read");
        }
        out->data = data_ + at_;
        out->size = length;
        at_ += length;
        return TraceStatus::ok();
    }
    void release() override {}
    bool keysAreLive() const override { return false; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

bool hasSeparator(const uint8_t* p, size_t n)
{
    return memchr(p, '/', n) != nullptr || memchr(p, '\\', n) != nullptr;
}

// Made once: a private directory, the working directory while an input runs
// (libFuzzer reads and writes its own files by relative names in between).
const std::string& scratch()
{
    static std::string dir;
    if (!dir.empty()) return dir;
    dir = kvt_fuzz::scratchDir("transcript");
    // Decoded output goes nowhere; standard input gives nothing.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) abort();
    close(null);
    return dir;
}

// The front end's standard-I/O channels get no pipe here, so no copier
// threads: its output went to /dev/null anyway, and the copiers cost more
// than a decode and would let the end of standard input be seen at a moment
// that varies from run to run. (The front end only logs a channel it could
// not make; writes to it are dropped.)
int refusePipe(int[2])
{
    return -1;
}

// The front end's standard-I/O channels hand their I/O records to the
// event loop's timers when they close, to be freed 30 s later (a completion
// may still be on its way). No loop runs here: the timers are run at once
// with the clock moved past their delay, so that nothing an input made
// outlives it (what stayed behind would also make libFuzzer run a full leak
// check after every input).
uint32_t (*g_realTick)() = nullptr;
uint32_t tickAfterRelease()
{
    return g_realTick() + 60000;
}

void runReleaseTimers()
{
    IdleNotifier* notifier = IdleNotifier::get();
    if (!notifier) return;
    g_realTick = gen_process_tick_hook;
    gen_process_tick_hook = tickAfterRelease;
    notifier->notifyTimers(false);
    gen_process_tick_hook = g_realTick;
}

void emptyScratch()
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(scratch(), ec))
        std::filesystem::remove_all(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    if (size == 0) return 0;

    const auto* cut1 = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t initSize = cut1 ? static_cast<size_t>(cut1 - data) : size;
    const uint8_t* messages = cut1 ? cut1 + 1 : data + size;
    const size_t rest = size - static_cast<size_t>(messages - data);
    const auto* cut2 = static_cast<const uint8_t*>(memchr(messages, 0, rest));
    const size_t messagesSize = cut2 ? static_cast<size_t>(cut2 - messages) : rest;
    const uint8_t* raw = cut2 ? cut2 + 1 : messages + rest;
    const size_t rawSize = size - static_cast<size_t>(raw - data);
    if (hasSeparator(data, initSize) || hasSeparator(messages, messagesSize)) return -1;

    static const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || chdir(scratch().c_str()) != 0) abort();

    {
        const int fd = open("init.json", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) abort();
        const bool written = write(fd, data, initSize) == static_cast<ssize_t>(initSize);
        close(fd);
        if (!written) abort();
    }

    xswitch_set_defaults();
    ut_io_pipe_hook = refusePipe;
    TracePluginDirect* front = TracePluginDirect::createFromInitFile("init.json");
    if (front) {
        MemoryRawSource source(raw, rawSize);
        TracePlugin* decoder = front->plugin;
        decoder->setRawSource(&source);
        // Output buffers of the size a service client may ask for: the
        // default's two shared 16 MiB segments, reserved page by page at the
        // first decode, would cost more than the decode itself.
        decoder->setOutputBufferSize(kOutputBufferSize);
        // The stream arrives in two chunks where its first byte says, so
        // that a message split over reads is met too.
        const size_t cut = messagesSize ? messages[0] % (messagesSize + 1) : 0;
        (void)front->feedInput(reinterpret_cast<const char*>(messages), static_cast<int32_t>(cut));
        (void)front->feedInput(reinterpret_cast<const char*>(messages) + cut,
                               static_cast<int32_t>(messagesSize - cut));
        delete front;
        delete decoder;
        runReleaseTimers();
    }
    emptyScratch();
    if (fchdir(home) != 0) abort();
    return 0;
}
