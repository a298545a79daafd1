// Side by side with the system's open-source CoreSight decoding library
// (measurement only; built when its development package is installed, never
// linked into the program): the same synthesised on-chip capture of each
// mode of stm_replay_support.h, decoded by the program through the replay
// driver (output file written) and by the library's frame deformatter and
// STM packet processor through its C interface (one packet processor per
// source ID, every packet handed to a callback that discards it). Both run
// on one core in child processes; the figures are processor time. Reports
// both rates and program / library.
//   taskset -c 2 build-release/bin/bench_stm_peer
#include <benchmark/benchmark.h>
#include <opencsd/c_api/opencsd_c_api.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "stm_replay_support.h"

namespace {

using stm_bench::Mode;

ocsd_datapath_resp_t discardPacket(const void* context, const ocsd_datapath_op_t, const ocsd_trc_index_t,
                                   const void*)
{
    ++*static_cast<uint64_t*>(const_cast<void*>(context));
    return OCSD_RESP_CONT;
}

// The library over blocks x the 2 MiB block, a decode tree per 2 MiB as the
// program gets a Decode per 2 MiB would be unfair to it: one tree for the
// whole capture, fed block by block. Returns the packets seen, or -1.
int64_t peerDecode(const std::vector<uint8_t>& block, size_t blocks, const std::vector<uint8_t>& ids)
{
    dcd_tree_handle_t tree = ocsd_create_dcd_tree(OCSD_TRC_SRC_FRAME_FORMATTED, OCSD_DFRMTR_FRAME_MEM_ALIGN);
    if (tree == C_API_INVALID_TREE_HANDLE) return -1;
    uint64_t packets = 0;
    for (uint8_t id : ids) {
        ocsd_stm_cfg cfg{};
        cfg.reg_tcsr = static_cast<uint32_t>(id) << 16;  // the trace ID field
        cfg.reg_feat3r = 0x80;
        cfg.reg_devid = 0x10000;
        unsigned char csid = 0;
        if (ocsd_dt_create_decoder(tree, OCSD_BUILTIN_DCD_STM, OCSD_CREATE_FLG_PACKET_PROC, &cfg, &csid) !=
                OCSD_OK ||
            ocsd_dt_attach_packet_callback(tree, csid, OCSD_C_API_CB_PKT_SINK,
                                           reinterpret_cast<void*>(&discardPacket), &packets) != OCSD_OK) {
            ocsd_destroy_dcd_tree(tree);
            return -1;
        }
    }
    ocsd_trc_index_t index = 0;
    for (size_t b = 0; b < blocks; b++) {
        uint32_t done = 0;
        while (done < block.size()) {
            uint32_t n = 0;
            const ocsd_datapath_resp_t resp =
                ocsd_dt_process_data(tree, OCSD_OP_DATA, index + done,
                                     static_cast<uint32_t>(block.size() - done), block.data() + done, &n);
            if (OCSD_DATA_RESP_IS_FATAL(resp)) {
                ocsd_destroy_dcd_tree(tree);
                return -1;
            }
            if (OCSD_DATA_RESP_IS_WAIT(resp))
                static_cast<void>(ocsd_dt_process_data(tree, OCSD_OP_FLUSH, 0, 0, nullptr, &n));
            done += n;
        }
        index += block.size();
    }
    uint32_t n = 0;
    static_cast<void>(ocsd_dt_process_data(tree, OCSD_OP_EOT, 0, 0, nullptr, &n));
    ocsd_destroy_dcd_tree(tree);
    return static_cast<int64_t>(packets);
}

// The library's decode in a child process: its processor time, or a
// negative figure when it failed.
double peerCpuSeconds(Mode mode, size_t blocks, double* packets_per_byte)
{
    const std::vector<uint8_t> block = stm_bench::replayBlock(mode);
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int64_t packets = peerDecode(block, blocks, stm_bench::idsOf(mode));
        ssize_t w = write(fds[1], &packets, sizeof packets);
        _exit(packets >= 0 && w == sizeof packets ? 0 : 1);
    }
    close(fds[1]);
    int64_t packets = -1;
    if (read(fds[0], &packets, sizeof packets) != sizeof packets) packets = -1;
    close(fds[0]);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || packets < 0) return -1;
    *packets_per_byte = static_cast<double>(packets) / static_cast<double>(blocks * block.size());
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void runSideBySide(benchmark::State& state, Mode mode)
{
    const size_t blocks = stm_bench::replayBlocks();
    const std::string dir = stm_bench::replayDir(mode);
    std::filesystem::create_directories(dir);
    stm_bench::writeTranscript(dir, mode, blocks);
    double ours = 0;
    double peer = 0;
    double packets_per_byte = 0;
    for (auto _ : state) {
        const stm_bench::ReplayResult r = stm_bench::replayInChild(dir);
        const double p = peerCpuSeconds(mode, blocks, &packets_per_byte);
        if (!r.ok || p < 0) state.SkipWithError("a decode failed");
        ours += r.cpu_seconds;
        peer += p;
    }
    const double bytes =
        static_cast<double>(static_cast<size_t>(state.iterations()) * blocks * stm_bench::kReplayBlock);
    state.counters["program_MBps"] = ours > 0 ? bytes / ours / 1e6 : 0.0;
    state.counters["library_MBps"] = peer > 0 ? bytes / peer / 1e6 : 0.0;
    state.counters["ratio"] = ours > 0 ? peer / ours : 0.0;
    state.counters["library_packets_per_KiB"] = packets_per_byte * 1024.0;
    std::filesystem::remove_all(dir);
}

void BM_StmSideBySide_FullOutput1(benchmark::State& state)
{
    runSideBySide(state, Mode::Full1);
}
void BM_StmSideBySide_FullOutput4(benchmark::State& state)
{
    runSideBySide(state, Mode::Full4);
}
void BM_StmSideBySide_RawData1(benchmark::State& state)
{
    runSideBySide(state, Mode::Raw1);
}
void BM_StmSideBySide_Iet4(benchmark::State& state)
{
    runSideBySide(state, Mode::Iet4);
}
BENCHMARK(BM_StmSideBySide_FullOutput1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmSideBySide_FullOutput4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmSideBySide_RawData1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StmSideBySide_Iet4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
