/*
 * Builds one ffmpeg filter graph that cuts the recording into normal stretches and sped-up
 * segments, retimes each piece and joins them with concat. It also computes the matching output
 * plan and runs the VP9 encode. for_each_piece drives both speedup_filter and speedup_plan, so the
 * graph and the plan always see the same pieces in the same order. run_speedup first refuses an
 * output that is the input, then encode writes into a scratch file that write_atomically renames
 * onto the output once accept agrees. While ffmpeg runs, its progress output feeds ProgressLine
 * and the last kept error lines are held for a failure message.
 */
#include "ffmpeg/speedup.hpp"

#include "ffmpeg/media_tools.hpp"
#include "file_io.hpp"
#include "line_splitter.hpp"
#include "number_syntax.hpp"
#include "subprocess.hpp"
#include "terminal.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <fmt/format.h>
#include <span>

namespace reelcut {
namespace {

// Linux refuses a single argument of 128 KiB or more (the terminating NUL counts).
constexpr std::size_t kMaxArgumentBytes = 128 * 1024 - 1;

// How many kept error lines a failure message carries; older ones are dropped as new ones arrive.
constexpr std::size_t kErrorTailLines = 60;

// The caption passes three parsers before it is drawn: drawtext's own expansion (backslash and
// "%" are special), the filter's option list (backslash, ":" and "'"), then the graph, where it
// sits inside '...' and only an apostrophe needs leaving and re-entering the quotes.
std::string escape_caption(std::string_view text) {
    const auto escape = [](std::string_view in, std::string_view special) {
        std::string out;
        out.reserve(in.size() + 8);
        for (char c : in) {
            if (special.find(c) != std::string_view::npos) {
                out += '\\';
            }
            out += c;
        }
        return out;
    };
    // Escaped innermost first: drawtext's characters, then the option list's. For example, "50%"
    // becomes "50\%" and then "50\\%", so each parser, unescaping in turn, hands "50%" on to
    // drawtext.
    const std::string option = escape(escape(text, "\\%"), "\\:'");
    std::string quoted;
    quoted.reserve(option.size() + 8);
    // Inside '...' an apostrophe closes the quote, is given escaped, and reopens it. For example,
    // "it's" is "it\'s" after option escaping and "it\'\''s" here.
    for (char c : option) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted;
}

// The recording's picture: its first video stream that is not an attached picture (a cover
// would otherwise be taken for it where it comes first).
constexpr std::string_view kPicture = "[0:V:0]";

// `source` is the stream label a piece reads: the picture, or one branch of the retimed video.
std::string retimed_trim(std::string_view source, double start, double end, double factor,
                         const std::string& label) {
    // setpts multiplies the restarted timestamps by `factor`. At factor 0.25, an 8 s span plays in
    // 2 s. Cut points are kept to milliseconds.
    return fmt::format("{}trim=start={:.3f}:end={:.3f},setpts={:.6f}*(PTS-STARTPTS)[{}]", source,
                       start, end, factor, label);
}

std::string normal_piece(std::string_view source, double start, double end, double base_speed,
                         const std::string& label) {
    // A base speed within 0.001 of 1 only restarts timestamps at zero. Any other speed retimes by
    // its inverse, so base speed 2 gives factor 0.5.
    if (std::abs(base_speed - 1.0) < 0.001) {
        return fmt::format("{}trim=start={:.3f}:end={:.3f},setpts=PTS-STARTPTS[{}]", source, start,
                           end, label);
    }
    return retimed_trim(source, start, end, 1.0 / base_speed, label);
}

std::string sped_up_piece(std::string_view source, const Segment& segment, std::uint32_t font_px,
                          bool no_overlay, const std::string& label) {
    // For example, speed 4 gives factor 0.25.
    const double factor = 1.0 / static_cast<double>(segment.speed);
    if (no_overlay) {
        return retimed_trim(source, segment.start, segment.end, factor, label);
    }
    // The caption reads "<speed>x SPEEDUP: <label>" and is escaped before it goes between quotes.
    // It is drawn centred, 80 px from the top, on a red box.
    const std::string caption =
        escape_caption(fmt::format("{}x SPEEDUP: {}", segment.speed, segment.label));
    return fmt::format(
        "{}trim=start={:.3f}:end={:.3f},setpts={:.6f}*(PTS-STARTPTS),drawtext=text='{}':"
        "fontfile={}:fontsize={}:fontcolor=white:box=1:boxcolor=red@0.85:boxborderw=20:"
        "x=(w-text_w)/2:y=80[{}]",
        source, segment.start, segment.end, factor, caption, kCaptionFont, font_px, label);
}

// The live progress line: at most one print a second, overwriting the previous one.
class ProgressLine {
  public:
    using Clock = std::chrono::steady_clock;
    // last_print_ starts at start_, so the first line appears no sooner than one second in.
    explicit ProgressLine(std::optional<double> total)
        : total_(total), start_(Clock::now()), last_print_(start_) {}

    void on_stdout_line(std::string_view line) {
        constexpr std::string_view key = "out_time_ms=";
        // Only the out_time_ms lines of ffmpeg's -progress output matter. Their value is divided
        // by a million, so it is read as microseconds.
        if (line.substr(0, key.size()) != key) {
            return;
        }
        auto micros = parse_signed(trim_ascii_whitespace(line.substr(key.size())));
        if (!micros) {
            return; // N/A before the first frame is out
        }
        const auto now = Clock::now();
        if (now - last_print_ < std::chrono::seconds(1)) {
            return;
        }
        last_print_ = now;
        const double encoded = static_cast<double>(*micros) / 1'000'000.0;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        // Without a known total, only the encoded and elapsed seconds are shown.
        if (!total_) {
            write_fd(2, fmt::format("\r{}  {}{:.0f}s{} encoded  {}{:.0f}s elapsed{}",
                                    ansi::erase_line, ansi::cyan, encoded, ansi::reset, ansi::dim,
                                    elapsed, ansi::reset));
            return;
        }
        const double total = *total_;
        // Under 0.1 s encoded, or with a total under 0.1 s, no line is printed.
        if (!(encoded > 0.1 && total > 0.1)) {
            return;
        }
        // Worked example: with a total of 120 s and 30 s encoded after 10 s, this prints 25%, 3.0x
        // speed and ~30s remaining. The percentage is capped at 100.
        const double percent = std::min(encoded / total * 100.0, 100.0);
        const double speed = encoded / elapsed;
        // A speed of 0.01x or less gives no estimate, only 0.
        const double remaining = speed > 0.01 ? (total - encoded) / speed : 0.0;
        write_fd(2, fmt::format("\r{}  {}{:.0f}%{}  {:.0f}s/{:.0f}s encoded  {}{:.1f}x speed  "
                                "~{:.0f}s remaining{}",
                                ansi::erase_line, ansi::cyan, percent, ansi::reset, encoded, total,
                                ansi::dim, speed, remaining, ansi::reset));
    }

    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  private:
    std::optional<double> total_;
    Clock::time_point start_;
    Clock::time_point last_print_;
};

} // namespace

namespace {

// The graph's pieces in order: a normal stretch (no segment) or one sped-up segment. Gaps of
// 0.001 s or less get no piece; overlapping segments each get their own.
template <class OnPiece>
void for_each_piece(const std::vector<Segment>& segments, double range_end, double range_start,
                    OnPiece&& on_piece) {
    // The cursor starts at range_start, clamped to zero. Note that range_end comes before
    // range_start in the parameters. Worked example: segments [10,20] and [20.0005,30] over 0..40
    // give normal 0–10, sped 10–20, sped 20.0005–30 and normal 30–40; the 0.0005 s gap gets no
    // piece.
    double cursor = range_start > 0.0 ? range_start : 0.0;
    for (const Segment& segment : segments) {
        if (segment.start - cursor > 0.001) {
            on_piece(cursor, segment.start, nullptr);
        }
        on_piece(segment.start, segment.end, &segment);
        cursor = segment.end;
    }
    if (range_end - cursor > 0.001) {
        on_piece(cursor, range_end, nullptr);
    }
}

} // namespace

std::string speedup_filter(const std::vector<Segment>& segments, std::uint32_t font_px,
                           bool no_overlay, double range_end, double range_start, double base_speed,
                           std::optional<double> retimed_length) {
    // Retimed, the video passes the grid once and is split among the pieces; the picture named by
    // several pieces is split by ffmpeg itself.
    const auto source = [&](std::size_t piece) {
        // Retimed, piece n reads its own branch [s<n>] of the split. Otherwise every piece reads
        // the picture directly.
        return retimed_length ? fmt::format("[s{}]", piece) : std::string(kPicture);
    };
    std::string pieces;
    std::string inputs;
    std::size_t count = 0;
    for_each_piece(
        segments, range_end, range_start, [&](double start, double end, const Segment* segment) {
            const std::string label = fmt::format("v{}", count);
            pieces += segment != nullptr
                          ? sped_up_piece(source(count), *segment, font_px, no_overlay, label)
                          : normal_piece(source(count), start, end, base_speed, label);
            pieces += ';';
            inputs += fmt::format("[{}]", label);
            ++count;
        });
    if (!retimed_length) {
        // With no pieces at all, the picture is copied through to [out] unchanged.
        return count == 0 ? fmt::format("{}copy[out]", kPicture)
                          : fmt::format("{}{}concat=n={}:v=1:a=0[out]", pieces, inputs, count);
    }
    std::string graph = std::string(kPicture) + constant_rate_chain(*retimed_length);
    if (count == 0) {
        return graph + "[out]";
    }
    // The graph splits only for more than one piece; a single piece takes the chain's output as
    // [s0]. For 3 pieces the head reads "[0:V:0]<chain>,split=3[s0][s1][s2]".
    if (count > 1) {
        graph += fmt::format(",split={}", count);
    }
    for (std::size_t piece = 0; piece < count; ++piece) {
        graph += source(piece);
    }
    return fmt::format("{};{}{}concat=n={}:v=1:a=0[out]", graph, pieces, inputs, count);
}

OutputPlan speedup_plan(const std::vector<Segment>& segments, double range_end, double range_start,
                        double base_speed) {
    OutputPlan plan;
    // A trim keeps only what the input holds: nothing before its start or past the kept range.
    const double from = range_start > 0.0 ? range_start : 0.0;
    for_each_piece(segments, range_end, range_start,
                   [&](double start, double end, const Segment* segment) {
                       const double speed =
                           segment != nullptr ? static_cast<double>(segment->speed) : base_speed;
                       // Each length is clipped to the kept range. For example, a segment 5–50 s
                       // in a range ending at 40 s counts 35 s at its speed.
                       plan.add_piece(std::min(end, range_end) - std::max(start, from), speed);
                   });
    return plan;
}

bool keep_stderr_line(std::string_view line) {
    // Blank lines, the frame= and size= statistics lines and the "Press [q]" hint are left out.
    return !line.empty() && !line.starts_with("frame=") && !line.starts_with("size=") &&
           !line.starts_with("Press [q]");
}

namespace {

Status encode(const EncodeInput& input, const std::string& output, const std::string& graph,
              std::optional<double> progress_total, std::uint32_t max_width) {
    std::string filter = graph;
    // The graph's [out] is renamed [pre] and a scale step is appended. min(max_width, iw) never
    // enlarges, and -2 keeps the aspect ratio with an even height, so 1920x1080 at max_width 1280
    // becomes 1280x720.
    if (max_width != 0) {
        filter = replace_all(std::move(filter), "[out]", "[pre]");
        filter = fmt::format("{};[pre]scale='min({},iw)':-2[out]", filter, max_width);
    }

    std::vector<std::string> args = {"-nostdin", "-y"};
    // Placed before the input's own arguments, so the offset applies to that input.
    if (input.offset != 0.0) {
        args.insert(args.end(), {"-itsoffset", fmt::format("{:.6f}", input.offset)});
    }
    const auto given = media_input_args(input.file.path());
    args.insert(args.end(), given.begin(), given.end());
    // A graph of thousands of sections outgrows one argument; ffmpeg then reads it from a file.
    std::optional<ScratchFile> script;
    // The script's ScratchFile stays alive until encode returns, and its destructor removes the
    // file after ffmpeg has read it.
    if (filter.size() > kMaxArgumentBytes) {
        auto made = unique_temp_path("tevo-reelcut-filter-", ".txt");
        if (!made) {
            return fail(made.error());
        }
        script.emplace(std::move(*made));
        if (Status written = write_whole_file(script->held_path(), filter); !written) {
            return fail(fmt::format("write filter script {}: {}", script->path(), written.error()));
        }
        args.insert(args.end(), {"-filter_complex_script", literal_path(script->held_path())});
    } else {
        args.insert(args.end(), {"-filter_complex", filter});
    }
    args.insert(args.end(), {"-map", "[out]"});
    const auto& vp9 = vp9_encoder_args();
    args.insert(args.end(), vp9.begin(), vp9.end());
    // -an drops audio. -progress pipe:1 sends key=value lines to standard output, where
    // ProgressLine reads them.
    args.insert(args.end(), {"-an", "-progress", "pipe:1", literal_path(output)});

    ProgressLine progress(progress_total);
    LineSplitter out_lines("\n");
    // Error output is split on "\r" too, since ffmpeg ends its statistics lines with a carriage
    // return.
    LineSplitter err_lines("\r\n");
    std::deque<std::string> tail; // only the last kept lines: statistics can run to megabytes
    bool unfinished = false;
    const auto keep = [&](std::string_view line) {
        // Every error line is checked for an unfinished-output report, including the lines that
        // are not kept.
        unfinished = unfinished || reports_unfinished_output(line);
        const std::string text = lossy_utf8(line);
        if (keep_stderr_line(text)) {
            tail.push_back(text);
            if (tail.size() > kErrorTailLines) {
                tail.pop_front();
            }
        }
    };
    const auto on_out_line = [&](std::string_view line) { progress.on_stdout_line(line); };
    // The same options that start ffmpeg are passed on to the failure-text helpers, so they can
    // name the inherited files.
    const SpawnOptions started = with_held_files(args, {});
    auto status = run_streaming(
        "ffmpeg", args, [&](std::string_view chunk) { out_lines.feed(chunk, on_out_line); },
        [&](std::string_view chunk) { err_lines.feed(chunk, keep); }, started);
    if (!status) {
        return fail(fmt::format("ffmpeg spawn failed: {}", status.error()));
    }
    // finish flushes a last line that had no terminator.
    out_lines.finish(on_out_line);
    err_lines.finish(keep);
    // Ends the progress line so that later output starts on a fresh line.
    write_fd(2, "\n");
    // An exit of 0 still fails when ffmpeg reported its output unfinished.
    if (status->success() && !unfinished) {
        write_fd(2, fmt::format("  {}done{} in {:.0f}s\n", ansi::green, ansi::reset,
                                progress.elapsed()));
        return {};
    }
    std::string lines;
    for (std::size_t k = 0; k < tail.size(); ++k) {
        if (k > 0) {
            lines += '\n';
        }
        lines += tail[k];
    }
    // An input refused for its reader gives only that message, in place of the ffmpeg failure
    // text.
    if (auto refused = refused_input(lines, started.inherit_fds)) {
        return fail(std::move(*refused));
    }
    return fail("ffmpeg failed:\n" +
                run_failure_detail("ffmpeg", *status, lines, "\n", started.inherit_fds));
}

} // namespace

Status run_speedup(const EncodeInput& input, const std::string& output, const std::string& graph,
                   std::optional<double> progress_total, std::uint32_t max_width,
                   const WrittenCheck& accept) {
    // Checked before anything is written, so the input is never encoded onto itself.
    if (Status distinct = refuse_overwriting_input(std::span(&input.file, 1), output); !distinct) {
        return distinct;
    }
    // ffmpeg writes to the scratch path. If encode or accept fails, the scratch file is removed
    // and the existing output stays as it was.
    return write_atomically(output, [&](const std::string& scratch) -> Status {
        if (Status encoded = encode(input, scratch, graph, progress_total, max_width); !encoded) {
            return encoded;
        }
        return accept ? accept(scratch) : Status{};
    });
}

} // namespace reelcut
