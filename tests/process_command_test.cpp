// The process subcommand end to end with real ffmpeg: lines, trims, caps and the encoded result.
#include "main/process_command.hpp"
#include "support/fake_tools.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <tuple>

namespace reelcut {
namespace {

using testing::ClipSpec;
using testing::lines_of;
using testing::make_clip;
using testing::probed_seconds;
using testing::read_file;
using testing::run_reelcut;
using testing::TempDir;
using testing::write_file;

constexpr double kFrame = 1.0 / 30.0;

// The output runs at a constant 30 fps: every piece of the graph may end up to a frame late (the
// concat filter counts a sped-up piece's last frame at its source length, and the frame-rate
// conversion rounds), so `pieces` frames of slack above the exact sum, one below.
void expect_output_length(const std::string& path, double expected, int pieces) {
    const double seconds = probed_seconds(path);
    EXPECT_GE(seconds, expected - kFrame) << path;
    EXPECT_LE(seconds, expected + (pieces + 1) * kFrame) << path;
}

// The names of the files in `dir`, sorted.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The same of the length a player finds by decoding every frame.
void expect_decoded_length(const std::string& path, double expected, int pieces) {
    const double seconds = testing::decoded_seconds(path);
    EXPECT_GE(seconds, expected - kFrame) << path;
    EXPECT_LE(seconds, expected + (pieces + 1) * kFrame) << path;
}

// One markers line per event, relative to a recording start at epoch 1000.
struct MarkedSection {
    double start, end; // end < 0: left open
    int speed;
    std::string label;
};

class ProcessCommand : public ::testing::Test {
  protected:
    TempDir dir;
    std::string input = dir / "rec.webm";
    std::string markers = dir / "markers.jsonl";

    void write_markers(const std::vector<MarkedSection>& sections) {
        std::string text = "{\"action\":\"recording_start\",\"epoch\":1000.0}\n";
        for (const auto& s : sections) {
            text += fmt::format(
                "{{\"action\":\"speedup_start\",\"epoch\":{},\"speed\":{},\"label\":\"{}\"}}\n",
                1000.0 + s.start, s.speed, s.label);
            if (s.end >= 0) {
                text +=
                    fmt::format("{{\"action\":\"speedup_end\",\"epoch\":{}}}\n", 1000.0 + s.end);
            }
        }
        write_file(markers, text);
    }
    CapturedOutput process(std::vector<std::string> extra) {
        std::vector<std::string> args = {"process", "--input", input, "--markers", markers};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_reelcut(args);
    }
};

TEST_F(ProcessCommand, SpeedsUpTheMarkedSectionAndReportsTheSaving) {
    ASSERT_TRUE(make_clip(input, ClipSpec{.seconds = 6, .width = 320, .height = 180}));
    write_markers({{1.0, 4.0, 4, "Exporting"}});
    auto r = process({});
    ASSERT_EQ(r.status.code, 0) << r.err;
    const std::string output = dir / "rec-fast.webm";
    const auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), 7u) << r.out;
    EXPECT_EQ(out[0], "input: 320x180 6.0s, caption font 20px");
    EXPECT_EQ(out[1], "1 speedup segments to process");
    EXPECT_EQ(out[2], "  -    3.0s @   4x: \"Exporting\"  ->  0.8s");
    EXPECT_EQ(out[3],
              fmt::format("filter graph: {} chars, 2 segments",
                          std::string("[0:V:0]trim=start=0.000:end=1.000,setpts=PTS-STARTPTS[v0];"
                                      "[0:V:0]trim=start=1.000:end=4.000,setpts=0.250000*(PTS-"
                                      "STARTPTS),drawtext=text='4x SPEEDUP\\: Exporting':"
                                      "fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-"
                                      "Bold.ttf:fontsize=20:fontcolor=white:box=1:boxcolor="
                                      "red@0.85:boxborderw=20:x=(w-text_w)/2:y=80[v1];"
                                      "[0:V:0]trim=start=4.000:end=6.000,setpts=PTS-STARTPTS[v2];"
                                      "[v0][v1][v2]concat=n=3:v=1:a=0[out]")
                              .size()));
    EXPECT_EQ(out[4], "running ffmpeg...");
    EXPECT_EQ(out[5], "OK: " + output);
    EXPECT_EQ(out[6].rfind("  input:  6.0s  →  output: 3.8s  (", 0), 0u) << out[6];

    // 1 s + 3 s at 4x + 2 s.
    expect_output_length(output, 3.75, 3);
    EXPECT_EQ(testing::stream_count(output, "audio"), 0);
    EXPECT_NE(r.err.find("\x1b[32mdone\x1b[0m in "), std::string::npos) << r.err;
}

TEST_F(ProcessCommand, TrimsCapsAndOpenStarts) {
    ASSERT_TRUE(make_clip(input, ClipSpec{.seconds = 10, .width = 320, .height = 180}));
    // Paired 4-5 s at 8x (capped to 4x), and a start at 7 s left open at 8x (kept at 8x).
    write_markers({{4.0, 5.0, 8, "Paired"}, {7.0, -1, 8, "Open"}});
    auto r = process({"--max-speed", "4", "--trim-start", "auto", "--output", dir / "out.webm"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("WARN: capping segment 'Paired' speed from 8x to 4x\n"
                          "WARN: unclosed speedup_start 'Open' will end at end-of-video (10.0s)\n",
                          0),
              0u)
        << r.err;
    const auto out = lines_of(r.out);
    ASSERT_GE(out.size(), 6u) << r.out;
    EXPECT_EQ(out[1], "--trim-start auto: cutting 2.0s off the front of the video");
    EXPECT_EQ(out[2], "2 speedup segments to process");
    EXPECT_EQ(out[3], "  -    1.0s @   4x: \"Paired\"  ->  0.2s");
    EXPECT_EQ(out[4], "  -    3.0s @   8x: \"Open\"  ->  0.4s");
    EXPECT_EQ(out[5].rfind("filter graph: ", 0), 0u);
    EXPECT_NE(out[5].find(", 3 segments"), std::string::npos);
    // 2-4 s, 4-5 s at 4x, 5-7 s, 7-10 s at 8x.
    expect_output_length(dir / "out.webm", 2 + 0.25 + 2 + 0.375, 4);
}

TEST_F(ProcessCommand, NumericTrimsAndBaseSpeedWithoutSegments) {
    ASSERT_TRUE(make_clip(input, ClipSpec{.seconds = 6, .width = 320, .height = 180}));
    write_markers({});
    auto r = process({"--trim-start", "1", "--trim-end", "5", "--base-speed", "2"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    const auto out = lines_of(r.out);
    ASSERT_GE(out.size(), 6u) << r.out;
    EXPECT_EQ(out[1], "--trim-start 1: cutting 1.0s off the front of the video");
    EXPECT_EQ(out[2], "--trim-end 5: cutting 1.0s off the end of the video (ends at 5.0s)");
    EXPECT_EQ(out[3], "no speedup segments, copying input to output unchanged");
    EXPECT_EQ(out[4], "--base-speed 2.00: applying global 2.00x speedup to all unmarked sections");
    EXPECT_EQ(out[5].substr(out[5].size() - 12), ", 1 segments");
    // Seconds 1 to 5 of the input at double speed.
    expect_output_length(dir / "rec-fast.webm", 2.0, 1);
}

TEST_F(ProcessCommand, DownscalesWideInputsOnly) {
    ASSERT_TRUE(make_clip(input, ClipSpec{.seconds = 1, .width = 1280, .height = 720}));
    write_markers({});
    auto scaled = process({"--max-width", "640"});
    ASSERT_EQ(scaled.status.code, 0) << scaled.err;
    EXPECT_EQ(lines_of(scaled.out)[0], "input: 1280x720 1.0s, caption font 42px");
    EXPECT_NE(scaled.out.find("\ndownscaling from 1280px to 640px wide (~4x faster encode)\n"),
              std::string::npos)
        << scaled.out;
    EXPECT_EQ(testing::video_size(dir / "rec-fast.webm"), std::make_pair(640, 360));

    for (const char* width : {"0", "1280"}) {
        auto kept = process({"--max-width", width});
        ASSERT_EQ(kept.status.code, 0) << kept.err;
        EXPECT_EQ(kept.out.find("downscaling"), std::string::npos) << width;
        EXPECT_EQ(testing::video_size(dir / "rec-fast.webm"), std::make_pair(1280, 720)) << width;
    }
}

TEST_F(ProcessCommand, RefusesBadOptionsBeforeEncoding) {
    ASSERT_TRUE(make_clip(input, ClipSpec{.seconds = 2, .width = 160, .height = 90}));
    write_markers({});
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--trim-start", "Auto"},
         "--trim-start must be 'auto' or a number of seconds, got 'Auto': invalid float literal"},
        {{"--trim-end="},
         "--trim-end must be 'auto' or a number of seconds, got '': cannot parse float from "
         "empty string"},
        {{"--base-speed", "0.49"}, "--base-speed must be in [0.5, 10], got 0.49"},
        {{"--base-speed", "10.01"}, "--base-speed must be in [0.5, 10], got 10.01"},
        {{"--base-speed", "nan"}, "--base-speed must be in [0.5, 10], got NaN"},
        // A kept range that ends where it starts would otherwise encode the whole input.
        {{"--trim-start", "1.5", "--trim-end", "1"},
         "--trim-start and --trim-end leave nothing of the video: it would start at 1.5s and end "
         "at 1.0s. Hint: --trim-end is a time on the input's timeline, not a length"},
        // Less than one frame: no frame at all, or a one-frame "success".
        {{"--trim-end", "0.01"},
         "--trim-start and --trim-end leave nothing of the video: it would start at 0.0s and end "
         "at 0.0s. Hint: --trim-end is a time on the input's timeline, not a length"},
        {{"--trim-start", "1.99"},
         "--trim-start and --trim-end leave nothing of the video: it would start at 2.0s and end "
         "at 2.0s. Hint: --trim-end is a time on the input's timeline, not a length"},
        // Containers that hold no VP9: ffmpeg's muxer would refuse them only after the encode.
        {{"--output", dir / "cut.mov"},
         dir / "cut.mov" +
             ": the MOV container holds no vp9 video, which process writes; nothing was written. "
             "Hint: give --output " +
             (dir / "cut.webm")},
        {{"--output", dir / "cut.M4V"},
         dir / "cut.M4V" +
             ": the M4V container holds no vp9 video, which process writes; nothing was written. "
             "Hint: give --output " +
             (dir / "cut.webm")},
        // Streaming recorders' containers: MPEG-TS and MPEG-PS would store VP9 as a stream
        // nothing plays, and ffmpeg refuses the rest only after the encode.
        {{"--output", dir / "cut.ts"},
         dir / "cut.ts" +
             ": the MPEG-TS container holds no vp9 video, which process writes; nothing was "
             "written. Hint: give --output " +
             (dir / "cut.webm")},
        {{"--output", dir / "cut.M2TS"},
         dir / "cut.M2TS" +
             ": the MPEG-TS container holds no vp9 video, which process writes; nothing was "
             "written. Hint: give --output " +
             (dir / "cut.webm")},
        {{"--output", dir / "cut.mpg"},
         dir / "cut.mpg" +
             ": the MPEG-PS container holds no vp9 video, which process writes; nothing was "
             "written. Hint: give --output " +
             (dir / "cut.webm")},
        {{"--output", dir / "cut.flv"},
         dir / "cut.flv" +
             ": the FLV container holds no vp9 video, which process writes; nothing was written. "
             "Hint: give --output " +
             (dir / "cut.webm")},
        {{"--output", dir / "cut.ogv"},
         dir / "cut.ogv" +
             ": the Ogg container holds no vp9 video, which process writes; nothing was written. "
             "Hint: give --output " +
             (dir / "cut.webm")},
        {{"--output", dir / "cut.gif"},
         dir / "cut.gif" +
             ": the GIF container holds no vp9 video, which process writes; nothing was written. "
             "Hint: give --output " +
             (dir / "cut.webm")},
        {{"--output", dir / "cut"},
         dir / "cut" +
             ": a name without an extension names no container known to hold vp9 video, which "
             "process writes; nothing was written. Hint: give --output " +
             (dir / "cut.webm")},
        {{"--output", dir / "cut.vp9"},
         dir / "cut.vp9" +
             ": .vp9 names no container known to hold vp9 video, which process writes; nothing "
             "was written. Hint: give --output " +
             (dir / "cut.webm")},
        // The rename would refuse it only after the encode.
        {{"--output", dir / (std::string(252, 'n') + ".webm")},
         dir / (std::string(252, 'n') + ".webm") +
             ": its file name is 257 bytes long, and its directory takes names of at most 255 "
             "bytes; nothing was written. Hint: give a shorter --output path"},
    };
    for (const auto& c : cases) {
        testing::FakeTools tools;
        tools.add("ffmpeg", "exit 0");
        auto r = process(c.args);
        EXPECT_EQ(r.status.code, 1) << c.error;
        EXPECT_EQ(lines_of(r.err)[0], "ERROR: " + c.error);
        EXPECT_TRUE(tools.calls("ffmpeg").empty()) << c.error;
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"markers.jsonl", "rec.webm"}))
            << c.error;
    }

    auto missing = run_reelcut({"process", "--input", dir / "none.webm", "--markers", markers});
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_EQ(missing.err, "ERROR: input file not found: " + (dir / "none.webm") +
                               ". Hint: check the path with ls\nHint: check the path with ls\n");
    EXPECT_EQ(missing.out, "");
}

// A QuickTime screen recording: H.264 and AAC in MOV, which holds no VP9, with a still second
// that holds no frame.
TEST_F(ProcessCommand, AQuickTimeRecordingGoesThroughWithItsDefaults) {
    const std::string mov = dir / "rec.mov";
    ASSERT_TRUE(testing::make_quicktime_recording(mov, 4));
    write_markers({{1.0, 3.0, 4, "Exporting"}});
    auto r = run_reelcut({"process", "--input", mov, "--markers", markers});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_NE(r.out.find("\nOK: " + (dir / "rec-fast.webm") + "\n"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "rec-fast.mov"));
    // 1 s, 2 s at 4x (the still second among them), 1 s.
    expect_decoded_length(dir / "rec-fast.webm", 2.5, 3);

    // Named, the container is refused before ffmpeg starts; the output the hint gives works.
    std::string hinted;
    {
        testing::FakeTools tools;
        tools.add("ffmpeg", "exit 0");
        auto refused = run_reelcut(
            {"process", "--input", mov, "--markers", markers, "--output", dir / "cut.mov"});
        EXPECT_EQ(refused.status.code, 1);
        EXPECT_EQ(lines_of(refused.err)[0],
                  "ERROR: " + (dir / "cut.mov") +
                      ": the MOV container holds no vp9 video, which process writes; nothing was "
                      "written. Hint: give --output " +
                      (dir / "cut.webm"));
        EXPECT_TRUE(tools.calls("ffmpeg").empty());
        EXPECT_FALSE(std::filesystem::exists(dir / "cut.mov"));
        const std::string last = lines_of(refused.err).back();
        ASSERT_EQ(last.rfind("Hint: give --output ", 0), 0u) << refused.err;
        hinted = last.substr(std::string("Hint: give --output ").size());
    }
    auto followed =
        run_reelcut({"process", "--input", mov, "--markers", markers, "--output", hinted});
    ASSERT_EQ(followed.status.code, 0) << followed.err;
    expect_decoded_length(hinted, 2.5, 3);
}

// Which file `path` names, and which version of it: none when it names nothing.
std::optional<std::tuple<dev_t, ino_t, std::int64_t>> identity_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return std::make_tuple(st.st_dev, st.st_ino,
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                               st.st_mtim.tv_nsec);
}

// The picture of `path`: its codec and how long it plays, decoded.
struct Played {
    std::string codec;
    double seconds;
};
Played played(const std::string& path) {
    std::string codec;
    auto run = run_captured("ffprobe", {"-v", "error", "-select_streams", "V:0", "-show_entries",
                                        "stream=codec_name", "-of",
                                        "default=noprint_wrappers=1:nokey=1", "file:" + path});
    if (run && run->status.success()) {
        codec = run->out.substr(0, run->out.find('\n'));
    }
    return {codec, testing::decoded_seconds(path)};
}

// Recordings as streaming software writes them: MPEG-TS and FLV hold no VP9 (MPEG-TS would store
// it as data that nothing plays), Ogg none either, so the default output is WebM beside them; a
// named output of their own kind is refused before ffmpeg runs, and the one its hint names works.
TEST_F(ProcessCommand, StreamingRecordingsGoThroughWithTheirDefaults) {
    write_markers({{1.0, 3.0, 4, "Exporting"}});
    for (const char* ext : {"ts", "m2ts", "flv", "ogv", "ogg"}) {
        SCOPED_TRACE(ext);
        const std::filesystem::path case_dir = dir.path() / ext;
        std::filesystem::create_directory(case_dir);
        const std::string recording = case_dir / fmt::format("rec.{}", ext);
        ASSERT_TRUE(testing::make_streaming_recording(recording, 4));
        auto r = run_reelcut({"process", "--input", recording, "--markers", markers});
        ASSERT_EQ(r.status.code, 0) << r.err;
        const std::string output = case_dir / "rec-fast.webm";
        EXPECT_NE(r.out.find("\nOK: " + output + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(files_in(case_dir),
                  (std::vector<std::string>{"rec-fast.webm", fmt::format("rec.{}", ext)}));
        // 1 s, 2 s at 4x, 1 s: every frame of the picture decodes.
        EXPECT_EQ(played(output).codec, "vp9");
        expect_decoded_length(output, 2.5, 3);

        const std::string named = case_dir / fmt::format("cut.{}", ext);
        std::string hinted;
        {
            testing::FakeTools tools;
            tools.add("ffmpeg", "exit 0");
            auto refused = run_reelcut({"process", "--input", recording, "--markers", markers,
                                        "--output", named, "--trim-end", "2"});
            EXPECT_EQ(refused.status.code, 1);
            EXPECT_TRUE(tools.calls("ffmpeg").empty());
            EXPECT_FALSE(std::filesystem::exists(named));
            const std::string last = lines_of(refused.err).back();
            ASSERT_EQ(last.rfind("Hint: give --output ", 0), 0u) << refused.err;
            hinted = last.substr(std::string("Hint: give --output ").size());
        }
        auto followed = run_reelcut({"process", "--input", recording, "--markers", markers,
                                     "--output", hinted, "--trim-end", "2"});
        ASSERT_EQ(followed.status.code, 0) << followed.err;
        EXPECT_EQ(played(hinted).codec, "vp9");
        // 1 s, then 1 s at 4x.
        expect_decoded_length(hinted, 1.25, 2);
    }
}

// A recording named by the descriptor the shell opened for it: the default output goes beside
// the file it leads to, never into /dev; one that leads to no file with a name (deleted since)
// asks for --output before any tool runs.
TEST_F(ProcessCommand, ADefaultOutputGoesBesideTheFileADescriptorLeadsTo) {
    ASSERT_TRUE(make_clip(input, ClipSpec{.seconds = 2, .width = 160, .height = 90}));
    write_markers({});
    const std::string in_dev = "/dev/stdin-fast.webm";
    const auto before = identity_of(in_dev);
    SpawnOptions options;
    options.cwd = dir.path().string();
    options.set_env.emplace_back("PATH", testing::tools_path());
    const auto redirected =
        run_captured("/bin/sh",
                     {"-c", "exec \"$0\" \"$@\" < rec.webm", REELCUT_BIN, "process", "--input",
                      "/dev/stdin", "--markers", "markers.jsonl"},
                     options);
    ASSERT_TRUE(redirected) << redirected.error();
    EXPECT_EQ(redirected->status.code, 0) << redirected->err;
    const std::string output = (std::filesystem::canonical(dir.path()) / "rec-fast.webm").string();
    EXPECT_NE(redirected->out.find("\nOK: " + output + "\n"), std::string::npos) << redirected->out;
    EXPECT_EQ(played(output).codec, "vp9");
    expect_decoded_length(output, 2.0, 1);

    std::filesystem::copy_file(input, dir / "gone.webm");
    testing::FakeTools tools;
    tools.add("ffmpeg", "exit 0");
    tools.add("ffprobe", "exit 0");
    options.set_env.back().second = testing::tools_path();
    const auto deleted = run_captured(
        "/bin/sh",
        {"-c", "exec 3< gone.webm && rm gone.webm && exec \"$0\" \"$@\" <&3 3<&-", REELCUT_BIN,
         "process", "--input", "/dev/stdin", "--markers", "markers.jsonl"},
        options);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted->status.code, 1);
    const std::string message =
        "/dev/stdin leads to " + (std::filesystem::canonical(dir.path()) / "gone.webm").string() +
        " (deleted), which has no name on a path to put the default output beside; nothing was "
        "written. Hint: give --output, the path of the file to write";
    EXPECT_EQ(deleted->err, "ERROR: " + message +
                                "\nHint: give --output, the path of the file "
                                "to write\n");
    EXPECT_TRUE(tools.calls("ffmpeg").empty());
    EXPECT_TRUE(tools.calls("ffprobe").empty());
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<std::string>{"markers.jsonl", "rec-fast.webm", "rec.webm"}));
    EXPECT_EQ(identity_of(in_dev), before) << in_dev << " was written";
    if (!before) {
        std::filesystem::remove(in_dev); // what a faulty build left there
    }
}

// "-fast.webm" makes a name the directory cannot take: found before any tool runs, not by the
// rename after the encode.
TEST_F(ProcessCommand, ADefaultNameLongerThanTheDirectoryTakesIsRefusedFirst) {
    const std::string long_input = dir / (std::string(250, 'q') + ".mov");
    ASSERT_TRUE(testing::make_quicktime_recording(long_input, 1));
    write_markers({});
    testing::FakeTools tools;
    tools.add("ffmpeg", "exit 0");
    tools.add("ffprobe", "exit 0");
    auto r = run_reelcut({"process", "--input", long_input, "--markers", markers});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(lines_of(r.err)[0],
              "ERROR: " + (dir / (std::string(250, 'q') + "-fast.webm")) +
                  ": its file name is 260 bytes long, and its directory takes names of at most "
                  "255 bytes; nothing was written. Hint: give a shorter --output path");
    EXPECT_TRUE(tools.calls("ffmpeg").empty());
    EXPECT_TRUE(tools.calls("ffprobe").empty());
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<std::string>{"markers.jsonl", std::string(250, 'q') + ".mov"}));
}

TEST(ProcessSegments, RetainAndOrderAtTheThresholds) {
    std::vector<Segment> segments = {
        {"a", 5.0, 10.0005, 2}, {"b", 8.0, 12.0, 2}, {"c", 30.0, 40.0, 2}, {"d", 19.9995, 25, 2}};
    retain_segments_ending_after(segments, 10.0);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].label, "b");
    retain_segments_starting_before(segments, 20.0);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].label, "b");
    EXPECT_TRUE(cmp_segment_start({"x", 1, 2, 2}, {"y", 2, 3, 2}));
    EXPECT_FALSE(cmp_segment_start({"x", 2, 2, 2}, {"y", 2, 3, 2}));
}

} // namespace
} // namespace reelcut
