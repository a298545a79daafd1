// A small shared library loaded by the host-library tests: one plain
// function, and the two registration callbacks that a loading program offers
// its feature switches and its event log through.
#include <cstdint>

namespace {
int32_t g_switch_calls = 0;
int32_t g_switch_argc = -1;
int32_t g_log_calls = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t kvt_testlib_answer(void)
{
    return 42;
}

__attribute__((visibility("default"))) void GSwitch_SORegistrationCallback(const char* name,
                                                                           int32_t argc,
                                                                           char** argv)
{
    (void)name;
    (void)argv;
    ++g_switch_calls;
    g_switch_argc = argc;
}

__attribute__((visibility("default"))) int32_t VARNE_GetSharedLibraryLoggingVersion(void)
{
    return 4;
}

__attribute__((visibility("default"))) void VARNE_SharedLibraryRegistrationCallbackV2(const void* block)
{
    (void)block;
    ++g_log_calls;
}

// How often each callback ran since the library was loaded.
__attribute__((visibility("default"))) int32_t kvt_testlib_switch_calls(void)
{
    return g_switch_calls;
}

__attribute__((visibility("default"))) int32_t kvt_testlib_log_calls(void)
{
    return g_log_calls;
}
}
