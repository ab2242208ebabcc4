// Starting outside programs: always an argument list looked up on PATH, never a shell.
//
// Every child is known until it has been waited for, so that a process that is ending can end its
// children first (stop_children) instead of leaving them running on without it.
//
// No child reads this program's standard input: captured and streamed runs get /dev/null (or the
// run's own input); only run_inherited hands over the terminal's streams.
// A child gets descriptors 0 to 2 and those it is handed (inherit_fds), nothing else: every other
// descriptor is closed at its exec, whether this program opened it (another thread's, without
// close-on-exec) or its own caller left it open. A tool such as ffmpeg reads files that came from
// elsewhere and need not see a caller's secrets. The one exception is run_inherited, wrap's
// console job: the command is the user's own program, run as `nice` or `time` would run it, so it
// also keeps the descriptors this program was started with (note_callers_descriptors), such as a
// make jobserver's pipes or a script's `3>log`, but none of this program's own. A child starts with
// no signal blocked, this program's handlers reset, SIGCHLD at its default and SIGPIPE and SIGXFSZ
// as this program was started with them (inherited_signals.hpp); other ignored signals stay
// ignored. Captured and streamed runs leave no core file, whatever limit this program was started
// with (their core limit is 0); run_inherited keeps the caller's settings. A time-limited child
// leads a process group of its own, which the limit and stop_children end as a whole (and the child
// apart, should it have left the group); every other child stays in ours, so that the terminal's
// Ctrl-C and Ctrl-Z reach it.
#pragma once

#include "result.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace reelcut {

// How a child ended: exited with a code, or was killed by a signal.
struct ExitStatus {
    bool exited = false; // true: `code` is valid; false: `signal` killed it
    int code = 0;
    int signal = 0;
    bool timed_out = false; // killed for running past the run's time limit
    bool success() const { return exited && code == 0; }
};

struct CapturedOutput {
    ExitStatus status;
    std::string out; // raw bytes of standard output
    std::string err; // raw bytes of standard error
};

// Changes to the child's environment and working directory (the parent's are inherited).
struct SpawnOptions {
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;
    std::optional<std::string> cwd;
    std::string stdin_data; // written to the child's standard input (not for run_inherited)
    // Descriptors the child keeps open under their own numbers (3 and up), so that "/dev/fd/N"
    // names in the child the file it names here. Every other descriptor of ours is closed on exec.
    std::vector<int> inherit_fds;
    // Captured and streamed runs: the child runs in a process group of its own. Once it has run
    // this long, that group and the child itself are killed (SIGKILL), whether or not the child
    // still holds its output pipes, and its status says `timed_out`. What is still holding the
    // pipes a second later (something that left the group) is no longer waited for: the run
    // returns within about a second of its limit. A grandchild that left the group runs on.
    std::optional<std::chrono::milliseconds> time_limit;
    // Unless set, the child is killed when the thread that started it ends, even by kill -9 of
    // this process: a tool must not go on writing a file that nobody will place or remove.
    bool survive_parent = false;
    // Called on the starting thread once the child is registered (stop_children and
    // signal_children reach it from then on), before the run waits for it.
    std::function<void(pid_t)> on_start;
};

// Runs `program` with `args` to completion: standard input empty (or `stdin_data`), standard
// output and error captured whole. Fails only when the program cannot be started, with the
// system's text ("No such file or directory (os error 2)").
Result<CapturedOutput> run_captured(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options = {});

// Receives output as it arrives, in chunks of any size.
using OutputSink = std::function<void(std::string_view)>;

// Runs `program` with standard input empty (or `stdin_data`) and both outputs piped, handing each
// chunk to its sink while the child runs; the two pipes are drained together, so a chatty stream
// never stalls the child while the other is being read.
Result<ExitStatus> run_streaming(const std::string& program, const std::vector<std::string>& args,
                                 const OutputSink& on_out, const OutputSink& on_err,
                                 const SpawnOptions& options = {});

// Runs `program` with the parent's standard streams, in the parent's process group (a console
// job: the terminal's keys reach it), and waits for it. It keeps the descriptors noted by
// note_callers_descriptors, besides those it is handed.
Result<ExitStatus> run_inherited(const std::string& program, const std::vector<std::string>& args,
                                 const SpawnOptions& options = {});

// Notes the descriptors above 2 that whoever started this process left open (not close-on-exec),
// for run_inherited to pass on. Call once at start, before this process opens any file or starts
// a thread; without it run_inherited passes on none of them.
void note_callers_descriptors();

// "PROGRAM ran past its time limit of N s and was stopped": the error of a run whose status says
// `timed_out`.
std::string overrun_message(std::string_view program, std::chrono::milliseconds limit);

// For a process that is ending: from now on no program starts (a run fails with "shutting down:
// no new programs are started"), and every child still running gets SIGTERM, then SIGKILL when it
// is still there after `grace` (a child that leads its own group: the whole group). Returns once
// the threads that started them have reaped them all (or a second past the SIGKILL, should one of
// them never be waited for).
void stop_children(std::chrono::milliseconds grace);
// Whether stop_children has been called: no program starts any more.
bool children_stopped();

// Sends `signal` to every child still running (to the whole group of one that leads its own).
void signal_children(int signal);
// Whether `pid` is a child of ours still running.
bool is_running_child(pid_t pid);

} // namespace reelcut
