// Starting outside programs: exit statuses, captured streams, environment and lossy text.
#include "subprocess.hpp"
#include "support/test_support.hpp"
#include "support/webapp_fixture.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace reelcut {
namespace {

using testing::TempDir;
using testing::write_file;

CapturedOutput sh(const std::string& script, SpawnOptions options = {}) {
    auto result = run_captured("sh", {"-c", script}, options);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : CapturedOutput{};
}

TEST(SubprocessStatus, ExitCodesAndSignals) {
    struct Case {
        std::string script;
        bool exited;
        int code, signal;
        bool success;
    };
    for (const auto& c : std::vector<Case>{
             {"exit 0", true, 0, 0, true},
             {"exit 7", true, 7, 0, false},
             {"exit 255", true, 255, 0, false},
             {"kill -TERM $$", false, 0, SIGTERM, false},
             {"kill -KILL $$", false, 0, SIGKILL, false},
         }) {
        const auto status = sh(c.script).status;
        EXPECT_EQ(status.exited, c.exited) << c.script;
        EXPECT_EQ(status.code, c.code) << c.script;
        EXPECT_EQ(status.signal, c.signal) << c.script;
        EXPECT_EQ(status.success(), c.success) << c.script;
    }
}

TEST(SubprocessCapture, KeepsStreamsApartAndWhole) {
    const auto run = sh("printf 'out\\0bytes'; printf 'err\\377' >&2; printf ' more'");
    EXPECT_EQ(run.out, std::string("out\0bytes more", 14));
    EXPECT_EQ(run.err, "err\xff");
}

TEST(SubprocessCapture, ArgumentsReachTheProgramUnchanged) {
    // No shell between us and the program: spaces, quotes and globs are plain bytes.
    auto run = run_captured("printf", {"[%s]", "a b", "'q'", "*", "$HOME", ""});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "[a b]['q'][*][$HOME][]");
}

TEST(SubprocessCapture, LargeInterleavedOutputOnBothStreams) {
    // 5 MB on each stream in alternating 100 kB bursts: a reader that drains one stream at a
    // time leaves the child blocked on the other and never returns.
    const auto run = sh("i=0; while [ $i -lt 50 ]; do"
                        "  head -c 100000 /dev/zero | tr '\\0' o;"
                        "  head -c 100000 /dev/zero | tr '\\0' e >&2;"
                        "  i=$((i+1));"
                        "done");
    EXPECT_TRUE(run.status.success());
    EXPECT_EQ(run.out, std::string(5000000, 'o'));
    EXPECT_EQ(run.err, std::string(5000000, 'e'));
}

// Our standard input holds what a caller still means to read (the rest of a `while read` list, a
// keypress): no tool may take it, only the command run with the terminal's streams.
TEST(SubprocessStdin, OnlyAnInheritedRunReadsOurs) {
    TempDir dir;
    const auto with_our_stdin_holding = [](const std::string& text, const auto& run) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        const int saved = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        run();
        ::dup2(saved, 0);
        ::close(saved);
    };
    with_our_stdin_holding("ours\n", [] {
        auto run = run_captured("wc", {"-c"});
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->out, "0\n");
    });
    with_our_stdin_holding("ours\n", [] {
        std::string out;
        auto run = run_streaming(
            "wc", {"-c"}, [&](std::string_view chunk) { out.append(chunk); }, [](auto) {});
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(out, "0\n");
    });
    with_our_stdin_holding("ours\n", [&] {
        auto run = run_inherited("sh", {"-c", "cat > '" + (dir / "read") + "'"});
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(testing::read_file(dir / "read"), "ours\n");
    });
}

TEST(SubprocessStdin, LargeInputEchoedWhileOutputIsDrained) {
    std::string input;
    for (int i = 0; input.size() < 6'000'000; ++i) {
        input += std::to_string(i) + '\n';
    }
    SpawnOptions options;
    options.stdin_data = input;
    auto run = run_captured("cat", {}, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->out.size(), input.size());
    EXPECT_TRUE(run->out == input);
}

TEST(SubprocessStdin, ReaderThatLeavesEarlyIsNoError) {
    std::signal(SIGPIPE, SIG_IGN); // as main does for the whole process
    SpawnOptions options;
    options.stdin_data = std::string(4'000'000, 'x');
    const auto run = sh("head -c 5 >/dev/null; echo left", options);
    EXPECT_TRUE(run.status.success());
    EXPECT_EQ(run.out, "left\n");
}

TEST(SubprocessEnvironment, InheritsAndAppliesChanges) {
    ::setenv("REELCUT_TEST_KEPT", "kept", 1);
    ::setenv("REELCUT_TEST_DROPPED", "dropped", 1);
    ::setenv("REELCUT_TEST_REPLACED", "old", 1);
    SpawnOptions options;
    options.set_env = {{"REELCUT_TEST_NEW", "a=b c"}, {"REELCUT_TEST_REPLACED", "new"}};
    options.unset_env = {"REELCUT_TEST_DROPPED"};
    auto run = run_captured("env", {}, options);
    ASSERT_TRUE(run) << run.error();

    std::multiset<std::string> ours;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("REELCUT_TEST_")) {
            ours.insert(line);
        }
    }
    EXPECT_EQ(ours, (std::multiset<std::string>{"REELCUT_TEST_KEPT=kept", "REELCUT_TEST_NEW=a=b c",
                                                "REELCUT_TEST_REPLACED=new"}));
    for (const char* name :
         {"REELCUT_TEST_KEPT", "REELCUT_TEST_DROPPED", "REELCUT_TEST_REPLACED"}) {
        ::unsetenv(name);
    }
}

TEST(SubprocessEnvironment, ProgramIsLookedUpOnTheChildsPath) {
    TempDir dir;
    write_file(dir / "reelcut-probe", "#!/bin/sh\necho found \"$@\"\n");
    ::chmod((dir / "reelcut-probe").c_str(), 0755);
    SpawnOptions options;
    options.set_env = {{"PATH", "/nonexistent:" + dir.path().string()}};
    auto run = run_captured("reelcut-probe", {"x"}, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "found x\n");
}

TEST(SubprocessEnvironment, WorkingDirectory) {
    TempDir dir;
    SpawnOptions options;
    options.cwd = dir.path().string();
    const auto run = sh("pwd -P", options);
    EXPECT_EQ(run.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(SubprocessEnvironment, DefaultSignalHandlingInTheChild) {
    // The parent ignores SIGPIPE and may block signals; the child must get neither, or a
    // pipeline such as `yes | head` would never end.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    auto run = run_captured("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(run) << run.error();

    std::istringstream lines(run->out);
    int seen = 0;
    for (std::string name, mask; lines >> name >> mask; ++seen) {
        const unsigned long long bits = std::stoull(mask, nullptr, 16);
        const int signal = name == "SigIgn:" ? SIGPIPE : SIGUSR1;
        EXPECT_EQ(bits & (1ULL << (signal - 1)), 0u) << name << " " << mask;
    }
    EXPECT_EQ(seen, 2) << run->out;
}

// The descriptors above 2 that a child of each kind of run holds.
struct DescriptorCase {
    const char* name;
    bool inherited; // run_inherited, else run_captured
    bool with_input;
};
void PrintTo(const DescriptorCase& c, std::ostream* os) {
    *os << c.name;
}

class SubprocessDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

// Our pipe ends must not reach the child: holding the write end of its own output pipe, it would
// keep us from ever seeing end of file if it started a background process. Nor may a descriptor
// that is open without close-on-exec (a library's, or one that whoever started us left open):
// a tool reads files that came from elsewhere. What it is handed, it keeps under its number.
TEST_P(SubprocessDescriptors, OnlyStandardStreamsAndHandedFiles) {
    TempDir dir;
    write_file(dir / "handed", "");
    const UniqueFd loose(::open((dir / "handed").c_str(), O_RDONLY)); // not close-on-exec
    const UniqueFd handed(::open((dir / "handed").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(loose.open() && handed.open());
    SpawnOptions options;
    options.inherit_fds = {handed.get()};
    if (GetParam().with_input) {
        options.stdin_data = "input";
    }
    // The shell's own descriptors, listed from a subshell that alone redirects its output; `; true`
    // keeps the shell from replacing itself, so $$ is the shell.
    const std::string list = "(ls /proc/$$/fd > '" + (dir / "fds") + "'); true";
    if (GetParam().inherited) {
        auto run = run_inherited("sh", {"-c", list}, options);
        ASSERT_TRUE(run) << run.error();
    } else {
        sh(list, options);
    }
    std::set<int> fds;
    std::istringstream lines(testing::read_file(dir / "fds"));
    for (std::string fd; lines >> fd;) {
        if (std::stoi(fd) > 2) {
            fds.insert(std::stoi(fd));
        }
    }
    EXPECT_EQ(fds, std::set<int>{handed.get()}) << "loose: " << loose.get();
}

INSTANTIATE_TEST_SUITE_P(Runs, SubprocessDescriptors,
                         ::testing::Values(DescriptorCase{"Captured", false, false},
                                           DescriptorCase{"CapturedWithInput", false, true},
                                           DescriptorCase{"Inherited", true, false}),
                         [](const ::testing::TestParamInfo<DescriptorCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SubprocessStart, FailureCarriesTheSystemTextOnly) {
    TempDir dir;
    write_file(dir / "not-executable", "#!/bin/sh\n");
    ::chmod((dir / "not-executable").c_str(), 0644);
    SpawnOptions on_dir_path;
    on_dir_path.set_env = {{"PATH", dir.path().string()}};
    SpawnOptions missing_cwd;
    missing_cwd.cwd = dir / "gone";
    struct Case {
        std::string program;
        SpawnOptions options;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"reelcut-no-such-program", {}, "No such file or directory (os error 2)"},
             {"", {}, "No such file or directory (os error 2)"},
             {dir / "missing", {}, "No such file or directory (os error 2)"},
             {dir / "not-executable", {}, "Permission denied (os error 13)"},
             {"not-executable", on_dir_path, "Permission denied (os error 13)"},
             {"sh", missing_cwd, "No such file or directory (os error 2)"},
         }) {
        const auto captured = run_captured(c.program, {}, c.options);
        ASSERT_FALSE(captured) << c.program;
        EXPECT_EQ(captured.error(), c.message) << c.program;
        const auto inherited = run_inherited(c.program, {}, c.options);
        ASSERT_FALSE(inherited) << c.program;
        EXPECT_EQ(inherited.error(), c.message) << c.program;
    }
}

TEST(SubprocessInherited, StatusEnvironmentAndDirectory) {
    TempDir dir;
    SpawnOptions options;
    options.cwd = dir.path().string();
    options.set_env = {{"REELCUT_TEST_NAME", "marker"}};
    // The child writes through our own standard streams; a file shows what it saw.
    auto run = run_inherited("sh", {"-c", "echo \"$REELCUT_TEST_NAME\" > seen; exit 3"}, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited);
    EXPECT_EQ(run->code, 3);
    EXPECT_EQ(testing::read_file(dir / "seen"), "marker\n");
}

// A child that fills its error pipe before writing its output would hang if only the output
// were read while it runs; the streamed chunks must add up to everything, in order per stream.
TEST(SubprocessStreaming, BothStreamsArriveWhileTheChildRuns) {
    // The child writes its second line only once the first has been handed over (or after half a
    // minute), so the two arrive apart however slowly the machine runs either side.
    TempDir dir;
    const std::string seen_first = dir / "seen-first";
    std::string out, err;
    std::size_t out_chunks = 0;
    auto run = run_streaming(
        "sh",
        {"-c", "head -c 1000000 /dev/zero | tr '\\0' e >&2; echo first; i=0; while [ ! -e '" +
                   seen_first + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; " +
                   "echo second; exit 4"},
        [&](std::string_view chunk) {
            out.append(chunk);
            ++out_chunks;
            if (out == "first\n") {
                write_file(seen_first, "");
            }
        },
        [&](std::string_view chunk) { err.append(chunk); });
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->code, 4);
    EXPECT_EQ(out, "first\nsecond\n");
    EXPECT_EQ(out_chunks, 2u); // handed over as written, not at the end
    EXPECT_EQ(err, std::string(1000000, 'e'));

    auto missing = run_streaming(
        "/nonexistent/ffmpeg", {}, [](auto) {}, [](auto) {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A time-limited tool leads a process group of its own, which the limit ends as a whole; any
// other stays in ours, so that the terminal's Ctrl-C and Ctrl-Z reach it (the encode of
// `process`, wrap's command).
TEST(SubprocessGroups, OnlyATimeLimitedRunLeadsAGroupOfItsOwn) {
    SpawnOptions limited;
    limited.time_limit = std::chrono::minutes(10);
    const std::string script = "echo $$ $(cut -d' ' -f5 /proc/$$/stat)";
    const auto group_of = [&](const Result<std::string>& seen) -> std::string {
        EXPECT_TRUE(seen) << seen.error();
        std::istringstream words(seen ? *seen : "");
        std::string pid, group;
        words >> pid >> group;
        return group == pid ? "own" : group == std::to_string(::getpgrp()) ? "ours" : group;
    };
    const auto captured = [&](const SpawnOptions& options) -> Result<std::string> {
        return run_captured("sh", {"-c", script}, options).map([](auto r) { return r.out; });
    };
    const auto streamed = [&](const SpawnOptions& options) -> Result<std::string> {
        std::string out;
        return run_streaming(
                   "sh", {"-c", script}, [&](std::string_view c) { out.append(c); }, [](auto) {},
                   options)
            .map([&](auto) { return out; });
    };
    TempDir dir;
    const auto inherited = [&]() -> Result<std::string> {
        return run_inherited("sh", {"-c", script + " > '" + (dir / "seen") + "'"}).map([&](auto) {
            return testing::read_file(dir / "seen");
        });
    };
    EXPECT_EQ(group_of(captured({})), "ours");
    EXPECT_EQ(group_of(streamed({})), "ours");
    EXPECT_EQ(group_of(inherited()), "ours");
    EXPECT_EQ(group_of(captured(limited)), "own");
    EXPECT_EQ(group_of(streamed(limited)), "own");
}

// Past its limit a tool is killed with all it started, whatever it did with its output pipes and
// its process group: the run returns, says so, and nothing of the tool runs on. Each stand-in
// leaves a note once it is in the state under test, so the kill surely found it there.
struct Overrun {
    const char* name;
    std::string program;
    std::vector<std::string> args; // "{ready}" is the note's path, "{group}" our process group
    std::string marker;            // in the command line of every process of the run
};
void PrintTo(const Overrun& c, std::ostream* os) {
    *os << c.name;
}

class SubprocessOverrun : public ::testing::TestWithParam<Overrun> {};

TEST_P(SubprocessOverrun, IsKilledAtItsLimitWithAllItStarted) {
    const Overrun& c = GetParam();
    TempDir dir;
    const std::string ready = dir / "ready";
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(arg == "{ready}"   ? ready
                       : arg == "{group}" ? std::to_string(::getpgrp())
                                          : arg);
    }
    pid_t pid = 0;
    SpawnOptions options;
    options.time_limit = std::chrono::seconds(2);
    options.on_start = [&](pid_t started) { pid = started; };

    const auto started = std::chrono::steady_clock::now();
    auto run = run_captured(c.program, args, options);
    const auto ran = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(std::filesystem::exists(ready)) << run->err;
    EXPECT_TRUE(run->status.timed_out);
    EXPECT_EQ(run->status.signal, SIGKILL);
    EXPECT_GE(ran, *options.time_limit);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1); // reaped: no process has its pid any more
    EXPECT_EQ(testing::processes_naming(c.marker), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    PastTheLimit, SubprocessOverrun,
    ::testing::Values(
        // A helper holds the output pipes open after the tool itself.
        Overrun{"HelperHoldsTheOutput",
                "sh",
                {"-c", "sleep 3599.5 & touch \"$0\"; wait", "{ready}"},
                "sleep 3599.5"},
        // Nothing holds the pipes: the end of output is no end of the tool.
        Overrun{"ClosesItsOutput",
                "sh",
                {"-c", "exec >&- 2>&-; touch \"$0\"; sleep 3599.75", "{ready}"},
                "sleep 3599.75"},
        // Out of its own group, where the group's kill misses it.
        Overrun{"LeavesItsGroup",
                "perl",
                {"-e", "setpgrp(0, $ARGV[1]) or die $!; open(F, '>', $ARGV[0]); sleep 3597.25",
                 "{ready}", "{group}"},
                "sleep 3597.25"},
        Overrun{"LeavesItsGroupAndClosesItsOutput",
                "perl",
                {"-e",
                 "setpgrp(0, $ARGV[1]) or die $!; close STDOUT; close STDERR; "
                 "open(F, '>', $ARGV[0]); sleep 3597.75",
                 "{ready}", "{group}"},
                "sleep 3597.75"}),
    [](const ::testing::TestParamInfo<Overrun>& info) { return std::string(info.param.name); });

// What the tool sent off into a session of its own is beyond the limit's reach: it is not waited
// for, and the run still returns.
TEST(SubprocessTimeLimit, WhatLeavesForASessionOfItsOwnIsNotWaitedFor) {
    TempDir dir;
    SpawnOptions options;
    options.time_limit = std::chrono::milliseconds(500);
    const std::string pid_file = dir / "escaped";
    const auto escaped = sh("setsid sleep 3599.25 & echo $! > '" + pid_file + "'; wait", options);
    EXPECT_TRUE(escaped.status.timed_out);
    EXPECT_EQ(escaped.status.signal, SIGKILL);
    ::kill(std::stoi(testing::read_file(pid_file)), SIGKILL);
}

// stop_children and signal_children reach what a time-limited tool started, too: otherwise a
// grandchild keeps the pipes open and the run waits for it.
TEST(SubprocessTimeLimit, SignalledChildrenTakeTheirGroupAlong) {
    SpawnOptions options;
    options.time_limit = std::chrono::hours(1);
    Result<CapturedOutput> run = fail("not run");
    std::thread runner([&] { run = run_captured("sh", {"-c", "sleep 3598.5 & wait"}, options); });
    // The shell's command line and the sleep's.
    const bool started = testing::eventually(
        [] { return testing::processes_naming("3598.5").size() == 2; }, std::chrono::seconds(30));
    signal_children(SIGTERM);
    runner.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->status.timed_out);
    EXPECT_EQ(run->status.signal, SIGTERM);
    EXPECT_EQ(testing::processes_naming("3598.5"), std::vector<std::string>{});
}

TEST(SubprocessThreads, ConcurrentRunsKeepTheirOwnOutput) {
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 10; ++i) {
                const std::string word = std::to_string(t) + "-" + std::to_string(i);
                auto run = run_captured("sh", {"-c", "echo \"$1\"; echo \"$1\" >&2", "sh", word});
                if (!run || run->out != word + "\n" || run->err != word + "\n") {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

} // namespace
} // namespace reelcut
