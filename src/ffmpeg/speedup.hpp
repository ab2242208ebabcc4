// The speed-up encode: one filter graph that cuts, speeds up and captions the marked sections,
// and the VP9 encode that runs it with a live progress line.
#pragma once

#include "ffmpeg/output_plan.hpp"
#include "file_io.hpp"
#include "markers.hpp"
#include "result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelcut {

// The caption font of the sped-up sections.
inline constexpr const char* kCaptionFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// `segments` sorted by start and clipped to [range_start, range_end], in seconds from the
// input's start (the encode's input offset puts ffmpeg's second 0 there); the graph reads the
// recording's picture, "[0:V:0]" (its first video stream that is no cover), and its output stream
// is "[out]". With `retimed_length`, the pieces read the video after constant_rate_chain has put
// it on the encode's grid over a timeline that long (media_tools.hpp): every piece then holds
// frames for its whole length, a still stretch included. Without it the pieces read the input's
// frames as they are.
std::string speedup_filter(const std::vector<Segment>& segments, std::uint32_t font_px,
                           bool no_overlay, double range_end, double range_start, double base_speed,
                           std::optional<double> retimed_length = std::nullopt);

// What the graph of the same arguments plays: the sum of its pieces, each at its speed (normal
// ones at the base speed), within the kept range.
OutputPlan speedup_plan(const std::vector<Segment>& segments, double range_end, double range_start,
                        double base_speed);

// Judges the finished scratch file before it replaces the output; its failure keeps the earlier
// output.
using WrittenCheck = std::function<Status(const std::string& written)>;

// The recording an encode reads: the file held since it was measured, and what "-itsoffset" puts
// before it so that ffmpeg's second 0 for it is its timeline's start (MediaSurvey::input_offset).
struct EncodeInput {
    const HeldFile& file;
    double offset = 0.0;
};

// Encodes `input` through `graph` into `output` (VP9, no audio), downscaled to at most
// `max_width` pixels wide unless it is 0. Progress goes to standard error at most once a second;
// `progress_total` (seconds) turns it into a percentage. The output is written beside and renamed
// into place once ffmpeg has finished it and `accept` (when given) agrees.
// Errors: "ffmpeg spawn failed: {}", "ffmpeg failed:\n{}" with the last 60 message lines, led by
// "ffmpeg was killed by signal {} ({})" when a signal ended it; an input refused for its reader
// (refused_input, media_tools.hpp); then those of `accept`.
Status run_speedup(const EncodeInput& input, const std::string& output, const std::string& graph,
                   std::optional<double> progress_total, std::uint32_t max_width,
                   const WrittenCheck& accept = {});

// Whether a line of ffmpeg's error output belongs in an error message (statistics, blank lines
// and the keyboard hint do not).
bool keep_stderr_line(std::string_view line);

} // namespace reelcut
