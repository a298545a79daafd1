// The task-trace configuration readers over arbitrary text: the WD core
// trace configuration (both readers), the WD task trace configuration and
// the Intel task trace configuration, each reading the same file.
// A seed is taken when one of the readers takes it; seeds named bad_* are
// meant to be refused by all of them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../fuzz_scratch.h"
#include "../fuzz_verdict.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_plugin_intel.h"
#include "dbserv/trace/trace_plugins/tasktrace/wd_trace_config.h"
#include "shared/genout.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

const std::string& inputPath()
{
    static const std::string path = kvt_fuzz::scratchDir("task_trace_config") + "/input.trace_config";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    gen_message_hook = quiet;
    const std::string& path = inputPath();
    // A new file each time: truncating one that holds data makes some file
    // systems write it out at close, so every input would wait for the disk.
    unlink(path.c_str());
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    std::vector<WDSpecialTask> tasks;
    std::string main_elf;
    bool taken = wd_read_core_config(path.c_str(), true, &tasks, &main_elf);
    taken = wd_read_core_config(path.c_str(), false, &tasks, &main_elf) || taken;
    WDTraceConfig wd;
    taken = wd.readTaskConfig(path.c_str()) || taken;
    IntelTaskTraceConfig intel;
    if (intel.readFile(path.c_str())) {
        taken = true;
        (void)intel.taskName(12345);
    }
    kvt_fuzz::verdict(taken);
    return 0;
}
