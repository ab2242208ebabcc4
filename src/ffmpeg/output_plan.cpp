#include "ffmpeg/output_plan.hpp"

#include "ffmpeg/media_survey.hpp"
#include "ffmpeg/media_tools.hpp"
#include "ffmpeg/probe.hpp"
#include "file_io.hpp"
#include "subprocess.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace reelcut {

void OutputPlan::add_piece(double source_seconds, double speed) {
    if (!(speed > 0.0)) {
        return; // no length anyone can plan for; ffmpeg judges such a graph itself
    }
    const double played = std::max(source_seconds, 0.0) / speed;
    seconds += played;
    tolerance += std::min(played, 1.0 / (kEncodeFrameRate * speed));
}

Status check_not_stopped(const std::string& output) {
    if (children_stopped()) {
        return fail(fmt::format("stopped before finishing: {} is left as it was", output));
    }
    return {};
}

Result<double> judge_written_video(const std::string& written, const std::string& output,
                                   const OutputPlan& plan) {
    // A stop taken while ffmpeg ran.
    if (Status running = check_not_stopped(output); !running) {
        return fail(running.error());
    }
    if (!is_regular_file(written)) {
        return plan.seconds;
    }
    const auto kept = [&] {
        const bool earlier = written != output && path_exists(output);
        return earlier ? fmt::format("the earlier {} is kept", output)
                       : fmt::format("{} is not written", output);
    };
    auto file = HeldFile::open_regular(written);
    auto picture = file ? probe_picture_codec(*file) : fail(file.error());
    if (!picture) {
        return fail(fmt::format("measure {}: {}", output, picture.error()));
    }
    if (picture->empty()) {
        return fail(fmt::format("ffmpeg wrote no picture that can be read back: ffprobe finds no "
                                "video stream in what was written; {}",
                                kept()));
    }
    auto seconds = probe_duration(written);
    if (!seconds) {
        return fail(fmt::format("measure {}: {}", output, seconds.error()));
    }
    if (*seconds >= plan.seconds - plan.tolerance) {
        return *seconds;
    }
    return fail(fmt::format("ffmpeg stopped early: wrote {:.1f} s of the planned {:.1f} s; {}",
                            *seconds, plan.seconds, kept()));
}

} // namespace reelcut
