#include "shared/rne_dump.h"

void RNEDump_DoOnAbortDump(const char** dir_out, const char* /*reason*/)
{
    if (dir_out)
        *dir_out = nullptr;
}
