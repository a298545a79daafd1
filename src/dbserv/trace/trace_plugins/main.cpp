// Entry point of the STM trace plug-in process.
#include "shared/config/selfstack.h"
#include "shared/config/xswitch.h"
#include "shared/indgeninit.h"

int main(int argc, char** argv)
{
    // Host-library start-up: program name and path, feature switches (their
    // arguments are removed from argv here), the event log, the dump
    // directory and the command-line record.
    gen_init_and_log_args(&argc, argv, 0, 0);

    // The product switch table: compiled-in defaults, then the switch groups
    // file and the program's ".xsw" files, before any slot is read.
    xswitch_set_defaults();
    xswitch_load();

    // The crash reporter, when the switch table asks for it.
    bool validation = xswitch_table[XSW_dashRunFixes] || xswitch_table[XSW_IntVal];
    if (xswitch_table[XSW_UseVexlorForSignals] || validation) {
        selfstack_set_run_reporter(!validation);
        selfstack_set_run_formatter(validation);
        selfstack_install_handlers(true);
    }
    (void)argc;
    (void)argv;
    return 0;
}
