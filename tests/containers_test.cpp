// Which container holds which codec, held against what the real ffmpeg writes, and the refusal
// that names an output that works.
#include "ffmpeg/containers.hpp"
#include "subprocess.hpp"
#include "support/test_support.hpp"
#include "unique_fd.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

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

// What ffprobe names the first stream of `selector` ("V:0": the picture; "a:0") in `path`; empty
// when it finds none.
std::string codec_of(const std::string& path, const std::string& selector) {
    auto run = run_captured("ffprobe", {"-v", "error", "-select_streams", selector, "-show_entries",
                                        "stream=codec_name", "-of",
                                        "default=noprint_wrappers=1:nokey=1", path});
    if (!run || !run->status.success()) {
        return "";
    }
    const std::string out = run->out;
    return out.substr(0, out.find('\n'));
}

// One tiny stream of each codec, and every output a copy of it is tried into: the table must
// accept exactly what ffmpeg writes as a stream of that codec, which ffprobe reads back and ffmpeg
// decodes, so that nothing that works is turned away and nothing that plays nowhere (VP9 stored as
// data in MPEG-TS) is written. A name without an extension, or one ffmpeg writes something else
// under (MPEG-PS), holds nothing.
TEST(Containers, HoldExactlyWhatFfmpegWritesAndReadsBackAsThatCodec) {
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
        {"mpeg2video", true, {"-c:v", "mpeg2video"}},
        {"prores", true, {"-c:v", "prores_ks"}},
        {"png", true, {"-c:v", "png"}},
        {"mjpeg", true, {"-c:v", "mjpeg"}},
        {"theora", true, {"-c:v", "libtheora"}},
        {"opus", false, {"-c:a", "libopus"}},
        {"aac", false, {"-c:a", "aac"}},
        {"vorbis", false, {"-c:a", "libvorbis", "-ac", "2"}},
    };
    const std::vector<std::string> extensions = {"webm", "WebM", "mkv",  "mka", "f4v", "mp4", "m4v",
                                                 "mov",  "MOV",  "avi",  "nut", "asf", "wmv", "3gp",
                                                 "ts",   "TS",   "m2ts", "mts", "flv", "ogv", "ogg",
                                                 "ivf",  "gif",  "mpg",  "vob", "mxf", ""};
    // What ffmpeg made of each copy: whether it holds a stream of that codec that decodes.
    struct Tried {
        std::string ext;
        bool holds = false;
        std::string detail;
    };
    const auto try_source = [&](const Source& source) {
        std::vector<Tried> tried;
        const std::string made = dir / (source.codec + ".nut");
        std::vector<std::string> encode =
            source.video
                ? std::vector<std::string>{"-f",       "lavfi",
                                           "-i",       "testsrc2=size=64x48:rate=30:duration=0.2",
                                           "-pix_fmt", "yuv420p"}
                : std::vector<std::string>{"-f", "lavfi", "-i", "sine=duration=0.2"};
        if (source.codec == "prores") {
            encode.back() = "yuv422p10le";
        } else if (source.codec == "mjpeg") {
            encode.back() = "yuvj420p";
        }
        encode.insert(encode.end(), source.encode.begin(), source.encode.end());
        encode.push_back(made);
        std::string err;
        if (!ffmpeg(encode, &err)) {
            return std::vector<Tried>{{"(source)", false, err}};
        }
        const std::string selector = source.video ? "V:0" : "a:0";
        for (const std::string& ext : extensions) {
            const std::string output =
                dir / (ext.empty() ? "copy-" + source.codec
                                   : fmt::format("copy-{}.{}", source.codec, ext));
            // Mapped as every command here maps what it writes: a muxer takes a stream it would
            // not choose by itself (video into .mka).
            const bool written = ffmpeg({"-i", made, "-map", "0", "-c", "copy", output}, &err);
            const std::string read_back = written ? codec_of(output, selector) : "";
            const bool decodes =
                read_back == source.codec &&
                ffmpeg({"-xerror", "-i", output, "-map", "0:" + selector, "-f", "null", "-"}, &err);
            tried.push_back({ext, decodes,
                             written ? "ffmpeg wrote it, ffprobe reads back '" + read_back + "'"
                                     : "ffmpeg refused it"});
            if (!err.empty()) {
                tried.back().detail += ": " + err;
            }
            std::filesystem::remove(output);
        }
        return tried;
    };
    std::vector<std::future<std::vector<Tried>>> running;
    for (const Source& source : sources) {
        running.push_back(std::async(std::launch::async, try_source, std::cref(source)));
    }
    for (std::size_t k = 0; k < sources.size(); ++k) {
        const Source& source = sources[k];
        const WrittenCodecs codecs =
            source.video ? WrittenCodecs{source.codec, ""} : WrittenCodecs{"", source.codec};
        for (const Tried& tried : running[k].get()) {
            ASSERT_NE(tried.ext, "(source)") << source.codec << ": " << tried.detail;
            const std::string name =
                tried.ext.empty() ? "copy-" + source.codec : "copy." + tried.ext;
            const bool refused = container_refusal(dir / name, codecs).has_value();
            EXPECT_EQ(tried.holds, !refused)
                << source.codec << " in ." << tried.ext << ": " << tried.detail
                << (refused ? "; the table refuses it" : "; the table takes it");
        }
    }
}

TEST(Containers, RefusalsNameTheContainerTheCodecAndAnOutputThatWorks) {
    TempDir dir;
    struct Case {
        std::string output;
        WrittenCodecs codecs;
        std::vector<std::string_view> fallbacks;
        std::string refusal; // after "{output}: "; empty when it is held
        std::string works;   // the hint's output
    };
    const std::vector<Case> cases = {
        {"x.mov", {"vp9", ""}, {"webm"}, "the MOV container holds no vp9 video", "x.webm"},
        {"x.MOV", {"vp9", ""}, {"webm"}, "the MOV container holds no vp9 video", "x.webm"},
        {"x.mov",
         {"h264", "opus"},
         {"mp4", "mkv"},
         "the MOV container holds no opus audio",
         "x.mp4"},
        {"x.webm",
         {"h264", ""},
         {"webm", "mp4", "mkv"},
         "the WebM container holds no h264 video",
         "x.mp4"},
        {"x.m4v", {"vp9", ""}, {"webm"}, "the M4V container holds no vp9 video", "x.webm"},
        {"x.mp4",
         {"prores", "opus"},
         {"mp4", "mkv"},
         "the MP4 container holds no prores video",
         "x.mkv"},
        {"x.avi",
         {"h264", "opus"},
         {"mp4", "mkv"},
         "the AVI container holds no opus audio",
         "x.mp4"},
        // What streaming recorders write: VP9 would be stored as data, FLV takes no Opus.
        {"x.ts", {"vp9", ""}, {"webm"}, "the MPEG-TS container holds no vp9 video", "x.webm"},
        {"x.M2TS", {"vp9", ""}, {"webm"}, "the MPEG-TS container holds no vp9 video", "x.webm"},
        {"x.flv",
         {"h264", "opus"},
         {"mp4", "mkv"},
         "the FLV container holds no opus audio",
         "x.mp4"},
        {"x.ogv", {"vp9", ""}, {"webm"}, "the Ogg container holds no vp9 video", "x.webm"},
        {"x.gif", {"vp9", ""}, {"webm"}, "the GIF container holds no vp9 video", "x.webm"},
        // Not known to hold anything: named by the extension as given.
        {"x.Xyz",
         {"h264", "opus"},
         {"webm", "mp4"},
         ".Xyz names no container known to hold h264 video and opus audio",
         "x.mp4"},
        {"x",
         {"vp9", ""},
         {"webm"},
         "a name without an extension names no container known to hold vp9 video",
         "x.webm"},
        {"x.",
         {"vp9", ""},
         {"webm"},
         "a name without an extension names no container known to "
         "hold vp9 video",
         "x.webm"},
        {"x.mp4", {"vp9", "opus"}, {"mp4"}, "", ""},
        {"x.mkv", {"prores", "opus"}, {}, "", ""},
        {"x.TS", {"h264", "opus"}, {}, "", ""},
        {"x.ogg", {"theora", "opus"}, {}, "", ""},
        // A name whose only dot leads has no extension.
        {".webm",
         {"vp9", ""},
         {"webm"},
         "a name without an extension names no container known to hold vp9 video",
         ".webm.webm"},
    };
    for (const Case& c : cases) {
        const std::string output = dir / c.output;
        const Status checked = check_output_container(output, c.codecs, "W", c.fallbacks);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << c.output << ": " << checked.error();
            continue;
        }
        ASSERT_FALSE(checked) << c.output;
        EXPECT_EQ(checked.error(), fmt::format("{}: {}, which W; nothing was written. Hint: "
                                               "give --output {}",
                                               output, c.refusal, dir / c.works));
    }

    // An output that leads to a pipe names no container: its writer refuses it in its own words.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const UniqueFd read_end(ends[0]);
    const UniqueFd write_end(ends[1]);
    EXPECT_TRUE(check_output_container(fmt::format("/proc/self/fd/{}", write_end.get()),
                                       {"vp9", ""}, "W", {"webm"}));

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

// Each copy refused before any work fails with the real ffmpeg: its muxer refuses the picture, or
// what it writes reads back as no picture of that codec. Every other pair is left to be written
// and read back, the pairs recorders write among them.
TEST(Containers, CopiesRefusedUpFrontAreOnesFfmpegCannotWrite) {
    TempDir dir;
    struct Source {
        std::string codec;
        std::string file;
        std::vector<std::string> encode;
    };
    const std::vector<Source> sources = {
        {"vp8", "vp8.webm", {"-c:v", "libvpx", "-deadline", "realtime"}},
        {"vp9", "vp9.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"}},
        {"av1", "av1.webm", {"-c:v", "libaom-av1", "-cpu-used", "8"}},
        {"h264", "h264.mp4", {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"}},
        {"qtrle", "qtrle.mov", {"-c:v", "qtrle"}},
        {"utvideo", "utvideo.avi", {"-c:v", "utvideo"}},
    };
    const std::vector<std::string> extensions = {"webm", "ogv", "ivf", "gif",  "mov", "MOV",
                                                 "flv",  "mp4", "ts",  "m2ts", "mpg", "vob"};
    for (const Source& source : sources) {
        const std::string made = dir / source.file;
        std::vector<std::string> encode = {"-f", "lavfi", "-i",
                                           "testsrc2=size=64x48:rate=30:duration=0.2"};
        encode.insert(encode.end(), source.encode.begin(), source.encode.end());
        encode.push_back(made);
        std::string err;
        ASSERT_TRUE(ffmpeg(encode, &err)) << source.codec << ": " << err;
        for (const std::string& ext : extensions) {
            const std::string output = dir / fmt::format("copy-{}.{}", source.codec, ext);
            if (!copy_refusal(output, source.codec)) {
                continue;
            }
            const bool written = ffmpeg({"-i", made, "-map", "0:V:0", "-c", "copy", output}, &err);
            EXPECT_FALSE(written && codec_of(output, "V:0") == source.codec)
                << source.codec << " in ." << ext << " is refused, yet ffmpeg writes it";
            std::filesystem::remove(output);
        }
    }
    // A name without an extension names no format ffmpeg could pick.
    EXPECT_TRUE(copy_refusal(dir / "joined", "h264"));
    // Not known to fail: written, then judged by what reads back.
    for (const auto& [name, codec] :
         std::vector<std::pair<std::string, std::string>>{{"j.avi", "utvideo"},
                                                          {"j.mov", "qtrle"},
                                                          {"j.mxf", "dnxhd"},
                                                          {"j.nut", "ffv1"},
                                                          {"j.mpg", "mpeg1video"},
                                                          {"j.mpg", "h264"},
                                                          {"j.mkv", "qtrle"},
                                                          {"j.xyz", "vp9"},
                                                          {"j.webm", "vp9"},
                                                          {"j.ts", "h264"}}) {
        EXPECT_FALSE(copy_refusal(dir / name, codec)) << codec << " in " << name;
    }
}

} // namespace
} // namespace reelcut
