// A loadable library carrying its own copy of the host library, so that a
// test can watch the switch arguments a program hands to the libraries it
// loads.
#include <cstdio>
#include <cstring>
#include <string>

#include "shared/gen_switch.h"

// Writes "<name> <value> <source>" for the library's own record of the
// switch, and the arguments remembered by the library, into buf.
extern "C" __attribute__((visibility("default"))) void gswitch_testlib_report(const char* name, char* buf,
                                                                              size_t size)
{
    std::string out;
    GSwitch* sw = GSwitch_Find(name);
    if (!sw)
        out = std::string(name) + " missing";
    else
        out = std::string(name) + " " + std::to_string(GSwitch_Get(sw)) + " " + GSwitch_SourceName(sw);
    for (GSwitchArg* a = GSwitch_GetArgList(); a; a = a->next) out += std::string(" ") + a->arg;
    std::snprintf(buf, size, "%s", out.c_str());
}
