// concat and append-still end to end: clip selection, the manifest write-back and their messages.
#include "main/finishing_commands.hpp"
#include "storyboard/manifest.hpp"
#include "support/clip_of.hpp"
#include "support/fake_tools.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace reelcut {
namespace {

using testing::clip_of;
using testing::ClipSpec;
using testing::FakeTools;
using testing::lines_of;
using testing::make_clip;
using testing::probed_seconds;
using testing::run_reelcut;
using testing::TempDir;

constexpr double kFrame = 1.0 / 30.0;

class FinishingCommands : public ::testing::Test {
  protected:
    TempDir dir;
    std::string manifest_path = dir / "story.json";

    void save(const Manifest& manifest) {
        auto saved = save_manifest(manifest, manifest_path);
        ASSERT_TRUE(saved) << saved.error();
    }
    Manifest load() {
        auto m = load_manifest(manifest_path);
        EXPECT_TRUE(m) << m.error();
        return m ? *m : Manifest{};
    }
};

TEST_F(FinishingCommands, ConcatJoinsTheExistingClipsInManifestOrder) {
    ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 1}));
    ASSERT_TRUE(make_clip(dir / "c.webm", ClipSpec{.seconds = 2}));
    Manifest manifest = new_manifest("Demo");
    for (const char* id : {"a", "b", "c"}) {
        Clip clip = clip_of(id, id);
        clip.fast_path = dir / (std::string(id) + ".webm"); // b.webm is missing
        manifest.clips.push_back(clip);
    }
    manifest.final_raw_path = "/earlier/raw.webm";
    save(manifest);

    const std::string output = dir / "final.webm";
    auto r = run_reelcut({"concat", "--manifest", manifest_path, "--output", output});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out,
              fmt::format("concatenating 2 clips → {}\nOK: wrote {} (2 clips, --kind fast)\n",
                          output, output));
    EXPECT_NEAR(probed_seconds(output), 3.0, kFrame);
    const Manifest after = load();
    EXPECT_EQ(after.final_fast_path, output);
    EXPECT_EQ(after.final_raw_path, "/earlier/raw.webm");
    EXPECT_EQ(after.clips.size(), 3u);
}

// Every clip is held open for the whole join. Under a hard limit on open files that cannot hold
// them all (a shell's `ulimit -n`), the join is refused before any clip is opened, naming the
// count and the limit rather than whichever clip came first; nothing is written and the manifest
// stays. Under the limit its hint names, the same clips join.
TEST_F(FinishingCommands, ALongJoinUnderATightDescriptorLimitIsRefusedUpFront) {
    constexpr int kClips = 80;
    ASSERT_TRUE(make_clip(dir / "c.webm", ClipSpec{.seconds = 0.1, .width = 32, .height = 18}));
    Manifest manifest = new_manifest("Long");
    for (int k = 0; k < kClips; ++k) {
        Clip clip = clip_of(fmt::format("c{}", k), "Clip");
        clip.fast_path = dir / fmt::format("c{}.webm", k);
        std::filesystem::copy_file(dir / "c.webm", *clip.fast_path);
        manifest.clips.push_back(clip);
    }
    save(manifest);
    const std::string saved = testing::read_file(manifest_path);
    const std::string output = dir / "final.webm";
    const auto under_limit = [&](const std::string& limit) {
        SpawnOptions options;
        options.set_env = {{"PATH", testing::tools_path()}};
        auto run = run_captured("prlimit",
                                {"--nofile=" + limit + ":" + limit, REELCUT_BIN, "concat",
                                 "--manifest", manifest_path, "--output", output},
                                options);
        EXPECT_TRUE(run) << run.error();
        return run ? *run : CapturedOutput{};
    };

    const auto refused = under_limit("64");
    EXPECT_EQ(refused.status.code, 1);
    const std::regex message(
        "ERROR: concat: joining 80 clips holds each one open and needs about ([0-9]+) file "
        "descriptors, more than the hard limit of 64 allows\\. Hint: raise it \\(`ulimit -n "
        "\\1`\\) or join fewer clips at a time\nHint: raise it \\(`ulimit -n \\1`\\) or join "
        "fewer clips at a time\n");
    std::smatch needed;
    ASSERT_TRUE(std::regex_match(refused.err, needed, message)) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_EQ(testing::scratch_files_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(testing::read_file(manifest_path), saved);

    const auto joined = under_limit(needed[1]);
    ASSERT_EQ(joined.status.code, 0) << joined.err;
    EXPECT_NEAR(testing::decoded_seconds(output), kClips * 0.1, kFrame);
    EXPECT_EQ(load().final_fast_path, output);
}

TEST_F(FinishingCommands, ConcatWithNothingOfTheKindNamesTheKind) {
    Manifest manifest = new_manifest("Demo");
    Clip clip = clip_of("a", "A");
    clip.fast_path = manifest_path; // exists, but only a fast path is set
    manifest.clips.push_back(clip);
    save(manifest);
    for (const std::string kind : {"raw", "FAST"}) {
        auto r = run_reelcut(
            {"concat", "--manifest", manifest_path, "--output", dir / "o.webm", "--kind", kind});
        EXPECT_EQ(r.status.code, 1);
        const std::string hint =
            fmt::format("every clip needs a {}_path field pointing at an existing file.", kind);
        EXPECT_EQ(r.err, fmt::format("ERROR: no usable {} clips in manifest. Hint: {}\nHint: {}\n",
                                     kind, hint, hint));
        EXPECT_EQ(r.out, "");
    }
    auto missing = run_reelcut({"concat", "--manifest", dir / "none.json", "--output", "o.webm"});
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_EQ(lines_of(missing.err)[0].rfind("ERROR: read " + (dir / "none.json") + ": ", 0), 0u);
}

// A demo script that adds a clip while the join runs must not lose it when the final path is
// written back.
TEST_F(FinishingCommands, ConcatKeepsAClipAddedDuringTheJoin) {
    ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 1}));
    Manifest manifest = new_manifest("Demo");
    Clip clip = clip_of("a", "A");
    clip.raw_path = dir / "a.webm";
    manifest.clips.push_back(clip);
    save(manifest);

    // An ffmpeg, first on the PATH run_reelcut passes on, that adds a clip to the manifest before
    // doing the real work.
    FakeTools tools;
    tools.add("ffmpeg", fmt::format("'{}' manifest add '{}' --id late --title Late >/dev/null || "
                                    "exit 9\nexec /usr/bin/ffmpeg \"$@\"",
                                    REELCUT_BIN, manifest_path));
    auto r = run_reelcut(
        {"concat", "--manifest", manifest_path, "--output", dir / "final.webm", "--kind", "raw"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    const Manifest after = load();
    ASSERT_EQ(after.clips.size(), 2u);
    EXPECT_EQ(after.clips[1].id, "late");
    EXPECT_EQ(after.final_raw_path, dir / "final.webm");
}

// The join replaces the output before the manifest is saved: when the save fails, the message
// says where the join is and what the manifest still names.
TEST_F(FinishingCommands, AFailedSaveAfterTheJoinSaysWhereTheJoinWent) {
    ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 1}));
    Manifest manifest = new_manifest("Demo");
    Clip clip = clip_of("a", "A");
    clip.fast_path = dir / "a.webm";
    manifest.clips.push_back(clip);
    // Clips without a video: skipped by the join, but they make the manifest far larger than it.
    for (int k = 0; k < 300; ++k) {
        Clip described = clip_of(fmt::format("later{}", k), "Later");
        described.description = std::string(400, 'd');
        manifest.clips.push_back(described);
    }
    manifest.final_fast_path = "first-cut.webm";
    save(manifest);
    const std::string earlier = testing::read_file(manifest_path);
    ASSERT_GT(earlier.size(), 100u * 1024);

    const std::string output = dir / "final.webm";
    const auto r = testing::run_reelcut_with_room(
        64, {"concat", "--manifest", manifest_path, "--output", output});
    EXPECT_EQ(r.status.code, 1);
    const std::string hint =
        fmt::format("fix that, then set final_fast_path in {} to {} by hand or "
                    "run the same `tevo-reelcut concat` again",
                    manifest_path, output);
    EXPECT_EQ(r.err, fmt::format("ERROR: write {}: File too large (os error 27); the joined video "
                                 "was written to {}, but the manifest still names first-cut.webm "
                                 "as its final_fast_path. Hint: {}\nHint: {}\n",
                                 manifest_path, output, hint, hint));
    EXPECT_NEAR(probed_seconds(output), 1.0, kFrame);
    EXPECT_EQ(testing::read_file(manifest_path), earlier);
}

// ffmpeg reads a relative path in a join list from the list's own directory (the temporary one);
// paths as a user types them must still name the files beside them.
TEST_F(FinishingCommands, RelativePathsNameFilesInTheWorkingDirectory) {
    ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 1}));
    ASSERT_TRUE(make_clip(dir / "b.webm", ClipSpec{.seconds = 1}));
    ASSERT_TRUE(testing::make_image(dir / "card.png", 160, 90));
    Manifest manifest = new_manifest("Demo");
    for (const char* id : {"a", "b"}) {
        Clip clip = clip_of(id, id);
        clip.fast_path = std::string(id) + ".webm";
        manifest.clips.push_back(clip);
    }
    save(manifest);
    SpawnOptions in_dir;
    in_dir.cwd = dir.path().string();
    auto joined =
        run_reelcut({"concat", "--manifest", "story.json", "--output", "final.webm"}, in_dir);
    ASSERT_EQ(joined.status.code, 0) << joined.err;
    EXPECT_NEAR(probed_seconds(dir / "final.webm"), 2.0, kFrame);
    auto carded = run_reelcut({"append-still", "--video", "final.webm", "--image", "card.png",
                               "--duration", "1", "--output", "carded.webm"},
                              in_dir);
    ASSERT_EQ(carded.status.code, 0) << carded.err;
    EXPECT_NEAR(probed_seconds(dir / "carded.webm"), 3.0, 2 * kFrame);
}

// ffmpeg empties its output before reading its inputs; it notices only an output spelled exactly
// like an input. Another spelling of an input must fail and leave the input whole.
TEST_F(FinishingCommands, NoSubcommandWritesOverItsInput) {
    ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 1}));
    ASSERT_TRUE(testing::make_image(dir / "card.png", 160, 90));
    testing::write_file(dir / "markers.jsonl",
                        "{\"action\":\"recording_start\",\"epoch\":1000.0}\n");
    Manifest manifest = new_manifest("Demo");
    Clip clip = clip_of("a", "A");
    clip.fast_path = dir / "a.webm";
    manifest.clips.push_back(clip);
    save(manifest);
    const std::string original = testing::read_file(dir / "a.webm");

    struct Case {
        std::vector<std::string> args;
        std::string output, input;
    };
    const std::vector<Case> cases = {
        {{"process", "--input", "a.webm", "--markers", "markers.jsonl", "--output", "./a.webm"},
         "./a.webm",
         "a.webm"},
        {{"concat", "--manifest", "story.json", "--output", "./a.webm"},
         "./a.webm",
         dir / "a.webm"},
        {{"append-still", "--video", dir / "a.webm", "--image", "card.png", "--output",
          "../" + dir.path().filename().string() + "/a.webm"},
         "../" + dir.path().filename().string() + "/a.webm",
         dir / "a.webm"},
    };
    SpawnOptions in_dir;
    in_dir.cwd = dir.path().string();
    for (const auto& c : cases) {
        auto r = run_reelcut(c.args, in_dir);
        EXPECT_EQ(r.status.code, 1) << c.args[0];
        EXPECT_EQ(lines_of(r.err)[0],
                  fmt::format("ERROR: output {} is the same file as input {}: the result would "
                              "replace its own input. Hint: choose another output path",
                              c.output, c.input))
            << r.err;
        EXPECT_TRUE(testing::read_file(dir / "a.webm") == original) << c.args[0];
    }
}

TEST_F(FinishingCommands, AppendStillChecksItsInputsThenHoldsTheImage) {
    const std::string video = dir / "v.webm";
    const std::string image = dir / "card.png";
    ASSERT_TRUE(make_clip(video, ClipSpec{.seconds = 1}));

    auto no_image = run_reelcut(
        {"append-still", "--video", video, "--image", image, "--output", dir / "o.webm"});
    EXPECT_EQ(no_image.status.code, 1);
    EXPECT_EQ(no_image.err, "ERROR: image not found: " + image + "\n");
    EXPECT_EQ(no_image.out, "");
    auto no_video = run_reelcut({"append-still", "--video", dir / "none.webm", "--image", image,
                                 "--output", dir / "o.webm"});
    EXPECT_EQ(no_video.err, "ERROR: video not found: " + (dir / "none.webm") + "\n");

    ASSERT_TRUE(testing::make_image(image, 90, 160));
    auto r = run_reelcut(
        {"append-still", "--video", video, "--image", image, "--output", dir / "o.webm"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("appending 3.0s still ({}) to {}\nOK: wrote {}\n", image, video,
                                 dir / "o.webm"));
    EXPECT_NEAR(probed_seconds(dir / "o.webm"), 4.0, 2 * kFrame);
    EXPECT_EQ(testing::video_size(dir / "o.webm"), std::make_pair(160, 90));
}

// A card after a QuickTime recording: the outputs ffmpeg would refuse only after the card's
// encode, or would write with no picture that plays, are refused before any tool runs, and the
// output the hint gives plays both.
TEST_F(FinishingCommands, AppendStillRefusesOutputsItCannotWriteBeforeAnyWork) {
    const std::string video = dir / "rec.mov";
    const std::string image = dir / "card.png";
    ASSERT_TRUE(testing::make_quicktime_recording(video, 3));
    ASSERT_TRUE(testing::make_image(image, 160, 90));
    TempDir tmp;
    testing::EnvGuard tmpdir{"TMPDIR"};
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const std::string long_output = dir / (std::string(252, 'k') + ".webm");
    struct Case {
        std::string output;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir / "rec-card.mov",
         dir / "rec-card.mov" +
             ": the MOV container holds no vp9 video, which append-still writes; nothing was "
             "written. Hint: give --output " +
             (dir / "rec-card.webm")},
        {dir / "rec-card.m4v",
         dir / "rec-card.m4v" +
             ": the M4V container holds no vp9 video, which append-still writes; nothing was "
             "written. Hint: give --output " +
             (dir / "rec-card.webm")},
        // A streaming recorder's containers: MPEG-TS would store VP9 as a stream that nothing
        // plays, FLV, Ogg and GIF are refused by ffmpeg only after the card's encode, and a name
        // without an extension selects no container at all.
        {dir / "rec-card.ts",
         dir / "rec-card.ts" +
             ": the MPEG-TS container holds no vp9 video, which append-still writes; nothing was "
             "written. Hint: give --output " +
             (dir / "rec-card.webm")},
        {dir / "rec-card.flv",
         dir / "rec-card.flv" +
             ": the FLV container holds no vp9 video, which append-still writes; nothing was "
             "written. Hint: give --output " +
             (dir / "rec-card.webm")},
        {dir / "rec-card.ogv",
         dir / "rec-card.ogv" +
             ": the Ogg container holds no vp9 video, which append-still writes; nothing was "
             "written. Hint: give --output " +
             (dir / "rec-card.webm")},
        {dir / "rec-card.gif",
         dir / "rec-card.gif" +
             ": the GIF container holds no vp9 video, which append-still writes; nothing was "
             "written. Hint: give --output " +
             (dir / "rec-card.webm")},
        {dir / "rec-card",
         dir / "rec-card" +
             ": a name without an extension names no container known to hold vp9 video, which "
             "append-still writes; nothing was written. Hint: give --output " +
             (dir / "rec-card.webm")},
        {long_output, long_output + ": its file name is 257 bytes long, and its directory takes "
                                    "names of at most 255 bytes; nothing was written. Hint: give "
                                    "a shorter --output path"},
    };
    for (const Case& c : cases) {
        FakeTools tools;
        tools.add("ffmpeg", "exit 0");
        tools.add("ffprobe", "exit 0");
        auto r = run_reelcut({"append-still", "--video", video, "--image", image, "--output",
                              c.output, "--duration", "1"});
        EXPECT_EQ(r.status.code, 1) << c.output;
        EXPECT_EQ(lines_of(r.err)[0], "ERROR: " + c.error);
        EXPECT_TRUE(tools.calls("ffmpeg").empty()) << c.output;
        EXPECT_TRUE(tools.calls("ffprobe").empty()) << c.output;
        std::error_code too_long;
        EXPECT_FALSE(std::filesystem::exists(c.output, too_long)) << c.output;
        EXPECT_TRUE(testing::files_starting_with(tmp.path(), "tevo-reelcut-").empty());
    }

    auto r = run_reelcut({"append-still", "--video", video, "--image", image, "--output",
                          dir / "rec-card.webm", "--duration", "1"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_NEAR(testing::decoded_seconds(dir / "rec-card.webm"), 4.0, 2 * kFrame);
    EXPECT_EQ(testing::shown_size(dir / "rec-card.webm"), std::make_pair(320, 180));
}

// What the program keeps in the temporary directory is its owner's alone, whatever the umask: the
// copy of a card sent down a pipe holds every byte that came down it, the directory of a card's
// link names the card, and a still and a join's list show the user's pictures and paths. Run as
// a script with umask 022 runs it; each ffmpeg call notes the mode of every temporary file and
// directory there while it runs.
TEST_F(FinishingCommands, ScratchFilesAreTheOwnersAloneUnderAnyUmask) {
    TempDir tmp;
    const std::string log = dir / "modes.log";
    FakeTools tools;
    tools.add("ffmpeg", fmt::format("for f in '{}'/tevo-reelcut-*; do\n"
                                    "  [ -e \"$f\" ] && stat -c '%a %F %n' \"$f\" >> '{}'\n"
                                    "done\nexec /usr/bin/ffmpeg \"$@\"",
                                    tmp.path().string(), log));
    ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 1}));
    ASSERT_TRUE(make_clip(dir / "b.webm", ClipSpec{.seconds = 1}));
    ASSERT_TRUE(testing::make_image(dir / "card.png", 160, 90));
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    Manifest manifest = new_manifest("Demo");
    for (const char* id : {"a", "b"}) {
        Clip clip = clip_of(id, id);
        clip.fast_path = dir / (std::string(id) + ".webm");
        manifest.clips.push_back(clip);
    }
    save(manifest);

    SpawnOptions options;
    options.set_env = {{"TMPDIR", tmp.path().string()}, {"PATH", testing::tools_path()}};
    options.set_env.emplace_back("CARD", dir / "card.png");
    options.set_env.emplace_back("FIFO", dir / "fifo.png");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"append-still", "--video", dir / "a.webm", "--image",
                                   dir / "fifo.png", "--output", dir / "carded.webm"},
          std::vector<std::string>{"append-still", "--video", dir / "a.webm", "--image",
                                   dir / "card.png", "--output", dir / "carded.webm"},
          std::vector<std::string>{"concat", "--manifest", manifest_path, "--output",
                                   dir / "joined.webm"}}) {
        const std::string writer =
            args[4] == dir / "fifo.png" ? "cat \"$CARD\" > \"$FIFO\" & " : "";
        std::vector<std::string> line = {"-c", "umask 022; " + writer + "exec \"$0\" \"$@\"",
                                         REELCUT_BIN};
        line.insert(line.end(), args.begin(), args.end());
        const auto run = run_captured("/bin/bash", line, options);
        ASSERT_TRUE(run) << run.error();
        ASSERT_EQ(run->status.code, 0) << args[0] << ": " << run->err;
    }

    // Every kind was there while a tool ran, and none could be read by anyone else.
    std::vector<std::string> kinds;
    for (const std::string& line : lines_of(testing::read_file(log))) {
        SCOPED_TRACE(line);
        const bool directory = line.starts_with("700 directory ");
        EXPECT_TRUE(line.starts_with("600 regular ") || directory) << "group or others may read it";
        for (const char* kind : {"card-", "still-", "concat-list-", "concat-"}) {
            const std::string seen = std::string(kind) + (directory ? " directory" : "");
            if (line.find(fmt::format("/tevo-reelcut-{}", kind)) != std::string::npos &&
                std::find(kinds.begin(), kinds.end(), seen) == kinds.end()) {
                kinds.push_back(seen);
            }
        }
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"card-", "card- directory", "concat-",
                                               "concat-list-", "still-"}));
    EXPECT_TRUE(testing::files_starting_with(tmp.path(), "tevo-reelcut-").empty());
}

// ffmpeg given a looped image and a length under one frame encodes without end: such lengths are
// refused before anything is written or run.
TEST_F(FinishingCommands, AppendStillRefusesLengthsUnderOneFrame) {
    const std::string video = dir / "v.webm";
    const std::string image = dir / "card.png";
    ASSERT_TRUE(make_clip(video, ClipSpec{.seconds = 1}));
    ASSERT_TRUE(testing::make_image(image, 160, 90));
    TempDir tmp;
    testing::EnvGuard tmpdir{"TMPDIR"};
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    for (const std::string duration : {"0", "0.01", "1e-7", "0.0333", "NaN", "inf", "-inf", "-3"}) {
        FakeTools tools;
        tools.add("ffmpeg", "exit 0");
        auto r = run_reelcut({"append-still", "--video", video, "--image", image, "--output",
                              dir / "o.webm", "--duration=" + duration});
        EXPECT_EQ(r.status.code, 1) << duration;
        EXPECT_EQ(r.out, "") << duration;
        EXPECT_NE(r.err.find("ERROR: --duration must be a number of seconds of at least one frame "
                             "(1/30 s), got "),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(tools.calls("ffmpeg").empty()) << duration;
        EXPECT_FALSE(std::filesystem::exists(dir / "o.webm")) << duration;
        EXPECT_TRUE(testing::files_starting_with(tmp.path(), "tevo-reelcut-").empty()) << duration;
    }

    // One frame is enough.
    for (const std::string& duration : {fmt::format("{}", kFrame), std::string("0.034")}) {
        auto r = run_reelcut({"append-still", "--video", video, "--image", image, "--output",
                              dir / "o.webm", "--duration", duration});
        ASSERT_EQ(r.status.code, 0) << duration << ": " << r.err;
        EXPECT_NEAR(probed_seconds(dir / "o.webm"), 1.0 + kFrame, kFrame / 2) << duration;
        EXPECT_TRUE(testing::files_starting_with(tmp.path(), "tevo-reelcut-").empty()) << duration;
    }
}

// Runs `append-still --image image` with `args` after it, the card at `image` a copy of `made`
// or, `down_a_fifo`, a FIFO that one writer sends `made` down, as `cat made > image &` does: the
// writer waits for a reader, fills the pipe and leaves before any tool reads it. Temporary files
// go to `tmp`. A run that still waits after a minute is stopped, its status `timed_out`.
CapturedOutput append_card(const std::string& made, const std::string& image, bool down_a_fifo,
                           const std::vector<std::string>& args, const TempDir& tmp) {
    // A writer that is still waiting for a reader when the run ends is let go.
    std::string script = "exec \"$0\" \"$@\"";
    if (down_a_fifo) {
        EXPECT_EQ(::mkfifo(image.c_str(), 0600), 0);
        script = "cat \"$CARD\" > \"$FIFO\" 2>/dev/null & \"$0\" \"$@\"; s=$?; kill $! "
                 "2>/dev/null; exit $s";
    } else {
        std::filesystem::copy_file(made, image);
    }
    SpawnOptions options;
    options.set_env = {{"CARD", made},
                       {"FIFO", image},
                       {"TMPDIR", tmp.path().string()},
                       {"PATH", testing::tools_path()}};
    options.time_limit = std::chrono::seconds(60);
    std::vector<std::string> line = {"-c", script, REELCUT_BIN, "append-still", "--image", image};
    line.insert(line.end(), args.begin(), args.end());
    auto run = run_captured("/bin/bash", line, options);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : CapturedOutput{};
}

// A closing card of each format ffmpeg reads, from a file and sent down a FIFO: shown for its
// length, in its colour, a GIF's first picture throughout. Its content tells what it is, whatever
// its name says (a PNG named .tga, .pam, .pgmyuv or .xface is a PNG); Targa, PAM and a PGM of YUV
// planes carry no signature, so only their names tell what they are (in any letter case), and
// netpbm's own names read what netpbm writes under them (a PAM as .pnm). A GIF is read by a
// reader that cannot loop. Down a FIFO the pipe holds the card for the descriptor held: opened
// anew, it would wait for another writer.
struct CardCase {
    std::string name;   // the card's file name as given
    std::string source; // lavfi source of its pictures: red first
    bool moving = false;
    std::string made_as = {}; // the extension that picks the format it is made in; "": its own
};

void PrintTo(const CardCase& card, std::ostream* os) {
    *os << card.name;
}

std::string card_test_name(const ::testing::TestParamInfo<std::tuple<CardCase, bool>>& info) {
    std::string name = std::get<0>(info.param).name;
    for (char& ch : name) {
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name + (std::get<1>(info.param) ? "_down_a_fifo" : "_from_a_file");
}

// A 1 s clip then a 1 s red card: red (V high, U low) on every frame of the card, never the blue
// a GIF moves on to.
void expect_red_card(const std::string& output) {
    const std::vector<int> red = testing::frame_levels(output, "v");
    const std::vector<int> blue = testing::frame_levels(output, "u");
    ASSERT_EQ(red.size(), 60u);
    ASSERT_EQ(blue.size(), 60u);
    for (std::size_t k = 30; k < 60; ++k) {
        EXPECT_GT(red[k], 200) << "frame " << k;
        EXPECT_LT(blue[k], 128) << "frame " << k;
    }
}

class AppendStillCard : public ::testing::TestWithParam<std::tuple<CardCase, bool>> {};

TEST_P(AppendStillCard, ShowsItsFirstPictureForItsLength) {
    const auto& [card, down_a_fifo] = GetParam();
    TempDir dir;
    TempDir tmp;
    const std::string video = dir / "v.webm";
    ASSERT_TRUE(make_clip(video, ClipSpec{.seconds = 1}));
    std::filesystem::create_directory(dir.path() / "made");
    const std::string made =
        card.made_as.empty() ? dir / ("made/" + card.name)
                             : dir / ("made/" + std::filesystem::path(card.name).stem().string() +
                                      "." + card.made_as);
    std::vector<std::string> make = {"-nostdin", "-v", "error", "-f", "lavfi", "-i", card.source};
    if (!card.moving) {
        make.insert(make.end(), {"-frames:v", "1", "-update", "1"});
    }
    make.push_back("file:" + made);
    const auto made_card = run_captured("ffmpeg", make);
    ASSERT_TRUE(made_card && made_card->status.success()) << (made_card ? made_card->err : "");

    const std::string image = dir / card.name;
    const std::string output = dir / "out.webm";
    const CapturedOutput r = append_card(
        made, image, down_a_fifo, {"--video", video, "--duration", "1", "--output", output}, tmp);
    ASSERT_FALSE(r.status.timed_out) << "still waiting for the card after 60 s";
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out,
              fmt::format("appending 1.0s still ({}) to {}\nOK: wrote {}\n", image, video, output));

    EXPECT_NEAR(testing::decoded_seconds(output), 2.0, 2 * kFrame);
    expect_red_card(output);
    EXPECT_TRUE(testing::files_starting_with(tmp.path(), "tevo-reelcut-").empty());
}

const std::string kRed = "color=c=red:s=160x90";

INSTANTIATE_TEST_SUITE_P(
    Formats, AppendStillCard,
    ::testing::Combine(
        ::testing::Values(
            CardCase{"card.png", kRed}, CardCase{"card.jpg", kRed}, CardCase{"card.webp", kRed},
            CardCase{"card.bmp", kRed}, CardCase{"card.tiff", kRed}, CardCase{"CARD.TGA", kRed},
            CardCase{"card.pam", kRed}, CardCase{"card.pgmyuv", kRed}, CardCase{"card.ppm", kRed},
            CardCase{"still.gif", kRed}, CardCase{"png.tga", kRed, false, "png"},
            CardCase{"png.PAM", kRed, false, "png"}, CardCase{"png.pgmyuv", kRed, false, "png"},
            CardCase{"png.xface", kRed, false, "png"}, CardCase{"bmp.tga", kRed, false, "bmp"},
            CardCase{"bmp.pam", kRed, false, "bmp"}, CardCase{"bmp.pgmyuv", kRed, false, "bmp"},
            CardCase{"bmp.xface", kRed, false, "bmp"}, CardCase{"pam.pnm", kRed, false, "pam"},
            CardCase{"ppm.pnm", kRed, false, "ppm"},
            CardCase{"moving.gif",
                     "color=c=red:s=160x90:r=10:d=0.1[a];"
                     "color=c=blue:s=160x90:r=10:d=0.5[b];"
                     "[a][b]concat=n=2:v=1:a=0[out0]",
                     true}),
        ::testing::Bool()),
    card_test_name);

// A card ffmpeg cannot read, or that decodes to no picture (a GIF that ends after a header
// claiming a 16000x16000 screen: ffmpeg exits 0 having written a still without a frame), is named
// as it was given, also when it came down a FIFO and ffmpeg read what the pipe held from a file of
// the program's own; no message names a temporary file, and nothing is written or left behind.
TEST(AppendStillCards, OneThatCannotBeReadIsNamedAsGiven) {
    const std::string truncated_gif =
        std::string("GIF89a\x80\x3e\x80\x3e\0\0\0\x21\xf9\x04", 16) + std::string(14, '\0');
    struct Case {
        std::string name;
        std::string content;
        std::string message; // {0}: the card's path; a "…" ends a message's start
    };
    const std::vector<Case> cases = {
        {"card", "not a picture\n",
         "ERROR: ffmpeg still encode failed: {0}: Invalid data found when processing input\n"},
        // Read by its name's reader, which names no file in its complaint.
        {"card.png", "not a picture\n", "ERROR: ffmpeg still encode failed: {0}: [png @ …"},
        {"card.gif", truncated_gif,
         "ERROR: {0} decodes to no picture, so there is no card to show; nothing was written. "
         "Hint: give a still picture that ffmpeg reads (PNG, JPEG, WebP, BMP, TIFF, Targa, PAM, "
         "GIF)\nHint: give a still picture that ffmpeg reads (PNG, JPEG, WebP, BMP, TIFF, Targa, "
         "PAM, GIF)\n"},
    };
    for (const Case& card : cases) {
        for (const bool down_a_fifo : {false, true}) {
            SCOPED_TRACE(card.name + (down_a_fifo ? " down a FIFO" : " from a file"));
            TempDir dir;
            TempDir tmp;
            const std::string video = dir / "v.webm";
            ASSERT_TRUE(make_clip(video, ClipSpec{.seconds = 1}));
            testing::write_file(dir / "content", card.content);
            const std::string image = dir / card.name;
            const CapturedOutput r =
                append_card(dir / "content", image, down_a_fifo,
                            {"--video", video, "--output", dir / "out.webm"}, tmp);
            ASSERT_FALSE(r.status.timed_out) << "still waiting for the card after 60 s";
            EXPECT_EQ(r.status.code, 1);
            const std::string message = fmt::format(fmt::runtime(card.message), image);
            if (message.ends_with("…")) {
                EXPECT_TRUE(r.err.starts_with(message.substr(0, message.size() - 3))) << r.err;
            } else {
                EXPECT_EQ(r.err, message);
            }
            EXPECT_EQ(r.err.find("tevo-reelcut-"), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(dir / "out.webm"));
            EXPECT_TRUE(testing::files_starting_with(tmp.path(), "tevo-reelcut-").empty());
        }
    }
}

// A card whose name holds control bytes (a terminal's title command, a carriage return, a line
// feed that would start a forged line) is shown with each of them as "?" in the info line and in
// the error, from a file or down a FIFO alike.
TEST(AppendStillCards, ControlBytesInItsNameReachNoTerminal) {
    const std::string name = "c\x1b]0;owned\x07\r\nOK: x";
    const std::string shown = "c?]0;owned???OK: x";
    for (const bool down_a_fifo : {false, true}) {
        SCOPED_TRACE(down_a_fifo ? "down a FIFO" : "from a file");
        TempDir dir;
        TempDir tmp;
        const std::string video = dir / "v.webm";
        ASSERT_TRUE(make_clip(video, ClipSpec{.seconds = 1}));
        testing::write_file(dir / "content", "not a picture\n");
        const CapturedOutput r = append_card(dir / "content", dir / name, down_a_fifo,
                                             {"--video", video, "--output", dir / "out.webm"}, tmp);
        ASSERT_FALSE(r.status.timed_out) << "still waiting for the card after 60 s";
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(r.out, fmt::format("appending 3.0s still ({}) to {}\n", dir / shown, video));
        EXPECT_EQ(r.err, fmt::format("ERROR: ffmpeg still encode failed: {}: Invalid data found "
                                     "when processing input\n",
                                     dir / shown));
    }
}

// A card is read where it lies: one larger than the room in the temporary directory (a 16 MiB
// tmpfs, as a small /tmp or a container's is) is appended, red on every frame of the card, and
// nothing is left there. The picture is noise over red, so that it cannot be packed small; only
// the program and its tools see the mount.
TEST(AppendStillCards, OneLargerThanTheTemporaryDirectoryIsReadWhereItLies) {
    const auto unshared = run_captured("unshare", {"--mount", "true"});
    if (::geteuid() != 0 || !unshared || !unshared->status.success()) {
        GTEST_SKIP() << "no mount namespaces here";
    }
    TempDir dir;
    TempDir tmp;
    const std::string video = dir / "v.webm";
    ASSERT_TRUE(make_clip(video, ClipSpec{.seconds = 1}));
    const std::string card = dir / "big.png";
    const auto made =
        run_captured("ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                "color=c=red:s=3200x2400,noise=alls=100:allf=u,format=rgb48be",
                                "-frames:v", "1", "-update", "1", "file:" + card});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
    ASSERT_GT(std::filesystem::file_size(card), 20u << 20);

    const std::string output = dir / "out.webm";
    const std::string script = "mount -t tmpfs -o size=16m,mode=1777 none \"$TMPDIR\" || exit 99\n"
                               "\"$0\" \"$@\"; s=$?; ls -A \"$TMPDIR\"; exit $s";
    SpawnOptions options;
    options.set_env = {{"TMPDIR", tmp.path().string()}, {"PATH", testing::tools_path()}};
    const auto run = run_captured("unshare",
                                  {"--mount", "--propagation", "private", "/bin/bash", "-c", script,
                                   REELCUT_BIN, "append-still", "--video", video, "--image", card,
                                   "--duration", "1", "--output", output},
                                  options);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->status.code, 0) << run->err;
    EXPECT_EQ(run->out,
              fmt::format("appending 1.0s still ({}) to {}\nOK: wrote {}\n", card, video, output));
    EXPECT_NEAR(testing::decoded_seconds(output), 2.0, 2 * kFrame);
    expect_red_card(output);
}

// A card that is neither a file nor a pipe holds no picture to read, and /dev/zero would be read
// without end: it is refused at once, named as given, with a hint, before any tool runs and with
// nothing written to the temporary directory.
TEST(AppendStillCards, ADeviceASocketOrADirectoryIsRefusedAtOnce) {
    TempDir dir;
    TempDir tmp;
    const std::string video = dir / "v.webm";
    ASSERT_TRUE(make_clip(video, ClipSpec{.seconds = 1}));
    const std::string socket_path = dir / "card.png";
    const UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::filesystem::create_directory(dir / "pictures");
    FakeTools tools; // made before TMPDIR points at the directory that must stay empty
    tools.add("ffmpeg", "exit 1");
    tools.add("ffprobe", "exit 1");
    testing::EnvGuard tmpdir{"TMPDIR"};
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    struct Case {
        std::string card;
        std::string kind;
    };
    for (const Case& c : std::vector<Case>{{"/dev/zero", "a character device"},
                                           {"/dev/urandom", "a character device"},
                                           {"/dev/null", "a character device"},
                                           {socket_path, "a socket"},
                                           {dir / "pictures", "a directory"}}) {
        SCOPED_TRACE(c.card);
        const auto r = run_reelcut(
            {"append-still", "--video", video, "--image", c.card, "--output", dir / "out.webm"});
        EXPECT_EQ(r.status.code, 1);
        const std::string hint = "Hint: give the path of an image file";
        EXPECT_EQ(r.err, fmt::format("ERROR: {} is {}, not a picture: a card is read from an image "
                                     "file or a pipe; nothing was written. {}\n{}\n",
                                     c.card, c.kind, hint, hint));
        EXPECT_TRUE(tools.calls("ffprobe").empty());
        EXPECT_TRUE(tools.calls("ffmpeg").empty());
        EXPECT_FALSE(std::filesystem::exists(dir / "out.webm"));
        EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{});
    }
}

// Recordings as lossless presets and editors write them, joined by stream copy into their own
// container: no table of containers names these pairs, and each join is written and read back.
// The first clip is dark, the second bright: every frame of both decodes, in order.
struct CopyJoinCase {
    std::string name;
    std::string extension;
    std::vector<std::string> encode; // after the picture's input
    std::string size = "160x90";
};

void PrintTo(const CopyJoinCase& c, std::ostream* os) {
    *os << c.name;
}

class CopyJoin : public ::testing::TestWithParam<CopyJoinCase> {};

TEST_P(CopyJoin, WritesEveryFrameOfBothClips) {
    const CopyJoinCase& c = GetParam();
    TempDir dir;
    Manifest manifest = new_manifest("Lossless");
    // A moving pattern: a still one makes MPEG-PS state a length of one frame.
    const std::vector<std::pair<std::string, std::string>> clips = {
        {"dark", "d=0.5,lutyuv=y=val/4"}, {"bright", "d=0.7,lutyuv=y=192+val/4"}};
    for (const auto& [id, shade] : clips) {
        const std::string path = dir / (id + "." + c.extension);
        std::vector<std::string> make = {"-nostdin",
                                         "-v",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         fmt::format("testsrc2=s={}:r=30:{}", c.size, shade)};
        make.insert(make.end(), c.encode.begin(), c.encode.end());
        make.push_back(path);
        const auto made = run_captured("ffmpeg", make);
        ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
        Clip clip = clip_of(id, id);
        clip.fast_path = path;
        manifest.clips.push_back(clip);
    }
    ASSERT_TRUE(save_manifest(manifest, dir / "story.json"));
    const std::string output = dir / ("final." + c.extension);
    const auto r = run_reelcut({"concat", "--manifest", dir / "story.json", "--output", output});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_NE(r.out.find("OK: wrote " + output), std::string::npos) << r.out;
    const std::vector<int> levels = testing::frame_levels(output);
    ASSERT_EQ(levels.size(), 36u);
    for (std::size_t k = 0; k < levels.size(); ++k) {
        if (k < 15) {
            EXPECT_LT(levels[k], 64) << "frame " << k;
        } else {
            EXPECT_GT(levels[k], 192) << "frame " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recorders, CopyJoin,
    ::testing::Values(CopyJoinCase{"UtVideoWithPcmInAvi",
                                   "avi",
                                   {"-f", "lavfi", "-i", "sine=duration=1", "-shortest", "-c:v",
                                    "utvideo", "-c:a", "pcm_s16le"}},
                      CopyJoinCase{"QuickTimeAnimationInMov", "mov", {"-c:v", "qtrle"}},
                      CopyJoinCase{
                          "DnxhdInMxf",
                          "mxf",
                          {"-pix_fmt", "yuv422p", "-c:v", "dnxhd", "-profile:v", "dnxhr_lb"},
                          "256x144"},
                      CopyJoinCase{"Ffv1InNut", "nut", {"-c:v", "ffv1"}},
                      CopyJoinCase{"Mpeg1InMpg", "mpg", {"-c:v", "mpeg1video"}},
                      CopyJoinCase{"H264InMpg", "mpg", {"-pix_fmt", "yuv420p", "-c:v", "libx264"}},
                      CopyJoinCase{"H264InMxf", "mxf", {"-pix_fmt", "yuv420p", "-c:v", "libx264"}}),
    [](const ::testing::TestParamInfo<CopyJoinCase>& info) { return info.param.name; });

// A copy that ffmpeg writes but that does not read back is never placed: the earlier output and
// the manifest stay, the message says what was wrong, and its hint names a container the join
// was tried into and read back from whole, or the remake when none holds them.
TEST_F(FinishingCommands, ACopyThatReadsBackWrongIsNotPlaced) {
    struct Case {
        std::string clips;               // extension
        std::vector<std::string> encode; // the clips' picture
        std::string output;
        std::string message; // after "ERROR: "; {0}: the output, {1}: the clips' directory
    };
    const std::vector<Case> cases = {
        // Matroska loses what QuickTime Animation needs to be decoded.
        {"mov",
         {"-c:v", "qtrle"},
         "final.mkv",
         "ffmpeg wrote no qtrle picture that can be read back: ffprobe failed: [qtrle @ …] "
         "Unsupported colorspace: 0 bits/sample?; the earlier {0} is kept. Hint: give --output "
         "{1}/final.mov"},
        // MPEG-1 from a program stream has packets Matroska cannot place.
        {"mpg",
         {"-c:v", "mpeg1video"},
         "final.mkv",
         "ffmpeg concat failed: [matroska @ …] Can't write packet with unknown timestamp; "
         "av_interleaved_write_frame(): Invalid argument; nothing was written. Hint: give "
         "--output {1}/final.mpg"},
        // Dirac's decoder drops the second clip's first frames in any container.
        {"mp4",
         {"-pix_fmt", "yuv420p", "-c:v", "vc2"},
         "final.mkv",
         "ffmpeg wrote a picture short of frames: what was written decodes to 21 of the 36 frames "
         "planned; the earlier {0} is kept. Hint: make every clip anew with `tevo-reelcut process "
         "--max-width 160`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clips);
        TempDir clips_dir;
        Manifest manifest = new_manifest("Wrong");
        for (const auto& [id, seconds] : {std::pair{"a", "0.5"}, std::pair{"b", "0.7"}}) {
            const std::string path = clips_dir / (std::string(id) + "." + c.clips);
            std::vector<std::string> make = {
                "-nostdin",
                "-v",
                "error",
                "-f",
                "lavfi",
                "-i",
                fmt::format("testsrc2=size=160x90:rate=30:duration={}", seconds)};
            make.insert(make.end(), c.encode.begin(), c.encode.end());
            make.push_back(path);
            const auto made = run_captured("ffmpeg", make);
            ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
            Clip clip = clip_of(id, id);
            clip.fast_path = path;
            manifest.clips.push_back(clip);
        }
        save(manifest);
        const std::string before = testing::read_file(manifest_path);
        const std::string output = clips_dir / c.output;
        testing::write_file(output, "the earlier cut");
        const auto r = run_reelcut({"concat", "--manifest", manifest_path, "--output", output});
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(r.out.find("OK:"), std::string::npos) << r.out;
        // ffmpeg's addresses differ from run to run.
        const std::string err = std::regex_replace(r.err, std::regex("@ 0x[0-9a-f]+\\]"), "@ …]");
        const std::string expected =
            "ERROR: " + fmt::format(fmt::runtime(c.message), output, clips_dir.path().string());
        EXPECT_TRUE(err.starts_with(expected)) << err;
        EXPECT_EQ(testing::read_file(output), "the earlier cut");
        EXPECT_EQ(testing::read_file(manifest_path), before);
        EXPECT_EQ(testing::scratch_files_in(clips_dir.path()), std::vector<std::string>{});
    }
}

} // namespace
} // namespace reelcut
