// Entry point of the STM trace plug-in process.
#include "shared/indgeninit.h"

int main(int argc, char** argv)
{
    // Host-library start-up: program name and path, feature switches (their
    // arguments are removed from argv here), the event log, the dump
    // directory and the command-line record.
    gen_init_and_log_args(&argc, argv, 0, 0);
    (void)argc;
    (void)argv;
    return 0;
}
