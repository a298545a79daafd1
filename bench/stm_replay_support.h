// The STM decode as `-replay` runs it, for the benchmarks of whole
// captures: a transcript of a synthesised on-chip buffer capture (every
// 2 MiB block the same: each source's STPv2 stream starts with ASYNC and
// VERSION in the block and ends on a whole packet, so the repeats continue
// each stream; the block's tail is ID-0 padding), replayed by the direct
// front end's driver in a child process of its own, output file written.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/transcript.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_entry.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/libcxxutil/ut_console.h"
#include "stm_bench_support.h"

namespace stm_bench {

constexpr size_t kReplayBlock = 0x200000;

// The modes: full output of one source, full output of one of four sources
// (the other three dropped by the extractor), raw data of one source, IET
// output of four sources; and IET output of four sources captured by a
// trace probe through the parallel trace port or the high-speed serial
// port, with injected events and frame markers between the trace packets;
// and the trace data buffers of streams the probe separated: IET output of
// four sources, full output of one; and IET output of four separated
// sources whose buffers each fill one stream in turn (SeparateFill4: every
// stream comes to hold ~2 MiB of its 2.25 MiB buffer; a Decode's block is
// at most 2 MiB).
enum class Mode {
    Full1,
    Full4,
    Raw1,
    Iet4,
    ParallelIet4,
    HsstIet4,
    SeparateIet4,
    SeparateFull1,
    SeparateFill4
};

inline bool separateMode(Mode m)
{
    return m == Mode::SeparateIet4 || m == Mode::SeparateFull1 || m == Mode::SeparateFill4;
}

inline bool probeMode(Mode m)
{
    return m == Mode::ParallelIet4 || m == Mode::HsstIet4 || separateMode(m);
}

inline const std::vector<uint8_t>& idsOf(Mode m)
{
    static const std::vector<uint8_t> one = {0x10};
    static const std::vector<uint8_t> four = {0x10, 0x11, 0x12, 0x13};
    return m == Mode::Full1 || m == Mode::Raw1 || m == Mode::SeparateFull1 ? one : four;
}

// Blocks of the capture: KVT_BENCH_REPLAY_MB (default 256) / 2.
inline size_t replayBlocks()
{
    const char* mb = getenv("KVT_BENCH_REPLAY_MB");
    const size_t blocks = (mb ? static_cast<size_t>(atoi(mb)) : 256) / 2;
    return blocks > 0 ? blocks : 1;
}

// One block of the capture (kReplayBlock bytes). A probe capture holds an
// event every 1024 packets (256 chunks) and a frame marker every 4096 trace
// packets (1024 chunks); its frames fill the trace packets exactly. A block
// of separated streams is one trace data buffer, with an event every 8 KiB
// of the first stream.
inline std::vector<uint8_t> replayBlock(Mode mode)
{
    if (separateMode(mode)) {
        const uint32_t filled = mode == Mode::SeparateFill4 ? 0x1 : ~0u;
        return separateStreamsBuffer(kReplayBlock, idsOf(mode).size(), 2024, 8192, filled);
    }
    if (mode == Mode::ParallelIet4) {
        const size_t packets = kReplayBlock / 8;
        return parallelCapture(stpCaptureBlock(7 * (packets - packets / 1024), idsOf(mode), 2024), 1024,
                               4096);
    }
    if (mode == Mode::HsstIet4) {
        const size_t chunks = kReplayBlock / 32;
        return hsstCapture(stpCaptureBlock(31 * (chunks - chunks / 256), idsOf(mode), 2024), 256, 1024);
    }
    return stpCaptureBlock(kReplayBlock, idsOf(mode), 2024);
}

inline void writeTranscript(const std::string& dir, Mode mode, size_t blocks)
{
    TraceConfigItems items;
    const char* choices[] = {"Trace Port", "ETB", "ETR"};
    const uint32_t ints[] = {13, 0x01, 0x53};
    items.addChoice("Trace Sink", 3, choices, probeMode(mode) ? "Trace Port" : "ETB", ints);
    items.addBool("HSST", mode == Mode::HsstIet4, false);
    items.addBool("ETM Separate Streams", separateMode(mode), false);
    items.addBool("STM Separate Plugin", true, false);
    if (mode == Mode::Iet4 || (probeMode(mode) && mode != Mode::SeparateFull1)) {
        items.addBool("IET Output Enabled", true, false);
        items.addString("IET Output File", (dir + "/output.bin").c_str(), false);
        items.addString("IET CoreSight Ids", "0x10,0x11,0x12,0x13", false);
    } else {
        items.addBool("STM Output Enabled", true, false);
        items.addString("STM Output File", (dir + "/output.bin").c_str(), false);
        items.addNum("STM CoreSight Id", 0x10, false);
        items.addBool("STM Raw Data Packet", mode == Mode::Raw1, false);
    }
    char* options = items.toJSONText();
    const std::string init = stm_test::initFileText(options);
    gen_free_hook(options);

    // The blocks in turn: SeparateFill4's fill the four streams in turn.
    std::vector<std::vector<uint8_t>> cycle{replayBlock(mode)};
    for (uint32_t k = 1; mode == Mode::SeparateFill4 && k < 4; k++)
        cycle.push_back(separateStreamsBuffer(kReplayBlock, 4, 2024, 8192, 1u << k));
    if (!stm_test::writeTranscriptDir(dir, init, cycle, blocks))
        fprintf(stderr, "cannot write into %s\n", dir.c_str());
    // What building the capture left free in the heap goes back to the
    // system, so that the replay child (a fork of this process) does not
    // carry it: its figures are those of the replay alone.
    cycle.clear();
    cycle.shrink_to_fit();
    malloc_trim(0);
}

struct ReplayResult {
    bool ok = false;
    double cpu_seconds = 0;   // the child's user and system time
    double peak_rss_mib = 0;  // the child's peak resident set
    double output_mib = 0;
};

// One replay of the transcript in dir, in a child process (its peak
// resident set is its own; the DecodeResponse lines go to /dev/null).
inline ReplayResult replayInChild(const std::string& dir)
{
    ReplayResult r;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        replayTranscript(dir.c_str());
        StdIOListener::flushAll();
        fflush(stdout);
        // exit, not _exit: the exit handlers remove the shared-memory
        // segments the replay created (the packet rings); _exit left one
        // 16 MiB segment behind per run.
        exit(0);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.peak_rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    std::error_code ec;
    r.output_mib =
        static_cast<double>(std::filesystem::file_size(dir + "/output.bin", ec)) / (1024.0 * 1024.0);
    return r;
}

inline std::string replayDir(Mode mode)
{
    return std::filesystem::temp_directory_path() / ("kvt_stm_replay_bench_" + std::to_string(getpid()) +
                                                     "_" + std::to_string(static_cast<int>(mode)));
}

}  // namespace stm_bench
