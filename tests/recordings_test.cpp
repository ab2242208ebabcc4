// Recordings as recorders and editors write them, through process, append-still and concat:
// frames only while the screen changes (a still screen is the very dead air that gets sped up), a
// still tail, a late first frame, a clock that starts late, VP8, VP9 and H.264, an odd frame size,
// an MP4 trimmed by stream copy (its edit list hides the packets before the cut), one with
// B-frames and one a phone turns by its display matrix. Some are made by ffmpeg, with each second
// of the source shown as a brightness of its own, so that what the output shows can be traced
// back; the others by Chromium's MediaRecorder over a canvas. Every length is measured by
// decoding the output.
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

// Where a file's shown packets start and end, over all its streams (ffprobe's own reading; it
// flags the packets that an edit list hides with a D).
double packet_span(const std::string& path) {
    auto run =
        run_captured("ffprobe", {"-v", "error", "-show_entries",
                                 "packet=pts_time,duration_time,flags", "-of", "csv=p=0", path});
    double first = INFINITY, last = -INFINITY;
    if (run && run->status.success()) {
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
        constexpr std::string_view kStamp = "recordings 2\n";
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

// A closing card after each recording: the whole recording plays, then the card, whether the
// join copies (VP9 at the card's settings) or re-encodes (any other codec or setting).
TEST_F(Recordings, AStillCardFollowsTheWholeRecording) {
    testing::make_image(out / "card.png", 400, 300);
    for (const std::string name :
         {"gaps.webm", "gaps.mkv", "tail.webm", "late.webm", "clock10.webm", "odd.webm",
          "browser-vp8.webm", "browser-vp9.webm", "browser-h264.mkv", "trimmed.mp4", "bframes.mp4",
          "turned.mp4"}) {
        SCOPED_TRACE(name);
        const std::string output = out / "final.webm";
        std::filesystem::remove(output);
        auto r = run_reelcut({"append-still", "--video", recording(name), "--image",
                              out / "card.png", "--duration", "1", "--output", output});
        ASSERT_EQ(r.status.code, 0) << r.out << r.err;
        EXPECT_NEAR(decoded_seconds(output), packet_span(recording(name)) + 1.0, 3 * kFrame);
        EXPECT_EQ(testing::shown_size(output), testing::shown_size(recording(name)));
    }
}

TEST_F(Recordings, ConcatCopiesOnlyClipsThatPlayAlike) {
    struct Case {
        std::vector<std::string> clips;
        std::string output;
        std::string refusal; // empty: joined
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
            continue;
        }
        EXPECT_EQ(r.status.code, 1);
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_EQ(testing::scratch_files_in(out.path()), std::vector<std::string>{});
        EXPECT_EQ(testing::read_file(manifest_path), before);
    }
}

// The refusal's hint, followed: each clip made anew by process, with nothing sped up, then
// joined.
TEST_F(Recordings, ATrimmedClipJoinsOnceMadeAnewAsItsRefusalSays) {
    ASSERT_EQ(run_reelcut({"mark", "init", "--file", out / "none.jsonl"}).status.code, 0);
    Manifest manifest = new_manifest("Remade");
    for (const std::string name : {"trimmed.mp4", "keyframes.mp4"}) {
        const std::string remade = out / (name + ".webm");
        auto r = run_reelcut({"process", "--input", recording(name), "--markers",
                              out / "none.jsonl", "--output", remade});
        ASSERT_EQ(r.status.code, 0) << r.err;
        Clip clip = clip_of(name, name);
        clip.fast_path = remade;
        manifest.clips.push_back(clip);
    }
    ASSERT_TRUE(save_manifest(manifest, out / "story.json"));
    auto r =
        run_reelcut({"concat", "--manifest", out / "story.json", "--output", out / "final.webm"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_NEAR(decoded_seconds(out / "final.webm"), 10.7 + 12.0, 3 * kFrame);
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
