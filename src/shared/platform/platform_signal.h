// Signal dispositions for handlers that tidy up and then let the signal end
// the process as it would have: the one place that calls sigaction for
// them.
#pragma once

// Installs handler for sig, but only where the signal still has its default
// disposition: an ignored signal (SIGHUP under nohup) stays ignored and a
// handler installed before (a sanitizer's, a crash reporter's) stays. The
// disposition is reset to the default as the handler is entered. True when
// the handler was installed.
[[nodiscard]] bool kvt_signal_install_if_default(int sig, void (*handler)(int));

// Ends the process by raising sig again with its default disposition, so
// that the parent sees the status that signal gives; async-signal-safe. A
// signal whose default is to be ignored ends the process with exit code
// 128 + sig instead.
[[noreturn]] void kvt_signal_reraise_default(int sig);
