// Requests of the trace server whose cost grows with their size, at growing
// sizes: the time per element is to stay flat as the size grows (compare
// the items_per_second of the smallest and the largest size).
//  - BM_ConfigureItems/N: a Configure of the STM plug-in with N items beyond
//    the few it uses, as the service-mode handler runs it: the request
//    decoded from its message, the items handed to the plug-in, its
//    configuration (the item check among it) and the reply encoded. A
//    quarter of the items repeat an earlier name in another case, a quarter
//    are misspelt read names with a core number, a quarter put a core
//    number on a name read for every core, so that every warning path runs;
//  - BM_AddTaskInfo/N: N AddTaskInfo into one application information
//    through the plug-in core's addReportedTask, as the handler adds them;
//    one in eight repeats an earlier task's identifier;
//  - BM_AddMemoryRanges/N: N AddMemoryRanges of one range each into an
//    address space that holds 1,000 ranges, through the plug-in core's
//    addMemoryRanges, as both front ends add them. Each burst takes its
//    memory from the system, as the first burst of a process does: the C
//    library would keep the freed arrays of the smaller sizes in its heap
//    for the next burst but map those above 32 MiB afresh each time, and
//    the page faults of the larger sizes alone would hide the growth's own
//    cost per range.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_protocol.h"
#include "dbserv/trace/trace_plugins/stm/stm_item_check.h"
#include "dbserv/trace/trace_plugins/stm/trace_plugin_stm.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"

namespace {

// The configuration of an STM decode on the on-chip sink with n more items
// (String items of value "value"). Filled slot by slot: adding by name would
// warn of each repeated name.
void configItems(TraceConfigItems& items, int32_t n)
{
    const std::vector<STMItemRead>& read = stm_items_read();
    std::vector<const STMItemRead*> shared;
    for (const STMItemRead& r : read)
        if (!r.per_core) shared.push_back(&r);
    TraceConfigItem* slots = items.allocateItems(n + 2);
    slots[0].type = TRACE_CONFIG_CHOICE;
    slots[0].name = gen_strdup("Trace Sink");
    slots[0].value = gen_strdup("ETB");
    slots[0].num_choices = 2;
    slots[0].choices = static_cast<char**>(gen_alloc_hook(2, sizeof(char*)));
    slots[0].choices[0] = gen_strdup("Trace Port");
    slots[0].choices[1] = gen_strdup("ETB");
    slots[1].type = TRACE_CONFIG_BOOL;
    slots[1].name = gen_strdup("STM Separate Plugin");
    slots[1].value = gen_strdup("On");
    for (int32_t i = 0; i < n; i++) {
        std::string name;
        const auto k = static_cast<size_t>(i);
        switch (i % 4) {
            case 0:
                name = "User Option " + std::to_string(i);
                break;
            case 1:  // the name before, in capitals
                name = "USER OPTION " + std::to_string(i - 1);
                break;
            case 2: {  // one letter changed
                name = read[k % read.size()].name;
                name[(k / read.size()) % name.size()] = '#';
                name += " (Core " + std::to_string(i) + ")";
                break;
            }
            default:
                name = std::string(shared[k % shared.size()]->name) + " (Core " + std::to_string(i) + ")";
                break;
        }
        TraceConfigItem& item = slots[i + 2];
        item.type = TRACE_CONFIG_STRING;
        item.name = gen_strdup(name.c_str());
        item.value = gen_strdup("value");
    }
}

std::vector<uint8_t> configureRequest(int32_t n)
{
    TracePluginConfigure m;
    configItems(m.tgt_options_in, n);
    STPMessage out(1, 2, 15, TP_RECV_Configure, 0, 2, 0, 0);
    STPFieldEncoder enc(out, TracePlugin_dictionary());
    m.request(enc);
    out.finishHeader(1);
    uint32_t h = 0;
    uint32_t b = 0;
    const uint8_t* p = out.getRaw(&h, &b);
    return std::vector<uint8_t>(p, p + h + b);
}

std::unique_ptr<TracePlugin> stmPlugin()
{
    TracePluginInitData d;
    d.arch = 48;
    d.core_num = 1;
    std::unique_ptr<TracePlugin> plugin(create_stm_plugin(nullptr, &d));
    (void)plugin->initialize();
    return plugin;
}

void BM_ConfigureItems(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    const std::vector<uint8_t> packet = configureRequest(n);
    int32_t* tags = TracePlugin_dictionary().newIdentityTagMap();
    std::unique_ptr<TracePlugin> plugin = stmPlugin();
    for (auto _ : state) {
        STPMessage in(packet.data(), 44, static_cast<uint32_t>(packet.size() - 44));
        STPFieldDecoder dec(in, TracePlugin_dictionary(), tags);
        TracePluginConfigure m;
        m.request(dec);
        plugin->setDecodeOptions(TracePluginDecodeOptions{}, &m.tgt_options_in, gen_strdup(m.utdl_string_in),
                                 nullptr);
        if (!plugin->configure()) state.SkipWithError("configure failed");
        m.tgt_options_out = plugin->tgt_options;
        STPMessage out(1, 2, 15, TP_RECV_Configure, 0, 0x22, 0, 0);
        STPFieldEncoder enc(out, TracePlugin_dictionary());
        m.reply(enc);
        benchmark::DoNotOptimize(out.writeOffset());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(packet.size()));
    gen_free_hook(tags);
}
BENCHMARK(BM_ConfigureItems)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Arg(32000)
    ->Arg(64000)
    ->Unit(benchmark::kMillisecond);

// The item check alone over the same items.
void BM_ItemCheck(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    TraceConfigItems items;
    configItems(items, n);
    size_t warnings = 0;
    for (auto _ : state) warnings = stm_item_warnings(items).size();
    state.counters["warnings"] = static_cast<double>(warnings);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_ItemCheck)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Arg(32000)
    ->Arg(64000)
    ->Unit(benchmark::kMillisecond);

void BM_AddTaskInfo(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    std::vector<TraceTaskInfo> tasks(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++) {
        const uint64_t tid = i % 8 == 7 ? static_cast<uint64_t>(i / 2) : static_cast<uint64_t>(i);
        tasks[static_cast<size_t>(i)].set(1, 0x1000 + tid, 0, ("task " + std::to_string(i)).c_str(), 0);
    }
    std::unique_ptr<TracePlugin> plugin = stmPlugin();
    uint32_t count = 0;
    for (auto _ : state) {
        plugin->updateAppInfo(TraceAppInfo{});
        for (const TraceTaskInfo& task : tasks) plugin->addReportedTask(task);
        count = plugin->app_info->taskCount();
    }
    state.counters["tasks"] = count;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_AddTaskInfo)->Arg(4000)->Arg(8000)->Arg(16000)->Arg(32000)->Unit(benchmark::kMillisecond);

void BM_AddMemoryRanges(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    constexpr uint64_t kAid = 3;
    TraceAppInfo start;
    start.num_address_spaces = 1;
    start.as_info = new TraceAddressSpaceInfo[1];
    start.as_info[0]._aid_tcs_id = TCS_ID(kAid, TCS_ENTITY_ADDRESS_SPACE);
    start.as_info[0].is_virtual = true;
    std::vector<TraceMemRange> first(1000);
    for (size_t i = 0; i < first.size(); i++) {
        first[i].addr = 0x10000 * i;
        first[i].size = 0x1000;
        first[i].host_exec_name = gen_strdup("app.elf");
    }
    (void)start.as_info[0].addMemRanges(first.data(), static_cast<int32_t>(first.size()));
    TraceMemRange range;
    range.size = 0x100;
    range.flags = TRACE_MEM_RANGE_CODE;
    range.host_exec_name = gen_strdup("lib.so");
    std::unique_ptr<TracePlugin> plugin = stmPlugin();
    int32_t count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        plugin->updateAppInfo(start);
        malloc_trim(0);
        state.ResumeTiming();
        for (int32_t i = 0; i < n; i++) {
            range.addr = 0x80000000ull + 0x100ull * static_cast<uint64_t>(i);
            if (!plugin->addMemoryRanges(kAid, &range, 1)) state.SkipWithError("no address space");
        }
        count = plugin->app_info->findAddressSpaceById(kAid)->num_mem_ranges;
    }
    state.counters["ranges"] = count;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_AddMemoryRanges)->Arg(128000)->Arg(512000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
