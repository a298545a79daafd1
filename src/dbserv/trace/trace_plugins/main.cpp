// Entry point of the STM trace plug-in process.
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_entry.h"

int main(int argc, char** argv)
{
    return tracePluginMain(argc, argv);
}
