#include "interrupts.hpp"

#include "subprocess.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace reelcut {
namespace {

std::atomic<int> first_signal{0};

// Guards `passing` against a forward racing the end of the command it was meant for.
std::mutex pass_lock;
bool passing = false;

// Blocks `signals` in this thread, which every later thread inherits (children start with none
// blocked), and hands each one that arrives to `on_signal` on a thread of its own.
template <class OnSignal> void take_on_a_thread(const sigset_t& signals, OnSignal on_signal) {
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, on_signal] {
        while (true) {
            int signal = 0;
            if (::sigwait(&signals, &signal) == 0) {
                on_signal(signal);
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
    take_on_a_thread(not_ignored({SIGINT, SIGTERM, SIGHUP}), [](int signal) {
        int none = 0;
        if (first_signal.compare_exchange_strong(none, signal)) {
            stop_children(std::chrono::seconds(3));
        }
    });
}

void hold_interrupts_for_command() {
    take_on_a_thread(not_ignored({SIGINT, SIGQUIT, SIGTERM, SIGHUP}), [](int signal) {
        int none = 0;
        first_signal.compare_exchange_strong(none, signal);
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
