// The whole program over one recorded run, replayed as `-replay` does: an
// input is cut at its first two NUL bytes into the transcript's three files
// (the init file, the message stream and "data.bin": raw-data blocks, each a
// little-endian 32-bit length and its bytes), which are written into a
// scratch directory. The init file builds the direct front end and the STM
// decoder as the program does, so every sink, output kind, probe-event,
// bytestream, task-trace and packet-output choice it can make is reached;
// the front end then starts its replay of the directory, so each Decode
// takes the next block of "data.bin" through the program's replay reader,
// and the messages are fed to it in reads of at most 1024 bytes, the first
// read as long as the stream's first byte says (a message split over reads
// is met too). Output files land in the scratch directory, which is emptied
// after every input but for the three files, written over by the next one.
// make_corpus.sh writes the seeds.
//
// Texts holding a path separator are skipped, so that no input can name a
// file outside the scratch directory. Inputs above 64 KiB are refused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "../fuzz_harness.h"
#include "../fuzz_scratch.h"
#include "../fuzz_segment_keeper.h"
#include "../stm_plugin_pool.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"
#include "shared/config/xswitch.h"
#include "shared/gen_process.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_io_listener.h"

namespace {

KVT_FUZZ_HARNESS void quiet(uint32_t, const char*, va_list) {}

constexpr uint32_t kOutputBufferSize = 0xC000;
constexpr size_t kMaxInput = 0x10000;
constexpr size_t kReplayRead = 1024;  // the replay's read size

// The three files of the transcript, made at the first input and then kept
// open: each input is written over the last one's in place (no file made or
// removed per input). A file the decoder removed or replaced under the same
// name is made anew at the next input.
struct InputFile {
    const char* name;
    int fd;
    ino_t inode;
};
InputFile g_inputFiles[] = {{"init.json", -1, 0}, {"messages.json", -1, 0}, {"data.bin", -1, 0}};

KVT_FUZZ_HARNESS void writeInput(InputFile& file, const uint8_t* p, size_t n)
{
    if (file.fd < 0) {
        file.fd = open(file.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        struct stat st;
        if (file.fd < 0 || fstat(file.fd, &st) != 0) abort();
        file.inode = st.st_ino;
    }
    const bool written = n == 0 || pwrite(file.fd, p, n, 0) == static_cast<ssize_t>(n);
    if (!written || ftruncate(file.fd, static_cast<off_t>(n)) != 0) abort();
}

KVT_FUZZ_HARNESS bool hasSeparator(const uint8_t* p, size_t n)
{
    return memchr(p, '/', n) != nullptr || memchr(p, '\\', n) != nullptr;
}

// Made once: a private directory, the working directory while an input runs
// (libFuzzer reads and writes its own files by relative names in between).
KVT_FUZZ_HARNESS const std::string& scratch()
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
KVT_FUZZ_HARNESS int refusePipe(int[2])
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
KVT_FUZZ_HARNESS uint32_t tickAfterRelease()
{
    return g_realTick() + 60000;
}

KVT_FUZZ_HARNESS void runReleaseTimers()
{
    IdleNotifier* notifier = IdleNotifier::get();
    if (!notifier) return;
    g_realTick = gen_process_tick_hook;
    gen_process_tick_hook = tickAfterRelease;
    notifier->notifyTimers(false);
    gen_process_tick_hook = g_realTick;
}

// Removes what the input made in the scratch directory (output files, the
// replay's output log, directories), so that no input meets another's
// files; the three input files stay.
KVT_FUZZ_HARNESS void emptyScratch()
{
    static DIR* const dir = [] {
        const int fd = open(scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* made = fd < 0 ? nullptr : fdopendir(fd);
        if (!made) abort();
        return made;
    }();
    bool present[std::size(g_inputFiles)] = {};
    rewinddir(dir);
    while (const dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        bool kept = false;
        for (size_t i = 0; i < std::size(g_inputFiles); ++i) {
            const InputFile& f = g_inputFiles[i];
            if (f.fd >= 0 && e->d_ino == f.inode && strcmp(e->d_name, f.name) == 0) kept = present[i] = true;
        }
        if (kept) continue;
        if (e->d_type == DT_REG || e->d_type == DT_LNK || e->d_type == DT_FIFO || e->d_type == DT_SOCK) {
            (void)unlinkat(dirfd(dir), e->d_name, 0);
        } else {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::path(scratch()) / e->d_name, ec);
        }
    }
    for (size_t i = 0; i < std::size(g_inputFiles); ++i) {
        InputFile& f = g_inputFiles[i];
        if (present[i] || f.fd < 0) continue;
        close(f.fd);
        f.fd = -1;
    }
}

}  // namespace

KVT_FUZZ_HARNESS extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    if (size == 0 || size > kMaxInput) return -1;
    static const bool pooled =
        (kvt_fuzz::PooledSTMPlugin::install(), kvt_fuzz::KeptSegments::install(), true);
    static_cast<void>(pooled);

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
    writeInput(g_inputFiles[0], data, initSize);
    writeInput(g_inputFiles[1], messages, messagesSize);
    writeInput(g_inputFiles[2], raw, rawSize);

    xswitch_set_defaults();
    ut_io_pipe_hook = refusePipe;
    TracePluginDirect* front = TracePluginDirect::createFromInitFile("init.json");
    if (front) {
        TracePlugin* decoder = front->getDecoder();
        front->startReplay(".");
        // Output buffers of the size a service client may ask for: the
        // default's two shared 16 MiB segments, reserved page by page at the
        // first decode, would cost more than the decode itself. 48 KiB hold
        // 1,536 packets, or 254 behind the marker area of shingle mode (more
        // than the 128 free slots a decoder message needs), and bound what a
        // long capture's messages cost: most of its decode when it is noise.
        decoder->setOutputBufferSize(kOutputBufferSize);
        const int fd = front->replayMessagesFd();
        char buf[kReplayRead];
        size_t want = messagesSize ? 1 + messages[0] % kReplayRead : kReplayRead;
        for (;;) {
            const ssize_t n = read(fd, buf, want);
            if (n <= 0) break;
            (void)front->feedInput(buf, static_cast<int32_t>(n));
            if (front->replayStopped) break;
            want = kReplayRead;
        }
        if (!front->replayStopped) front->reportUnfinishedInput("messages.json");
        delete front;
    }
    // Also after a refused init file: the front end made for it is gone,
    // its channels' records wait on the timers all the same.
    runReleaseTimers();
    emptyScratch();
    if (fchdir(home) != 0) abort();
    return 0;
}
