// Recordings as recorders and editors write them, through process, append-still and concat:
// frames only while the screen changes (a still screen is the very dead air that gets sped up), a
// still tail, a late first frame, a clock that starts late, VP8, VP9 and H.264, an odd frame size,
// an MP4 trimmed by stream copy (its edit list hides the packets before the cut), one with
// B-frames and one a phone turns by its display matrix, a camera's MOV whose timecode track starts
// before its picture, a cover picture or a second video track beside the recording, pixels that
// are not square and a window taller than wide. Some are made by ffmpeg, with each second of the
// source shown as a brightness of its own, so that what the output shows can be traced back; the
// others by Chromium's MediaRecorder over a canvas. Every length is measured by decoding the
// output.
#include "storyboard/manifest.hpp"
#include "support/clip_of.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"
#include "support/webapp_fixture.hpp"

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sys/file.h>

namespace reelcut {
namespace {

using testing::clip_of;
using testing::decoded_seconds;
using testing::frame_levels;
using testing::lines_of;
using testing::run_reelcut;
using testing::TempDir;

constexpr double kFrame = 1.0 / 30.0;

// A source whose every second has a brightness of its own: luma 16 + 8 per second.
std::string timed_source(double seconds, int width = 160, int height = 90) {
    return fmt::format("color=c=black:s={}x{}:r=30:d={},geq=lum='16+8*floor(T)':cb=128:cr=128",
                       width, height, seconds);
}

// The second of the timed source that a frame of this brightness (its Y level) shows.
int source_second(int level) {
    return static_cast<int>(std::lround(level * 219.0 / 255.0 / 8.0));
}

bool ffmpeg(const std::string& command) {
    auto run = run_captured("sh", {"-c", "ffmpeg -nostdin -v error -y " + command});
    EXPECT_TRUE(run && run->status.success()) << command << "\n" << (run ? run->err : run.error());
    return run && run->status.success();
}

// Where a file's shown packets of its picture and its sound start and end: what plays of it
// (ffprobe's own reading; it flags the packets that an edit list hides with a D).
double packet_span(const std::string& path) {
    double first = INFINITY, last = -INFINITY;
    for (const std::string streams : {"V:0", "a:0"}) {
        auto run = run_captured("ffprobe",
                                {"-v", "error", "-select_streams", streams, "-show_entries",
                                 "packet=pts_time,duration_time,flags", "-of", "csv=p=0", path});
        if (!run || !run->status.success()) {
            continue;
        }
        for (const std::string& line : lines_of(run->out)) {
            try {
                const double at = std::stod(line);
                // "time,length,flags", and a comma more when side data follows.
                const std::size_t comma = line.find(',');
                const std::size_t flags_at = line.find(',', comma + 1);
                if (flags_at != std::string::npos &&
                    line.substr(flags_at + 1, line.find(',', flags_at + 1) - flags_at - 1)
                            .find('D') != std::string::npos) {
                    continue;
                }
                double length = 0.0;
                if (comma != std::string::npos && line.compare(comma + 1, 3, "N/A") != 0) {
                    length = std::stod(line.substr(comma + 1));
                }
                first = std::min(first, at);
                last = std::max(last, at + length);
            } catch (const std::exception&) {
            }
        }
    }
    return last - first;
}

// The recordings, made once per build: CTest runs every test here in a process of its own, and
// making them takes a browser's recording time. The first process to take the lock makes them;
// the stamp names what it made, so a change to the makers below makes them anew.
class Recordings : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        constexpr std::string_view kStamp = "recordings 4\n";
        std::filesystem::create_directories(kDir);
        const UniqueFd lock(
            ::open((std::string(kDir) + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(lock.open() && ::flock(lock.get(), LOCK_EX) == 0);
        const std::string stamp = recording(".made");
        if (std::filesystem::exists(stamp) && testing::read_file(stamp) == kStamp) {
            return;
        }
        std::filesystem::remove(stamp);
        make_recordings();
        if (!::testing::Test::HasFailure()) {
            testing::write_file(stamp, std::string(kStamp));
        }
    }

    static void make_recordings() {
        const std::string vp9 = "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k";
        const auto at = [](const std::string& name) { return recording(name); };
        // Thirty frames a second, then one a second while the screen is still, then thirty again.
        ffmpeg(fmt::format("-f lavfi -i \"{}\" -f lavfi -i sine=d=20 "
                           "-vf \"select='lt(t,4)+gte(t,16)+not(mod(n,30))'\" -fps_mode vfr {} "
                           "-c:a libopus {}",
                           timed_source(20), vp9, at("gaps.webm")));
        // The same as a browser writes H.264 in Matroska: live, with no duration in its header.
        ffmpeg(fmt::format("-f lavfi -i \"{}\" -f lavfi -i sine=d=20 "
                           "-vf \"select='lt(t,4)+gte(t,16)+not(mod(n,30))'\" -fps_mode vfr "
                           "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "
                           "-f matroska pipe:1 > {}",
                           timed_source(20), at("gaps.mkv")));
        // No frame after the first 4 s of 12: the screen stayed as it was to the end.
        ffmpeg(fmt::format("-f lavfi -i \"{}\" -f lavfi -i sine=d=12 -vf \"select='lt(t,4)'\" "
                           "-fps_mode vfr {} -c:a libopus {}",
                           timed_source(12), vp9, at("tail.webm")));
        // The first frame 0.6 s after the sound begins.
        ffmpeg(fmt::format("-f lavfi -i \"{}\" {} {}", timed_source(10), vp9, at("video.webm")));
        ffmpeg(fmt::format("-f lavfi -i sine=d=10 -c:a libopus {}", at("sound.webm")));
        ffmpeg(fmt::format("-itsoffset 0.6 -i {} -i {} -map 0:v -map 1:a -c copy {}",
                           at("video.webm"), at("sound.webm"), at("late.webm")));
        // A part of a longer recording: its clock starts at 10 s, and its header states 20 s.
        ffmpeg(fmt::format("-i {} -i {} -map 0:v -map 1:a -c copy -output_ts_offset 10 {}",
                           at("video.webm"), at("sound.webm"), at("clock10.webm")));
        // Two files of a segmenting recorder: the second's clock goes on from the first's.
        ffmpeg(fmt::format("-i {} -c copy -f segment -segment_time 5 {}", at("video.webm"),
                           at("part%d.webm")));
        // An odd-sized window, in VP8.
        ffmpeg(fmt::format("-f lavfi -i \"{}\" -c:v libvpx -deadline realtime -cpu-used 8 "
                           "-b:v 300k {}",
                           timed_source(6, 161, 91), at("odd.webm")));

        // An H.264 MP4 with a keyframe every 3 s, trimmed at 1.3 s by stream copy: it keeps the
        // 39 frames from the keyframe before the cut, hidden by its edit list, and plays 10.7 s.
        const std::string h264 = "-c:v libx264 -pix_fmt yuv420p -c:a aac";
        ffmpeg(fmt::format("-f lavfi -i \"{}\" -f lavfi -i sine=d=12 {} -preset ultrafast -g 90 "
                           "-keyint_min 90 -sc_threshold 0 {}",
                           timed_source(12), h264, at("keyframes.mp4")));
        ffmpeg(fmt::format("-ss 1.3 -i {} -c copy {}", at("keyframes.mp4"), at("trimmed.mp4")));
        // B-frames: the edit list only shifts the times, and hides nothing.
        ffmpeg(fmt::format("-f lavfi -i \"{}\" -f lavfi -i sine=d=10 {} -preset veryfast -bf 3 {}",
                           timed_source(10), h264, at("bframes.mp4")));
        // Stored 160x90 and shown 90x160, turned by its display matrix as a phone's clip is.
        ffmpeg(fmt::format("-f lavfi -i \"{}\" -f lavfi -i sine=d=6 {} -preset ultrafast {}",
                           timed_source(6), h264, at("upright.mp4")));
        ffmpeg(fmt::format("-i {} -c copy -metadata:s:v:0 rotate=90 {}", at("upright.mp4"),
                           at("turned.mp4")));
        // A camera's MOV: a timecode track from 0, its picture and sound from 0.5 s, so that
        // ffmpeg's clock for the file starts 0.5 s before anything plays; and 0.9 s, more than
        // a cut may come out short.
        const std::string timecode = "-c copy -timecode 01:00:00:00";
        ffmpeg(fmt::format("-itsoffset 0.5 -i {} {} {}", at("keyframes.mp4"), timecode,
                           at("timecode.mov")));
        ffmpeg(fmt::format("-itsoffset 0.9 -i {} {} {}", at("keyframes.mp4"), timecode,
                           at("timecode-late.mov")));
        // upright.mp4's picture and sound, copied beside a cover picture larger than it (an
        // attached picture, as tagging tools add one), or beside a second video track, larger and
        // 2 s longer.
        ffmpeg(fmt::format("-f lavfi -i color=c=red:s=800x800 -frames:v 1 -update 1 {}",
                           at("cover.png")));
        ffmpeg(fmt::format("-i {} -i {} -map 0 -map 1 -c copy -c:v:1 png "
                           "-disposition:v:1 attached_pic {}",
                           at("upright.mp4"), at("cover.png"), at("cover.mp4")));
        ffmpeg(fmt::format("-i {} -f lavfi -i testsrc2=s=320x240:r=30:d=8 -map 0 -map 1 -c copy "
                           "-c:v:1 libx264 -preset ultrafast -pix_fmt yuv420p {}",
                           at("upright.mp4"), at("second-track.mp4")));
        // Stored 320x180 in pixels 4:3 wide: shown 427x180.
        ffmpeg(fmt::format("-f lavfi -i \"{},setsar=4/3\" -f lavfi -i sine=d=3 {} -preset "
                           "ultrafast {}",
                           timed_source(3, 320, 180), h264, at("wide-pixels.mp4")));
        // A window taller than wide.
        ffmpeg(fmt::format("-f lavfi -i \"{}\" -f lavfi -i sine=d=4 {} -preset ultrafast {}",
                           timed_source(4, 90, 160), h264, at("portrait.mp4")));

        auto recorded =
            run_captured("node", {REELCUT_BROWSER_DIR "/record_canvas.mjs", "move:1,still:3,move:1",
                                  "1", at("browser-vp8.webm") + "=video/webm;codecs=vp8",
                                  at("browser-vp9.webm") + "=video/webm;codecs=vp9",
                                  at("browser-h264.mkv") + "=video/x-matroska;codecs=avc1"});
        ASSERT_TRUE(recorded && recorded->status.success())
            << (recorded ? recorded->out + recorded->err : recorded.error());
        ASSERT_EQ(recorded->out.find("unsupported"), std::string::npos) << recorded->out;
    }
    static std::string recording(const std::string& name) { return std::string(kDir) + "/" + name; }

    TempDir out;

  private:
    static constexpr std::string_view kDir = REELCUT_TEST_RECORDINGS_DIR;
};

// One marked section of a recording, and what the output must hold.
struct SpeedUpCase {
    std::string recording;
    double start, end;
    int speed;
    // The output's length; 0: the recording's packet span less what the section saves.
    double seconds;
    // Output second -> the source second it shows (for the recordings with timed brightness).
    std::vector<std::pair<double, int>> shows;
};

class RecordingsProcess : public Recordings, public ::testing::WithParamInterface<SpeedUpCase> {};

TEST_P(RecordingsProcess, EveryPieceLastsItsPlannedTimeAndShowsWhatWasMarked) {
    const SpeedUpCase& c = GetParam();
    const std::string input = recording(c.recording);
    testing::write_file(
        out / "markers.jsonl",
        fmt::format(
            "{{\"action\":\"recording_start\",\"epoch\":1000.0}}\n"
            "{{\"action\":\"speedup_start\",\"epoch\":{},\"speed\":{},\"label\":\"Wait\"}}\n"
            "{{\"action\":\"speedup_end\",\"epoch\":{}}}\n",
            1000.0 + c.start, c.speed, 1000.0 + c.end));
    const std::string output = out / "fast.webm";
    auto r = run_reelcut(
        {"process", "--input", input, "--markers", out / "markers.jsonl", "--output", output});
    ASSERT_EQ(r.status.code, 0) << r.out << r.err;

    const double planned =
        c.seconds > 0 ? c.seconds
                      : packet_span(input) - (c.end - c.start) + (c.end - c.start) / c.speed;
    // Three pieces, each within a frame of its length, showing the picture as the input does.
    EXPECT_NEAR(decoded_seconds(output), planned, 3 * kFrame);
    EXPECT_EQ(testing::shown_size(output), testing::shown_size(input));
    // The source shows one flat grey per frame: the top left tells its second, and the middle
    // turns red only under the caption.
    const std::vector<int> corner = frame_levels(output, "y", "20:20:0:0");
    const std::vector<int> redness = frame_levels(output, "v", "20:10:(iw-20)/2:68");
    EXPECT_NEAR(static_cast<double>(corner.size()), planned * 30, 3);
    ASSERT_EQ(corner.size(), redness.size());
    const auto frame_at = [&](double when) { return static_cast<std::size_t>(when * 30); };
    for (const auto& [when, second] : c.shows) {
        ASSERT_LT(frame_at(when), corner.size()) << "at " << when << " s";
        EXPECT_EQ(source_second(corner[frame_at(when)]), second) << "at " << when << " s";
    }
    // The caption for the whole sped-up time, and only then.
    const double caption_end = c.start + (c.end - c.start) / c.speed;
    for (double when = 0.05; when < planned - kFrame; when += 0.1) {
        if (std::abs(when - c.start) < 0.1 || std::abs(when - caption_end) < 0.1) {
            continue; // a frame either side of the join
        }
        const std::size_t k = frame_at(when);
        ASSERT_LT(k, corner.size()) << "at " << when << " s";
        const bool captioned = redness[k] > 170;
        EXPECT_EQ(captioned, when > c.start && when < caption_end) << "at " << when << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recorders, RecordingsProcess,
    ::testing::Values(
        // 5 s, then 10 s at 10x (one frame a second: each is held until the next), then 5 s.
        SpeedUpCase{"gaps.webm", 5, 15, 10, 11.0, {{2.5, 2}, {6.5, 15}, {9.5, 18}}},
        SpeedUpCase{"gaps.mkv", 5, 15, 10, 11.0, {{2.5, 2}, {6.5, 15}, {9.5, 18}}},
        // The sped-up section and the 1 s after it run past the last frame, which stays.
        SpeedUpCase{"tail.webm", 5, 11, 4, 7.5, {{4.5, 3}, {5.9, 3}, {7.3, 3}}},
        // The first frame stands in for the 0.6 s before it; the sections stay on the sound's
        // clock.
        SpeedUpCase{"late.webm", 2, 6, 4, 7.6, {{0.3, 0}, {1.5, 0}, {4.5, 6}, {7.4, 9}}},
        // Counted from the file's own start, not from the clock's 0.
        SpeedUpCase{"clock10.webm", 2, 6, 4, 7.0, {{1.5, 1}, {4.5, 7}, {6.8, 9}}},
        SpeedUpCase{"odd.webm", 1, 4, 3, 4.0, {{0.5, 0}, {3.5, 5}}},
        // Plays from 1.3 s of its source for 10.7 s: 3 s, 3 s at 10x, then 4.7 s.
        SpeedUpCase{"trimmed.mp4", 3, 6, 10, 8.0, {{1.0, 2}, {2.8, 4}, {4.2, 8}, {7.5, 11}}},
        SpeedUpCase{"bframes.mp4", 2, 6, 4, 7.0, {{1.5, 1}, {4.5, 7}, {6.8, 9}}},
        // Cut upright: 90 wide, 160 high.
        SpeedUpCase{"turned.mp4", 1, 4, 3, 4.0, {{0.5, 0}, {3.5, 5}}},
        // The picture and the sound start 0.5 s after the timecode track, the sound 0.02 s before
        // the picture (the MOV does not hide its encoder's priming): 12.02 s, with 3 s at 10x.
        SpeedUpCase{"timecode.mov", 3, 6, 10, 9.32, {{1.5, 1}, {2.8, 2}, {4.5, 7}, {9.0, 11}}},
        SpeedUpCase{"timecode-late.mov", 3, 6, 10, 9.32, {{1.5, 1}, {2.8, 2}, {4.5, 7}, {9.0, 11}}},
        // Neither the cover nor the second, longer track plays.
        SpeedUpCase{"cover.mp4", 1, 4, 3, 4.0, {{0.5, 0}, {3.5, 5}}},
        SpeedUpCase{"second-track.mp4", 1, 4, 3, 4.0, {{0.5, 0}, {3.5, 5}}},
        // 1 s moving, 3 s still, 1 s moving, as Chromium's MediaRecorder writes them.
        SpeedUpCase{"browser-vp8.webm", 1.2, 3.8, 10, 0, {}},
        SpeedUpCase{"browser-vp9.webm", 1.2, 3.8, 10, 0, {}},
        SpeedUpCase{"browser-h264.mkv", 1.2, 3.8, 10, 0, {}}),
    [](const auto& info) {
        std::string name = info.param.recording;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// A closing card after each recording: the whole recording plays, then the card, in the
// recording's shape, whether the join copies (VP9 at the card's settings) or re-encodes (any
// other codec or setting).
TEST_F(Recordings, AStillCardFollowsTheWholeRecording) {
    testing::make_image(out / "card.png", 400, 300);
    for (const std::string name :
         {"gaps.webm", "gaps.mkv", "tail.webm", "late.webm", "clock10.webm", "odd.webm",
          "browser-vp8.webm", "browser-vp9.webm", "browser-h264.mkv", "trimmed.mp4", "bframes.mp4",
          "turned.mp4", "timecode.mov", "timecode-late.mov", "cover.mp4", "second-track.mp4",
          "wide-pixels.mp4"}) {
        SCOPED_TRACE(name);
        const std::string output = out / "final.webm";
        std::filesystem::remove(output);
        auto r = run_reelcut({"append-still", "--video", recording(name), "--image",
                              out / "card.png", "--duration", "1", "--output", output});
        ASSERT_EQ(r.status.code, 0) << r.out << r.err;
        EXPECT_NEAR(decoded_seconds(output), packet_span(recording(name)) + 1.0, 3 * kFrame);
        const testing::PictureShape made = testing::shown_shape(output);
        const testing::PictureShape recorded = testing::shown_shape(recording(name));
        EXPECT_EQ(std::pair(made.width, made.height), std::pair(recorded.width, recorded.height));
        // WebM stores the shown size in whole pixels: 4:3 pixels may read back as 427:320.
        EXPECT_NEAR(made.display_aspect(), recorded.display_aspect(),
                    0.005 * recorded.display_aspect());
    }
}

// In a picture of wide pixels the card is fitted by the shape that is shown: 427x180, where the
// 4:3 card is 240x180, stored in 180 of the 320 columns, from 70 to 250.
TEST_F(Recordings, AStillCardKeepsItsShapeInWidePixels) {
    ffmpeg(fmt::format("-f lavfi -i color=c=white:s=400x300 -frames:v 1 -update 1 {}",
                       out / "card.png"));
    const std::string output = out / "final.webm";
    auto r = run_reelcut({"append-still", "--video", recording("wide-pixels.mp4"), "--image",
                          out / "card.png", "--duration", "1", "--output", output});
    ASSERT_EQ(r.status.code, 0) << r.out << r.err;
    // Black and white either side of the card's edges, on its last frame.
    for (const auto& [column, white] :
         std::vector<std::pair<int, bool>>{{48, false}, {80, true}, {224, true}, {256, false}}) {
        const std::vector<int> levels =
            frame_levels(output, "y", fmt::format("16:180:{}:0", column));
        ASSERT_FALSE(levels.empty());
        EXPECT_EQ(levels.back() > 128, white) << "columns " << column << " to " << column + 16;
    }
}

TEST_F(Recordings, ConcatCopiesOnlyClipsThatPlayAlike) {
    struct Case {
        std::vector<std::string> clips;
        std::string output;
        std::string refusal; // empty: joined
        // Joined: output second -> the source second it shows (for the timed brightness).
        std::vector<std::pair<double, int>> shows = {};
    };
    const auto unlike = [](const std::string& next, const std::string& first,
                           const std::string& how) {
        return fmt::format("ERROR: concat: {} does not match {} ({}), and joining them without "
                           "re-encoding would ",
                           recording(next), recording(first), how);
    };
    const std::string hidden =
        fmt::format("ERROR: concat: {} stores 39 video packets that its edit list hides",
                    recording("trimmed.mp4"));
    // Two clips of the timed source, the second's first frames right after the first's last.
    const std::vector<std::pair<double, int>> twelve_and_twelve = {
        {0.1, 0}, {11.9, 11}, {12.1, 0}, {23.9, 11}};
    const std::vector<std::pair<double, int>> six_and_six = {
        {0.1, 0}, {5.9, 5}, {6.1, 0}, {11.9, 5}};
    const std::vector<Case> cases = {
        {{"browser-vp8.webm", "browser-vp9.webm"},
         "final.webm",
         unlike("browser-vp9.webm", "browser-vp8.webm", "codec vp9 vs vp8")},
        {{"gaps.webm", "browser-vp9.webm"},
         "final.webm",
         unlike("browser-vp9.webm", "gaps.webm", "frame size 320x180 vs 160x90")},
        {{"gaps.webm", "clock10.webm", "gaps.mkv"},
         "final.webm",
         unlike("gaps.mkv", "gaps.webm", "codec h264 vs vp9")},
        {{"part0.webm", "part1.webm"}, "final.webm", ""},
        {{"browser-h264.mkv", "browser-h264.mkv"}, "final.mkv", ""},
        // Hidden packets are refused wherever the trimmed clip plays, and whatever the container.
        {{"trimmed.mp4", "keyframes.mp4"}, "final.mkv", hidden},
        {{"keyframes.mp4", "trimmed.mp4"}, "final.mp4", hidden},
        // AAC's priming is hidden too, but the join drops the sound.
        {{"bframes.mp4", "bframes.mp4"}, "final.mkv", ""},
        {{"turned.mp4", "upright.mp4"},
         "final.mp4",
         unlike("upright.mp4", "turned.mp4", "turn none vs 90°") + "show one of them on its side"},
        {{"upright.mp4", "turned.mp4"},
         "final.mp4",
         unlike("turned.mp4", "upright.mp4", "turn 90° vs none")},
        {{"turned.mp4", "turned.mp4"}, "final.mp4", ""},
        // The picture alone is joined, on its own timeline, whatever a timecode track, a cover or
        // a second video track beside it keeps, and every frame of both clips plays.
        {{"timecode.mov", "keyframes.mp4"}, "final.mp4", "", twelve_and_twelve},
        {{"keyframes.mp4", "timecode.mov"}, "final.mkv", "", twelve_and_twelve},
        {{"cover.mp4", "upright.mp4"}, "final.mp4", "", six_and_six},
        {{"upright.mp4", "cover.mp4"}, "final.mkv", "", six_and_six},
        {{"second-track.mp4", "upright.mp4"}, "final.mkv", "", six_and_six},
        {{"upright.mp4", "second-track.mp4"}, "final.mp4", "", six_and_six},
        // Matroska holds no turn here: the join would play on its side.
        {{"turned.mp4", "turned.mp4"},
         "final.mkv",
         fmt::format("ERROR: concat: {} cannot keep the clips' turn (90°)", out / "final.mkv")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clips.front() + " + " + c.clips.back() + " -> " + c.output);
        Manifest manifest = new_manifest("Joined");
        double planned = 0.0;
        for (const std::string& name : c.clips) {
            Clip clip = clip_of(name, name);
            clip.fast_path = recording(name);
            manifest.clips.push_back(clip);
            planned += packet_span(recording(name));
        }
        manifest.final_fast_path = "/earlier/final.webm";
        const std::string manifest_path = out / "story.json";
        ASSERT_TRUE(save_manifest(manifest, manifest_path));
        const std::string before = testing::read_file(manifest_path);
        const std::string output = out / c.output;
        std::filesystem::remove(output);

        auto r = run_reelcut({"concat", "--manifest", manifest_path, "--output", output});
        if (c.refusal.empty()) {
            ASSERT_EQ(r.status.code, 0) << r.err;
            EXPECT_NEAR(decoded_seconds(output), planned, 3 * kFrame);
            EXPECT_EQ(testing::shown_size(output), testing::shown_size(recording(c.clips[0])));
            // As it plays: frames crammed together or held over a gap show as they are seen.
            const std::vector<int> corner = testing::levels_over_time(output, "y", "20:20:0:0");
            for (const auto& [when, second] : c.shows) {
                const auto k = static_cast<std::size_t>(when * 30);
                ASSERT_LT(k, corner.size()) << "at " << when << " s";
                EXPECT_EQ(source_second(corner[k]), second) << "at " << when << " s";
            }
            continue;
        }
        EXPECT_EQ(r.status.code, 1);
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_EQ(testing::scratch_files_in(out.path()), std::vector<std::string>{});
        EXPECT_EQ(testing::read_file(manifest_path), before);
    }
}

// The commands a text gives between backticks, in order.
std::vector<std::string> quoted_commands(const std::string& text) {
    std::vector<std::string> commands;
    for (std::size_t open = text.find('`'); open != std::string::npos;) {
        const std::size_t close = text.find('`', open + 1);
        if (close == std::string::npos) {
            break;
        }
        commands.push_back(text.substr(open + 1, close - open - 1));
        open = text.find('`', close + 1);
    }
    return commands;
}

// The refusal's hint, followed to its end: the ffmpeg commands it gives, run as given, fit a
// clip of another shape into the first clip's frame; then every clip is made anew by process at
// the width it names, with nothing sped up, and the made clips join.
TEST_F(Recordings, ClipsJoinOnceMadeAnewAsTheirRefusalSays) {
    struct Case {
        std::vector<std::string> clips;
        std::vector<std::string> fitted; // the clips the hint fits first
    };
    const std::vector<Case> cases = {
        // Hidden packets, in clips of one shape.
        {{"trimmed.mp4", "keyframes.mp4"}, {}},
        // A portrait window beside a landscape one, either first, and a phone's clip turned.
        {{"upright.mp4", "portrait.mp4"}, {"portrait.mp4"}},
        {{"portrait.mp4", "upright.mp4"}, {"upright.mp4"}},
        {{"upright.mp4", "turned.mp4"}, {"turned.mp4"}},
    };
    ASSERT_EQ(run_reelcut({"mark", "init", "--file", out / "none.jsonl"}).status.code, 0);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.clips.front() + " + " + c.clips.back());
        // Copies, so that what the hint makes beside them stays in this test's directory.
        const std::filesystem::path dir = out.path() / std::to_string(k);
        std::filesystem::create_directories(dir);
        Manifest manifest = new_manifest("Joined");
        std::vector<std::string> fitted;
        double planned = 0.0;
        for (const std::string& name : c.clips) {
            std::filesystem::copy_file(recording(name), dir / name);
            Clip clip = clip_of(name, name);
            clip.fast_path = dir / name;
            manifest.clips.push_back(clip);
            planned += packet_span(recording(name));
        }
        for (const std::string& name : c.fitted) {
            fitted.push_back(dir / name);
        }
        ASSERT_TRUE(save_manifest(manifest, dir / "story.json"));
        auto refused = run_reelcut(
            {"concat", "--manifest", dir / "story.json", "--output", dir / "final.webm"});
        ASSERT_EQ(refused.status.code, 1) << refused.err;
        const std::size_t hint_at = refused.err.find("Hint: ");
        ASSERT_NE(hint_at, std::string::npos) << refused.err;
        const std::string hint =
            refused.err.substr(hint_at, refused.err.find('\n', hint_at) - hint_at);

        // "ffmpeg -i CLIP ... FITTED" (plain names stand unquoted), and "tevo-reelcut process
        // --max-width W".
        std::map<std::string, std::string> fits;
        std::string max_width;
        for (const std::string& command : quoted_commands(hint)) {
            const std::string fit = "ffmpeg -i ";
            const std::string process = "tevo-reelcut process --max-width ";
            if (command.rfind(fit, 0) == 0) {
                auto run = run_captured("sh", {"-c", command});
                ASSERT_TRUE(run && run->status.success()) << command << "\n"
                                                          << (run ? run->err : run.error());
                fits[command.substr(fit.size(), command.find(' ', fit.size()) - fit.size())] =
                    command.substr(command.rfind(' ') + 1);
            } else if (command.rfind(process, 0) == 0) {
                max_width = command.substr(process.size());
            }
        }
        std::vector<std::string> fits_made;
        for (const auto& [clip, made] : fits) {
            fits_made.push_back(clip);
        }
        EXPECT_EQ(fits_made, fitted) << hint;
        ASSERT_FALSE(max_width.empty()) << hint;

        Manifest remade = new_manifest("Remade");
        for (std::size_t i = 0; i < manifest.clips.size(); ++i) {
            const std::string clip = dir / c.clips[i];
            const std::string made = dir / fmt::format("made-{}.webm", i);
            auto r = run_reelcut({"process", "--input", fits.count(clip) ? fits[clip] : clip,
                                  "--markers", out / "none.jsonl", "--max-width", max_width,
                                  "--output", made});
            ASSERT_EQ(r.status.code, 0) << r.err;
            Clip joined = clip_of(c.clips[i], c.clips[i]);
            joined.fast_path = made;
            remade.clips.push_back(joined);
        }
        ASSERT_TRUE(save_manifest(remade, dir / "remade.json"));
        auto r = run_reelcut(
            {"concat", "--manifest", dir / "remade.json", "--output", dir / "final.webm"});
        ASSERT_EQ(r.status.code, 0) << r.err;
        EXPECT_NEAR(decoded_seconds(dir / "final.webm"), planned, 3 * kFrame);
        EXPECT_EQ(testing::shown_size(dir / "final.webm"),
                  testing::shown_size(recording(c.clips[0])));
    }
}

// The storyboard's join says what the command says.
TEST_F(Recordings, TheStoryboardsConcatRefusesWhatTheCommandRefuses) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"browser-vp8.webm", "browser-vp9.webm"},
         fmt::format("ffmpeg concat failed: concat: {} does not match {} (codec vp9 vs vp8)",
                     recording("browser-vp9.webm"), recording("browser-vp8.webm"))},
        {{"keyframes.mp4", "trimmed.mp4"},
         fmt::format("ffmpeg concat failed: concat: {} stores 39 video packets that its edit "
                     "list hides",
                     recording("trimmed.mp4"))},
    };
    for (const auto& [clips, refusal] : cases) {
        SCOPED_TRACE(clips.back());
        Manifest manifest = new_manifest("Mixed");
        for (const std::string& name : clips) {
            Clip clip = clip_of(name, name);
            clip.fast_path = recording(name);
            manifest.clips.push_back(clip);
        }
        const std::string manifest_path = out / "story.json";
        ASSERT_TRUE(save_manifest(manifest, manifest_path));
        const std::string before = testing::read_file(manifest_path);
        auto server = testing::storyboard_server(manifest_path);
        ASSERT_TRUE(server->ready()) << server->err();
        const auto reply = testing::http_request(server->port(), "POST", "/concat", "");
        EXPECT_EQ(reply.status, 500);
        const auto body = nlohmann::json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply.body;
        EXPECT_EQ(body.value("ok", true), false);
        EXPECT_EQ(body.value("error", "").rfind(refusal, 0), 0u) << reply.body;
        EXPECT_FALSE(std::filesystem::exists(out / "mixed-final-fast.webm"));
        EXPECT_EQ(testing::read_file(manifest_path), before);
    }
}

} // namespace
} // namespace reelcut
