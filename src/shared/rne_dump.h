// Event-log crash dumps: the dump directory, the fatal-signal handlers and
// the dumps made on an assertion, a fatal signal and (when a dump directory
// is configured through KVT_RNE_DUMP_PATH) at normal exit.
//
// With KVT_RNE_DUMP_PATH set, the directory is made absolute, exported back
// into the environment for child processes and created; the handlers for
// SIGILL, SIGFPE, SIGSEGV and SIGBUS are installed (on an alternate stack,
// so that a stack overflow reaches them), every thread dumps its log there
// when it ends and the exiting thread dumps at exit. Without it, a fresh
// directory "KVT_RNE_<host>_<user>_<pid>_NNNN" in the temporary directory
// is chosen, and created only when an abort dump needs it.
#pragma once

// Chooses the directories and installs the handlers; runs once.
void RNEDump_Setup();

// Dumps the calling thread's event log and tells the user where. dir_out
// (may be null) receives the directory used (owned by this module), or null
// when nothing was dumped; reason may be null ("encountered an error").
// Safe to call from a signal handler.
void RNEDump_DoOnAbortDump(const char** dir_out, const char* reason);

// Exit-time dump into the configured dump directory.
void RNEDump_DumpIfEnabled();

// Installs the fatal-signal handlers.
void RNEDump_InstallHandlers();

// Records the signal, dumps with reason "aborted" and ends the program with
// exit code 1.
void RNEDump_OnSignal(int sig);

// Configured dump directory (absolute), or null.
const char* RNEDump_GetDumpDirectory();
// Directory an abort dump uses when none is configured, or null.
const char* RNEDump_GetDefaultDirectory();
