// What the program inherits from whoever starts it: a standard input that still holds the
// caller's data (a pipe, a `while read` list, a terminal), and signal settings (SIGCHLD ignored by
// a parent, SIGPIPE or SIGXFSZ ignored or not). The program is started the way a script, a
// harness or a terminal starts it, with that setting in place.
#include "support/fake_tools.hpp"
#include "support/media_fixture.hpp"
#include "support/paced_ffmpeg.hpp"
#include "support/test_support.hpp"
#include "support/webapp_fixture.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using testing::ClipSpec;
using testing::probed_seconds;
using testing::read_file;
using testing::run_reelcut;
using testing::TempDir;
using testing::write_file;

constexpr double kFrame = 1.0 / 30.0;
const std::string kNoSegments = "{\"action\":\"recording_start\",\"epoch\":1000.0}\n";

// A 4 s clip shared by every case, and a markers file that speeds nothing up: the whole planned
// output is as long as the input.
class CallersSetting : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media = new TempDir;
        ASSERT_TRUE(testing::make_clip(*media / "rec.webm", ClipSpec{.seconds = 4}));
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }
    void SetUp() override { write_file(markers, kNoSegments); }

    std::string copy_of_input(const std::string& name) const {
        fs::copy_file(*media / "rec.webm", dir / name);
        return dir / name;
    }
    std::vector<std::string> process_args(const std::string& input,
                                          const std::string& output) const {
        return {"process", "--input", input, "--markers", markers, "--output", output};
    }

    static TempDir* media;
    TempDir dir;
    const std::string markers = dir / "markers.jsonl";
};
TempDir* CallersSetting::media = nullptr;

// ffmpeg takes "q" on its standard input as the order to stop where it is and still exits 0.
struct TypedAhead {
    const char* name;
    const char* input;
};
void PrintTo(const TypedAhead& c, std::ostream* os) {
    *os << c.name;
}

class ProcessStdin : public CallersSetting, public ::testing::WithParamInterface<TypedAhead> {};

TEST_P(ProcessStdin, WritesTheWholePlannedOutput) {
    const std::string output = dir / "out.webm";
    SpawnOptions options;
    options.stdin_data = GetParam().input;
    const auto run = run_reelcut(process_args(copy_of_input("in.webm"), output), options);
    ASSERT_EQ(run.status.code, 0) << run.err;
    EXPECT_NEAR(probed_seconds(output), probed_seconds(dir / "in.webm"), 2 * kFrame);
}

INSTANTIATE_TEST_SUITE_P(PipedIn, ProcessStdin,
                         ::testing::Values(TypedAhead{"Q", "q\n"}, TypedAhead{"Quit", "quit\n"}),
                         [](const ::testing::TestParamInfo<TypedAhead>& info) {
                             return std::string(info.param.name);
                         });

// A loop reading a list from its standard input runs the program once per line: the program's
// tools must leave the rest of the list to the loop.
TEST_F(CallersSetting, AWhileReadLoopProcessesEveryListedClip) {
    std::string list;
    for (const std::string name : {"a", "b", "c"}) {
        list += copy_of_input(name + ".webm") + "\n";
    }
    write_file(dir / "list", list);
    auto run = run_captured("bash", {"-c",
                                     "while read -r clip; do \"$0\" process --input \"$clip\" "
                                     "--markers \"$1\" --output \"${clip%.webm}-fast.webm\" || "
                                     "exit; done < \"$2\"",
                                     REELCUT_BIN, markers, dir / "list"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 0) << run->err;
    for (const std::string name : {"a", "b", "c"}) {
        EXPECT_NEAR(probed_seconds(dir / (name + "-fast.webm")), 4.0, 2 * kFrame) << name;
    }
}

// `process` run in a terminal and killed with -9 mid-encode: its ffmpeg dies with it, and the
// terminal must still echo what is typed. A tool that had the terminal as its standard input
// would have switched echo off, and nobody would switch it back on.
TEST_F(CallersSetting, KillNineMidEncodeLeavesTheTerminalEchoing) {
    testing::FakeTools tools; // paced: the encode lasts as long as the clip
    tools.add("ffmpeg", testing::ffmpeg_at_media_pace("-progress"));
    const std::string input = copy_of_input("in.webm");
    const std::string output = dir / "out.webm";
    std::vector<std::string> args{REELCUT_BIN};
    const auto rest = process_args(input, output);
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ASSERT_GT(pid, 0) << std::strerror(errno);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    termios before{};
    ASSERT_EQ(::tcgetattr(master, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);

    // The terminal's output must be read, or the program blocks writing its progress.
    std::string shown;
    const auto read_terminal = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
            shown.append(buf, static_cast<std::size_t>(n));
        }
    };
    const bool encoding = testing::eventually(
        [&] {
            read_terminal();
            return shown.find(" encoded") != std::string::npos;
        },
        std::chrono::seconds(60));
    ::kill(pid, SIGKILL);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ASSERT_TRUE(encoding) << shown;
    testing::eventually([&] { return testing::processes_naming(output).empty(); });
    EXPECT_EQ(testing::processes_naming(output), std::vector<std::string>{});

    termios after{};
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << "echo is off";
    EXPECT_TRUE(after.c_lflag & ICANON) << "line editing is off";
    ::close(master);
}

// Runs the program from perl with the named signals ignored (perl's %SIG names, comma-separated),
// as a parent that set them so would start it.
std::vector<std::string> ignoring(const std::string& signals, std::vector<std::string> args) {
    std::vector<std::string> line{
        "-e", "$SIG{$_} = 'IGNORE' for split /,/, shift; exec @ARGV or die", signals, REELCUT_BIN};
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

// A parent that ignores SIGCHLD hands that on; the kernel would then reap every tool before the
// program could learn how it ended.
TEST_F(CallersSetting, AParentIgnoringSigchldDoesNotBreakTheTools) {
    const std::string output = dir / "out.webm";
    auto run =
        run_captured("perl", ignoring("CHLD", process_args(copy_of_input("in.webm"), output)));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 0) << run->err;
    EXPECT_NEAR(probed_seconds(output), 4.0, 2 * kFrame);
}

// A script that opened a file for itself on descriptor 7 (`exec 7<file`) and then runs the
// program: no tool the program starts holds that file. The media tools read files that came from
// elsewhere; each lists what it holds as it starts, then runs as the real tool.
TEST_F(CallersSetting, ToolsGetNoneOfTheCallersDescriptors) {
    const std::string secret = dir / "secret.txt";
    write_file(secret, "not for the tools\n");
    const std::string listed = dir / "held-by-tools";
    testing::FakeTools tools;
    for (const std::string tool : {"ffmpeg", "ffprobe"}) {
        tools.add(tool, fmt::format("ls -l /proc/self/fd >> '{}'\nexec /usr/bin/{} \"$@\"", listed,
                                    tool));
    }
    ASSERT_TRUE(testing::make_image(dir / "card.png", 64, 36));
    const std::string input = copy_of_input("in.webm");
    const std::vector<std::vector<std::string>> commands = {
        process_args(input, dir / "fast.webm"),
        {"append-still", "--video", input, "--image", dir / "card.png", "--duration", "1",
         "--output", dir / "carded.webm"}};
    for (const auto& command : commands) {
        std::filesystem::remove(listed);
        std::vector<std::string> line{"-c", "exec 7<\"$1\"; shift; exec \"$0\" \"$@\"", REELCUT_BIN,
                                      secret};
        line.insert(line.end(), command.begin(), command.end());
        auto run = run_captured("bash", line);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->status.code, 0) << command.front() << ": " << run->err;
        const std::string held = read_file(listed);
        // The listing shows what a tool holds: the input it was handed is there.
        EXPECT_NE(held.find(input), std::string::npos) << command.front() << ":\n" << held;
        EXPECT_EQ(held.find(secret), std::string::npos) << command.front() << ":\n" << held;
    }
    EXPECT_NEAR(probed_seconds(dir / "fast.webm"), 4.0, 2 * kFrame);
    EXPECT_NEAR(probed_seconds(dir / "carded.webm"), 5.0, 2 * kFrame);
}

// The signals the program changes for itself, as its tools and wrap's command find them: SIGPIPE
// and SIGXFSZ as the caller set them, SIGCHLD at its default.
struct StartSetting {
    const char* name;
    const char* ignored_at_start;
    std::vector<int> ignored_in_children;
};
void PrintTo(const StartSetting& c, std::ostream* os) {
    *os << c.name;
}

class ChildSignals : public CallersSetting, public ::testing::WithParamInterface<StartSetting> {};

// The three signals' bits of a /proc/PID/status "SigIgn:" line, as the signals ignored.
std::vector<int> settled_ignored(const std::string& status_line) {
    std::istringstream words(status_line);
    std::string name, mask;
    words >> name >> mask;
    EXPECT_EQ(name, "SigIgn:") << status_line;
    const unsigned long long bits = mask.empty() ? 0 : std::stoull(mask, nullptr, 16);
    std::vector<int> ignored;
    for (const int signal : {SIGPIPE, SIGCHLD, SIGXFSZ}) {
        if (bits & (1ULL << (signal - 1))) {
            ignored.push_back(signal);
        }
    }
    return ignored;
}

TEST_P(ChildSignals, AreGivenBackAsTheCallerSetThem) {
    const StartSetting& c = GetParam();
    testing::FakeTools tools;
    tools.add("ffprobe", "grep '^SigIgn' /proc/$$/status > \"$(dirname \"$0\")/seen\"");
    auto health = run_captured("perl", ignoring(c.ignored_at_start, {"health"}));
    ASSERT_TRUE(health) << health.error();
    EXPECT_EQ(settled_ignored(read_file(tools.dir() / "seen")), c.ignored_in_children);

    write_file(markers, kNoSegments);
    auto wrap =
        run_captured("perl", ignoring(c.ignored_at_start,
                                      {"wrap", "--speed", "2", "--label", "x", "--file", markers,
                                       "--", "grep", "^SigIgn", "/proc/self/status"}));
    ASSERT_TRUE(wrap) << wrap.error();
    EXPECT_EQ(wrap->status.code, 0) << wrap->err;
    EXPECT_EQ(settled_ignored(wrap->out), c.ignored_in_children);
}

INSTANTIATE_TEST_SUITE_P(WhenStarted, ChildSignals,
                         ::testing::Values(StartSetting{"AtTheirDefaults", "", {}},
                                           StartSetting{
                                               "PipeAndChldIgnored", "PIPE,CHLD", {SIGPIPE}},
                                           StartSetting{"XfszIgnored", "XFSZ", {SIGXFSZ}}),
                         [](const ::testing::TestParamInfo<StartSetting>& info) {
                             return std::string(info.param.name);
                         });

// A caller that allows core files of any size (ulimit -c unlimited) hands that on to wrap's
// command, its own job, but to no tool: a tool killed by the quit key (ffmpeg keeps its default
// action) would drop a core of hundreds of megabytes where the user works. The shell is started
// directly, not as one of our tools, which may not raise its limit.
TEST_F(CallersSetting, OnlyWrapsCommandMayLeaveACoreFile) {
    TempDir logs;
    const auto run_allowing_cores = [&](const std::vector<std::string>& args) {
        std::vector<std::string> line{"-c", "ulimit -c unlimited && exec \"$0\" \"$@\"",
                                      REELCUT_BIN};
        line.insert(line.end(), args.begin(), args.end());
        testing::ChildProcess shell("/bin/bash", line, testing::sanitizers_keep_core_limit(), {},
                                    logs / args.front());
        const auto exit = shell.wait_exit(std::chrono::seconds(60));
        EXPECT_TRUE(exit.has_value()) << shell.err();
        EXPECT_EQ(exit ? exit->code : -1, 0) << shell.err();
        return shell.out();
    };
    testing::FakeTools tools;
    tools.add("ffprobe", "cat /proc/$$/limits > \"$(dirname \"$0\")/seen\"");
    run_allowing_cores({"health"});
    EXPECT_EQ(testing::core_limit_in(read_file(tools.dir() / "seen")), "0 0");

    const std::string wrapped =
        run_allowing_cores({"wrap", "--speed", "2", "--label", "x", "--file", markers, "--", "cat",
                            "/proc/self/limits"});
    EXPECT_EQ(testing::core_limit_in(wrapped), "unlimited unlimited") << wrapped;
}

} // namespace
} // namespace reelcut
