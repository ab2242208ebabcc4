#include "main/process_command.hpp"

#include "ffmpeg/containers.hpp"
#include "ffmpeg/media_survey.hpp"
#include "ffmpeg/media_tools.hpp"
#include "ffmpeg/output_plan.hpp"
#include "ffmpeg/speedup.hpp"
#include "file_io.hpp"
#include "number_syntax.hpp"
#include "terminal.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace reelcut {
namespace {

std::string dim_line(std::string_view text) {
    return fmt::format("{}{}{}", ansi::dim, text, ansi::reset);
}

// Width / 30, kept between 20 and 80 pixels.
std::uint32_t caption_font_px(std::uint32_t width) {
    const double px = std::trunc(static_cast<double>(width) / 30.0);
    return static_cast<std::uint32_t>(std::clamp(px, 20.0, 80.0));
}

// The trim option's value: "auto", or a number of seconds.
struct TrimValue {
    bool automatic = false;
    double seconds = 0.0;
};

Result<TrimValue> read_trim(const std::string& text, std::string_view option) {
    if (text == "auto") {
        return TrimValue{true, 0.0};
    }
    auto seconds = parse_float(text);
    if (!seconds) {
        return fail(fmt::format("{} must be 'auto' or a number of seconds, got '{}': {}", option,
                                text, seconds.error()));
    }
    return TrimValue{false, *seconds};
}

Result<double> apply_trim_start(const std::optional<std::string>& option,
                                std::vector<Segment>& segments) {
    if (!option) {
        return 0.0;
    }
    auto value = read_trim(*option, "--trim-start");
    if (!value) {
        return fail(value.error());
    }
    double trim_start = value->seconds;
    if (value->automatic) {
        trim_start = segments.empty() ? 0.0 : std::max(segments.front().start - 2.0, 0.0);
    }
    if (trim_start > 0.0) {
        print_info(dim_line(fmt::format(
            "--trim-start {}: cutting {:.1f}s off the front of the video", *option, trim_start)));
        retain_segments_ending_after(segments, trim_start);
        for (Segment& segment : segments) {
            segment.start = std::max(segment.start, trim_start);
        }
    }
    return trim_start;
}

Result<double> apply_trim_end(const std::optional<std::string>& option, double duration,
                              std::vector<Segment>& segments) {
    if (!option) {
        return duration;
    }
    auto value = read_trim(*option, "--trim-end");
    if (!value) {
        return fail(value.error());
    }
    double trim_end;
    if (value->automatic) {
        trim_end = segments.empty() ? duration : std::min(segments.back().end + 4.0, duration);
    } else {
        trim_end = std::isnan(value->seconds) ? duration : std::min(value->seconds, duration);
    }
    if (trim_end < duration - 0.001) {
        print_info(dim_line(
            fmt::format("--trim-end {}: cutting {:.1f}s off the end of the video (ends at {:.1f}s)",
                        *option, duration - trim_end, trim_end)));
        retain_segments_starting_before(segments, trim_end);
        for (Segment& segment : segments) {
            segment.end = std::min(segment.end, trim_end);
        }
    }
    return trim_end;
}

// Beside the input (the file that /dev/stdin leads to, not /dev), under its extension where that
// container is known to hold VP9; else as WebM, as for an input without one: a QuickTime .mov
// or a streaming recorder's .ts or .flv holds none.
Result<std::string> default_fast_output(const std::string& input) {
    auto beside = path_to_write_beside(input, "the default output");
    if (!beside) {
        return fail(beside.error());
    }
    return container_refusal(*beside, kEncodedPicture)
               ? default_output_path(*beside, "fast", "webm")
               : default_output_path(*beside, "fast");
}

// What ffmpeg's muxer or the final rename would refuse only once the whole encode has run.
Status check_output(const std::string& output) {
    if (Status holds = check_output_container(output, kEncodedPicture, "process writes", {"webm"});
        !holds) {
        return holds;
    }
    return check_name_length(output, "give a shorter --output path");
}

void list_segments(const std::vector<Segment>& segments) {
    if (segments.empty()) {
        print_info(fmt::format("{}no speedup segments, copying input to output unchanged{}",
                               ansi::yellow, ansi::reset));
        return;
    }
    print_info(dim_line(fmt::format("{} speedup segments to process", segments.size())));
    for (const Segment& segment : segments) {
        const double length = segment.end - segment.start;
        print_info(fmt::format("  - {:6.1f}s @ {:>3}x: \"{}\"  ->  {:.1f}s", length, segment.speed,
                               display_path(segment.label), length / segment.speed));
    }
}

} // namespace

void retain_segments_ending_after(std::vector<Segment>& segments, double t) {
    std::erase_if(segments, [t](const Segment& s) { return !(s.end > t + 0.001); });
}

void retain_segments_starting_before(std::vector<Segment>& segments, double t) {
    std::erase_if(segments, [t](const Segment& s) { return !(s.start < t - 0.001); });
}

bool cmp_segment_start(const Segment& a, const Segment& b) {
    return a.start < b.start;
}

Status run_process(const ProcessArgs& args) {
    if (!path_exists(args.input)) {
        return fail(fmt::format("input file not found: {}. Hint: check the path with ls",
                                display_path(args.input)));
    }
    // Opened once: what is measured is what is encoded, whatever the path names meanwhile.
    auto input = HeldFile::open_regular(args.input);
    if (!input) {
        return fail(input.error());
    }
    auto parsed = read_events(args.markers).and_then(parse_segments);
    if (!parsed) {
        return fail(parsed.error());
    }
    for (const std::string& warning : parsed->warnings) {
        print_warn(warning);
    }
    std::vector<Segment> segments = std::move(parsed->segments);
    auto chosen = args.output ? Result<std::string>(*args.output) : default_fast_output(args.input);
    if (!chosen) {
        return fail(chosen.error());
    }
    const std::string output = std::move(*chosen);
    if (Status writable = check_output(output); !writable) {
        return writable;
    }
    for (Segment& segment : segments) {
        if (segment.speed > args.max_speed) {
            print_warn(fmt::format("capping segment '{}' speed from {}x to {}x", segment.label,
                                   segment.speed, args.max_speed));
            segment.speed = args.max_speed;
        }
    }

    // One read of the packets gives the length that plays, the frame size and how the frames
    // fall: the header's duration may be missing, or an end time rather than a length, and a
    // trimmed clip stores packets that it never shows.
    auto survey = survey_media(*input);
    if (!survey) {
        return fail(survey.error());
    }
    if (!survey->video) {
        return fail(fmt::format("{} has no video stream. Hint: check the file with ffprobe",
                                display_path(args.input)));
    }
    // Sizes as the picture is shown: ffmpeg turns a phone's frames upright as it decodes them.
    const std::uint32_t width = survey->video->shown_width();
    const std::uint32_t height = survey->video->shown_height();
    const double duration = survey->length();
    const std::uint32_t font_px = caption_font_px(width);
    print_info(dim_line(
        fmt::format("input: {}x{} {:.1f}s, caption font {}px", width, height, duration, font_px)));

    // Left open while recording: runs to the end, at the recorded speed (after the cap).
    for (const UnclosedStart& open : parsed->unclosed) {
        print_warn(fmt::format("unclosed speedup_start '{}' will end at end-of-video ({:.1f}s)",
                               open.label, duration));
        segments.push_back(Segment{open.label, open.start, duration, open.speed});
    }
    if (segments.size() >= 2) {
        std::stable_sort(segments.begin(), segments.end(), cmp_segment_start);
    }

    auto trim_start = apply_trim_start(args.trim_start, segments);
    if (!trim_start) {
        return fail(trim_start.error());
    }
    auto trim_end = apply_trim_end(args.trim_end, duration, segments);
    if (!trim_end) {
        return fail(trim_end.error());
    }
    // Trims that leave nothing would otherwise encode the whole input while claiming to cut it;
    // less than a frame gives an output with no frame at all, or a one-frame "success".
    const double kept_from = *trim_start > 0.0 ? *trim_start : 0.0; // NaN keeps everything
    if ((args.trim_start || args.trim_end) && duration > 0.001 &&
        !((*trim_end - kept_from) * kEncodeFrameRate >= 1.0)) {
        return fail(fmt::format(
            "--trim-start and --trim-end leave nothing of the video: it would start at {:.1f}s "
            "and end at {:.1f}s. Hint: --trim-end is a time on the input's timeline, not a length",
            kept_from, *trim_end));
    }
    list_segments(segments);

    // NaN is no speed either.
    if (!(args.base_speed >= 0.5 && args.base_speed <= 10.0)) {
        return fail(
            fmt::format("--base-speed must be in [0.5, 10], got {}", display_f64(args.base_speed)));
    }
    if (std::abs(args.base_speed - 1.0) > 0.001) {
        print_info(dim_line(fmt::format(
            "--base-speed {:.2f}: applying global {:.2f}x speedup to all unmarked sections",
            args.base_speed, args.base_speed)));
    }

    // A recording whose frames do not already cover its timeline (a still screen, a late first
    // frame, a last frame long before the end) is put on the encode's grid first.
    std::optional<double> retimed;
    if (!survey->video_fills_timeline(kEncodeFrameRate)) {
        retimed = duration;
    }
    const std::string graph = speedup_filter(segments, font_px, args.no_overlay, *trim_end,
                                             *trim_start, args.base_speed, retimed);
    print_info(dim_line(
        fmt::format("filter graph: {} chars, {} segments", graph.size(), segments.size() + 1)));
    if (args.max_width != 0 && width > args.max_width) {
        const double ratio = static_cast<double>(width) / args.max_width;
        print_info(
            dim_line(fmt::format("downscaling from {}px to {}px wide (~{:.0f}x faster encode)",
                                 width, args.max_width, ratio * ratio)));
    }
    print_info(fmt::format("{}running ffmpeg...{}", ansi::cyan, ansi::reset));

    // Judged before the rename, and measured once: after it nothing may fail, the output is in
    // place.
    const OutputPlan plan = speedup_plan(segments, *trim_end, *trim_start, args.base_speed);
    double output_duration = 0.0;
    const auto accept = [&](const std::string& written) -> Status {
        auto seconds = judge_written_video(written, output, plan);
        if (!seconds) {
            return fail(seconds.error());
        }
        output_duration = *seconds;
        return {};
    };
    if (Status encoded = run_speedup({*input, survey->input_offset()}, output, graph, *trim_end,
                                     args.max_width, accept);
        !encoded) {
        return encoded;
    }
    const double saved = duration - output_duration;
    const double percent = duration > 0.0 ? saved * 100.0 / duration : 0.0;
    // The OK line spans two lines: each printer call is one line, whose control bytes are masked.
    print_ok(in_cyan(output));
    print_info(
        fmt::format("  input:  {:.1f}s  →  output: {:.1f}s  ({:.1f}% shorter, {:.1f}s saved)",
                    duration, output_duration, percent, saved));
    return {};
}

} // namespace reelcut
