#include "subprocess.hpp"

#include "inherited_signals.hpp"
#include "unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace reelcut {
namespace {

struct Pipe {
    UniqueFd read, write;
};

// After a time-limited child has been killed: how long its pipes are still read, for what it
// wrote last, before whatever else holds them is left behind.
constexpr auto kDrainAfterKill = std::chrono::seconds(1);
// Without pidfds (kernels before 5.3): how often a time-limited child is checked for its end.
constexpr int kEndCheckMs = 50;

// The children started and not yet reaped, each with whether it leads a process group of its own.
// A pid stays here until its thread has seen it end but before it reaps it, so a pid (or group)
// signalled from here is always still ours, never a stranger's that reused the number.
struct Children {
    std::mutex lock;
    std::condition_variable gone;
    std::map<pid_t, bool> running;
    bool stopped = false;
};

// The child, or its whole group when it leads one; and the child apart when it has left that
// group (setpgid), where the group's signal no longer reaches it.
void signal_child(pid_t pid, bool grouped, int signal) {
    if (!grouped) {
        ::kill(pid, signal);
        return;
    }
    ::kill(-pid, signal);
    if (::getpgid(pid) != pid) {
        ::kill(pid, signal);
    }
}

Children& children() {
    // Never destroyed: request threads may still wait for their children while the process exits.
    static auto* all = new Children;
    return *all;
}

// Close-on-exec from birth: a pipe made here must never reach a child spawned concurrently by
// another thread, or that child would keep our reader from ever seeing end of file.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail(os_error_text(errno));
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string_view env_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// The parent's environment with the options applied; a name both unset and set ends up set.
std::vector<std::string> child_environment(const SpawnOptions& options) {
    auto overridden = [&](std::string_view name) {
        return std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
                   options.unset_env.end() ||
               std::any_of(options.set_env.begin(), options.set_env.end(),
                           [&](const auto& kv) { return kv.first == name; });
    };
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!overridden(env_name(*entry))) {
            env.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : options.set_env) {
        // A later setting of the same name wins.
        std::erase_if(env, [&, &name = name](const std::string& e) { return env_name(e) == name; });
        env.push_back(name + "=" + value);
    }
    return env;
}

// The descriptors this process has open now, from /proc; none when it cannot be read.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    std::error_code failed;
    for (std::filesystem::directory_iterator it("/proc/self/fd", failed), end; !failed && it != end;
         it.increment(failed)) {
        const std::string name = it->path().filename();
        char* rest = nullptr;
        const long fd = std::strtol(name.c_str(), &rest, 10);
        if (rest != name.c_str() && *rest == '\0' && fd >= 0 && fd <= INT_MAX) {
            fds.push_back(static_cast<int>(fd));
        }
    }
    return fds;
}

// The descriptors that whoever started this process left open across its exec, noted before
// this process opened any of its own (note_callers_descriptors). Never destroyed, read between
// vfork and exec.
std::vector<int>& callers_descriptors() {
    static auto* fds = new std::vector<int>;
    return *fds;
}

// Whether this kernel marks a range close-on-exec in one call (Linux 5.11): asked once, with a
// range where nothing can be open.
bool marks_range_close_on_exec() {
    static const bool works = ::close_range(~0U, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
    return works;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> ptrs;
    ptrs.reserve(strings.size() + 1);
    for (auto& s : strings) {
        ptrs.push_back(s.data());
    }
    ptrs.push_back(nullptr);
    return ptrs;
}

// The PATH a program name is looked up on: the child's when the options change it, else ours;
// glibc's own default without one.
std::string search_path_of(const SpawnOptions& options) {
    std::optional<std::string> path;
    bool touched = std::find(options.unset_env.begin(), options.unset_env.end(), "PATH") !=
                   options.unset_env.end();
    for (const auto& [name, value] : options.set_env) {
        if (name == "PATH") {
            path = value;
            touched = true;
        }
    }
    if (!touched) {
        if (const char* ours = std::getenv("PATH")) {
            path = ours;
        }
    }
    return path.value_or("/bin:/usr/bin");
}

// The files `program` may be, in the order execvp tries them.
std::vector<std::string> candidates_for(const std::string& program, const SpawnOptions& options) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    std::vector<std::string> candidates;
    const std::string search_path = search_path_of(options);
    std::string_view rest = search_path;
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        candidates.push_back(fmt::format("{}/{}", dir.empty() ? "." : dir, program));
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return candidates;
}

// Everything the child does between vfork and exec, prepared by the parent: the child shares the
// parent's memory and may call nothing that allocates or locks.
struct ChildPlan {
    std::vector<const char*> candidates;
    bool searched = false; // looked up on PATH: a missing file moves on to the next
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdio[3] = {-1, -1, -1};  // descriptors to place at 0, 1 and 2; -1 leaves ours
    const int* inherit = nullptr; // descriptors kept open across the exec
    std::size_t inherit_count = 0;
    const int* callers = nullptr; // the caller's descriptors, kept too (run_inherited)
    std::size_t callers_count = 0;
    // Without close_range's flag: every descriptor open when the child was planned, each marked.
    bool mark_each = false;
    const int* open_now = nullptr;
    std::size_t open_now_count = 0;
    const char* cwd = nullptr;
    bool end_with_parent = true;
    bool own_group = false;
    bool no_core = false;
    pid_t parent = 0;
    int report_fd = -1; // close-on-exec: gets the errno when nothing could be executed
};

bool skipped_on_path(int err) {
    return err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT;
}

[[noreturn]] void report_and_exit(int report_fd, int err) {
    while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

[[noreturn]] void become_child(const ChildPlan& plan) {
    const auto give_up = [&](int err) { report_and_exit(plan.report_fd, err); };
    // Handlers are this process's code: a signal arriving before the exec must not run one here.
    // The signals settled at start-up were changed for this process's own sake, not for its
    // tools': they get them back as this process was started with them.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &action) != 0) {
            continue;
        }
        const bool handled = action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL;
        if (handled || settled_at_start(sig)) {
            const auto wanted = child_keeps_ignored(sig) ? SIG_IGN : SIG_DFL;
            if (action.sa_handler != wanted) {
                action = {};
                action.sa_handler = wanted;
                ::sigaction(sig, &action, nullptr);
            }
        }
    }
    if (plan.own_group && ::setpgid(0, 0) != 0) {
        give_up(errno);
    }
    // A tool killed by the quit key (ffmpeg with -nostdin keeps its default action) would drop a
    // core of hundreds of megabytes where the user works, whatever limit the shell allows.
    if (plan.no_core) {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_CORE, &none) != 0) {
            give_up(errno);
        }
    }
    // A tool must not outlive the thread that waits for it, killed or not: it would go on
    // writing a file that nobody will ever place or remove.
    if (plan.end_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) {
            ::_exit(127);
        }
    }
    for (int target = 0; target < 3; ++target) {
        const int source = plan.stdio[target];
        if (source < 0) {
            continue;
        }
        if (source == target) {
            if (::fcntl(source, F_SETFD, 0) != 0) {
                give_up(errno);
            }
        } else if (::dup2(source, target) < 0) {
            give_up(errno);
        }
    }
    // Nothing reaches the program but what it is handed: a descriptor that another thread opened
    // without close-on-exec, or that our own caller left open, is marked to close here (in the
    // child's own table), then those handed over are let through.
    if (!plan.mark_each) {
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            give_up(errno);
        }
    } else {
        for (std::size_t k = 0; k < plan.open_now_count; ++k) {
            if (plan.open_now[k] > 2) {
                ::fcntl(plan.open_now[k], F_SETFD, FD_CLOEXEC);
            }
        }
    }
    for (std::size_t k = 0; k < plan.inherit_count; ++k) {
        const int fd = plan.inherit[k];
        if (fd > 2 && fd != plan.report_fd && ::fcntl(fd, F_SETFD, 0) != 0) {
            give_up(errno);
        }
    }
    for (std::size_t k = 0; k < plan.callers_count; ++k) {
        const int fd = plan.callers[k];
        if (fd > 2 && fd != plan.report_fd) {
            ::fcntl(fd, F_SETFD, 0); // one the caller has since closed stays closed
        }
    }
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
        give_up(errno);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    bool denied = false;
    int last = ENOENT;
    for (const char* candidate : plan.candidates) {
        ::execve(candidate, plan.argv, plan.envp);
        last = errno;
        if (!plan.searched) {
            give_up(last);
        }
        if (last == EACCES) {
            denied = true;
        } else if (!skipped_on_path(last)) {
            give_up(last);
        }
    }
    report_and_exit(plan.report_fd, denied ? EACCES : ENOENT);
}

// Descriptors to place at the child's standard input, output and error (-1 leaves ours),
// whether the child leads a process group of its own and whether it may leave a core file.
struct ChildStreams {
    int stdio[3] = {-1, -1, -1};
    bool own_group = false;
    bool no_core = false;
    bool keeps_callers_descriptors = false;
};

// Starts the child. Returns the pid or the system's error text.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    const SpawnOptions& options, const ChildStreams& streams) {
    if (program.empty()) {
        return fail(os_error_text(ENOENT));
    }
    std::vector<std::string> argv_strings;
    argv_strings.reserve(args.size() + 1);
    argv_strings.push_back(program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    auto argv = pointers_to(argv_strings);
    auto env_strings = child_environment(options);
    auto envp = pointers_to(env_strings);
    const std::vector<std::string> candidates = candidates_for(program, options);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return fail(os_error_text(errno));
    }
    const UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    ChildPlan plan;
    for (const std::string& candidate : candidates) {
        plan.candidates.push_back(candidate.c_str());
    }
    plan.searched = program.find('/') == std::string::npos;
    plan.argv = argv.data();
    plan.envp = envp.data();
    std::copy(std::begin(streams.stdio), std::end(streams.stdio), plan.stdio);
    plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
    plan.inherit = options.inherit_fds.data();
    plan.inherit_count = options.inherit_fds.size();
    if (streams.keeps_callers_descriptors) {
        plan.callers = callers_descriptors().data();
        plan.callers_count = callers_descriptors().size();
    }
    std::vector<int> open_now;
    if (!marks_range_close_on_exec()) {
        open_now = open_descriptors();
        plan.mark_each = true;
        plan.open_now = open_now.data();
        plan.open_now_count = open_now.size();
    }
    plan.end_with_parent = !options.survive_parent;
    plan.own_group = streams.own_group;
    plan.no_core = streams.no_core;
    plan.parent = ::getpid();
    plan.report_fd = report_write.get();

    // Held across the start, so that stop_children either sees the child or keeps it from starting.
    Children& all = children();
    std::lock_guard registered(all.lock);
    if (all.stopped) {
        return fail("shutting down: no new programs are started");
    }
    // No handler of ours may run in the child, which borrows this thread's memory until exec.
    sigset_t every, before;
    sigfillset(&every);
    ::pthread_sigmask(SIG_SETMASK, &every, &before);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        become_child(plan);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        return fail(os_error_text(fork_error));
    }
    report_write.reset();
    int exec_error = 0;
    ssize_t got;
    while ((got = ::read(report_read.get(), &exec_error, sizeof exec_error)) < 0 &&
           errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error_text(exec_error));
    }
    all.running.emplace(pid, plan.own_group);
    return pid;
}

ExitStatus wait_for(pid_t pid) {
    // Seen to end first, reaped after it has left the registry.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    {
        Children& all = children();
        std::lock_guard registered(all.lock);
        all.running.erase(pid);
    }
    children().gone.notify_all();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return {}; // reaped elsewhere: nothing to report but failure
        }
    }
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Reads what is there; false once the stream has ended or failed.
bool drain_once(int fd, const OutputSink& sink) {
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            sink(std::string_view(buf, static_cast<size_t>(n)));
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

// Whether a child has ended, without reaping it: its pid stays ours to signal. A pidfd lets the
// end be waited for in the same poll as the pipes; without one (ENOSYS before Linux 5.3) the child
// is asked every kEndCheckMs.
class ChildEnd {
  public:
    explicit ChildEnd(pid_t pid)
        : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    int fd() const { return pidfd_.get(); } // close-on-exec; -1 without one
    bool ended() const {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return errno != EINTR;
        }
        return info.si_pid != 0;
    }

  private:
    pid_t pid_;
    UniqueFd pidfd_;
};

// Feeds the child's input and drains both outputs at once, so neither side ever waits on a
// full pipe that the other is not emptying. With a `deadline` it also watches for the child's
// end, so that a child that closed its pipes is still killed at the deadline; what still holds
// the pipes a short drain after the kill is left behind. Returns whether it killed the child.
bool exchange(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline,
              UniqueFd& in, UniqueFd& out, UniqueFd& err, std::string_view input,
              const OutputSink& on_out, const OutputSink& on_err) {
    size_t written = 0;
    bool killed = false;
    std::chrono::steady_clock::time_point give_up;
    if (in.open() && input.empty()) {
        in.reset();
    }
    std::optional<ChildEnd> end;
    bool ended = false;
    if (deadline) {
        end.emplace(pid);
    }
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (deadline && !killed && now >= *deadline) {
            // Not reaped yet, so the pid and its group are still this child's. Whatever it
            // started goes too: a grandchild holding the pipes would keep the run waiting.
            signal_child(pid, true, SIGKILL);
            killed = true;
            give_up = now + kDrainAfterKill;
        }
        if (killed && now >= give_up) {
            break; // held by something that left the group: not ours to wait for
        }
        // Once killed, the child's end is wait_for's: it comes at once.
        const bool watching_end = end && !ended && !killed;
        if (!out.open() && !err.open() && !in.open() && !watching_end) {
            break;
        }
        pollfd fds[4];
        UniqueFd* owners[4];
        nfds_t count = 0;
        for (UniqueFd* fd : {&out, &err}) {
            if (fd->open()) {
                fds[count] = {fd->get(), POLLIN, 0};
                owners[count++] = fd;
            }
        }
        if (in.open()) {
            fds[count] = {in.get(), POLLOUT, 0};
            owners[count++] = &in;
        }
        const bool end_polled = watching_end && end->fd() >= 0;
        if (end_polled) {
            fds[count] = {end->fd(), POLLIN, 0};
            owners[count++] = nullptr;
        }
        int wait_ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>((killed ? give_up : *deadline) - now);
            wait_ms = static_cast<int>(
                std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, 60'000));
            if (watching_end && !end_polled) {
                wait_ms = std::min(wait_ms, kEndCheckMs);
            }
        }
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // cannot wait any more; closing our ends lets the child finish
        }
        if (watching_end && !end_polled) {
            ended = end->ended();
        }
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (owners[i] == nullptr) {
                ended = true; // the pidfd: the child has ended, its pipes may still be held
                continue;
            }
            UniqueFd& fd = *owners[i];
            if (&fd == &in) {
                const ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
                if (n > 0) {
                    written += static_cast<size_t>(n);
                    if (written == input.size()) {
                        fd.reset(); // end of input for the child
                    }
                } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    fd.reset(); // EPIPE: the child stopped reading, which is its right
                }
            } else {
                if (!drain_once(fd.get(), &fd == &out ? on_out : on_err)) {
                    fd.reset();
                }
            }
        }
    }
    in.reset();
    out.reset();
    err.reset();
    return killed;
}

// Both outputs piped to the sinks; standard input is `options.stdin_data` (nothing: /dev/null).
Result<ExitStatus> run_piped(const std::string& program, const std::vector<std::string>& args,
                             const SpawnOptions& options, const OutputSink& on_out,
                             const OutputSink& on_err) {
    auto out = make_pipe();
    if (!out) {
        return fail(out.error());
    }
    auto err = make_pipe();
    if (!err) {
        return fail(err.error());
    }
    Pipe in;
    UniqueFd no_input;
    ChildStreams streams;
    if (options.stdin_data.empty()) {
        no_input = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!no_input.open()) {
            return fail(os_error_text(errno));
        }
        streams.stdio[0] = no_input.get();
    } else {
        auto made = make_pipe();
        if (!made) {
            return fail(made.error());
        }
        in = std::move(*made);
        // Only our end is non-blocking: a partial write must not stall the output drain.
        ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
        streams.stdio[0] = in.read.get();
    }
    streams.stdio[1] = out->write.get();
    streams.stdio[2] = err->write.get();
    // A time limit ends the child and all it started; no terminal key is meant for such a tool.
    streams.own_group = options.time_limit.has_value();
    streams.no_core = true;

    auto pid = spawn(program, args, options, streams);
    if (!pid) {
        return fail(pid.error());
    }
    no_input.reset();
    // The child holds its own copies; ours would keep the pipes from ever reaching end of file.
    in.read.reset();
    out->write.reset();
    err->write.reset();
    if (options.on_start) {
        options.on_start(*pid);
    }

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.time_limit) {
        deadline = std::chrono::steady_clock::now() + *options.time_limit;
    }
    const bool killed = exchange(*pid, deadline, in.write, out->read, err->read, options.stdin_data,
                                 on_out, on_err);
    ExitStatus status = wait_for(*pid);
    status.timed_out = killed;
    return status;
}

} // namespace

void note_callers_descriptors() {
    std::vector<int>& callers = callers_descriptors();
    callers.clear();
    for (const int fd : open_descriptors()) {
        const int flags = fd > 2 ? ::fcntl(fd, F_GETFD) : -1;
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            callers.push_back(fd);
        }
    }
}

std::string overrun_message(std::string_view program, std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration<double>(limit).count();
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return std::string(program) + " ran past its time limit of " + text + " s and was stopped";
}

void stop_children(std::chrono::milliseconds grace) {
    Children& all = children();
    std::unique_lock registered(all.lock);
    all.stopped = true;
    for (const auto& [pid, grouped] : all.running) {
        signal_child(pid, grouped, SIGTERM);
    }
    if (all.gone.wait_for(registered, grace, [&] { return all.running.empty(); })) {
        return;
    }
    for (const auto& [pid, grouped] : all.running) {
        signal_child(pid, grouped, SIGKILL);
    }
    all.gone.wait_for(registered, std::chrono::seconds(1), [&] { return all.running.empty(); });
}

void signal_children(int signal) {
    Children& all = children();
    std::lock_guard registered(all.lock);
    for (const auto& [pid, grouped] : all.running) {
        signal_child(pid, grouped, signal);
    }
}

bool is_running_child(pid_t pid) {
    Children& all = children();
    std::lock_guard registered(all.lock);
    return all.running.contains(pid);
}

bool children_stopped() {
    Children& all = children();
    std::lock_guard registered(all.lock);
    return all.stopped;
}

Result<CapturedOutput> run_captured(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options) {
    CapturedOutput captured;
    auto status = run_piped(
        program, args, options, [&](std::string_view chunk) { captured.out.append(chunk); },
        [&](std::string_view chunk) { captured.err.append(chunk); });
    if (!status) {
        return fail(status.error());
    }
    captured.status = *status;
    return captured;
}

Result<ExitStatus> run_streaming(const std::string& program, const std::vector<std::string>& args,
                                 const OutputSink& on_out, const OutputSink& on_err,
                                 const SpawnOptions& options) {
    return run_piped(program, args, options, on_out, on_err);
}

Result<ExitStatus> run_inherited(const std::string& program, const std::vector<std::string>& args,
                                 const SpawnOptions& options) {
    ChildStreams streams;
    streams.keeps_callers_descriptors = true;
    auto pid = spawn(program, args, options, streams);
    if (!pid) {
        return fail(pid.error());
    }
    if (options.on_start) {
        options.on_start(*pid);
    }
    return wait_for(*pid);
}

} // namespace reelcut
