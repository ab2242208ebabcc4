#include "interrupts.hpp"

#include "subprocess.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace reelcut {
namespace {

std::atomic<int> first_signal{0};

// The held signals, readable once one has arrived, and what to do with each. A signal is read
// (taken off the process) and noted only under `taking`: whoever asks for interrupt_signal() then
// sees every signal that reached this process before it asked, never one read by the other
// thread but not yet noted.
int signal_fd = -1;
void (*on_each_signal)(int signal) = nullptr;
std::mutex taking;

// Guards `passing` against a forward racing the end of the command it was meant for.
std::mutex pass_lock;
bool passing = false;

// Takes one signal that has arrived off the process and notes it; 0 when none is waiting.
int take_one_signal() {
    std::lock_guard guard(taking);
    signalfd_siginfo info{};
    if (::read(signal_fd, &info, sizeof info) != sizeof info) {
        return 0;
    }
    const int signal = static_cast<int>(info.ssi_signo);
    int none = 0;
    first_signal.compare_exchange_strong(none, signal);
    return signal;
}

// Notes and acts on every signal that has arrived so far.
void take_arrived_signals() {
    while (const int signal = take_one_signal()) {
        on_each_signal(signal);
    }
}

// Blocks `signals` in this thread, which every later thread inherits (children start with none
// blocked), and hands each one that arrives to `on_signal`, on a thread of its own or on the
// thread that asks for interrupt_signal(), whichever comes first.
void take_on_a_thread(const sigset_t& signals, void (*on_signal)(int)) {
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

} // namespace

void stop_programs_on_interrupt() {
    take_on_a_thread(not_ignored({SIGINT, SIGTERM, SIGHUP}), [](int) {
        static std::atomic<bool> stopping{false};
        if (!stopping.exchange(true)) {
            stop_children(std::chrono::seconds(3));
        }
    });
}

void hold_interrupts_for_command() {
    take_on_a_thread(not_ignored({SIGINT, SIGQUIT, SIGTERM, SIGHUP}), [](int signal) {
        std::lock_guard guard(pass_lock);
        if (passing && (signal == SIGTERM || signal == SIGHUP)) {
            signal_children(signal);
        }
    });
}

void pass_terminations(bool on) {
    std::lock_guard guard(pass_lock);
    passing = on;
}

int interrupt_signal() {
    if (signal_fd >= 0) {
        take_arrived_signals();
    }
    return first_signal.load();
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
