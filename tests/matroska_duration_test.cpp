// The duration read from a Matroska header must be exactly what ffprobe reports for the same
// file, and anything else must read as no duration at all, so that the caller asks ffprobe.
#include "ffmpeg/matroska_duration.hpp"
#include "ffmpeg/probe.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace reelcut {
namespace {

using testing::ClipSpec;
using testing::make_clip;
using testing::read_file;
using testing::TempDir;

TEST(MatroskaDuration, AgreesWithFfprobeOnWhatFfmpegWrites) {
    TempDir dir;
    struct Case {
        std::string name;
        ClipSpec spec;
    };
    const std::vector<Case> cases = {
        {"short.webm", ClipSpec{.seconds = 0.5}},
        {"odd.webm", ClipSpec{.seconds = 2.37, .fps = 25}},
        {"sound.webm", ClipSpec{.seconds = 1.5, .audio = true}},
        {"h264.mkv", ClipSpec{.seconds = 1.2, .codec = "libx264", .audio = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        ASSERT_TRUE(make_clip(path, c.spec));
        const auto stated = matroska_file_duration(path);
        const auto probed = ffprobe_query(path, {"-show_entries", "format=duration"});
        ASSERT_TRUE(stated.has_value());
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(*stated, std::stod(*probed)) << *probed;
    }
}

TEST(MatroskaDuration, AnythingElseStatesNone) {
    TempDir dir;
    ASSERT_TRUE(make_clip(dir / "clip.mp4", ClipSpec{.seconds = 1, .codec = "libx264"}));
    ASSERT_TRUE(make_clip(dir / "clip.webm", ClipSpec{.seconds = 1}));
    // Encoded into a pipe, a WebM file cannot go back to fill in its duration.
    auto piped = run_captured(
        "sh", {"-c",
               "ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=30:duration=1 -c:v "
               "libvpx-vp9 -deadline realtime -cpu-used 8 -f webm pipe:1 > \"$1\"",
               "sh", dir / "piped.webm"});
    ASSERT_TRUE(piped && piped->status.success());
    const std::string whole = read_file(dir / "clip.webm");
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"mp4", read_file(dir / "clip.mp4")},
             {"piped webm", read_file(dir / "piped.webm")},
             {"empty", ""},
             {"cut inside the header", whole.substr(0, 60)},
             {"not EBML", "\x1A\x45\xDF\xA4" + whole.substr(4)},
             {"zero bytes", std::string(64, '\0')},
             {"all ones", std::string(64, '\xFF')},
         }) {
        EXPECT_EQ(matroska_duration(bytes), std::nullopt) << name;
    }
    EXPECT_EQ(matroska_file_duration(dir / "missing.webm"), std::nullopt);
    EXPECT_EQ(matroska_file_duration(dir.path().string()), std::nullopt);
}

} // namespace
} // namespace reelcut
