// File names that ffmpeg reads as something else when handed over bare: a protocol
// ("take:1.webm"), an option (a scratch name beside "-dash.webm"), a numbered pattern
// ("pct%d.webm", "pct%d.png"). Each goes through every command and route that hands a path to the
// media tools, from the directory that holds it, as a user would type it.
#include "storyboard/manifest.hpp"
#include "support/clip_of.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"
#include "support/webapp_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ClipSpec;
using testing::run_reelcut;
using testing::TempDir;

// One frame at 30 frames a second; the duration checks allow a few frames of slack.
constexpr double kFrame = 1.0 / 30.0;

// The test is parameterised by a file name that must end in ".webm", since stem cuts off the last
// five characters.
class LiteralNames : public ::testing::TestWithParam<std::string> {
  protected:
    TempDir dir;
    // "take:1" for "take:1.webm": the other files are named after it.
    std::string stem = GetParam().substr(0, GetParam().size() - 5);
    std::string named(const std::string& suffix) const { return stem + suffix; }

    // The temporary directory too holds a colon, and is named relative to the working directory,
    // where a protocol name would be read in it.
    const std::string tmpdir = "tmp:1";

    // Runs from the directory holding the files, so every path is handed over relative, as typed,
    // and scratch files go to the relative tmp:1.
    CapturedOutput run_here(const std::vector<std::string>& args) {
        SpawnOptions options;
        options.cwd = dir.path().string();
        options.set_env = {{"TMPDIR", tmpdir}};
        return run_reelcut(args, options);
    }
    // Gives the servers started by the fixtures the same working directory and the same TMPDIR.
    testing::FixtureSettings server_here() const {
        testing::FixtureSettings settings;
        settings.cwd = dir.path();
        settings.env = {{"TMPDIR", tmpdir}};
        return settings;
    }
};

TEST_P(LiteralNames, EveryCommandWritesExactlyTheNamedFiles) {
    const std::string input = GetParam();
    // TMPDIR names this directory relative to the working directory, so it has to exist before any
    // command runs.
    fs::create_directory(dir / tmpdir);
    ASSERT_TRUE(testing::make_clip(dir / input, ClipSpec{.seconds = 2}));
    ASSERT_TRUE(testing::make_image(dir / named(".png"), 90, 160));
    // Times are relative to recording_start at 1000.0, so the 4x stretch runs from 0.5 s to 1.5 s
    // of the 2 s clip.
    testing::write_file(
        dir / "markers.jsonl",
        "{\"action\":\"recording_start\",\"epoch\":1000.0}\n"
        "{\"action\":\"speedup_start\",\"epoch\":1000.5,\"speed\":4,\"label\":\"x\"}\n"
        "{\"action\":\"speedup_end\",\"epoch\":1001.5}\n");

    // 0.5 s, 1 s at 4x, 0.5 s.
    auto r = run_here({"process", "--input=" + input, "--markers=markers.jsonl",
                       "--output=" + named("-fast.webm")});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_NE(r.out.find("OK: " + named("-fast.webm") + "\n"), std::string::npos) << r.out;
    // 0.5 + 1.0 / 4 + 0.5 = 1.25 s, with three frames of slack for rounding.
    EXPECT_NEAR(testing::probed_seconds(dir / named("-fast.webm")), 1.25, 3 * kFrame);

    Manifest manifest = new_manifest("Names");
    // Both clips use the same sped-up file, so concat joins it twice: 2 × 1.25 = 2.5 s.
    for (const char* id : {"a", "b"}) {
        Clip clip = testing::clip_of(id, id);
        clip.fast_path = named("-fast.webm");
        manifest.clips.push_back(clip);
    }
    ASSERT_TRUE(save_manifest(manifest, dir / "story.json"));
    r = run_here({"concat", "--manifest=story.json", "--output=" + named("-joined.webm")});
    ASSERT_EQ(r.status.code, 0) << r.err;
    const double joined = testing::probed_seconds(dir / named("-joined.webm"));
    EXPECT_NEAR(joined, 2.5, 6 * kFrame);

    r = run_here({"append-still", "--video=" + named("-joined.webm"), "--image=" + named(".png"),
                  "--duration", "1", "--output=" + named("-card.webm")});
    ASSERT_EQ(r.status.code, 0) << r.err;
    // Measured against the joined length rather than a fixed 3.5 s, so concat's slack is not
    // counted twice.
    EXPECT_NEAR(testing::probed_seconds(dir / named("-card.webm")), joined + 1, 2 * kFrame);

    {
        // The block closes the server before the final listing. The poster is expected beside the
        // fast file, and its bytes must match what was served.
        auto storyboard = testing::storyboard_server("story.json", {"--no-watch"}, server_here());
        ASSERT_TRUE(storyboard->ready()) << storyboard->err();
        const testing::HttpReply poster = storyboard->request("GET", "/poster/a");
        EXPECT_EQ(poster.status, 200) << poster.body;
        EXPECT_EQ(poster.header("Content-Type"), "image/jpeg");
        EXPECT_EQ(testing::read_file(dir / named("-fast.poster.jpg")), poster.body);
    }
    {
        // The voiceover muxes a narration over the input, then levels it.
        testing::FixtureSettings settings = server_here();
        // The fixture starts the built binary as `voiceover --input=<name>`, with the fixture's
        // own flags placed after those.
        settings.program = REELCUT_BIN;
        settings.leading_args = {"voiceover", "--input=" + input};
        testing::WebappFixture voiceover({"--no-open", "--output=" + named("-narrated.webm")},
                                         settings);
        ASSERT_TRUE(voiceover.ready()) << voiceover.err();
        fs::create_directories(voiceover.home() / "project/audio");
        // The narration goes under the fixture's home, where /adopt-latest-audio picks it up
        // before /finalize.
        ASSERT_TRUE(testing::make_audio(voiceover.home() / "project/audio/narration.webm", 1));
        ASSERT_EQ(voiceover.request("POST", "/adopt-latest-audio").status, 200);
        const testing::HttpReply take = voiceover.request("POST", "/finalize");
        ASSERT_EQ(take.status, 200) << take.body << voiceover.err();
        EXPECT_EQ(json::parse(take.body)["normalizedOk"], true) << take.body;
        // The normalised take must hold exactly one audio stream.
        EXPECT_EQ(testing::stream_count(dir / named("-narrated-take-1-norm.webm"), "audio"), 1);
    }

    // This is the exact listing: a name read as a protocol, an option or a pattern would leave a
    // missing or extra file here. It is sorted before the comparison.
    std::vector<std::string> expected = {input,
                                         named(".png"),
                                         named("-fast.webm"),
                                         named("-joined.webm"),
                                         named("-card.webm"),
                                         named("-fast.poster.jpg"),
                                         named("-narrated-take-1.webm"),
                                         named("-narrated-take-1-norm.webm"),
                                         "markers.jsonl",
                                         "story.json",
                                         tmpdir};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testing::names_in(dir.path()), expected);
    // Every scratch file in the relative temporary directory is gone by the end.
    EXPECT_EQ(testing::names_in(dir / tmpdir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Names, LiteralNames,
                         ::testing::Values("take:1.webm", "-dash.webm", "pct%d.webm",
                                           "with space.webm"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Tests are named by index because the names hold colons, percent
                             // signs, spaces and dashes, which gtest does not allow in test names.
                             return std::to_string(info.index);
                         });

} // namespace
} // namespace reelcut
