// Archive and ELF recognition over arbitrary first bytes: the code is one of
// the known ones and the stream position is always restored.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "shared/gen_filecontent.h"
#include "shared/genout.h"

namespace {
void quiet(uint32_t, const char*, va_list) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    // The first byte chooses where in the stream the test starts.
    size_t start = size > 0 ? data[0] % 4 : 0;
    if (start > size)
        start = size;
    FILE* s = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : fopen("/dev/null", "rb");
    if (!s)
        return 0;
    fseek(s, static_cast<long>(start), SEEK_SET);
    int kind = gen_archive_kind(s, "fuzz");
    if (kind < 0 || kind > 6 || ftell(s) != static_cast<long>(start))
        abort();
    int elf = gen_is_elf_file(s);
    if ((elf != 0 && elf != 1) || ftell(s) != static_cast<long>(start))
        abort();
    if (elf == 1 && kind != 1)
        abort();  // an ELF start is never an archive
    fclose(s);
    return 0;
}
