// The task-information file reader over arbitrary bytes: the first byte
// chooses the swap flag and the record version assumed for old
// address-space records; a file that reads is written again, and the
// written file must read back to the same bytes.
// Seeds named bad_* are meant to be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../fuzz_verdict.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_task_info_file.h"
#include "shared/genout.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) return 0;
    gen_message_hook = quiet;
    const bool swap = data[0] & 1;
    const auto old_rv = static_cast<uint16_t>(1000 + (data[0] >> 1) % 7);
    TaskInfoMemoryReader in(data + 1, size - 1);
    TraceAppInfo info;
    const bool read = info.readTaskInfoFile(&in, swap, old_rv);
    kvt_fuzz::verdict(read);
    if (!read) return 0;
    TaskInfoMemoryWriter first;
    if (!info.writeTaskInfoFile(&first)) abort();
    TaskInfoMemoryReader again(reinterpret_cast<const uint8_t*>(first.data.data()), first.data.size());
    TraceAppInfo back;
    if (!back.readTaskInfoFile(&again, false, 1005)) abort();
    TaskInfoMemoryWriter second;
    if (!back.writeTaskInfoFile(&second) || second.data != first.data) abort();
    return 0;
}
