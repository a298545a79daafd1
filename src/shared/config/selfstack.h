// The crash reporter: a fatal processor fault (illegal instruction,
// arithmetic fault, access violation, stack overflow) becomes an XML trouble
// report, handed to the bug-report tool "vexlor" or the formatting tool
// "vexmold" beside the program, or written to standard error; the event logs
// are dumped and the process ends with status 1.
//
// Everything the fault path needs (tool paths, the temporary report name,
// the command lines, the build texts) is prepared when the handlers are
// installed. The handler runs on an alternate stack and uses only
// async-signal-safe calls: it formats into static buffers, writes with
// write(2), and starts a tool with fork and execv.
#pragma once

#include <cstdint>

// A fault as the report describes it: the exception code of the suite's
// report format, the faulting instruction's address and, for an access
// violation, the write flag and the data address.
struct selfstack_fault {
    uint32_t code = 0;
    uint64_t address = 0;
    uint64_t params[2] = {0, 0};
};

using selfstack_signal_callback = void (*)(int32_t signal);
using selfstack_cmdlog_provider = void (*)(int32_t* count, const char** items, int32_t capacity);
using selfstack_walk_begin = void (*)(bool ok, void* cookie);
using selfstack_walk_frame = void (*)(uint64_t address, void* cookie);
using selfstack_walk_end = void (*)(void* cookie);
using selfstack_walk_diag = void (*)(const char* text, void* cookie);

inline constexpr int32_t SELFSTACK_MAX_FRAMES = 50;
inline constexpr int32_t SELFSTACK_MAX_MODULES = 512;
inline constexpr int32_t SELFSTACK_CMDLOG_CAPACITY = 300;

void selfstack_install_handlers(bool with_fpe);
void selfstack_install_for_signal(int32_t signal);
void selfstack_set_run_reporter(bool on);
void selfstack_set_run_formatter(bool on);
void selfstack_set_feature(int32_t feature);
void selfstack_set_signal_callback(selfstack_signal_callback callback);
void selfstack_set_cmdlog_provider(selfstack_cmdlog_provider provider);
void selfstack_install_by_mode(int32_t feature, int32_t mode);
int32_t selfstack_query_reporter(void);
bool selfstack_reporter_present(void);
// New paths of the tools beside the program, or NULL.
char* selfstack_find_reporter(void);
char* selfstack_find_formatter(void);
void selfstack_prepare_report_command(void);
// Writes the report of the fault (the error form while an error report is
// being made) with the given stack, runs the tools, and ends the process
// with status 1; returns -1 after an error report.
int32_t selfstack_exception_filter(const selfstack_fault* fault, const uint64_t* frames, int32_t frame_count);
void selfstack_run_reporter(void);
// An error report with the caller's stack, without a crash.
void selfstack_report_error(const char* message);
void selfstack_walk_current_stack(int32_t max_frames, selfstack_walk_begin begin, selfstack_walk_frame frame,
                                  selfstack_walk_end end, selfstack_walk_diag diag, void* cookie);
void selfstack_log_stack(const char* category, const char* heading, int32_t skip, int32_t max_frames);
void selfstack_skip_stack_logs(int32_t n);
// Writes the formatted text to the descriptor (and copies it to the event
// log under "SELFSTACK"); the characters written.
int32_t selfstack_printf(int fd, const char* fmt, ...);
const char* selfstack_exception_name(uint32_t code);
int32_t selfstack_signal_of_exception(uint32_t code);

// Linux: the fault record of a signal. sig_code and data_addr from the signal
// information; pc, sp and err from the machine context (err: the page-fault
// error code, bit 1 set for a write).
void selfstack_fault_from_signal(int32_t signal, int32_t sig_code, uint64_t data_addr, uint64_t pc,
                                 uint64_t sp, uint64_t err, selfstack_fault* out);
// Writes the whole report to the descriptor.
void selfstack_write_report(int fd, const selfstack_fault* fault, const uint64_t* frames,
                            int32_t frame_count);
// The text selfstack_log_stack records (a new string).
char* selfstack_stack_text(const char* heading, int32_t skip, int32_t max_frames);
// State for tests.
bool selfstack_filter_installed(void);
const char* selfstack_report_file(void);
const char* selfstack_report_command(void);
const char* selfstack_formatter_command(void);
void selfstack_reset_for_testing(void);
