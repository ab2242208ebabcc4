/*
 * Records at start-up whether SIGPIPE and SIGXFSZ came in ignored, then ignores both and puts
 * SIGCHLD back to its default. child_keeps_ignored later reads only that plain array.
 * settle_inherited_signals must run once, first.
 */
#include "inherited_signals.hpp"

#include <csignal>
#include <initializer_list>

namespace reelcut {
namespace {

// Indexed by signal number; written once at start-up, read by children between vfork and exec.
bool ignored_at_start[NSIG] = {};

void set_disposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

bool is_ignored(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

void settle_inherited_signals() {
    for (const int signal : {SIGPIPE, SIGXFSZ}) {
        // Read before set_disposition overwrites it; in the other order every entry would read
        // true.
        ignored_at_start[signal] = is_ignored(signal);
        set_disposition(signal, SIG_IGN);
    }
    set_disposition(SIGCHLD, SIG_DFL);
}

bool settled_at_start(int signal) {
    return signal == SIGPIPE || signal == SIGXFSZ || signal == SIGCHLD;
}

bool child_keeps_ignored(int signal) {
    return signal > 0 && signal < NSIG && signal != SIGCHLD && ignored_at_start[signal];
}

} // namespace reelcut
