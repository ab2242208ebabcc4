// Joining clips, closing with a still and poster frames: real results from tiny clips, and the
// exact commands, messages and temporary-file cleanup through a stand-in ffmpeg.
#include "ffmpeg/finishing.hpp"
#include "ffmpeg/media_tools.hpp"
#include "support/fake_tools.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace reelcut {
namespace {

using testing::ClipSpec;
using testing::EnvGuard;
using testing::FakeTools;
using testing::files_starting_with;
using testing::make_clip;
using testing::make_image;
using testing::probed_seconds;
using testing::read_file;
using testing::stream_count;
using testing::TempDir;
using testing::video_size;
using testing::write_file;

// Two frames: joins may round each part to whole frames.
constexpr double kTolerance = 2.0 / 30.0;
constexpr const char* kSpawnFailed = "ffmpeg spawn failed: No such file or directory (os error 2)";

// "printf '<prefix>1\n<prefix>2\n...' >&2; exit 1" for `count` lines.
std::string fail_with_lines(const std::string& prefix, int count) {
    std::string lines;
    for (int i = 1; i <= count; ++i) {
        lines += fmt::format("{}{}\\n", prefix, i);
    }
    return fmt::format("printf '{}' >&2; exit 1", lines);
}

// A stand-in body that first creates its last argument, the output, as ffmpeg does.
std::string creating_output(const std::string& body) {
    return "for last; do :; done\n: > \"${last#file:}\"\n" + body;
}

// A stand-in body that runs the real ffmpeg after `body`: the result is judged by its length.
std::string then_real_ffmpeg(const std::string& body) {
    return body + "\nexec /usr/bin/ffmpeg \"$@\"";
}

std::string joined_lines(const std::string& prefix, int count) {
    std::string joined;
    for (int i = 1; i <= count; ++i) {
        joined += fmt::format("{}{}{}", i > 1 ? "; " : "", prefix, i);
    }
    return joined;
}

// Every test runs with TMPDIR on a scratch directory of its own, so that temporary files left
// behind show, and none of another test's are counted.
class FinishingMedia : public ::testing::Test {
  protected:
    TempDir dir;
    TempDir tmp;
    EnvGuard tmpdir_guard{"TMPDIR"};

    void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
    std::vector<std::string> leftovers() const {
        return files_starting_with(tmp.path(), "tevo-reelcut-");
    }
};

using FinishingConcat = FinishingMedia;

TEST_F(FinishingConcat, JoinsRealClipsWithoutAudio) {
    // The clip with sound comes first, so its audio stream is the one the join has to drop.
    ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 2, .audio = true}));
    ASSERT_TRUE(make_clip(dir / "b.webm", ClipSpec{.seconds = 1}));
    const std::string output = dir / "joined.webm";
    auto joined = concat_videos({dir / "a.webm", dir / "b.webm"}, output);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_NEAR(probed_seconds(output), 3.0, kTolerance);
    EXPECT_EQ(stream_count(output, "video"), 1);
    EXPECT_EQ(stream_count(output, "audio"), 0);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FinishingConcat, PathsWithApostrophes) {
    const std::string quoted = dir / "it's a 'clip'.webm";
    ASSERT_TRUE(make_clip(quoted, ClipSpec{.seconds = 1}));
    ASSERT_TRUE(make_clip(dir / "plain.webm", ClipSpec{.seconds = 1}));
    const std::string output = dir / "Bob's final.webm";
    auto joined = concat_videos({quoted, dir / "plain.webm", quoted}, output);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_NEAR(probed_seconds(output), 3.0, kTolerance);
}

// Refused before any work runs: ffmpeg is never started.
TEST_F(FinishingConcat, RefusesEmptyOrMissingInputs) {
    write_file(dir / "a.webm", "");
    // A phone's clip, turned by its display matrix: the output's format alone refuses it.
    ASSERT_TRUE(make_clip(dir / "upright.mp4", ClipSpec{.seconds = 1, .codec = "libx264"}));
    auto turned = run_captured("ffmpeg", {"-v", "error", "-i", dir / "upright.mp4", "-c", "copy",
                                          "-metadata:s:v:0", "rotate=90", dir / "turned.mp4"});
    ASSERT_TRUE(turned && turned->status.success()) << (turned ? turned->err : turned.error());
    ASSERT_TRUE(make_clip(dir / "v.webm", ClipSpec{.seconds = 1}));
    auto turned_vp9 =
        run_captured("ffmpeg", {"-v", "error", "-i", dir / "v.webm", "-c", "copy",
                                "-metadata:s:v:0", "rotate=90", dir / "turned.webm.mp4"});
    ASSERT_TRUE(turned_vp9 && turned_vp9->status.success());
    const std::string long_name = std::string(252, 'j') + ".mp4";
    struct Case {
        std::vector<std::string> inputs;
        std::string output;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "out.webm", "concat: no input videos"},
        {{dir / "a.webm", dir / "gone.webm"},
         "out.webm",
         "concat: input missing: " + (dir / "gone.webm")},
        {{dir / "turned.mp4", dir / "turned.mp4"},
         "out.mkv",
         "concat: " + (dir / "out.mkv") +
             " cannot keep the clips' turn (90°): its format stores none, and the join would play "
             "on its side; nothing was written. Hint: write the join to an .mp4 or .mov file"},
        // MOV holds no VP9: the hint names only what keeps the turn and holds the codec.
        {{dir / "turned.webm.mp4", dir / "turned.webm.mp4"},
         "out.mkv",
         "concat: " + (dir / "out.mkv") +
             " cannot keep the clips' turn (90°): its format stores none, and the join would play "
             "on its side; nothing was written. Hint: write the join to an .mp4 file"},
        // Containers that cannot hold the copied picture: ffmpeg's muxer would say so only as it
        // opens the output.
        {{dir / "upright.mp4", dir / "upright.mp4"},
         "final-fast.webm",
         "concat: " + (dir / "final-fast.webm") +
             ": the WebM container holds no h264 video, which the join copies from the clips; "
             "nothing was written. Hint: give --output " +
             (dir / "final-fast.mp4")},
        {{dir / "turned.mp4"},
         "out.webm",
         "concat: " + (dir / "out.webm") +
             ": the WebM container holds no h264 video, which the join copies from the clips; "
             "nothing was written. Hint: give --output " +
             (dir / "out.mp4")},
        {{dir / "v.webm", dir / "v.webm"},
         "out.MOV",
         "concat: " + (dir / "out.MOV") +
             ": the MOV container holds no vp9 video, which the join copies from the clips; "
             "nothing was written. Hint: give --output " +
             (dir / "out.webm")},
        // MPEG-TS would store VP9 as a data stream, and ffmpeg would exit 0.
        {{dir / "v.webm", dir / "v.webm"},
         "out.ts",
         "concat: " + (dir / "out.ts") +
             ": the MPEG-TS container holds no vp9 video, which the join copies from the clips; "
             "nothing was written. Hint: give --output " +
             (dir / "out.webm")},
        // The rename would find it only after the join.
        {{dir / "upright.mp4", dir / "upright.mp4"},
         long_name,
         "concat: " + (dir / long_name) +
             ": its file name is 256 bytes long, and its directory takes names of at most 255 "
             "bytes; nothing was written. Hint: give a shorter --output path"},
    };
    for (const auto& c : cases) {
        FakeTools tools;
        tools.add("ffmpeg", "exit 0");
        auto joined = concat_videos(c.inputs, dir / c.output);
        ASSERT_FALSE(joined) << c.error;
        EXPECT_EQ(joined.error(), c.error);
        EXPECT_TRUE(tools.calls("ffmpeg").empty()) << c.error;
        std::error_code too_long; // a name the directory cannot take names nothing
        EXPECT_FALSE(std::filesystem::exists(dir / c.output, too_long)) << c.error;
        EXPECT_TRUE(leftovers().empty()) << c.error;
    }
}

TEST_F(FinishingConcat, ListFileAndCommandLine) {
    const std::string plain = dir / "a.webm";
    const std::string quoted = dir / "it's.webm";
    ASSERT_TRUE(make_clip(plain, ClipSpec{.seconds = 1}));
    ASSERT_TRUE(make_clip(quoted, ClipSpec{.seconds = 1}));
    // The list is gone once concat_videos returns: the stand-in keeps a copy.
    FakeTools tools;
    tools.add("ffmpeg", then_real_ffmpeg(testing::keeping_file_after("-i", "list")));
    auto joined = concat_videos({plain, quoted}, dir / "out.webm");
    ASSERT_TRUE(joined) << joined.error();
    const auto calls = tools.calls("ffmpeg");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 21u);
    // The list is a file of the temporary directory, reached through that directory held open.
    ASSERT_TRUE(calls[0][14].starts_with("file:/dev/fd/")) << calls[0][14];
    const std::filesystem::path list = calls[0][14].substr(5);
    // The join is written beside the output, in the directory held open, and renamed onto it
    // once complete.
    const std::string scratch = calls[0][20];
    EXPECT_TRUE(scratch.starts_with("file:/dev/fd/")) << scratch;
    EXPECT_TRUE(std::filesystem::path(scratch).filename().string().starts_with("out.partial-"))
        << scratch;
    EXPECT_TRUE(scratch.ends_with(".webm")) << scratch;
    // Only the picture, on the timeline the list gives; the list read by the concat reader, whose
    // files are read as media.
    std::vector<std::string> expected = {"-nostdin", "-y", "-loglevel", "error", "-copyts"};
    const auto list_input = join_list_input_args(list.string());
    expected.insert(expected.end(), list_input.begin(), list_input.end());
    expected.insert(expected.end(), {"-map", "0:0", "-c", "copy", "-an", scratch});
    EXPECT_EQ(calls[0], expected);
    EXPECT_TRUE(std::filesystem::exists(dir / "out.webm"));
    EXPECT_EQ(testing::scratch_files_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(list.filename().string().rfind("tevo-reelcut-concat-list-", 0), 0u) << list;
    EXPECT_EQ(list.extension(), ".txt");
    // Each file as it was opened and measured, with its measured length: a clip is 1 s at 30 fps.
    const std::vector<std::string> lines = testing::lines_of(read_file(tools.dir() / "list"));
    ASSERT_EQ(lines.size(), 4u);
    for (const std::size_t k : {0u, 2u}) {
        EXPECT_TRUE(lines[k].starts_with("file '/dev/fd/") && lines[k].ends_with("'")) << lines[k];
        EXPECT_EQ(lines[k + 1], "duration 1.000000");
    }
    EXPECT_NE(lines[0], lines[2]);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FinishingConcat, FfmpegFailures) {
    ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 1}));
    struct Case {
        std::string ffmpeg; // empty: no ffmpeg on PATH
        std::string error;
    };
    const std::vector<Case> cases = {
        {fail_with_lines("e", 12), "ffmpeg concat failed: " + joined_lines("e", 10)},
        {"printf 'only\\r\\n' >&2; exit 1", "ffmpeg concat failed: only"},
        {"", kSpawnFailed},
    };
    for (const auto& c : cases) {
        FakeTools tools;
        if (c.ffmpeg.empty()) {
            tools.add("ffprobe", "exec /usr/bin/ffprobe \"$@\"");
            tools.only();
        } else {
            tools.add("ffmpeg", c.ffmpeg);
        }
        auto joined = concat_videos({dir / "a.webm"}, dir / "out.webm");
        ASSERT_FALSE(joined) << c.error;
        EXPECT_EQ(joined.error(), c.error);
        EXPECT_TRUE(leftovers().empty()) << c.error;
    }
}

TEST_F(FinishingConcat, TwoJoinsAtOnce) {
    ASSERT_TRUE(make_clip(dir / "a.webm", ClipSpec{.seconds = 1}));
    ASSERT_TRUE(make_clip(dir / "b.webm", ClipSpec{.seconds = 2}));
    Status first, second;
    std::thread one([&] {
        first = concat_videos({dir / "a.webm", dir / "b.webm"}, dir / "1.webm");
    });
    std::thread two([&] {
        second = concat_videos({dir / "b.webm", dir / "b.webm"}, dir / "2.webm");
    });
    one.join();
    two.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NEAR(probed_seconds(dir / "1.webm"), 3.0, kTolerance);
    EXPECT_NEAR(probed_seconds(dir / "2.webm"), 4.0, kTolerance);
    EXPECT_TRUE(leftovers().empty());
}

using FinishingAppendStill = FinishingMedia;

TEST_F(FinishingAppendStill, PortraitStillFitsALandscapeClip) {
    const std::string video = dir / "clip.webm";
    ASSERT_TRUE(
        make_clip(video, ClipSpec{.seconds = 1, .width = 320, .height = 180, .audio = true}));
    ASSERT_TRUE(make_image(dir / "card.png", 90, 160));
    const std::string output = dir / "out.webm";
    auto appended = append_still(video, dir / "card.png", output, 1.5);
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(video_size(output), std::make_pair(320, 180));
    EXPECT_NEAR(probed_seconds(output), 2.5, kTolerance);
    EXPECT_EQ(stream_count(output, "audio"), 0);
    EXPECT_TRUE(leftovers().empty());
}

// The still is VP9, so an H.264 clip cannot be joined to it by stream copy.
TEST_F(FinishingAppendStill, H264ClipIsReencoded) {
    const std::string video = dir / "clip.mp4";
    ASSERT_TRUE(make_clip(
        video,
        ClipSpec{.seconds = 1, .width = 320, .height = 180, .codec = "libx264", .audio = true}));
    ASSERT_TRUE(make_image(dir / "card.jpg", 320, 180));
    const std::string output = dir / "out.webm";
    auto appended = append_still(video, dir / "card.jpg", output, 1);
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(video_size(output), std::make_pair(320, 180));
    EXPECT_NEAR(probed_seconds(output), 2.0, kTolerance);
    EXPECT_EQ(stream_count(output, "audio"), 0);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FinishingAppendStill, StillEncodeCommand) {
    const std::string video = dir / "clip.webm";
    ASSERT_TRUE(make_clip(video, ClipSpec{.seconds = 1, .width = 320, .height = 180}));
    struct Case {
        double seconds;
        std::string frames; // the length to the nearest frame
        std::string image;
        std::string extension; // of the name that ffmpeg reads the card by
    };
    // A portrait or landscape still goes into the 320x180 frame on black; its first picture is
    // held for the card's length.
    const std::string fit = "scale=320:180:force_original_aspect_ratio=decrease,format=rgb24,"
                            "pad=320:180:(ow-iw)/2:(oh-ih)/2:black,setsar=1,"
                            "loop=loop=-1:size=1,setpts=N/30/TB";
    // The image is read where it lies, through a link of the program's own to the file held open,
    // in a private directory held open, by its content: a "%" in its name is no pattern. The
    // link keeps the name's extension in lower case, which picks the reader of a Targa file,
    // whose content ffmpeg does not know it by; no reader is forced.
    const std::string card = dir / "end card.png";
    const std::string numbered = dir / "card%d.png";
    const std::string targa = dir / "card.TGA";
    ASSERT_TRUE(make_image(card, 90, 160));
    ASSERT_TRUE(make_image(numbered, 90, 160));
    ASSERT_TRUE(make_image(targa, 90, 160));
    for (const auto& c : std::vector<Case>{{3, "90", card, ".png"},
                                           {2.5, "75", card, ".png"},
                                           {0.1, "3", numbered, ".png"},
                                           {0.05, "2", numbered, ".png"},
                                           {10, "300", numbered, ".png"},
                                           {1, "30", targa, ".tga"}}) {
        SCOPED_TRACE(c.image + " " + c.frames);
        FakeTools tools; // ffprobe stays the real one and reads the real clip
        tools.add("ffmpeg", then_real_ffmpeg(""));
        auto appended = append_still(video, c.image, dir / "out.webm", c.seconds);
        ASSERT_TRUE(appended) << appended.error();
        EXPECT_NEAR(probed_seconds(dir / "out.webm"), 1 + c.seconds, kTolerance);
        const auto calls = tools.calls("ffmpeg");
        ASSERT_FALSE(calls.empty());
        const auto& still = calls[0];
        const auto image_at = std::find(still.begin(), still.end(), "-i");
        ASSERT_NE(image_at, still.end());
        ASSERT_TRUE(image_at[1].starts_with("file:/dev/fd/")) << image_at[1];
        const std::filesystem::path link = image_at[1].substr(5);
        EXPECT_EQ(link.filename().string(), "card" + c.extension) << link;
        EXPECT_TRUE(std::regex_match(link.parent_path().string(), std::regex("/dev/fd/[0-9]+")))
            << link;
        std::vector<std::string> expected = {"-i", image_at[1], "-vf", fit, "-frames:v", c.frames};
        expected.insert(expected.end(), vp9_encoder_args().begin(), vp9_encoder_args().end());
        expected.insert(expected.end(), {"-pix_fmt", "yuv420p", "-an"});
        // Whatever comes first, the command ends with these and the still's path.
        ASSERT_GT(still.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(still.end() - 1 - expected.size(), still.end() - 1),
                  expected);
        // In the temporary directory, reached through that directory held open.
        ASSERT_TRUE(still.back().starts_with("file:/dev/fd/")) << still.back();
        const std::filesystem::path still_path = still.back().substr(5);
        EXPECT_EQ(still_path.filename().string().rfind("tevo-reelcut-still-", 0), 0u) << still_path;
        EXPECT_EQ(still_path.extension(), ".webm");
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(FinishingAppendStill, FailuresQuoteFfmpegAndLeaveNoTemporaryFiles) {
    const std::string video = dir / "clip.webm";
    ASSERT_TRUE(make_clip(video, ClipSpec{.seconds = 1}));
    ASSERT_TRUE(make_image(dir / "card.png", 160, 90));
    // ffprobe without ffmpeg, for the case where ffmpeg cannot start.
    TempDir probe_only;
    auto real_ffprobe = run_captured("sh", {"-c", "command -v ffprobe"});
    ASSERT_TRUE(real_ffprobe && real_ffprobe->status.success());
    std::filesystem::create_symlink(testing::lines_of(real_ffprobe->out).at(0),
                                    probe_only.path() / "ffprobe");
    struct Case {
        std::string ffmpeg; // empty: ffmpeg not on PATH
        std::string error;
    };
    const std::vector<Case> cases = {
        // A reader that names no file in its complaint: the card leads the message.
        {creating_output(fail_with_lines("s", 7)),
         fmt::format("ffmpeg still encode failed: {}: {}", dir / "card.png", joined_lines("s", 5))},
        // The still encodes; both joins fail.
        {creating_output("if [ $n -gt 1 ]; then " + fail_with_lines("e", 12) +
                         "; fi\nexec /usr/bin/ffmpeg \"$@\""),
         "ffmpeg concat re-encode failed: " + joined_lines("e", 10)},
        {"", kSpawnFailed},
    };
    for (const auto& c : cases) {
        FakeTools tools;
        if (c.ffmpeg.empty()) {
            ::setenv("PATH", probe_only.path().c_str(), 1); // restored with `tools`
        } else {
            // Like ffmpeg, the stand-in creates its output before it fails.
            tools.add("ffmpeg", c.ffmpeg);
        }
        auto appended = append_still(video, dir / "card.png", dir / "out.webm", 1);
        ASSERT_FALSE(appended) << c.error;
        EXPECT_EQ(appended.error(), c.error);
        EXPECT_TRUE(leftovers().empty()) << c.error;
    }
}

TEST_F(FinishingAppendStill, UnreadableVideoFailsInTheProbe) {
    ASSERT_TRUE(make_image(dir / "card.png", 160, 90));
    write_file(dir / "notes.webm", "not a video\n");
    auto appended = append_still(dir / "notes.webm", dir / "card.png", dir / "out.webm", 1);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().rfind("ffprobe failed: ", 0), 0u) << appended.error();
    EXPECT_NE(appended.error().find("Invalid data found"), std::string::npos) << appended.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "out.webm"));
    EXPECT_TRUE(leftovers().empty());
}

using FinishingPoster = FinishingMedia;

TEST_F(FinishingPoster, WritesTheFirstFrameInTheNamedFormat) {
    const std::string video = dir / "clip.webm";
    ASSERT_TRUE(make_clip(video, ClipSpec{.seconds = 1, .width = 320, .height = 180}));
    struct Case {
        std::string name, magic;
    };
    for (const auto& c :
         std::vector<Case>{{"poster.jpg", "\xff\xd8\xff"}, {"poster.png", "\x89PNG"}}) {
        auto made = make_poster(video, dir / c.name);
        ASSERT_TRUE(made) << c.name << ": " << made.error();
        EXPECT_EQ(read_file(dir / c.name).substr(0, c.magic.size()), c.magic) << c.name;
        EXPECT_EQ(video_size(dir / c.name), std::make_pair(320, 180)) << c.name;
    }
}

TEST_F(FinishingPoster, CommandAndFailures) {
    {
        write_file(dir / "clip.webm", "");
        FakeTools tools;
        tools.add("ffmpeg", fail_with_lines("p", 7));
        auto made = make_poster(dir / "clip.webm", dir / "poster.jpg");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), "ffmpeg poster failed: " + joined_lines("p", 5));
        // The video as it was opened, and its picture alone: a cover would be taken for it.
        const auto calls = tools.calls("ffmpeg");
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].size(), 19u);
        EXPECT_TRUE(calls[0][9].starts_with("file:/dev/fd/")) << calls[0][9];
        std::vector<std::string> expected = {"-nostdin", "-y", "-loglevel", "error"};
        const auto input = media_input_args(calls[0][9].substr(5));
        expected.insert(expected.end(), input.begin(), input.end());
        expected.insert(expected.end(), {"-map", "0:V:0", "-frames:v", "1", "-q:v", "3", "-update",
                                         "1", "file:" + (dir / "poster.jpg")});
        EXPECT_EQ(calls[0], expected);
    }
    // Real ffmpeg on something that is not a video.
    write_file(dir / "notes.webm", "not a video\n");
    auto made = make_poster(dir / "notes.webm", dir / "poster.jpg");
    ASSERT_FALSE(made);
    const std::string prefix = "ffmpeg poster failed: ";
    EXPECT_EQ(made.error().rfind(prefix, 0), 0u) << made.error();
    EXPECT_GT(made.error().size(), prefix.size()) << "ffmpeg's reason is missing";
    EXPECT_LE(std::count(made.error().begin(), made.error().end(), ';'), 4) << made.error();
}

} // namespace
} // namespace reelcut
