// Media tool runs that go wrong while ffmpeg still has its say: an encode that stops early and
// exits 0, a tool killed by a signal, keys waiting on the program's standard input. The commands
// run as a script would start them, with stand-ins first on PATH that run the real tools.
#include "ffmpeg/output_plan.hpp"
#include "storyboard/manifest.hpp"
#include "support/clip_of.hpp"
#include "support/fake_tools.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"
#include "support/webapp_fixture.hpp"

#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace reelcut {
namespace {

using testing::ClipSpec;
using testing::FakeTools;
using testing::make_clip;
using testing::read_file;
using testing::run_reelcut;
using testing::TempDir;
using testing::write_file;

constexpr double kFrame = 1.0 / 30.0;

// The real ffmpeg, but every run ends its output after one second, as an encode stopped early
// does: "-t 1" goes in before the output, the last argument.
constexpr const char* kFfmpegStoppingAfterOneSecond = R"(n=$#
i=0
for a; do
  i=$((i+1))
  if [ "$i" -eq "$n" ]; then set -- "$@" -t 1; fi
  set -- "$@" "$a"
done
shift "$n"
exec /usr/bin/ffmpeg "$@")";

class MediaFailures : public ::testing::Test {
  protected:
    TempDir dir;
    std::string output = dir / "out.webm";

    // A markers file without sections, and a manifest of two clips.
    void write_inputs() {
        ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 3}));
        ASSERT_TRUE(make_clip(dir / "b.webm", ClipSpec{.seconds = 3}));
        ASSERT_TRUE(testing::make_image(dir / "card.png", 160, 90));
        write_file(dir / "markers.jsonl", "{\"action\":\"recording_start\",\"epoch\":1000.0}\n");
        Manifest manifest = new_manifest("Plan");
        for (const char* id : {"a", "b"}) {
            Clip clip = testing::clip_of(id, id);
            clip.fast_path = dir / (std::string(id) + ".webm");
            manifest.clips.push_back(clip);
        }
        ASSERT_TRUE(save_manifest(manifest, dir / "story.json"));
    }

    // Runs `args` with `ffmpeg` as the stand-in, over an earlier output or none: the run fails
    // with `message` and what became of the earlier output, prints no OK, and leaves that output
    // as it was (or absent) with no scratch file beside it.
    void expect_not_placed(const std::vector<std::string>& args, const char* ffmpeg,
                           const std::string& message, bool earlier) {
        std::filesystem::remove(output);
        if (earlier) {
            write_file(output, "the earlier cut");
        }
        FakeTools tools;
        tools.add("ffmpeg", ffmpeg);
        const auto r = run_reelcut(args);
        EXPECT_EQ(r.status.code, 1) << r.out;
        EXPECT_NE(r.err.find(fmt::format("ERROR: {}; {}\n", message,
                                         earlier ? "the earlier " + output + " is kept"
                                                 : output + " is not written")),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("OK:"), std::string::npos) << r.out;
        if (earlier) {
            EXPECT_TRUE(read_file(output) == "the earlier cut"); // no video bytes in the log
        } else {
            EXPECT_FALSE(std::filesystem::exists(output));
        }
        EXPECT_EQ(testing::scratch_files_in(dir.path()), std::vector<std::string>{});
    }
};

// The file stays as it was (or absent), with no scratch file beside it, and the message says
// what was planned and what came out.
TEST_F(MediaFailures, AnOutputShorterThanItsPlanIsNotPlaced) {
    write_inputs();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        double planned;
        bool earlier;
    };
    const std::vector<Case> cases = {
        {"process",
         {"process", "--input", dir / "a.webm", "--markers", dir / "markers.jsonl", "--output",
          output},
         3.0,
         true},
        {"concat", {"concat", "--manifest", dir / "story.json", "--output", output}, 6.0, true},
        {"concat", {"concat", "--manifest", dir / "story.json", "--output", output}, 6.0, false},
        {"append-still",
         {"append-still", "--video", dir / "a.webm", "--image", dir / "card.png", "--duration", "2",
          "--output", output},
         5.0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_not_placed(
            c.args, kFfmpegStoppingAfterOneSecond,
            fmt::format("ffmpeg stopped early: wrote 1.0 s of the planned {:.1f} s", c.planned),
            c.earlier);
    }
    // concat left the manifest as it was.
    EXPECT_FALSE(load_manifest(dir / "story.json")->final_fast_path.has_value());
}

// The real ffmpeg, but what it writes beside an output goes into MPEG-TS whatever the name says,
// as a muxer without a mapping for the codec does: the VP9 picture is stored as a data stream,
// the file has its whole length, and ffmpeg exits 0.
constexpr const char* kFfmpegStoringThePictureAsData = R"(n=$#
i=0
for a; do
  i=$((i+1))
  if [ "$i" -eq "$n" ]; then
    case "$a" in *.partial-*) set -- "$@" -f mpegts ;; esac
  fi
  set -- "$@" "$a"
done
shift "$n"
exec /usr/bin/ffmpeg "$@")";

// A file of the planned length that holds no picture plays nothing: it is not placed, and no
// command reports it written.
TEST_F(MediaFailures, AnOutputWithNoPictureIsNotPlaced) {
    write_inputs();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool earlier;
    };
    const std::vector<Case> cases = {
        {"process",
         {"process", "--input", dir / "a.webm", "--markers", dir / "markers.jsonl", "--output",
          output},
         true},
        {"concat", {"concat", "--manifest", dir / "story.json", "--output", output}, false},
        {"append-still",
         {"append-still", "--video", dir / "a.webm", "--image", dir / "card.png", "--duration", "1",
          "--output", output},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_not_placed(c.args, kFfmpegStoringThePictureAsData,
                          "ffmpeg wrote no picture that can be read back: ffprobe finds no video "
                          "stream in what was written",
                          c.earlier);
    }
    EXPECT_FALSE(load_manifest(dir / "story.json")->final_fast_path.has_value());
}

// A recording whose audio outlasts its video by a second: its last frame is held to the end, as
// for any still tail, and a video-only output of it is as long as the recording. The clip is
// H.264 in MP4, so append-still joins by re-encoding.
TEST_F(MediaFailures, AudioOutlastingTheVideoHoldsItsLastFrame) {
    write_file(dir / "markers.jsonl", "{\"action\":\"recording_start\",\"epoch\":1000.0}\n");
    ASSERT_TRUE(testing::make_image(dir / "card.png", 160, 90));
    const std::string clip = dir / "rec.mp4";
    const auto made = run_captured("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                              "testsrc2=size=160x90:rate=30:duration=2", "-f",
                                              "lavfi", "-i", "sine=duration=3", "-c:v", "libx264",
                                              "-pix_fmt", "yuv420p", "-c:a", "aac", clip});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
    struct Case {
        std::vector<std::string> args;
        double seconds;
    };
    const std::vector<Case> cases = {
        {{"process", "--input", clip, "--markers", dir / "markers.jsonl", "--output", output}, 3.0},
        {{"append-still", "--video", clip, "--image", dir / "card.png", "--duration", "1",
          "--output", output},
         4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::filesystem::remove(output);
        const auto r = run_reelcut(c.args);
        EXPECT_EQ(r.status.code, 0) << r.err;
        EXPECT_NEAR(testing::decoded_seconds(output), c.seconds, 3 * kFrame);
    }
}

// Each piece of a graph keeps whole frames of its source: it may come out up to a frame short,
// and no more than itself.
TEST(OutputPlanTolerance, AFramePerPieceAtItsSpeedAndHalfASecond) {
    OutputPlan plan;
    plan.add_piece(2.0, 1.0);
    plan.add_piece(4.0, 4.0);
    plan.add_piece(0.01, 1.0);
    plan.add_piece(3.0, 0.0); // no speed: nothing to plan
    EXPECT_DOUBLE_EQ(plan.seconds, 2.0 + 1.0 + 0.01);
    EXPECT_DOUBLE_EQ(plan.tolerance, 0.5 + kFrame + kFrame / 4 + 0.01);
}

// A death by signal is named first, with what the tool said before it, whatever the run.
TEST_F(MediaFailures, AToolKilledByASignalIsNamed) {
    write_inputs();
    struct Case {
        std::string tool, body;
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<std::string> process = {
        "process",  "--input", dir / "a.webm", "--markers", dir / "markers.jsonl",
        "--output", output};
    const std::vector<Case> cases = {
        {"ffmpeg", "printf 'encoding\\n' >&2; kill -KILL $$", process,
         "ERROR: ffmpeg failed:?ffmpeg was killed by signal 9 (Killed)?encoding\n"},
        {"ffmpeg",
         "printf 'joining\\n' >&2; kill -TERM $$",
         {"concat", "--manifest", dir / "story.json", "--output", output},
         "ERROR: ffmpeg concat failed: ffmpeg was killed by signal 15 (Terminated); joining\n"},
        {"ffprobe", "kill -KILL $$", process,
         "ERROR: ffprobe failed: ffprobe was killed by signal 9 (Killed)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        FakeTools tools;
        tools.add(c.tool, c.body);
        const auto r = run_reelcut(c.args);
        EXPECT_EQ(r.status.code, 1);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// ffmpeg takes keys on its standard input as commands, and "q" ends an encode early with status
// 0. A script that pipes something into the program must not cut its video short.
TEST_F(MediaFailures, KeysOnStandardInputReachNoTool) {
    ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 6}));
    write_file(dir / "markers.jsonl", "{\"action\":\"recording_start\",\"epoch\":1000.0}\n");
    SpawnOptions options;
    options.stdin_data = "q\nqqqq\n";
    const auto r = run_reelcut({"process", "--input", dir / "a.webm", "--markers",
                                dir / "markers.jsonl", "--output", output},
                               options);
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_NEAR(testing::probed_seconds(output), 6.0, 2 * kFrame);
    EXPECT_NE(r.out.find("output: 6.0s"), std::string::npos) << r.out;
}

// A stop taken while ffmpeg finishes its file: ffmpeg (here a stand-in that notes the SIGTERM and
// finishes anyway) exits 0 with a whole video, but the run is over and the output is not replaced.
TEST_F(MediaFailures, AStopTakenWhileFfmpegFinishesPlacesNothing) {
    ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 2}));
    write_file(dir / "markers.jsonl", "{\"action\":\"recording_start\",\"epoch\":1000.0}\n");
    write_file(output, "the earlier cut");
    FakeTools tools;
    const std::string signals = tools.dir() / "signals";
    // The stop is sent once the trap is set: a call is logged before its body runs, and a SIGTERM
    // before the trap would end the stand-in instead of letting it finish.
    const std::string trapped = tools.dir() / "trapped";
    tools.add("ffmpeg", fmt::format("trap 'echo TERM >> \"{}\"' TERM\n: > '{}'\n"
                                    "for last; do :; done\n{}\ncp '{}' \"${{last#file:}}\"",
                                    signals, trapped, tools.hold("finish"), dir / "a.webm"));
    TempDir logs;
    testing::ChildProcess run(REELCUT_BIN,
                              {"process", "--input", dir / "a.webm", "--markers",
                               dir / "markers.jsonl", "--output", output},
                              {{"PATH", testing::tools_path()}}, {}, logs.path() / "process");
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(trapped); }));
    ::kill(run.pid(), SIGTERM);
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(signals); })) << run.err();
    tools.release("finish");
    const auto exit = run.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(exit.has_value()) << run.err();
    EXPECT_EQ(exit->code, 128 + SIGTERM) << run.err();
    EXPECT_NE(run.err().find("ERROR: interrupted by SIGTERM: stopped before finishing"),
              std::string::npos)
        << run.err();
    EXPECT_TRUE(read_file(output) == "the earlier cut"); // no video bytes in the log
    EXPECT_EQ(testing::scratch_files_in(dir.path()), std::vector<std::string>{});
}

} // namespace
} // namespace reelcut
