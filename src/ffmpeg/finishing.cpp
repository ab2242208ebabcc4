#include "ffmpeg/finishing.hpp"

#include "ffmpeg/media_survey.hpp"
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
#include <future>
#include <optional>
#include <unistd.h>

namespace reelcut {
namespace {

// One entry of a concat list: the file, and how long it lasts. The demuxer reads '\'' inside a
// quoted path as an apostrophe, and resolves a relative path against the list's own directory
// (the temporary one), so relative paths are made absolute from ours; a path that begins with "/"
// is never read as a protocol either ("take:1.webm" would be). The bytes stay as they are: the
// file must be found. The length is the file's measured timeline: left to itself, the demuxer
// starts the next file where the header's duration ends, which for a file whose clock starts late
// is its end time, not its length.
std::string list_entry(const std::string& path, double seconds) {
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
    line += fmt::format("'\nduration {:.6f}\n", seconds);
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

// Surveys every input before any work runs: a file that cannot be measured fails the join
// before anything is written. Side by side, as each survey is a tool start of its own.
Result<std::vector<MediaSurvey>> survey_inputs(const std::vector<std::string>& inputs) {
    constexpr std::size_t kAtOnce = 8;
    std::vector<MediaSurvey> surveys;
    for (std::size_t first = 0; first < inputs.size(); first += kAtOnce) {
        std::vector<std::future<Result<MediaSurvey>>> running;
        for (std::size_t k = first; k < std::min(inputs.size(), first + kAtOnce); ++k) {
            running.push_back(
                std::async(std::launch::async, [&, k] { return survey_media(inputs[k]); }));
        }
        for (std::size_t k = 0; k < running.size(); ++k) {
            auto survey = running[k].get();
            if (!survey) {
                return fail(
                    fmt::format("measure {}: {}", lossy_utf8(inputs[first + k]), survey.error()));
            }
            if (!survey->video) {
                return fail(fmt::format("{} has no video stream", lossy_utf8(inputs[first + k])));
            }
            surveys.push_back(std::move(*survey));
        }
    }
    return surveys;
}

// What a join by stream copy plays: each file's packets move on by its whole timeline (the list
// gives each file's length), and the last file ends with its video, the only stream kept.
OutputPlan copy_join_plan(const std::vector<MediaSurvey>& surveys) {
    OutputPlan plan;
    for (std::size_t k = 0; k < surveys.size(); ++k) {
        plan.add_piece(k + 1 < surveys.size() ? surveys[k].length() : surveys[k].video_length(),
                       1.0);
    }
    return plan;
}

// What a copy join of the surveyed clips could not show as they play, in playing order: a clip
// whose edit list hides packets (a trim by stream copy keeps the frames from the keyframe before
// its cut; copied, they would play, and a decoder that meets a clip's first shown frame without
// them breaks), or a clip whose video differs from the first's (ffmpeg copies unlike streams
// without a word, and the join breaks where the second begins; a joined file has one turn, so a
// clip turned otherwise plays on its side).
Status check_copy_join(const std::vector<std::string>& inputs,
                       const std::vector<MediaSurvey>& surveys) {
    constexpr std::string_view kProcessHint =
        "Hint: make every clip anew with `tevo-reelcut process` (the same --max-width for all; "
        "a markers file from `tevo-reelcut mark init` when nothing is to be sped up), so that all "
        "are VP9 at one size, and join those";
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (const std::size_t hidden = surveys[k].hidden_video_packets; hidden > 0) {
            return fail(fmt::format(
                "concat: {} stores {} video packet{} that its edit list hides (a clip trimmed by "
                "stream copy or cut in an editor keeps them), and a join without re-encoding "
                "cannot hide them: they would play, or break the video where it begins; nothing "
                "was written. {}",
                lossy_utf8(inputs[k]), hidden, hidden == 1 ? "" : "s", kProcessHint));
        }
        if (k == 0) {
            continue;
        }
        const VideoStreamFormat& first = *surveys[0].video;
        const VideoStreamFormat& next = *surveys[k].video;
        const std::string how = copy_mismatch(first, next);
        if (how.empty()) {
            continue;
        }
        VideoStreamFormat turned_alike = next;
        turned_alike.turn = first.turn;
        const bool only_turn = copy_mismatch(first, turned_alike).empty();
        return fail(fmt::format(
            "concat: {} does not match {} ({}), and joining them without re-encoding would {}; "
            "nothing was written. Hint: join clips that one recorder wrote alike, or run "
            "`tevo-reelcut process` on each with the same --max-width so that all are VP9 at one "
            "size, upright",
            lossy_utf8(inputs[k]), lossy_utf8(inputs[0]), how,
            only_turn ? "show one of them on its side" : "break the video where it begins"));
    }
    return {};
}

// A joined file has the display matrix its format can hold: Matroska and WebM hold none here,
// and clips turned alike would all play on their side.
Status check_turn_kept(const std::string& written, const std::string& output,
                       const PictureTurn& turn) {
    if (turn.matrix.empty() || !is_regular_file(written)) {
        return {};
    }
    auto kept = probe_picture_turn(written);
    if (!kept) {
        return fail(fmt::format("measure {}: {}", lossy_utf8(output), kept.error()));
    }
    if (*kept == turn) {
        return {};
    }
    return fail(fmt::format(
        "concat: {} cannot keep the clips' turn ({}): its format stores none, and the join would "
        "play on its side; nothing was written. Hint: write the join to an .mp4 or .mov file",
        lossy_utf8(output), turn.describe()));
}

Status judge_join(const std::string& written, const std::string& output, const OutputPlan& plan) {
    auto judged = judge_written_video(written, output, plan);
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
    for (const std::string& input : inputs) {
        if (!path_exists(input)) {
            return fail(fmt::format("concat: input missing: {}", lossy_utf8(input)));
        }
    }
    if (Status distinct = refuse_overwriting_input(inputs, output); !distinct) {
        return distinct;
    }
    auto surveys = survey_inputs(inputs);
    if (!surveys) {
        return fail("concat: " + surveys.error());
    }
    if (Status joinable = check_copy_join(inputs, *surveys); !joinable) {
        return joinable;
    }
    std::string list;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        list += list_entry(inputs[k], (*surveys)[k].length());
    }
    const OutputPlan plan = copy_join_plan(*surveys);
    // Unique per call: the storyboard's concat route may run twice at once in one process.
    const auto list_file = unique_temp_path("tevo-reelcut-concat-list-", ".txt");
    if (!list_file) {
        return fail(list_file.error());
    }
    if (Status written = write_list(list_file->path(), list); !written) {
        return written;
    }
    const PictureTurn& turn = (*surveys)[0].video->turn;
    return write_atomically(output, [&](const std::string& scratch) -> Status {
        if (Status joined = run_ffmpeg(concat_join_args(list_file->path(), {"-c", "copy"}, scratch),
                                       "ffmpeg concat failed", 10);
            !joined) {
            return joined;
        }
        if (Status kept = check_turn_kept(scratch, output, turn); !kept) {
            return kept;
        }
        return judge_join(scratch, output, plan);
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
    auto measured = survey_media(video);
    if (!measured) {
        return fail(measured.error());
    }
    if (!measured->video) {
        return fail(fmt::format("{} has no video stream", lossy_utf8(video)));
    }
    const MediaSurvey& recording = *measured;
    const VideoStreamFormat& format = *recording.video;
    const auto still = unique_temp_path("tevo-reelcut-still-", ".webm");
    if (!still) {
        return fail(still.error());
    }
    // Fitted in RGB: padding a 4:2:0 picture rounds its size down to even, which an odd-sized
    // recording (an odd-sized window) cannot take. Fitted to the picture as it is shown: ffmpeg
    // decodes a turned recording upright.
    const std::string fit =
        fmt::format("scale={0}:{1}:force_original_aspect_ratio=decrease,format=rgb24,"
                    "pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:black,setsar=1",
                    format.shown_width(), format.shown_height());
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
    const auto card = survey_media(still->path());

    // A stream copy only when the recording's video is what the still is (VP9 at its settings,
    // upright) and it shows every packet it stores: copied after another codec, the still plays
    // as garbage or not at all while ffmpeg reports success, and a copy would show what an edit
    // list hides. Anything else is re-encoded, the recording on the encode's grid over its whole
    // timeline, then the still. A still that cannot be measured is not copied either.
    const bool copyable = card && card->video && recording.hidden_video_packets == 0 &&
                          copy_mismatch(format, *card->video).empty();
    OutputPlan plan;
    plan.add_piece(recording.length(), 1.0);
    plan.add_piece(seconds, 1.0);
    // Made only for a copy: the re-encode reads each file as an input of its own.
    std::optional<ScratchFile> list_file;
    if (copyable) {
        auto made = unique_temp_path("tevo-reelcut-concat-", ".txt");
        if (!made) {
            return fail(made.error());
        }
        if (Status written =
                write_list(made->path(), list_entry(video, recording.length()) +
                                             list_entry(still->path(), card->length()));
            !written) {
            return written;
        }
        list_file.emplace(std::move(*made));
    }
    return write_atomically(output, [&](const std::string& scratch) -> Status {
        if (list_file) {
            if (auto copied = run_ffmpeg_captured(
                    concat_join_args(list_file->path(), {"-c", "copy"}, scratch));
                copied && ffmpeg_completed(*copied)) {
                if (Status judged = judge_join(scratch, output, plan);
                    judged || children_stopped()) {
                    return judged;
                }
            }
        }
        // Each file its own input, joined by the concat filter: the concat demuxer would decode
        // the still with the recording's decoder.
        const std::string join_graph =
            fmt::format("[0:v]{},setsar=1[a];[1:v]setsar=1[b];[a][b]concat=n=2:v=1:a=0[out]",
                        constant_rate_chain(recording.length()));
        std::vector<std::string> join = {"-y",
                                         "-loglevel",
                                         "error",
                                         "-i",
                                         literal_path(video),
                                         "-i",
                                         literal_path(still->path()),
                                         "-filter_complex",
                                         join_graph,
                                         "-map",
                                         "[out]"};
        join.insert(join.end(), codec.begin(), codec.end());
        join.insert(join.end(), {"-an", literal_path(scratch)});
        if (Status joined = run_ffmpeg(join, "ffmpeg concat re-encode failed", 10); !joined) {
            return joined;
        }
        return judge_join(scratch, output, plan);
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
