/*
 * Builds test media from ffmpeg's lavfi sources (a testsrc2 picture, a sine tone) and inspects
 * media through ffprobe and ffmpeg, each started by run_captured. Every path is passed with a
 * "file:" prefix. The makers report failure as a non-fatal gtest failure and return false; the
 * probes give NaN, an empty list, zeros or a null document instead of failing.
 */
#include "support/media_fixture.hpp"

#include "subprocess.hpp"
#include "support/test_support.hpp"

#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>

namespace reelcut::testing {
namespace {

// Every path is taken literally ("file:"), whatever its name holds.
bool run_ffmpeg(const std::vector<std::string>& args) {
    // -y overwrites an existing output, and the error log level keeps stderr to errors, so a
    // failure message carries only those.
    std::vector<std::string> full = {"-y", "-hide_banner", "-loglevel", "error"};
    full.insert(full.end(), args.begin(), args.end());
    auto run = run_captured("ffmpeg", full);
    if (!run) {
        ADD_FAILURE() << "ffmpeg did not start: " << run.error();
        return false;
    }
    if (!run->status.success()) {
        ADD_FAILURE() << "ffmpeg failed: " << run->err;
        return false;
    }
    return true;
}

} // namespace

bool make_clip(const std::string& path, const ClipSpec& spec) {
    // For a 320x180, 30 fps, 2 s spec this is "testsrc2=size=320x180:rate=30:duration=2"; audio,
    // when asked for, is a second input of the same length.
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     fmt::format("testsrc2=size={}x{}:rate={}:duration={}",
                                                 spec.width, spec.height, spec.fps, spec.seconds)};
    if (spec.audio) {
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 fmt::format("sine=frequency=440:duration={}", spec.seconds)});
    }
    args.insert(args.end(), {"-c:v", spec.codec, "-pix_fmt", "yuv420p"});
    // The fastest encoder settings for VP9 and x264; any other codec gets no extra options.
    if (spec.codec == "libvpx-vp9") {
        args.insert(args.end(), {"-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k"});
    } else if (spec.codec == "libx264") {
        args.insert(args.end(), {"-preset", "ultrafast"});
    }
    if (spec.audio) {
        // Opus goes with VP9 and AAC with every other video codec.
        args.insert(args.end(), {"-c:a", spec.codec == "libvpx-vp9" ? "libopus" : "aac"});
    }
    args.push_back("file:" + path);
    return run_ffmpeg(args);
}

bool make_quicktime_recording(const std::string& path, double seconds, int width, int height) {
    // A 60 fps source with frames from t=1 to t=2 dropped and variable frame rate kept, so the
    // file has a one-second hole in its timestamps; written as MOV with a 600 timescale and the
    // given stream handler names.
    return run_ffmpeg(
        {"-f",
         "lavfi",
         "-i",
         fmt::format("testsrc2=size={}x{}:rate=60:duration={}", width, height, seconds),
         "-f",
         "lavfi",
         "-i",
         fmt::format("sine=frequency=440:duration={}", seconds),
         "-vf",
         "select='not(between(t,1,2))'",
         "-fps_mode",
         "vfr",
         "-c:v",
         "libx264",
         "-preset",
         "ultrafast",
         "-pix_fmt",
         "yuv420p",
         "-c:a",
         "aac",
         "-video_track_timescale",
         "600",
         "-metadata:s:v:0",
         "handler_name=Core Media Video",
         "-metadata:s:a:0",
         "handler_name=Core Media Audio",
         "-f",
         "mov",
         "file:" + path});
}

bool make_streaming_recording(const std::string& path, double seconds, int width, int height) {
    std::vector<std::string> args = {
        "-f",       "lavfi",
        "-i",       fmt::format("testsrc2=size={}x{}:rate=30:duration={}", width, height, seconds),
        "-f",       "lavfi",
        "-i",       fmt::format("sine=frequency=440:duration={}", seconds),
        "-pix_fmt", "yuv420p"};
    // The extension picks the codecs: .ogv gets Theora and Vorbis, .ogg gets VP8 and Opus,
    // anything else gets x264 with a keyframe every 60 frames (2 s at 30 fps) and AAC.
    const std::string ext = std::filesystem::path(path).extension().string();
    if (ext == ".ogv") {
        args.insert(args.end(), {"-c:v", "libtheora", "-q:v", "7", "-c:a", "libvorbis"});
    } else if (ext == ".ogg") {
        args.insert(args.end(),
                    {"-c:v", "libvpx", "-deadline", "realtime", "-b:v", "500k", "-c:a", "libopus"});
    } else {
        args.insert(args.end(),
                    {"-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-c:a", "aac"});
    }
    args.push_back("file:" + path);
    return run_ffmpeg(args);
}

bool make_audio(const std::string& path, double seconds) {
    return run_ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=frequency=330:duration={}", seconds),
                       "-c:a", "libopus", "file:" + path});
}

bool make_image(const std::string& path, int width, int height) {
    // One frame, with -update 1 so the output name is taken as a single file.
    return run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}", width, height),
                       "-frames:v", "1", "-update", "1", "file:" + path});
}

nlohmann::json probe_json(const std::string& path) {
    auto run = run_captured("ffprobe", {"-v", "error", "-print_format", "json", "-show_format",
                                        "-show_streams", "file:" + path});
    if (!run || !run->status.success()) {
        return nullptr;
    }
    // Parsing without exceptions turns bad output into a discarded value, which like the null
    // above is no object, so the callers' is_object checks cover both.
    return nlohmann::json::parse(run->out, nullptr, false);
}

double probed_seconds(const std::string& path) {
    const auto info = probe_json(path);
    if (!info.is_object() || !info.contains("format") || !info["format"].contains("duration")) {
        return std::nan("");
    }
    // ffprobe gives the duration as a string, e.g. "2.000000" becomes 2.0.
    return std::stod(info["format"]["duration"].get<std::string>());
}

double decoded_seconds(const std::string& path) {
    // V:0 is the first video stream that is not an attached picture; each output line is
    // "pts_time,pkt_duration_time".
    auto run = run_captured("ffprobe",
                            {"-v", "error", "-select_streams", "V:0", "-show_entries",
                             "frame=pts_time,pkt_duration_time", "-of", "csv=p=0", "file:" + path});
    if (!run || !run->status.success()) {
        return std::nan("");
    }
    double end = std::nan("");
    for (const std::string& line : lines_of(run->out)) {
        const std::size_t comma = line.find(',');
        try {
            const double at = std::stod(line.substr(0, comma));
            // A frame without a usable duration counts as 1/30 s.
            double length = 1.0 / 30.0;
            if (comma != std::string::npos && line.compare(comma + 1, 3, "N/A") != 0) {
                length = std::stod(line.substr(comma + 1));
            }
            // The end is the latest pts plus duration, e.g. "1.966667,0.033333" ends at 2.0; with
            // no readable frame the result stays NaN.
            end = std::isnan(end) ? at + length : std::max(end, at + length);
        } catch (const std::exception&) {
            // N/A: a frame without a time shows nowhere
        }
    }
    return end;
}

namespace {

// The levels of the picture's frames, after `timing` (a filter chain ending in a comma, or "").
std::vector<int> plane_levels(const std::string& path, const std::string& timing,
                              const std::string& plane, const std::string& crop) {
    // Each frame is turned into yuv444p, cropped, reduced to one plane and area-scaled to 1x1, so
    // each frame yields one byte: the mean level of that plane in the crop. Passthrough keeps
    // every frame with no duplicates or drops.
    auto run = run_captured("ffmpeg", {"-nostdin", "-v", "error", "-i", "file:" + path, "-map",
                                       "0:V:0", "-vf",
                                       fmt::format("{}format=yuv444p,crop={},extractplanes={},"
                                                   "scale=1:1:flags=area",
                                                   timing, crop, plane),
                                       "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"});
    std::vector<int> levels;
    if (run && run->status.success()) {
        for (const char c : run->out) {
            levels.push_back(static_cast<unsigned char>(c));
        }
    }
    return levels;
}

} // namespace

std::vector<int> frame_levels(const std::string& path, const std::string& plane,
                              const std::string& crop) {
    // One level for each decoded frame, in decode order.
    return plane_levels(path, "", plane, crop);
}

std::vector<int> levels_over_time(const std::string& path, const std::string& plane,
                                  const std::string& crop) {
    // Resampling to 30 fps from time 0 makes entry i the picture at i/30 s, so a one-second hole
    // in the timestamps shows as about 30 repeats of the frame before it.
    return plane_levels(path, "fps=30:start_time=0,", plane, crop);
}

int stream_count(const std::string& path, const std::string& type) {
    // Counts streams whose codec_type equals `type`; 0 when probing fails.
    const auto info = probe_json(path);
    int count = 0;
    if (info.is_object() && info.contains("streams")) {
        for (const auto& stream : info["streams"]) {
            count += stream.value("codec_type", "") == type ? 1 : 0;
        }
    }
    return count;
}

std::pair<int, int> video_size(const std::string& path) {
    const auto info = probe_json(path);
    if (info.is_object() && info.contains("streams")) {
        for (const auto& stream : info["streams"]) {
            // Attached cover pictures are skipped; {0, 0} when no other video stream exists.
            const bool cover = stream.contains("disposition") &&
                               stream["disposition"].value("attached_pic", 0) == 1;
            if (stream.value("codec_type", "") == "video" && !cover) {
                return {stream.value("width", 0), stream.value("height", 0)};
            }
        }
    }
    return {0, 0};
}

PictureShape shown_shape(const std::string& path) {
    // A YUV4MPEG picture states its shape in words: "YUV4MPEG2 W320 H180 F30:1 Ip A4:3 ...", where
    // A0:0 means the pixel aspect is unknown, taken as square.
    auto run = run_captured("ffmpeg", {"-nostdin", "-v", "error", "-i", "file:" + path, "-map",
                                       "0:V:0", "-frames:v", "1", "-pix_fmt", "yuv444p", "-f",
                                       "yuv4mpegpipe", "pipe:1"});
    PictureShape shape;
    if (!run || !run->status.success()) {
        return shape;
    }
    // Only the header up to the first newline is read; words starting with other letters, such as
    // "YUV4MPEG2" or "F30:1", are ignored.
    const std::string head = run->out.substr(0, run->out.find('\n'));
    std::istringstream words(head);
    for (std::string word; words >> word;) {
        try {
            if (word[0] == 'W') {
                shape.width = std::stoi(word.substr(1));
            } else if (word[0] == 'H') {
                shape.height = std::stoi(word.substr(1));
            } else if (word[0] == 'A' && word != "A0:0") {
                shape.pixel_aspect_num = std::stoi(word.substr(1));
                shape.pixel_aspect_den = std::stoi(word.substr(word.find(':') + 1));
            }
        } catch (const std::exception&) {
            // An unreadable word is reported and the remaining words are still read.
            ADD_FAILURE() << "unreadable picture header: " << head;
        }
    }
    return shape;
}

std::pair<int, int> shown_size(const std::string& path) {
    const PictureShape shape = shown_shape(path);
    return {shape.width, shape.height};
}

std::vector<std::string> files_starting_with(const std::filesystem::path& dir,
                                             const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form makes a missing directory give an empty list instead of throwing; names
    // come in directory order, without their directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 is a prefix test.
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace reelcut::testing
