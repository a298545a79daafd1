/*
 * Installs one-shot handlers only over a default disposition, and ends the process by restoring
 * the default and raising the signal again.
 */
#include "shared/platform/platform_signal.h"

#include <signal.h>
#include <unistd.h>

bool kvt_signal_install_if_default(int sig, void (*handler)(int))
{
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) return false;
    // With SA_SIGINFO the handler sits in sa_sigaction, so sa_handler does not show the
    // disposition; such a signal is left alone.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
    struct sigaction sa {};
    sa.sa_handler = handler;
    // Reset on entry, and not blocked inside: the handler's own raise ends
    // the process at once.
    sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0;
}

void kvt_signal_reraise_default(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)raise(sig);
    // Reached only when raise returned, as for a signal whose default is to be ignored.
    _exit(128 + sig);
}
