#include "interrupts.hpp"

#include "subprocess.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace reelcut {
namespace {

// One held signal as the kernel recorded it: who sent it, and how.
struct Arrival {
    int signal = 0;
    int code = 0; // SI_USER, SI_KERNEL, ...
    pid_t sender = 0;
};

std::atomic<int> first_signal{0};
std::atomic<std::uint64_t> received{0}; // bit (signal - 1) for each one that came

std::uint64_t bit_of(int signal) {
    return signal > 0 && signal <= 64 ? std::uint64_t{1} << (signal - 1) : 0;
}

// The held signals, readable once one has arrived, and what to do with each. A signal is read
// (taken off the process), noted and acted on only under `taking`: whoever asks for
// interrupt_signal() then sees every signal that reached this process before it asked, never one
// read by the other thread but not yet noted or still being acted on.
int signal_fd = -1;
void (*on_each_signal)(const Arrival& arrival) = nullptr;
std::mutex taking;

// wrap's passing of signals to its command. `started`: the command has been registered and every
// signal that came before has been acted on; until then a signal is kept in `held`.
std::mutex pass_lock;
bool passing = false;
bool started = false;
std::uint64_t held = 0;

// Takes one signal that has arrived off the process, notes it and acts on it; false when none
// is waiting.
bool take_one_signal() {
    std::lock_guard guard(taking);
    signalfd_siginfo info{};
    if (::read(signal_fd, &info, sizeof info) != sizeof info) {
        return false;
    }
    const Arrival arrival{static_cast<int>(info.ssi_signo), info.ssi_code,
                          static_cast<pid_t>(info.ssi_pid)};
    int none = 0;
    first_signal.compare_exchange_strong(none, arrival.signal);
    received.fetch_or(bit_of(arrival.signal));
    on_each_signal(arrival);
    return true;
}

// Notes and acts on every signal that has arrived so far.
void take_arrived_signals() {
    while (take_one_signal()) {
    }
}

// Blocks `signals` in this thread, which every later thread inherits (children start with none
// blocked), and hands each one that arrives to `on_signal`, on a thread of its own or on the
// thread that asks for interrupt_signal(), whichever comes first.
void take_on_a_thread(const sigset_t& signals, void (*on_signal)(const Arrival&)) {
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal_fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) {
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr); // they end the process as before
        return;
    }
    on_each_signal = on_signal;
    std::thread([] {
        while (true) {
            pollfd ready{signal_fd, POLLIN, 0};
            if (::poll(&ready, 1, -1) > 0) {
                take_arrived_signals();
            }
        }
    }).detach();
}

// The signals of `wanted` that this process was not started with ignored.
sigset_t not_ignored(std::initializer_list<int> wanted) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : wanted) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&set, signal);
        }
    }
    return set;
}

// kill(2), sigqueue(3), tgkill(2) and the like: a process chose to send it to us alone. The
// terminal's keys come as SI_KERNEL, to the whole foreground group, the command included.
bool sent_by_a_process(int code) {
    return code == SI_USER || code == SI_QUEUE || code == SI_TKILL;
}

// Under pass_lock, with the command registered.
void pass_on(const Arrival& arrival) {
    const bool terminates = arrival.signal == SIGTERM || arrival.signal == SIGHUP;
    if (terminates || (sent_by_a_process(arrival.code) && !is_running_child(arrival.sender))) {
        signal_children(arrival.signal);
    }
}

} // namespace

void stop_programs_on_interrupt() {
    take_on_a_thread(not_ignored({SIGINT, SIGQUIT, SIGTERM, SIGHUP}), [](const Arrival&) {
        static std::atomic<bool> stopping{false};
        if (!stopping.exchange(true)) {
            stop_children(std::chrono::seconds(3));
        }
    });
}

void hold_interrupts_for_command() {
    take_on_a_thread(not_ignored({SIGINT, SIGQUIT, SIGTERM, SIGHUP}), [](const Arrival& arrival) {
        std::lock_guard guard(pass_lock);
        if (!passing) {
            return;
        }
        if (!started) {
            held |= bit_of(arrival.signal); // the command could not have seen it: pass it later
            return;
        }
        pass_on(arrival);
    });
}

void pass_signals_to_command(bool on) {
    std::lock_guard guard(pass_lock);
    passing = on;
    started = false;
    held = 0;
}

void pass_held_signals() {
    // Every signal that came before the command was registered is read now, or has been acted on
    // by the signal thread already (both under `taking`), and so is in `held`. Whatever comes
    // later found the command running.
    if (signal_fd >= 0) {
        take_arrived_signals();
    }
    std::lock_guard guard(pass_lock);
    if (!passing) {
        return;
    }
    started = true;
    for (int signal = 1; signal <= 64; ++signal) {
        if (held & bit_of(signal)) {
            signal_children(signal);
        }
    }
    held = 0;
}

int interrupt_signal() {
    if (signal_fd >= 0) {
        take_arrived_signals();
    }
    return first_signal.load();
}

bool interrupt_received(int signal) {
    interrupt_signal();
    return (received.load() & bit_of(signal)) != 0;
}

void end_by_signal(int signal) {
    // This process's own core is of no use to anyone: the caller only needs to see the signal.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction at_default {};
    at_default.sa_handler = SIG_DFL;
    sigemptyset(&at_default.sa_mask);
    ::sigaction(signal, &at_default, nullptr);
    // Sent to this thread alone, with only this thread unblocking it: the signal thread cannot
    // read it off the signalfd first.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal); // a signal whose default is not to end the process
}

const char* signal_name(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        return "a signal";
    }
}

} // namespace reelcut
