/*
 * Judges a file that ffmpeg wrote against an OutputPlan, whose length and tolerance add_piece
 * builds up piece by piece. judge_written_video runs its checks in a fixed order: no stop was
 * taken, the path is a regular file, a picture reads back in the planned codec, its probed length
 * reaches the plan less the tolerance, and, for a copied picture, enough frames are there.
 * count_frames chooses between the packets that survey_media counts and a full decode by ffprobe.
 * Each failure ends by saying what became of the output.
 */
#include "ffmpeg/output_plan.hpp"

#include "ffmpeg/containers.hpp"
#include "ffmpeg/media_survey.hpp"
#include "ffmpeg/media_tools.hpp"
#include "ffmpeg/probe.hpp"
#include "file_io.hpp"
#include "number_syntax.hpp"
#include "subprocess.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>

namespace reelcut {

// Worked example: 2 s of source at speed 2 plays 1 s and adds min(1, 1/60) = 1/60 s of tolerance;
// a 0.01 s piece at speed 1 adds only 0.01 s, because the minimum caps the frame at the piece's
// own length. A negative source length counts as 0.
void OutputPlan::add_piece(double source_seconds, double speed) {
    // Written as a negation so that a NaN speed returns here as well as zero and negative ones.
    if (!(speed > 0.0)) {
        return; // no length anyone can plan for; ffmpeg judges such a graph itself
    }
    const double played = std::max(source_seconds, 0.0) / speed;
    seconds += played;
    tolerance += std::min(played, 1.0 / (kEncodeFrameRate * speed));
}

namespace {

// `decoded` records whether the count came from a full decode or from stored packets; the
// shortfall message says "decodes to" or "stores" by it.
struct FrameCount {
    std::size_t frames = 0;
    bool decoded = false;
};

// The frames the picture of `file`, written under `name`, plays: its shown packets where the
// table of containers names the container of `name` for `codec`, else the frames its whole
// picture decodes to.
Result<FrameCount> count_frames(const HeldFile& file, const std::string& name,
                                const std::string& codec) {
    // Stored packets are trusted only for a name and codec that the container table vouches for.
    if (container_names(name, {codec, ""})) {
        auto survey = survey_media(file);
        if (!survey) {
            return fail(survey.error());
        }
        return FrameCount{survey->video_frames, false};
    }
    // Otherwise ffprobe decodes the whole first video stream and prints nb_read_frames; only the
    // first line is parsed, and any text that is not an unsigned number fails.
    auto text = ffprobe_query(file.path(), {"-select_streams", "V:0", "-count_frames",
                                            "-show_entries", "stream=nb_read_frames"});
    if (!text) {
        return fail(text.error());
    }
    const auto frames = parse_unsigned(text->substr(0, text->find('\n')), SIZE_MAX);
    if (!frames) {
        return fail(fmt::format("ffprobe counts no frames in what was written ({})", *text));
    }
    return FrameCount{static_cast<std::size_t>(*frames), true};
}

} // namespace

Status check_not_stopped(const std::string& output) {
    if (children_stopped()) {
        return fail(fmt::format("stopped before finishing: {} is left as it was", output));
    }
    return {};
}

// The stop check comes first, so output that a stopped tool left short is reported as stopped, not
// as a short file.
Result<double> judge_written_video(const std::string& written, const std::string& output,
                                   const OutputPlan& plan) {
    // A stop taken while ffmpeg ran.
    if (Status running = check_not_stopped(output); !running) {
        return fail(running.error());
    }
    // A device such as a pipe cannot be probed, so it passes at the planned length.
    if (!is_regular_file(written)) {
        return plan.seconds;
    }
    const auto kept = [&] {
        // There is an earlier output to keep only when the scratch path differs from the output
        // and the output exists.
        const bool earlier = written != output && path_exists(output);
        return earlier ? fmt::format("the earlier {} is kept", output)
                       : fmt::format("{} is not written", output);
    };
    auto file = HeldFile::open_regular(written);
    auto picture = file ? probe_picture_codec(*file) : fail(file.error());
    // When a copy's codec was planned and no stop explains it, an unreadable picture is reported
    // as such; an encode or a stopped run gets the plain measure error below.
    if (!picture && !plan.codec.empty() && !children_stopped()) {
        // Its first line: ffprobe repeats itself for every stream it looks into.
        return fail(fmt::format("ffmpeg wrote no {} picture that can be read back: {}; {}",
                                plan.codec, first_error_lines(picture.error(), 1), kept()));
    }
    if (!picture) {
        return fail(fmt::format("measure {}: {}", output, picture.error()));
    }
    // An empty codec name means ffprobe found no video stream.
    if (picture->empty()) {
        return fail(fmt::format("ffmpeg wrote no picture that can be read back: ffprobe finds no "
                                "video stream in what was written; {}",
                                kept()));
    }
    if (!plan.codec.empty() && *picture != plan.codec) {
        return fail(fmt::format("ffmpeg wrote no {} picture that can be read back: ffprobe reads "
                                "back {} video in what was written; {}",
                                plan.codec, *picture, kept()));
    }
    auto seconds = probe_duration(written);
    if (!seconds) {
        return fail(fmt::format("measure {}: {}", output, seconds.error()));
    }
    // Worked example: a plan of 10 s with a tolerance of 0.6 s passes 9.4 s and fails 9.3 s.
    if (*seconds < plan.seconds - plan.tolerance) {
        return fail(fmt::format("ffmpeg stopped early: wrote {:.1f} s of the planned {:.1f} s; {}",
                                *seconds, plan.seconds, kept()));
    }
    if (plan.frames) {
        auto counted = count_frames(*file, written, plan.codec);
        if (!counted) {
            // A stop may have been taken while the frames were being counted, so it is checked
            // again before the count's failure is blamed on the file.
            if (Status running = check_not_stopped(output); !running) {
                return fail(running.error());
            }
            return fail(fmt::format("ffmpeg wrote no {} picture that can be read back: {}; {}",
                                    plan.codec, first_error_lines(counted.error(), 1), kept()));
        }
        // Only too few frames fail; more frames than planned pass.
        if (counted->frames < *plan.frames) {
            return fail(fmt::format("ffmpeg wrote a picture short of frames: what was written "
                                    "{} {} of the {} frames planned; {}",
                                    counted->decoded ? "decodes to" : "stores", counted->frames,
                                    *plan.frames, kept()));
        }
    }
    // The measured length, not the planned one, is what the caller gets.
    return *seconds;
}

} // namespace reelcut
