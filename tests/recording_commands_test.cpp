// mark, wrap and inspect, run end to end through the built binary.
#include "markers.hpp"
#include "support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <sstream>

namespace reelcut {
namespace {

using testing::lines_of;
using testing::read_file;
using testing::run_reelcut;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> actions_in(const std::string& markers) {
    std::vector<std::string> actions;
    for (const auto& line : lines_of(read_file(markers))) {
        actions.push_back(nlohmann::json::parse(line).at("action").get<std::string>());
    }
    return actions;
}

// Fixture for running the built binary with its state and home inside a temporary directory that
// is new for each test, so no test sees another's markers, state or caption log.
class RecordingCommands : public ::testing::Test {
  protected:
    TempDir dir;
    // markers and state are built from dir, so they must stay declared after it: members are
    // initialized in declaration order, and moving them above dir would use it before it exists.
    std::string markers = dir / "markers.jsonl";
    // The directory handed to the program as TEVO_CLI_STATE_DIR; caption_calls reads the calls.log
    // that appears inside it.
    std::string state = dir / "workspace";

    // `shell_setup`: bash commands run before the program, as a script would set its limits.
    CapturedOutput run(const std::vector<std::string>& args,
                       std::vector<std::pair<std::string, std::string>> env = {},
                       const std::string& shell_setup = "") {
        // The caller's pairs come first and the state and home pairs are appended after them.
        // VIDEO_SPEEDUP_MARKERS is removed so the runner's own value never picks the default
        // markers path; tests that need it pass it through env.
        SpawnOptions options;
        options.set_env = std::move(env);
        options.set_env.emplace_back("TEVO_CLI_STATE_DIR", state);
        options.set_env.emplace_back("HOME", dir.path().string());
        options.unset_env.push_back("VIDEO_SPEEDUP_MARKERS");
        if (shell_setup.empty()) {
            return run_reelcut(args, options);
        }
        // bash gets the binary as $0 and the test's arguments as $@. exec replaces the shell with
        // the program, so limits and descriptors from shell_setup (for example "ulimit -f 4")
        // reach it, and the status or signal seen is the program's, not bash's.
        std::vector<std::string> line{"-c", shell_setup + "; exec \"$0\" \"$@\"", REELCUT_BIN};
        line.insert(line.end(), args.begin(), args.end());
        // Only this branch sets PATH, to testing::tools_path(); the direct branch leaves PATH to
        // run_reelcut.
        options.set_env.emplace_back("PATH", testing::tools_path());
        auto ran = run_captured("bash", line, options);
        // A spawn failure is recorded as a test failure, and an empty CapturedOutput is returned
        // so the caller's checks fail on it instead of reading an error value.
        EXPECT_TRUE(ran) << ran.error();
        return ran ? *ran : CapturedOutput{};
    }

    // Caption calls the stand-in workspace tool received, as "show TEXT" / "hide".
    std::vector<std::string> caption_calls() {
        // Each line of calls.log is one call's argv as a JSON array. Only calls whose second word
        // is "caption" are kept, in file order, so show and hide pairs can be checked.
        std::vector<std::string> calls;
        for (const auto& line : lines_of(read_file(state + "/calls.log"))) {
            auto argv = nlohmann::json::parse(line);
            if (argv.size() >= 3 && argv[1] == "caption") {
                // For example, ["…","caption","show","20x SPEEDUP: Build",…] becomes "show 20x
                // SPEEDUP: Build", and a call with "hide" becomes just "hide".
                calls.push_back(argv[2] == "show" ? "show " + argv[3].get<std::string>() : "hide");
            }
        }
        return calls;
    }
};

// init, start and end must leave exactly three JSON lines. The label's quotes, newline and
// non-ASCII arrow test how the file escapes them and how the OK line prints them.
TEST_F(RecordingCommands, MarkWritesTheFileInItsFormat) {
    auto init = run({"mark", "init", "--file", markers});
    ASSERT_EQ(init.status.code, 0) << init.err;
    EXPECT_TRUE(std::regex_match(init.out, std::regex("OK: markers initialized at .* "
                                                      "\\(recording_start epoch=[0-9]{10}"
                                                      "\\.[0-9]{3}\\)\n")))
        << init.out;
    auto start = run(
        {"mark", "start", "--speed", "20", "--label", "Build \"all\"\n→ done", "--file", markers});
    ASSERT_EQ(start.status.code, 0) << start.err;
    // The file keeps the label as given; the OK line is one line.
    EXPECT_EQ(start.out, "OK: dropped speedup_start (speed=20x, label=Build \"all\"?→ done)\n");
    auto end = run({"mark", "end", "--file", markers});
    EXPECT_EQ(end.out, "OK: dropped speedup_end\n");

    const auto lines = lines_of(read_file(markers));
    ASSERT_EQ(lines.size(), 3u);
    // Rewriting each event must give back the very same bytes.
    auto events = read_events(markers);
    ASSERT_TRUE(events) << events.error();
    // Serializing each parsed event must match the stored line byte for byte, so the writer's key
    // order and number format are fixed exactly.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(serialize_event((*events)[i]), lines[i]);
    }
    // The key order is action first and epoch second; speed is an integer and label comes last,
    // escaped as JSON.
    EXPECT_EQ(lines[1].find("{\"action\":\"speedup_start\",\"epoch\":"), 0u) << lines[1];
    EXPECT_NE(lines[1].find(",\"speed\":20,\"label\":\"Build \\\"all\\\"\\n→ done\"}"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(std::get<SpeedupStart>((*events)[1]).label, "Build \"all\"\n→ done");
}

TEST_F(RecordingCommands, MarkRefusesSpeedsOutsideTheRange) {
    ASSERT_EQ(run({"mark", "init", "--file", markers}).status.code, 0);
    // Both sides of the range, plus zero, are refused with exit 1, one ERROR line and nothing on
    // stdout.
    for (const std::string speed : {"1", "101", "0"}) {
        auto r = run({"mark", "start", "--speed", speed, "--label", "x", "--file", markers});
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(r.err, "ERROR: speed must be in [2, 100], got " + speed + "\n");
        EXPECT_TRUE(r.out.empty());
    }
    // The bounds 2 and 100 themselves are accepted.
    for (const std::string speed : {"2", "100"}) {
        EXPECT_EQ(
            run({"mark", "start", "--speed", speed, "--label", "x", "--file", markers}).status.code,
            0);
    }
    // Refused marks add no line, so only init and the two accepted starts are in the file.
    EXPECT_EQ(actions_in(markers),
              (std::vector<std::string>{"recording_start", "speedup_start", "speedup_start"}));
}

TEST_F(RecordingCommands, FileErrorsGoThroughTheErrorTail) {
    // The parent directory does not exist, so init fails at "create" and reports the OS error in
    // "(os error N)" form.
    auto missing_dir = run({"mark", "init", "--file", dir / "no/such/dir/m.jsonl"});
    EXPECT_EQ(missing_dir.status.code, 1);
    EXPECT_EQ(missing_dir.err, "ERROR: create " + (dir / "no/such/dir/m.jsonl") +
                                   ": No such file or directory (os error 2)\n");

    // An empty VIDEO_SPEEDUP_MARKERS is taken as the path itself, not as unset, so the error names
    // an empty path after "create".
    auto empty_default = run({"mark", "init"}, {{"VIDEO_SPEEDUP_MARKERS", ""}});
    EXPECT_EQ(empty_default.status.code, 1);
    EXPECT_EQ(empty_default.err, "ERROR: create : No such file or directory (os error 2)\n");

    // A file holding only blank lines counts as empty. The hint appears twice: once inside the
    // ERROR line and again on its own Hint line.
    write_file(markers, "\n\n");
    auto empty = run({"inspect", "--file", markers});
    EXPECT_EQ(empty.status.code, 1);
    EXPECT_EQ(empty.err, "ERROR: markers file is empty. Hint: call `tevo-reelcut mark init` "
                         "first.\nHint: call `tevo-reelcut mark init` first.\n");
}

TEST_F(RecordingCommands, UnwritableMarkersPathIsReportedAndLeftAlone) {
    // A directory in place of the file: refused even for root, so it holds in CI too.
    const std::string taken = dir / "taken";
    // A directory at the markers path gives a refusal that does not depend on permissions.
    std::filesystem::create_directory(taken);
    // start and end both open the file to add to it, so they fail with "open", while init below
    // fails with "create".
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"mark", "end", "--file", taken},
             {"mark", "start", "--speed", "3", "--label", "x", "--file", taken}}) {
        auto r = run(args);
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(r.err, "ERROR: open " + taken + ": Is a directory (os error 21)\n");
        EXPECT_TRUE(r.out.empty());
    }
    auto init = run({"mark", "init", "--file", taken});
    EXPECT_EQ(init.err, "ERROR: create " + taken + ": Is a directory (os error 21)\n");
    // init must not have written anything inside the directory.
    EXPECT_TRUE(std::filesystem::is_empty(taken));
}

// A mark that could not be written takes back the file it created, and only that: a file that
// was there before, even an empty one, stays.
TEST_F(RecordingCommands, AFailedMarkLeavesNoFileItCreated) {
    const std::vector<std::vector<std::string>> marks = {
        {"mark", "start", "--speed", "4", "--label", "Build", "--file", markers},
        {"mark", "end", "--file", markers}};
    for (const auto& mark : marks) {
        for (const bool existed : {false, true}) {
            SCOPED_TRACE(mark[1] + (existed ? " on an empty file" : " on no file"));
            // Each case starts from no file; the existed cases then create an empty one first.
            std::filesystem::remove(markers);
            if (existed) {
                write_file(markers, "");
            }
            SpawnOptions options;
            options.set_env = {{"TEVO_CLI_STATE_DIR", state}, {"HOME", dir.path().string()}};
            // With room 0, the marker write fails with "File too large", the error expected below.
            const auto r = testing::run_reelcut_with_room(0, mark, options);
            EXPECT_EQ(r.status.code, 1);
            EXPECT_EQ(r.err, "ERROR: write " + markers + ": File too large (os error 27)\n");
            // The file's presence afterwards must equal its presence before: a file the mark
            // created is removed, and an existing one is kept even though it is empty.
            EXPECT_EQ(std::filesystem::exists(markers), existed);
            // The expected listing holds no other name, so no temporary file is left either, and
            // the mark does not create the state directory inside dir.
            EXPECT_EQ(testing::names_in(dir.path()), existed
                                                         ? std::vector<std::string>{"markers.jsonl"}
                                                         : std::vector<std::string>{});
        }
    }
}

TEST_F(RecordingCommands, DefaultMarkersPathFollowsTheEnvironment) {
    // With no --file, the path comes from VIDEO_SPEEDUP_MARKERS.
    auto r = run({"mark", "init"}, {{"VIDEO_SPEEDUP_MARKERS", markers}});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(actions_in(markers), (std::vector<std::string>{"recording_start"}));
}

TEST_F(RecordingCommands, WrapPassesTheExitStatusOnAndBracketsTheCommand) {
    ASSERT_EQ(run({"mark", "init", "--file", markers}).status.code, 0);
    // The command exits 3 after writing to both streams; wrap must pass the status and both
    // streams through unchanged.
    auto r = run({"wrap", "--speed", "20", "--label", "Build", "--file", markers, "--", "sh", "-c",
                  "echo wrapped-out; echo wrapped-err >&2; exit 3"});
    EXPECT_EQ(r.status.code, 3);
    EXPECT_EQ(r.out, "wrapped-out\n"); // no OK line of its own
    EXPECT_EQ(r.err, "wrapped-err\n");
    // A speedup_start and a speedup_end bracket the command, and one caption is shown and then
    // hidden around it.
    EXPECT_EQ(actions_in(markers),
              (std::vector<std::string>{"recording_start", "speedup_start", "speedup_end"}));
    EXPECT_EQ(caption_calls(), (std::vector<std::string>{"show 20x SPEEDUP: Build", "hide"}));
    // The full caption command line, as the workspace expects it.
    auto first = nlohmann::json::parse(lines_of(read_file(state + "/calls.log")).front());
    // Both sides are parsed as JSON, so the line break inside the raw string does not matter.
    EXPECT_EQ(first, nlohmann::json::parse(R"(["nimbrel","caption","show","20x SPEEDUP: Build",
                                              "-d","0","-s","medium","-p","top"])"));
}

TEST_F(RecordingCommands, WrapRunsTheCommandWithTheTerminalsStreams) {
    // This runs outside the fixture's run(): no HOME is set and the markers file was never
    // initialized, yet wrap still succeeds.
    SpawnOptions options;
    options.set_env = {{"TEVO_CLI_STATE_DIR", state}};
    options.stdin_data = "from-stdin\n";
    // With no "--", "cat" is taken as the command. The data fed to wrap's stdin reaches cat, which
    // echoes it to stdout.
    auto r =
        run_reelcut({"wrap", "--speed", "5", "--label", "cat", "--file", markers, "cat"}, options);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, "from-stdin\n");
}

// wrap's command is the user's own program, run as `nice` or `time` would run it: a descriptor
// that the script opened for it (`exec 7<file`, a make jobserver's pipe) reaches it, as it would
// without wrap. The program's media tools get none of them (inherited_setting_test.cpp).
TEST_F(RecordingCommands, WrapHandsTheCommandTheCallersDescriptors) {
    write_file(dir / "for-the-command", "kept\n");
    ASSERT_EQ(run({"mark", "init", "--file", markers}).status.code, 0);
    // The shell opens descriptor 7 on the file and then execs the binary; the command reads from
    // 7, so wrap must leave that descriptor open for it.
    auto r = run(
        {"wrap", "--speed", "2", "--label", "Read", "--file", markers, "--", "sh", "-c", "cat <&7"},
        {}, "exec 7<'" + (dir / "for-the-command") + "'");
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "kept\n");
}

TEST_F(RecordingCommands, WrapFailuresBeforeAndAfterTheCommand) {
    ASSERT_EQ(run({"mark", "init", "--file", markers}).status.code, 0);

    // A bad speed is refused before anything runs.
    auto slow = run({"wrap", "--speed", "1", "--label", "x", "--file", markers, "true"});
    EXPECT_EQ(slow.status.code, 1);
    EXPECT_EQ(slow.err, "ERROR: speed must be in [2, 100], got 1\n");

    // A "--" with no command after it is refused with a usage hint. Neither refusal shows a
    // caption or writes a marker, as the checks below show.
    auto nothing = run({"wrap", "--speed", "20", "--label", "x", "--file", markers, "--"});
    EXPECT_EQ(nothing.status.code, 1);
    EXPECT_EQ(nothing.err, "ERROR: wrap requires a command after `--`\nHint: Example: tevo-reelcut "
                           "wrap --speed 20 --label 'Exporting' -- tevo-desktop plarnet\n");
    EXPECT_TRUE(caption_calls().empty());
    EXPECT_EQ(actions_in(markers), (std::vector<std::string>{"recording_start"}));

    // A program that cannot be spawned is found only after the start marker and caption are done,
    // so the end marker and hide still follow, and wrap exits 1.
    auto missing = run({"wrap", "--speed", "20", "--label", "x", "--file", markers, "--",
                        "no-such-program-here", "arg"});
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_EQ(missing.err,
              "ERROR: failed to spawn 'no-such-program-here': No such file or directory (os error "
              "2)\n");
    EXPECT_EQ(actions_in(markers),
              (std::vector<std::string>{"recording_start", "speedup_start", "speedup_end"}));
    EXPECT_EQ(caption_calls(), (std::vector<std::string>{"show 20x SPEEDUP: x", "hide"}));
}

// The command's exit status is wrap's; a command killed by a signal that never reached wrap gives
// 1 (one that reached wrap too ends wrap the same way: command_interrupt_test).
TEST_F(RecordingCommands, WrapPassesTheCommandsEndOn) {
    // The SEGV case would otherwise leave a core file in the test's directory.
    testing::forbid_core_files(); // the SIGSEGV would leave a core in the test's directory
    ASSERT_EQ(run({"mark", "init", "--file", markers}).status.code, 0);
    struct Case {
        std::string script;
        int code;
    };
    // Exit codes pass through unchanged. A shell that kills itself with a signal makes wrap exit
    // normally with 1 and print nothing.
    for (const auto& c : std::vector<Case>{
             {"exit 0", 0}, {"exit 3", 3}, {"kill -SEGV $$", 1}, {"kill -TERM $$", 1}}) {
        auto r = run({"wrap", "--speed", "20", "--label", "x", "--file", markers, "--", "sh", "-c",
                      c.script});
        EXPECT_TRUE(r.status.exited) << c.script << ": killed by signal " << r.status.signal;
        EXPECT_EQ(r.status.code, c.code) << c.script;
        EXPECT_EQ(r.err, "") << c.script;
    }
}

// A markers file of one closed segment, exactly `size` bytes long.
std::string markers_of_size(std::size_t size) {
    const std::string head = "{\"action\":\"recording_start\",\"epoch\":1000.0}\n"
                             "{\"action\":\"speedup_start\",\"epoch\":1001.0,\"speed\":4,"
                             "\"label\":\"";
    const std::string tail = "\"}\n{\"action\":\"speedup_end\",\"epoch\":1002.0}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The disk fills while the command runs: room for the start marker, none for the end marker.
// Run as a shell's `ulimit -f` leaves it (SIGXFSZ at its default), wrap must say how to close the
// segment and not report success; the file keeps the start marker alone, readable.
TEST_F(RecordingCommands, WrapWhoseEndMarkerCannotBeWritten) {
    struct Case {
        std::string script;
        int code;
    };
    // After a failed end marker, a command that exited 0 makes wrap exit 1, while a non-zero
    // status such as 3 is kept.
    for (const auto& c : std::vector<Case>{{"exit 0", 1}, {"exit 3", 3}}) {
        // In bash, "ulimit -f 4" caps files at 4 × 1024 bytes. The file starts 100 bytes short of
        // that: room for a start marker, none for the end marker.
        const std::string before = markers_of_size(4 * 1024 - 100);
        write_file(markers, before);
        auto r = run({"wrap", "--speed", "20", "--label", "x", "--file", markers, "--", "sh", "-c",
                      c.script},
                     {}, "ulimit -f 4");
        EXPECT_TRUE(r.status.exited) << c.script << ": killed by signal " << r.status.signal;
        EXPECT_EQ(r.status.code, c.code) << c.script;
        const std::string hint = "the command has ended; close its segment with `tevo-reelcut "
                                 "mark end --file " +
                                 markers + "` once the file can be written";
        // The hint appears twice, once inside the ERROR line and once on its own line, and it
        // names the exact mark end command that closes the segment.
        EXPECT_EQ(r.err, "ERROR: failed to write end marker: write " + markers +
                             ": File too large (os error 27). Hint: " + hint + "\nHint: " + hint +
                             "\n")
            << c.script;
        const std::string after = read_file(markers);
        // The earlier bytes stay untouched and exactly one complete line, the speedup_start, is
        // added. No partial end line is left, because inspect still reads the file.
        ASSERT_TRUE(after.starts_with(before)) << c.script;
        EXPECT_EQ(actions_in(markers).back(), "speedup_start") << after.substr(before.size());
        EXPECT_EQ(lines_of(after.substr(before.size())).size(), 1u) << after.substr(before.size());
        EXPECT_EQ(run({"inspect", "--file", markers}).status.code, 0);
    }
}

TEST_F(RecordingCommands, WrapWithoutTheWorkspaceToolStillRuns) {
    ASSERT_EQ(run({"mark", "init", "--file", markers}).status.code, 0);
    // PATH is narrowed to the system directories, and a caption call that cannot run must not stop
    // the command or print to stderr.
    auto r =
        run({"wrap", "--speed", "20", "--label", "x", "--file", markers, "--", "/bin/echo", "hi"},
            {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(RecordingCommands, WrapWithAnUnwritableStartMarkerRunsNothing) {
    // The missing directory makes the start marker fail, so the command never runs and stdout
    // stays empty.
    auto r = run({"wrap", "--speed", "20", "--label", "x", "--file", dir / "missing/m.jsonl", "--",
                  "sh", "-c", "echo ran"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: failed to write start marker: open " + (dir / "missing/m.jsonl") +
                         ": No such file or directory (os error 2)\n");
    // The caption is still shown and hidden even though the start marker failed.
    EXPECT_EQ(caption_calls(), (std::vector<std::string>{"show 20x SPEEDUP: x", "hide"}));
}

TEST_F(RecordingCommands, InspectSummarisesSegments) {
    // Times are relative to recording_start at 1000. One closed segment runs from 10 s to 50 s at
    // 20x, so 40 s becomes 2 s, a (40 − 2) / 40 = 95% reduction. There is a stray end at 51.5 s
    // and an unclosed start at 60 s.
    write_file(markers,
               "{\"action\":\"recording_start\",\"epoch\":1000.0}\n"
               "{\"action\":\"speedup_start\",\"epoch\":1010.0,\"speed\":20,\"label\":\"Export\"}\n"
               "{\"action\":\"speedup_end\",\"epoch\":1050.0}\n"
               "{\"action\":\"speedup_end\",\"epoch\":1051.5}\n"
               "{\"action\":\"speedup_start\",\"epoch\":1060.0,\"speed\":4,\"label\":\"Wait\"}\n");
    auto r = run({"inspect", "--file", markers});
    ASSERT_EQ(r.status.code, 0) << r.err;
    const auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0].rfind("OK: Recording started ", 0), 0u);
    EXPECT_NE(out[0].find("s ago, 1 speedup segments, ~40.0s of source video → ~2.0s after speedup "
                          "(95.0% reduction)"),
              std::string::npos)
        << out[0];
    // The summary and segment lines go to stdout. The stray end and the unclosed start are only
    // warned about on stderr and are not counted as segments.
    EXPECT_EQ(out[1], "  -   40.0s @  20x: \"Export\"  →  2.0s");
    EXPECT_EQ(r.err, "WARN: speedup_end at 51.500 with no matching speedup_start (ignored)\n"
                     "WARN: 1 unclosed speedup_start markers (will be ended at end-of-video on "
                     "process)\n");
}

TEST_F(RecordingCommands, InspectOfAFreshFile) {
    ASSERT_EQ(run({"mark", "init", "--file", markers}).status.code, 0);
    auto r = run({"inspect", "--file", markers});
    ASSERT_EQ(r.status.code, 0) << r.err;
    // With no segments the totals are 0.0 and the reduction prints as 0.0%, with no error or
    // warning.
    EXPECT_NE(r.out.find(" 0 speedup segments, ~0.0s of source video → ~0.0s after speedup (0.0% "
                         "reduction)"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.err.empty());
}

TEST_F(RecordingCommands, InspectReportsBadLines) {
    write_file(markers,
               "{\"action\":\"recording_start\",\"epoch\":1}\n\n"
               "{\"action\":\"speedup_start\",\"epoch\":2,\"speed\":20.5,\"label\":\"x\"}\n");
    auto r = run({"inspect", "--file", markers});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err.rfind("ERROR: parse line 3: ", 0), 0u) << r.err;
    EXPECT_NE(
        r.err.find("({\"action\":\"speedup_start\",\"epoch\":2,\"speed\":20.5,\"label\":\"x\"})"),
        std::string::npos)
        << r.err;

    write_file(markers, "{\"action\":\"recording_start\",\"epoch\":1}\n{\"action\":\"speedup_end\","
                        "\"epoch\":2,\"note\":\"\xff\"}\n");
    auto utf8 = run({"inspect", "--file", markers});
    EXPECT_EQ(utf8.status.code, 1);
    EXPECT_EQ(utf8.err, "ERROR: read line 2: stream did not contain valid UTF-8\n");

    auto missing = run({"inspect", "--file", dir / "nope.jsonl"});
    EXPECT_EQ(missing.err,
              "ERROR: open " + (dir / "nope.jsonl") + ": No such file or directory (os error 2)\n");
}

TEST_F(RecordingCommands, ParserOutcomesOfTheBinary) {
    auto help = run({"--help"});
    EXPECT_EQ(help.status.code, 0);
    EXPECT_NE(help.out.find("Usage: tevo-reelcut <COMMAND>"), std::string::npos);
    EXPECT_TRUE(help.err.empty());

    auto bare = run({});
    // With no arguments, the program prints usage to stderr, leaves stdout empty and exits 2. A
    // misspelt subcommand also gets exit 2 along with a suggestion.
    EXPECT_EQ(bare.status.code, 2);
    EXPECT_TRUE(bare.out.empty());
    EXPECT_NE(bare.err.find("Usage: tevo-reelcut <COMMAND>"), std::string::npos);

    auto typo = run({"inspct"});
    EXPECT_EQ(typo.status.code, 2);
    EXPECT_NE(typo.err.find("a similar subcommand exists: 'inspect'"), std::string::npos);

    auto version = run({"-V"});
    EXPECT_EQ(version.out, "tevo-reelcut 1.0.2\n");
}

TEST_F(RecordingCommands, VanishedReaderIsNoCrash) {
    // Far more output than a pipe holds, into a reader that exits after one line: the writes fail
    // (SIGPIPE is ignored) and the run still ends normally.
    std::string text = "{\"action\":\"recording_start\",\"epoch\":0.0}\n";
    // 20000 closed segments give 40001 lines of input, so inspect prints far more than a pipe
    // holds.
    for (int i = 0; i < 20000; ++i) {
        text += fmt::format("{{\"action\":\"speedup_start\",\"epoch\":{}.0,\"speed\":2,"
                            "\"label\":\"step\"}}\n{{\"action\":\"speedup_end\",\"epoch\":{}.5}}\n",
                            i, i);
    }
    write_file(markers, text);
    // pipefail makes $? the pipeline's first non-zero status. An output of 0 therefore means
    // inspect itself exited 0 after head closed the pipe.
    auto r = run_captured("bash", {"-c",
                                   "set -o pipefail; \"$0\" inspect --file \"$1\" | head -1 "
                                   ">/dev/null; echo $?",
                                   REELCUT_BIN, markers});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "0\n");
}

} // namespace
} // namespace reelcut
