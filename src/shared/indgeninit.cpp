#include "shared/indgeninit.h"

#include <cstring>

#include "shared/gen_alloc.h"

namespace {
char* gen_progname = nullptr;
}  // namespace

const char* gen_getprogname()
{
    return gen_progname;
}

void gen_setprogname(const char* name)
{
    char* copy = name ? static_cast<char*>(gen_memdup(name, strlen(name) + 1)) : nullptr;
    gen_free_hook(gen_progname);
    gen_progname = copy;
}
