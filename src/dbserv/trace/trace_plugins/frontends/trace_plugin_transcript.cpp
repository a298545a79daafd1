// Recording a direct-mode run into a transcript directory.
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_entry.h"
#include "shared/config/xswitch.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_path.h"

void startTranscript(const char* directory, const char* init_file, TracePluginDirect* front)
{
    char* path = gen_path_join(directory, "init.json");
    (void)gen_copy_file(init_file, path);
    gen_free_hook(path);

    path = gen_path_join(directory, "messages.json");
    front->openLog(path);
    gen_free_hook(path);

    path = gen_path_join(directory, "data.bin");
    if (trace_plugin_transcript.data_fd > 0) close(trace_plugin_transcript.data_fd);
    // Truncated: a replay must never meet blocks of an older recording.
    trace_plugin_transcript.data_fd = gen_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    gen_free_hook(path);

    if (xswitch_table[XSW_TraceDecodeTranscriptFull]) {
        path = gen_path_join(directory, "output.bin");
        front->openOutputLog(path);
        gen_free_hook(path);
    }
}
