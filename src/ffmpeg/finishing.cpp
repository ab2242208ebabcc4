#include "ffmpeg/finishing.hpp"

#include "ffmpeg/media_tools.hpp"
#include "ffmpeg/output_plan.hpp"
#include "ffmpeg/probe.hpp"
#include "file_io.hpp"
#include "subprocess.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

namespace reelcut {
namespace {

// One line of a concat list. The demuxer reads '\'' inside a quoted path as an apostrophe, and
// resolves a relative path against the list's own directory (the temporary one), so relative
// paths are made absolute from ours; a path that begins with "/" is never read as a protocol
// either ("take:1.webm" would be). The bytes stay as they are: the file must be found.
std::string list_line(const std::string& path) {
    std::string line = "file '";
    std::string full = path;
    if (!path.starts_with('/')) {
        if (char* cwd = ::getcwd(nullptr, 0)) {
            full = fmt::format("{}/{}", cwd, path);
            std::free(cwd);
        }
    }
    for (char c : full) {
        if (c == '\'') {
            line += "'\\''";
        } else {
            line += c;
        }
    }
    line += "'\n";
    return line;
}

Status write_list(const std::string& path, const std::string& text) {
    if (Status written = write_whole_file(path, text); !written) {
        return fail(fmt::format("write concat list: {}", written.error()));
    }
    return {};
}

// Runs ffmpeg to completion; a non-zero exit or an output it could not finish becomes
// "<what>: <first error lines>".
Status run_ffmpeg(const std::vector<std::string>& args, std::string_view what,
                  std::size_t error_lines) {
    auto run = run_ffmpeg_captured(args);
    if (!run) {
        return fail(fmt::format("ffmpeg spawn failed: {}", run.error()));
    }
    if (!ffmpeg_completed(*run)) {
        return fail(
            fmt::format("{}: {}", what,
                        run_failure_detail("ffmpeg", run->status,
                                           first_error_lines(run->err, error_lines), "; ")));
    }
    return {};
}

// The joined video is held to the sum of its parts: `inputs` measured, then `extra` seconds.
Status judge_join(const std::string& written, const std::string& output,
                  const std::vector<std::string>& inputs, double extra = 0.0) {
    std::vector<double> lengths;
    for (const std::string& input : inputs) {
        auto seconds = probe_duration(input);
        if (!seconds) {
            return fail(fmt::format("measure {}: {}", lossy_utf8(input), seconds.error()));
        }
        lengths.push_back(*seconds);
    }
    const auto plan_of = [&](const std::vector<double>& pieces) {
        OutputPlan plan;
        for (const double seconds : pieces) {
            plan.add_piece(seconds, 1.0);
        }
        if (extra > 0.0) {
            plan.add_piece(extra, 1.0);
        }
        return plan;
    };
    // A join re-encoded through the concat filter holds each input's video alone.
    const auto video_only = [&]() -> std::optional<OutputPlan> {
        std::vector<double> video_lengths = lengths;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const auto video = probe_video_end(inputs[k]);
            if (!video) {
                return std::nullopt;
            }
            video_lengths[k] = std::min(video_lengths[k], *video);
        }
        return plan_of(video_lengths);
    };
    auto judged = judge_written_video(written, output, plan_of(lengths), video_only);
    return judged ? Status{} : fail(judged.error());
}

std::vector<std::string> concat_join_args(const std::string& list,
                                          const std::vector<std::string>& codec,
                                          const std::string& output) {
    std::vector<std::string> args = {"-y", "-loglevel", "error",           "-f", "concat", "-safe",
                                     "0",  "-i",        literal_path(list)};
    args.insert(args.end(), codec.begin(), codec.end());
    args.insert(args.end(), {"-an", literal_path(output)});
    return args;
}

std::vector<std::string> reencode_args() {
    std::vector<std::string> args = vp9_encoder_args();
    args.insert(args.end(), {"-pix_fmt", "yuv420p"});
    return args;
}

} // namespace

Status concat_videos(const std::vector<std::string>& inputs, const std::string& output) {
    if (inputs.empty()) {
        return fail("concat: no input videos");
    }
    std::string list;
    for (const std::string& input : inputs) {
        if (!path_exists(input)) {
            return fail(fmt::format("concat: input missing: {}", lossy_utf8(input)));
        }
        list += list_line(input);
    }
    if (Status distinct = refuse_overwriting_input(inputs, output); !distinct) {
        return distinct;
    }
    // Unique per call: the storyboard's concat route may run twice at once in one process.
    const auto list_file = unique_temp_path("tevo-reelcut-concat-list-", ".txt");
    if (!list_file) {
        return fail(list_file.error());
    }
    if (Status written = write_list(list_file->path(), list); !written) {
        return written;
    }
    return write_atomically(output, [&](const std::string& scratch) -> Status {
        if (Status joined = run_ffmpeg(concat_join_args(list_file->path(), {"-c", "copy"}, scratch),
                                       "ffmpeg concat failed", 10);
            !joined) {
            return joined;
        }
        return judge_join(scratch, output, inputs);
    });
}

Status check_still_length(double seconds) {
    if (!(seconds * kEncodeFrameRate >= 1.0) || std::isinf(seconds)) {
        return fail(fmt::format("--duration must be a number of seconds of at least one frame "
                                "(1/{} s), got {}",
                                kEncodeFrameRate, display_f64(seconds)));
    }
    return {};
}

Status append_still(const std::string& video, const std::string& image, const std::string& output,
                    double seconds) {
    if (Status length = check_still_length(seconds); !length) {
        return length;
    }
    if (Status distinct = refuse_overwriting_input({video, image}, output); !distinct) {
        return distinct;
    }
    auto size = probe_dimensions(video);
    if (!size) {
        return fail(size.error());
    }
    const auto still = unique_temp_path("tevo-reelcut-still-", ".webm");
    if (!still) {
        return fail(still.error());
    }
    const std::string fit = fmt::format(
        "scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:black,"
        "setsar=1",
        size->width, size->height);
    std::vector<std::string> encode = {"-y",
                                       "-loglevel",
                                       "error",
                                       "-loop",
                                       "1",
                                       "-framerate",
                                       std::to_string(kEncodeFrameRate),
                                       "-t",
                                       display_f64(seconds)};
    const std::vector<std::string> image_input = still_image_input(image);
    encode.insert(encode.end(), image_input.begin(), image_input.end());
    encode.insert(encode.end(), {"-vf", fit});
    const std::vector<std::string> codec = reencode_args();
    encode.insert(encode.end(), codec.begin(), codec.end());
    encode.insert(encode.end(), {"-an", literal_path(still->path())});
    if (Status encoded = run_ffmpeg(encode, "ffmpeg still encode failed", 5); !encoded) {
        return encoded;
    }

    const auto list_file = unique_temp_path("tevo-reelcut-concat-", ".txt");
    if (!list_file) {
        return fail(list_file.error());
    }
    if (Status written = write_list(list_file->path(), list_line(video) + list_line(still->path()));
        !written) {
        return written;
    }
    return write_atomically(output, [&](const std::string& scratch) -> Status {
        // A stream copy when the video is VP9 at the still's settings. Otherwise the join
        // re-encodes; the concat demuxer would decode the still with the video's decoder and
        // silently drop it after an H.264 video, so each file gets its own input and the concat
        // filter joins them.
        if (auto copied =
                run_ffmpeg_captured(concat_join_args(list_file->path(), {"-c", "copy"}, scratch));
            copied && ffmpeg_completed(*copied)) {
            // A copy that came out short (a still its decoder dropped) is re-encoded instead.
            if (Status judged = judge_join(scratch, output, {video}, seconds);
                judged || children_stopped()) {
                return judged;
            }
        }
        constexpr const char* kJoin =
            "[0:v]setsar=1[a];[1:v]setsar=1[b];[a][b]concat=n=2:v=1:a=0[out]";
        std::vector<std::string> join = {"-y",
                                         "-loglevel",
                                         "error",
                                         "-i",
                                         literal_path(video),
                                         "-i",
                                         literal_path(still->path()),
                                         "-filter_complex",
                                         kJoin,
                                         "-map",
                                         "[out]"};
        join.insert(join.end(), codec.begin(), codec.end());
        join.insert(join.end(), {"-an", literal_path(scratch)});
        if (Status joined = run_ffmpeg(join, "ffmpeg concat re-encode failed", 10); !joined) {
            return joined;
        }
        return judge_join(scratch, output, {video}, seconds);
    });
}

Status make_poster(const std::string& video, const std::string& image) {
    if (Status distinct = refuse_overwriting_input({video}, image); !distinct) {
        return distinct;
    }
    std::vector<std::string> args = {"-y",        "-loglevel", "error", "-i", literal_path(video),
                                     "-frames:v", "1",         "-q:v",  "3"};
    const auto& single = single_image_output_args();
    args.insert(args.end(), single.begin(), single.end());
    args.push_back(literal_path(image));
    return run_ffmpeg(args, "ffmpeg poster failed", 5);
}

} // namespace reelcut
