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

// Blocks `signals` in this thread, which every later thread and no child inherits, and hands each
// one that arrives to `on_signal` on a thread of its own.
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

sigset_t set_of(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) {
        sigaddset(&set, signal);
    }
    return set;
}

} // namespace

void stop_programs_on_interrupt() {
    take_on_a_thread(set_of({SIGINT, SIGTERM, SIGHUP}), [](int signal) {
        int none = 0;
        if (first_signal.compare_exchange_strong(none, signal)) {
            stop_children(std::chrono::seconds(3));
        }
    });
}

void catch_terminations() {
    take_on_a_thread(set_of({SIGTERM, SIGHUP}), [](int signal) {
        int none = 0;
        first_signal.compare_exchange_strong(none, signal);
        std::lock_guard guard(pass_lock);
        if (passing) {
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
    default:
        return "a signal";
    }
}

} // namespace reelcut
