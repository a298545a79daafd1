// The attribute-file reader over arbitrary text, served from memory, with
// the options switched by the input's length; whatever is read is written
// back in both forms.
// Seeds named bad_* are meant to be refused by the reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../fuzz_verdict.h"
#include "shared/config/attr_file.h"
#include "shared/config/simple_reader.h"
#include "shared/genout.h"

namespace {

std::string input;

FILE* open_from_memory(void*, const char* path, const char* mode)
{
    if (mode[0] == 'w') return fopen("/dev/null", "w");
    if (std::string(path) != "main.cfg" || input.empty()) return nullptr;
    return fmemopen(input.data(), input.size(), "r");
}

void quiet(uint32_t, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    gen_message_hook = quiet;
    input.assign(reinterpret_cast<const char*>(data), size);
    simple_reader_hooks hooks;
    hooks.openFile = open_from_memory;
    AttrFile file("fuzz", &hooks, false);
    file.setIntLists(size & 1);
    file.setSizeSuffixes(size & 2);
    file.setFlatFormat(size & 4);
    file.setKeepMacros(size & 8);
    kvt_fuzz::verdict(file.read("main.cfg"));
    (void)file.write("out.cfg");
    file.setFlatFormat(!(size & 4));
    (void)file.write("out.cfg");
    AttrNode* copy = file.clone();
    delete copy;
    return 0;
}
