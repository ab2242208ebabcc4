// Command-line runs stopped from outside: Ctrl-C to the terminal's process group and kill -9 while
// `process` encodes, kill -9 of a voiceover server while it finalizes a take, and Ctrl-C or
// SIGTERM while `wrap` runs its command. Each run is started in its own process group, as a shell
// starts a foreground job, so a Ctrl-C reaches the tools it started as well.
#include "support/fake_tools.hpp"
#include "support/media_fixture.hpp"
#include "support/narration_media.hpp"
#include "support/paced_ffmpeg.hpp"
#include "support/test_support.hpp"
#include "support/webapp_fixture.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChildProcess;
using testing::ClipSpec;
using testing::EnvList;
using testing::eventually;
using testing::FakeTools;
using testing::FixtureSettings;
using testing::HttpReply;
using testing::lines_of;
using testing::processes_naming;
using testing::read_file;
using testing::scratch_files_in;
using testing::TempDir;
using testing::write_file;

const std::vector<std::string> kNone;

// A child process of `parent` whose command name is `name`; 0 when there is none.
pid_t child_named(pid_t parent, const std::string& name) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto stat = testing::process_stat(entry.path());
        if (stat && stat->ppid == parent && stat->state != 'Z' && stat->name == name) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return 0;
}

// Starts a child as a terminal's shell starts a foreground job: Ctrl-C and the quit key at their
// defaults. A test runner started as a background job of a script has both ignored, and a child
// would inherit that, so a Ctrl-C would end nothing.
std::unique_ptr<ChildProcess> foreground_job(const std::vector<std::string>& args,
                                             const EnvList& env,
                                             const std::vector<std::string>& unset_env,
                                             const fs::path& log_prefix,
                                             const std::string& program = REELCUT_BIN,
                                             const std::optional<fs::path>& cwd = std::nullopt) {
    struct sigaction at_default {};
    at_default.sa_handler = SIG_DFL;
    sigemptyset(&at_default.sa_mask);
    struct sigaction old_int {};
    struct sigaction old_quit {};
    ::sigaction(SIGINT, &at_default, &old_int);
    ::sigaction(SIGQUIT, &at_default, &old_quit);
    auto child = std::make_unique<ChildProcess>(program, args, env, unset_env, log_prefix, cwd);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    return child;
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The soft and hard limits on core files of a running process.
std::string core_limit_of(const std::string& pid) {
    return testing::core_limit_in(read_file(fs::path("/proc") / pid / "limits"));
}

// Files in `dir` named as a core dump is (kernel.core_pattern "core", with or without the pid).
std::vector<std::string> core_files_in(const fs::path& dir) {
    std::vector<std::string> found;
    for (const std::string& name : testing::names_in(dir)) {
        if (name.starts_with("core")) {
            found.push_back(name);
        }
    }
    return found;
}

// `process` over a 40 s 720p recording: long enough to be stopped a few seconds into the encode.
class ProcessStopped : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media = new TempDir;
        ASSERT_TRUE(testing::make_clip(*media / "rec.webm",
                                       ClipSpec{.seconds = 40, .width = 1280, .height = 720}));
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    void SetUp() override {
        // One section sped up 4x with its caption, so the whole graph is at work.
        write_file(markers, "{\"action\":\"recording_start\",\"epoch\":1000.0}\n"
                            "{\"action\":\"speedup_start\",\"epoch\":1001.0,\"speed\":4,"
                            "\"label\":\"Exporting\"}\n"
                            "{\"action\":\"speedup_end\",\"epoch\":1002.0}\n");
        write_file(output, earlier);
    }

    EnvList env() const {
        EnvList env = testing::sanitizers_keep_core_limit();
        env.emplace_back("PATH", testing::tools_path());
        env.emplace_back("TMPDIR", temp.path().string());
        return env;
    }

    // `process` over `input` into `output`, in a process group of its own, started from `dir`
    // by a shell that allows core files of any size (where a tool killed by the quit key would
    // leave one).
    std::unique_ptr<ChildProcess> start_process(const std::string& input) {
        return foreground_job({"-c", "ulimit -c unlimited && exec \"$0\" \"$@\"", REELCUT_BIN,
                               "process", "--input", input, "--markers", markers, "--output",
                               output},
                              env(), kNone, logs.path() / "process", "/bin/bash", dir.path());
    }

    // The pid of the ffmpeg writing the output's scratch file; empty when none runs.
    std::string encoder_pid() const {
        for (const std::string& found : processes_naming(dir / "demo-fast.partial-")) {
            if (found.find(": ffmpeg ") != std::string::npos) {
                return found.substr(0, found.find(':'));
            }
        }
        return "";
    }

    // Waits until ffmpeg has been writing the output's scratch file for a while (the progress
    // line is printed from the first second on); fails the test if the run ends first.
    void wait_for_encoding(ChildProcess& run) {
        const bool encoding = eventually(
            [&] {
                return run.wait_exit(std::chrono::milliseconds(0)).has_value() ||
                       (holds(run.err(), "s encoded") &&
                        !processes_naming(dir / "demo-fast.partial-").empty());
            },
            std::chrono::seconds(120));
        ASSERT_TRUE(encoding) << run.err();
        ASSERT_FALSE(run.wait_exit(std::chrono::milliseconds(0)).has_value())
            << "the encode ended before it could be stopped:\n"
            << run.err();
    }

    static TempDir* media;
    TempDir dir;
    TempDir temp; // the run's TMPDIR
    TempDir logs;
    const std::string input = *media / "rec.webm";
    const std::string markers = dir / "markers.jsonl";
    const std::string output = dir / "demo-fast.webm";
    const std::string earlier = "the earlier cut, kept byte for byte\n";
};
TempDir* ProcessStopped::media = nullptr;

// The terminal's Ctrl-C or Ctrl-\\ reaches the whole group, ffmpeg included.
struct TerminalKey {
    const char* name;
    int signal;
    const char* message;
};
void PrintTo(const TerminalKey& c, std::ostream* os) {
    *os << c.name;
}

class ProcessStoppedByKey : public ProcessStopped,
                            public ::testing::WithParamInterface<TerminalKey> {};

TEST_P(ProcessStoppedByKey, FfmpegStopsTheScratchFileGoesAndTheEarlierOutputStays) {
    const TerminalKey& key = GetParam();
    auto run = start_process(input);
    ASSERT_NO_FATAL_FAILURE(wait_for_encoding(*run));
    // Wherever kernel.core_pattern sends cores, ffmpeg may make none.
    EXPECT_EQ(core_limit_of(std::to_string(run->pid())), "unlimited unlimited");
    EXPECT_EQ(core_limit_of(encoder_pid()), "0 0");

    run->signal(key.signal);
    const auto exit = run->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(exit.has_value()) << run->err();
    EXPECT_TRUE(exit->exited) << "killed by signal " << exit->signal;
    EXPECT_EQ(exit->code, 128 + key.signal) << run->err();
    EXPECT_TRUE(holds(run->err(), key.message)) << run->err();
    EXPECT_FALSE(holds(run->out() + run->err(), "OK:")) << run->out() << run->err();

    EXPECT_EQ(read_file(output), earlier);
    EXPECT_EQ(scratch_files_in(dir.path()), kNone);
    EXPECT_EQ(scratch_files_in(temp.path()), kNone);
    EXPECT_EQ(core_files_in(dir.path()), kNone);
    // The program reaps what it started before it exits: nothing is left even for a moment.
    EXPECT_EQ(processes_naming(dir.path().string()), kNone);
    EXPECT_EQ(processes_naming(input), kNone);
}

INSTANTIATE_TEST_SUITE_P(
    WhileEncoding, ProcessStoppedByKey,
    ::testing::Values(TerminalKey{"CtrlC", SIGINT,
                                  "ERROR: interrupted by SIGINT: stopped before finishing; "
                                  "nothing was left half-written\n"},
                      TerminalKey{"CtrlBackslash", SIGQUIT,
                                  "ERROR: interrupted by SIGQUIT: stopped before finishing; "
                                  "nothing was left half-written\n"}),
    [](const ::testing::TestParamInfo<TerminalKey>& info) { return std::string(info.param.name); });

// A signal that comes once the output is in place finds the command finished: it says so and
// exits 0. The program's standard output is a pipe that the test fills up while ffmpeg is held
// back, so the OK line, the first thing printed after the rename, waits until the test has seen
// the rename and sent the signal.
TEST_F(ProcessStopped, ASignalOnceTheOutputIsInPlaceChangesNothing) {
    const std::string short_input = dir / "short.webm";
    ASSERT_TRUE(testing::make_clip(short_input, ClipSpec{.seconds = 4}));
    FakeTools tools;
    tools.add("ffmpeg", tools.hold("ffmpeg") + "\nexec /usr/bin/ffmpeg \"$@\"");
    struct stat earlier_file {};
    ASSERT_EQ(::stat(output.c_str(), &earlier_file), 0);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args{REELCUT_BIN, "process", "--input",  short_input,
                                  "--markers", markers,   "--output", output};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string path = "PATH=" + testing::tools_path();
    const std::string tmpdir = "TMPDIR=" + temp.path().string();
    std::vector<char*> envp{const_cast<char*>(path.c_str()), const_cast<char*>(tmpdir.c_str()),
                            nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string err_log = logs / "process.err";
    posix_spawn_file_actions_addopen(&actions, 2, err_log.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    struct Reaped {
        pid_t pid;
        int raw = 0;
        bool done = false;
        ~Reaped() {
            if (!done) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &raw, 0);
            }
        }
    } run{pid};

    // Everything printed before the encode, then a pipe with no room left.
    std::string printed;
    const auto read_some = [&] {
        pollfd ready{out[0], POLLIN, 0};
        char buf[4096];
        if (::poll(&ready, 1, 100) > 0) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            printed.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
    };
    const bool encoding = eventually(
        [&] {
            read_some();
            return holds(printed, "running ffmpeg...\n");
        },
        std::chrono::seconds(60));
    // Blocking, as the program's own end: exactly the room that is left.
    int unread = 0;
    ::ioctl(out[0], FIONREAD, &unread);
    const std::string filler(static_cast<std::size_t>(::fcntl(out[0], F_GETPIPE_SZ) - unread), '.');
    ASSERT_EQ(::write(out[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    tools.release("ffmpeg");
    const bool placed = encoding && eventually(
                                        [&] {
                                            struct stat now {};
                                            return ::stat(output.c_str(), &now) == 0 &&
                                                   now.st_ino != earlier_file.st_ino;
                                        },
                                        std::chrono::seconds(120));
    ::kill(pid, SIGINT);
    ::close(out[1]);
    std::string after;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
        after.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ASSERT_EQ(::waitpid(pid, &run.raw, 0), pid);
    run.done = true;
    const int raw = run.raw;
    ASSERT_TRUE(encoding) << printed << read_file(err_log);
    ASSERT_TRUE(placed) << read_file(err_log);

    EXPECT_TRUE(WIFEXITED(raw)) << "killed by signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 0) << read_file(err_log);
    EXPECT_TRUE(holds(after, "OK: " + output + "\n")) << after;
    EXPECT_FALSE(holds(read_file(err_log), "ERROR")) << read_file(err_log);
    EXPECT_NEAR(testing::probed_seconds(output), 3.25, 0.15); // 1 s, 1 s at 4x, 2 s
    EXPECT_EQ(scratch_files_in(dir.path()), kNone);
}

TEST_F(ProcessStopped, KillNineTakesFfmpegAlongAndTheNextRunClearsWhatItLeft) {
    auto run = start_process(input);
    ASSERT_NO_FATAL_FAILURE(wait_for_encoding(*run));

    ::kill(run->pid(), SIGKILL); // the program alone: its ffmpeg must not outlive it
    const auto exit = run->wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGKILL);
    eventually([&] { return processes_naming(dir.path().string()).empty(); },
               std::chrono::seconds(5));
    EXPECT_EQ(processes_naming(dir.path().string()), kNone);
    EXPECT_EQ(processes_naming(input), kNone);
    EXPECT_EQ(read_file(output), earlier);
    // A killed run cannot clean up: its half-written file stays under its scratch name.
    const auto left = scratch_files_in(dir.path());
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_TRUE(left[0].starts_with(fmt::format("demo-fast.partial-{}-", run->pid()))) << left[0];

    // The next run over the same output removes it and writes the whole cut: 1 s, 1 s at 4x, 2 s.
    const std::string short_input = dir / "short.webm";
    ASSERT_TRUE(testing::make_clip(short_input, ClipSpec{.seconds = 4}));
    auto again = start_process(short_input);
    const auto second = again->wait_exit(std::chrono::seconds(120));
    ASSERT_TRUE(second.has_value()) << again->err();
    EXPECT_EQ(second->code, 0) << again->err();
    EXPECT_TRUE(holds(again->out(), "OK: " + output + "\n")) << again->out();
    EXPECT_EQ(scratch_files_in(dir.path()), kNone);
    EXPECT_EQ(scratch_files_in(temp.path()), kNone);
    EXPECT_NEAR(testing::probed_seconds(output), 3.25, 0.15);
}

// A voiceover server killed with kill -9 while ffmpeg writes a take (the mux) or its levelled
// copy: the take's run is slowed to the narration's pace so that the kill lands inside it.
struct KilledRun {
    const char* name;
    const char* paced_word;   // in the arguments of the run to slow down
    const char* partial_mark; // in the name of the file that run writes
    std::vector<std::string> takes_on_disk;
    std::vector<std::string> listed;
};
void PrintTo(const KilledRun& c, std::ostream* os) {
    *os << c.name;
}

using ServerKilled = testing::NarrationMedia<KilledRun>;

TEST_P(ServerKilled, ItsFfmpegEndsAndARestartClearsThePartialTake) {
    const KilledRun& c = GetParam();
    FakeTools tools;
    tools.add("ffmpeg", testing::ffmpeg_at_media_pace(c.paced_word));
    const std::string input = dir / "demo-fast.webm";
    fs::copy_file(*media / "demo-fast.webm", input);
    auto server = testing::voiceover_server(input, {}, settings());
    ASSERT_TRUE(server->ready()) << server->err();
    const fs::path audio = server->home() / "project/audio";
    fs::create_directories(audio);
    fs::copy_file(*media / "narration.webm", audio / "narration.webm");
    ASSERT_EQ(server->request("POST", "/adopt-latest-audio").status, 200);

    const auto writing = [&] {
        for (const std::string& name : scratch_files_in(dir.path())) {
            if (holds(name, c.partial_mark)) {
                return true;
            }
        }
        return false;
    };
    HttpReply reply;
    std::thread client([&] { reply = server->request("POST", "/finalize"); });
    const bool started = eventually(writing, std::chrono::seconds(30));
    ::kill(server->pid(), SIGKILL);
    client.join();
    ASSERT_TRUE(started) << server->err();
    ASSERT_TRUE(server->wait_exit(std::chrono::seconds(30)).has_value());
    EXPECT_EQ(reply.status, 0) << "a killed server answers nothing: " << reply.body;

    eventually(
        [&] {
            return processes_naming(dir.path().string()).empty() &&
                   processes_naming(temp.path().string()).empty();
        },
        std::chrono::seconds(5));
    EXPECT_EQ(processes_naming(dir.path().string()), kNone);
    EXPECT_EQ(processes_naming(temp.path().string()), kNone);
    EXPECT_TRUE(writing()) << "the killed server's partial file should still be there";

    auto again = testing::voiceover_server(input, {}, settings());
    ASSERT_TRUE(again->ready()) << again->err();
    EXPECT_EQ(scratch_files_in(dir.path()), kNone);
    EXPECT_EQ(scratch_files_in(temp.path()), kNone);
    std::vector<std::string> takes;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("demo-fast-narrated-take-")) {
            takes.push_back(name);
            EXPECT_NEAR(testing::probed_seconds(entry.path()), 6.0, 0.15) << name;
        }
    }
    EXPECT_EQ(takes, c.takes_on_disk);
    std::vector<std::string> labels;
    const json listed = json::parse(again->request("GET", "/takes").body, nullptr, false);
    for (const json& take : listed.value("takes", json::array())) {
        labels.push_back(take.value("label", ""));
    }
    EXPECT_EQ(labels, c.listed) << listed.dump();
}

INSTANTIATE_TEST_SUITE_P(
    DuringEachRunOfAFinalize, ServerKilled,
    ::testing::Values(KilledRun{"Mux", "-shortest", "-take-1.partial-", {}, {"Original"}},
                      KilledRun{"Levelling",
                                "loudnorm",
                                "-take-1-norm.partial-",
                                {"demo-fast-narrated-take-1.webm"},
                                {"Original", "Take 1"}}),
    [](const ::testing::TestParamInfo<KilledRun>& info) { return std::string(info.param.name); });

// `wrap -- sleep 3600` stopped while the command runs: a Ctrl-C or Ctrl-\\ at the terminal reaches
// the whole group, the command included; a signal sent to wrap alone (SIGINT from a harness,
// SIGTERM) is passed on to the command. Either way the command ends, the segment is closed and
// the caption hidden after it, and wrap then ends by that same signal, as the bare command would
// have, so that whoever runs it sees the same.
struct WrapStop {
    const char* name;
    bool whole_group;
    int signal;
};
void PrintTo(const WrapStop& c, std::ostream* os) {
    *os << c.name;
}

class WrapStopped : public ::testing::Test {
  protected:
    void SetUp() override {
        // The quit key's default action dumps a core of wrap's command; none is wanted in the
        // test's directory.
        testing::forbid_core_files();
        ASSERT_EQ(reelcut({"mark", "init", "--file", markers}).status.code, 0);
    }

    TempDir dir;
    TempDir logs;
    const std::string markers = dir / "markers.jsonl";
    const std::string state = dir / "workspace";
    const EnvList env{{"PATH", testing::tools_path()},
                      {"TEVO_CLI_STATE_DIR", state},
                      {"HOME", dir.path().string()}};
    const std::vector<std::string> unset{"VIDEO_SPEEDUP_MARKERS", "TEVO_CLI_FAIL",
                                         "TEVO_CLI_DELAY_MS"};
    const std::vector<std::string> wrap_sleep{"wrap",   "--speed", "20", "--label", "Build",
                                              "--file", markers,   "--", "sleep",   "3600"};

    CapturedOutput reelcut(const std::vector<std::string>& args) {
        SpawnOptions options;
        options.set_env = env;
        options.unset_env = unset;
        return testing::run_reelcut(args, options);
    }

    // Caption calls the stand-in workspace tool received, as "show TEXT" / "hide".
    std::vector<std::string> caption_calls() const {
        std::vector<std::string> calls;
        for (const json& argv : testing::logged_calls(state)) {
            if (argv.size() >= 3 && argv[1] == "caption") {
                calls.push_back(argv[2] == "show" ? "show " + argv[3].get<std::string>() : "hide");
            }
        }
        return calls;
    }

    std::vector<std::string> actions() const {
        std::vector<std::string> found;
        for (const std::string& line : lines_of(read_file(markers))) {
            found.push_back(json::parse(line, nullptr, false).value("action", "?"));
        }
        return found;
    }

    // The stop is meant for the command: waits until `wrap` runs it, which is after the start
    // marker.
    void wait_for_the_command(pid_t wrap, ChildProcess& job) {
        const bool running =
            eventually([&] { return actions().size() == 2 && child_named(wrap, "sleep") != 0; },
                       std::chrono::seconds(30));
        ASSERT_TRUE(running) << job.err() << ::testing::PrintToString(actions());
    }

    void expect_the_segment_closed() {
        EXPECT_EQ(actions(),
                  (std::vector<std::string>{"recording_start", "speedup_start", "speedup_end"}));
        EXPECT_EQ(caption_calls(), (std::vector<std::string>{"show 20x SPEEDUP: Build", "hide"}));
        const auto inspected = reelcut({"inspect", "--file", markers});
        EXPECT_EQ(inspected.status.code, 0) << inspected.err;
        const auto out = lines_of(inspected.out);
        ASSERT_EQ(out.size(), 2u) << inspected.out;
        EXPECT_TRUE(holds(out[0], " ago, 1 speedup segments, ")) << out[0];
        EXPECT_TRUE(holds(out[1], " @  20x: \"Build\"  →  ")) << out[1];
        EXPECT_EQ(inspected.err, "");
    }
};

class WrapStoppedBy : public WrapStopped, public ::testing::WithParamInterface<WrapStop> {};

TEST_P(WrapStoppedBy, TheCommandEndsTheSegmentIsClosedAndWrapEndsByTheSignal) {
    const WrapStop& c = GetParam();
    auto wrap = foreground_job(wrap_sleep, env, unset, logs.path() / "wrap");
    ASSERT_NO_FATAL_FAILURE(wait_for_the_command(wrap->pid(), *wrap));

    if (c.whole_group) {
        wrap->signal(c.signal);
    } else {
        ::kill(wrap->pid(), c.signal);
    }
    const auto exit = wrap->wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(exit.has_value()) << wrap->err();
    EXPECT_FALSE(exit->exited) << "wrap exited " << exit->code;
    EXPECT_EQ(exit->signal, c.signal);
    EXPECT_EQ(wrap->err(), "");
    expect_the_segment_closed();
    EXPECT_EQ(processes_naming(markers), kNone);
}

INSTANTIATE_TEST_SUITE_P(WhileTheCommandRuns, WrapStoppedBy,
                         ::testing::Values(WrapStop{"CtrlCToTheGroup", true, SIGINT},
                                           WrapStop{"CtrlBackslashToTheGroup", true, SIGQUIT},
                                           WrapStop{"SigintToWrapAlone", false, SIGINT},
                                           WrapStop{"SigtermToWrapAlone", false, SIGTERM}),
                         [](const ::testing::TestParamInfo<WrapStop>& info) {
                             return std::string(info.param.name);
                         });

// A Ctrl-C while the caption is still being shown is meant for the command too: it never starts,
// the segment is still closed and the caption hidden, and wrap ends by the Ctrl-C.
TEST_F(WrapStopped, AStopBeforeTheCommandStartsKeepsItFromStarting) {
    EnvList slow_captions = env;
    slow_captions.emplace_back("TEVO_CLI_DELAY_MS", "3000");
    std::vector<std::string> no_delay_unset = unset;
    std::erase(no_delay_unset, "TEVO_CLI_DELAY_MS");
    const std::string ran = dir / "ran";
    auto wrap = foreground_job(
        {"wrap", "--speed", "20", "--label", "Build", "--file", markers, "--", "touch", ran},
        slow_captions, no_delay_unset, logs.path() / "wrap");
    ASSERT_TRUE(eventually([&] { return caption_calls().size() == 1; }, std::chrono::seconds(30)))
        << wrap->err();
    wrap->signal(SIGINT);
    const auto exit = wrap->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(exit.has_value()) << wrap->err();
    EXPECT_FALSE(exit->exited) << "wrap exited " << exit->code;
    EXPECT_EQ(exit->signal, SIGINT);
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(actions(),
              (std::vector<std::string>{"recording_start", "speedup_start", "speedup_end"}));
    EXPECT_EQ(caption_calls(), (std::vector<std::string>{"show 20x SPEEDUP: Build", "hide"}));
}

// wrap in a bash script, as a recording script runs it, followed by more work: the script must
// fare as it would with the bare command. A Ctrl-C stops the script (bash stops once the command
// it waits for died by the Ctrl-C it got too); a SIGTERM to wrap alone shows the script the
// command's death by SIGTERM (status 143), after which bash goes on as it always does.
struct ScriptStop {
    const char* name;
    bool whole_group;
    int signal;
    bool script_goes_on;
};
void PrintTo(const ScriptStop& c, std::ostream* os) {
    *os << c.name;
}

class WrapStoppedInAScript : public WrapStopped,
                             public ::testing::WithParamInterface<ScriptStop> {};

TEST_P(WrapStoppedInAScript, FaresAsTheBareCommandWould) {
    const ScriptStop& c = GetParam();
    const std::string status = dir / "status";
    const std::string after = dir / "after";
    std::vector<std::string> args{
        "-c", "\"$0\" \"$@\"; echo $? > '" + status + "'; touch '" + after + "'", REELCUT_BIN};
    args.insert(args.end(), wrap_sleep.begin(), wrap_sleep.end());
    auto script = foreground_job(args, env, unset, logs.path() / "script", "/bin/bash");
    pid_t wrap = 0;
    ASSERT_TRUE(eventually([&] { return (wrap = child_named(script->pid(), "tevo-reelcut")) != 0; },
                           std::chrono::seconds(30)))
        << script->err();
    ASSERT_NO_FATAL_FAILURE(wait_for_the_command(wrap, *script));

    if (c.whole_group) {
        script->signal(c.signal);
    } else {
        ::kill(wrap, c.signal);
    }
    const auto exit = script->wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(exit.has_value()) << script->err();
    EXPECT_EQ(exit->exited, c.script_goes_on) << "signal " << exit->signal;
    EXPECT_EQ(fs::exists(after), c.script_goes_on);
    if (c.script_goes_on) {
        EXPECT_EQ(read_file(status), fmt::format("{}\n", 128 + c.signal));
    } else {
        EXPECT_EQ(exit->signal, c.signal);
        EXPECT_FALSE(fs::exists(status));
    }
    expect_the_segment_closed();
}

INSTANTIATE_TEST_SUITE_P(
    WhileTheCommandRuns, WrapStoppedInAScript,
    ::testing::Values(ScriptStop{"CtrlCToTheScriptsGroup", true, SIGINT, false},
                      ScriptStop{"SigtermToWrapAlone", false, SIGTERM, true}),
    [](const ::testing::TestParamInfo<ScriptStop>& info) { return std::string(info.param.name); });

// A card sent down a FIFO by a writer that never pauses for long (the picture, then a byte every
// 20 ms): Ctrl-C or SIGTERM ends append-still while the writer still writes, by the signal's
// status, with nothing left in the temporary directory. A reader that looked for a stop only when
// its wait for bytes timed out would read on until the writer stopped.
TEST(PipedCardStopped, ByCtrlCOrSigtermWhileItsWriterTrickles) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(::sigabbrev_np(sig));
        TempDir dir;
        TempDir tmp;
        TempDir logs;
        ASSERT_TRUE(testing::make_clip(dir / "v.webm", ClipSpec{.seconds = 1}));
        ASSERT_TRUE(testing::make_image(dir / "card.png", 160, 90));
        ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
        const auto card_size = fs::file_size(dir / "card.png");
        ChildProcess writer("/bin/bash",
                            {"-c",
                             "{ cat \"$0\"; while :; do printf x; sleep 0.02; done; } > \"$1\"",
                             dir / "card.png", dir / "fifo.png"},
                            {}, kNone, logs.path() / "writer");
        auto run =
            foreground_job({"append-still", "--video", dir / "v.webm", "--image", dir / "fifo.png",
                            "--output", dir / "out.webm"},
                           {{"TMPDIR", tmp.path().string()}, {"PATH", testing::tools_path()}},
                           kNone, logs.path() / "run");
        // The picture is in, and the trickle after it is being read.
        ASSERT_TRUE(eventually(
            [&] {
                for (const std::string& name : testing::names_in(tmp.path())) {
                    std::error_code error;
                    if (name.starts_with("tevo-reelcut-card-") &&
                        fs::file_size(tmp.path() / name, error) > card_size + 2) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(60)))
            << run->err();

        run->signal(sig);
        const auto exit = run->wait_exit(std::chrono::seconds(60));
        ASSERT_TRUE(exit.has_value()) << "still reading the card after the stop";
        EXPECT_TRUE(exit->exited) << "killed by signal " << exit->signal;
        EXPECT_EQ(exit->code, 128 + sig) << run->err();
        EXPECT_FALSE(writer.wait_exit(std::chrono::milliseconds(0)).has_value())
            << "the writer stopped first";
        EXPECT_FALSE(holds(run->out(), "OK:")) << run->out();
        EXPECT_FALSE(fs::exists(dir / "out.webm"));
        EXPECT_EQ(testing::names_in(tmp.path()), kNone);
        writer.signal(SIGKILL);
    }
}

} // namespace
} // namespace reelcut
