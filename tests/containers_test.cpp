// Which container holds which codec, held against what the real ffmpeg writes, and the refusal
// that names an output that works.
#include "ffmpeg/containers.hpp"
#include "subprocess.hpp"
#include "support/test_support.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace reelcut {
namespace {

using testing::TempDir;

bool ffmpeg(const std::vector<std::string>& args, std::string* err = nullptr) {
    std::vector<std::string> full = {"-nostdin", "-y", "-v", "error"};
    full.insert(full.end(), args.begin(), args.end());
    auto run = run_captured("ffmpeg", full);
    if (err != nullptr) {
        *err = run ? run->err : run.error();
    }
    return run && run->status.success();
}

// One tiny stream of each codec, and every output a copy of it is tried into: the table must
// refuse exactly what ffmpeg refuses, so that nothing that works is turned away and nothing that
// fails gets as far as the tool.
TEST(Containers, RefuseExactlyWhatFfmpegRefuses) {
    TempDir dir;
    struct Source {
        std::string codec; // as ffprobe names it
        bool video;
        std::vector<std::string> encode;
    };
    const std::vector<Source> sources = {
        {"vp8", true, {"-c:v", "libvpx", "-deadline", "realtime"}},
        {"vp9", true, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"}},
        {"av1", true, {"-c:v", "libaom-av1", "-cpu-used", "8"}},
        {"h264", true, {"-c:v", "libx264", "-preset", "ultrafast"}},
        {"hevc", true, {"-c:v", "libx265", "-preset", "ultrafast"}},
        {"mpeg4", true, {"-c:v", "mpeg4"}},
        {"prores", true, {"-c:v", "prores_ks"}},
        {"png", true, {"-c:v", "png"}},
        {"opus", false, {"-c:a", "libopus"}},
        {"aac", false, {"-c:a", "aac"}},
    };
    const std::vector<std::string> extensions = {"webm", "mkv", "mp4", "mov",
                                                 "MOV",  "m4v", "avi", "WebM"};
    for (const Source& source : sources) {
        const std::string made = dir / (source.codec + ".nut");
        std::vector<std::string> encode =
            source.video
                ? std::vector<std::string>{"-f",       "lavfi",
                                           "-i",       "testsrc2=size=64x48:rate=30:duration=0.2",
                                           "-pix_fmt", "yuv420p"}
                : std::vector<std::string>{"-f", "lavfi", "-i", "sine=duration=0.2"};
        if (source.codec == "prores") {
            encode.back() = "yuv422p10le";
        }
        encode.insert(encode.end(), source.encode.begin(), source.encode.end());
        encode.push_back(made);
        ASSERT_TRUE(ffmpeg(encode)) << source.codec;
        for (const std::string& ext : extensions) {
            const std::string output = dir / fmt::format("copy-{}.{}", source.codec, ext);
            std::string err;
            const bool written = ffmpeg({"-i", made, "-c", "copy", output}, &err);
            const WrittenCodecs codecs =
                source.video ? WrittenCodecs{source.codec, ""} : WrittenCodecs{"", source.codec};
            const auto refused = container_refusal(output, codecs);
            EXPECT_EQ(written, !refused)
                << source.codec << " in ." << ext << ": ffmpeg says: " << err
                << (refused ? " the table refuses it in " + refused->container : "");
            std::filesystem::remove(output);
        }
    }
}

TEST(Containers, RefusalsNameTheContainerTheCodecAndAnOutputThatWorks) {
    TempDir dir;
    struct Case {
        std::string output;
        WrittenCodecs codecs;
        std::vector<std::string_view> fallbacks;
        std::string refusal; // after "{output}: the "; empty when it is held
        std::string works;   // the hint's output
    };
    const std::vector<Case> cases = {
        {"x.mov", {"vp9", ""}, {"webm"}, "MOV container holds no vp9 video", "x.webm"},
        {"x.MOV", {"vp9", ""}, {"webm"}, "MOV container holds no vp9 video", "x.webm"},
        {"x.mov", {"h264", "opus"}, {"mp4", "mkv"}, "MOV container holds no opus audio", "x.mp4"},
        {"x.webm",
         {"h264", ""},
         {"webm", "mp4", "mkv"},
         "WebM container holds no h264 video",
         "x.mp4"},
        {"x.m4v", {"vp9", ""}, {"webm"}, "M4V container holds no vp9 video", "x.webm"},
        {"x.mp4",
         {"prores", "opus"},
         {"mp4", "mkv"},
         "MP4 container holds no prores video",
         "x.mkv"},
        {"x.avi", {"h264", "opus"}, {"mp4", "mkv"}, "AVI container holds no opus audio", "x.mp4"},
        {"x.mp4", {"vp9", "opus"}, {"mp4"}, "", ""},
        {"x.mkv", {"prores", "opus"}, {}, "", ""},
        {"x.ts", {"vp9", "opus"}, {}, "", ""}, // not known here: left to ffmpeg
        {"x", {"vp9", ""}, {}, "", ""},
    };
    for (const Case& c : cases) {
        const std::string output = dir / c.output;
        const Status checked = check_output_container(output, c.codecs, "W", c.fallbacks);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << c.output << ": " << checked.error();
            continue;
        }
        ASSERT_FALSE(checked) << c.output;
        EXPECT_EQ(checked.error(), fmt::format("{}: the {}, which W; nothing was written. Hint: "
                                               "give --output {}",
                                               output, c.refusal, dir / c.works));
    }

    // Judged by the file the links lead to, as ffmpeg is given its name, and named after it.
    std::filesystem::create_symlink("real.mov", dir / "link.webm");
    const Status linked =
        check_output_container(dir / "link.webm", {"vp9", ""}, "process writes", {"webm"});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), (dir / "link.webm") +
                                  ": the MOV container holds no vp9 video, which process writes; "
                                  "nothing was written. Hint: give --output " +
                                  (dir / "real.webm"));
}

} // namespace
} // namespace reelcut
