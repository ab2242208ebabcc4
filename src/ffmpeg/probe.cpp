/*
 * Runs ffprobe and reads back what it prints: a file's duration, its frame size and the tools'
 * versions. ffprobe_output starts ffprobe with the held descriptors its arguments name, turns a
 * timeout, a refused reader or any other failure into a message through ffprobe_run_error, and
 * trims what was printed. probe_duration tries its sources in a fixed order: the Matroska header,
 * the format's duration, the first video stream's duration, and last the packets that survey_media
 * counts. version_word takes the third word of the first line of "-version" output, splitting at
 * Unicode white space.
 */
#include "ffmpeg/probe.hpp"

#include "ffmpeg/matroska_duration.hpp"
#include "ffmpeg/media_survey.hpp"
#include "ffmpeg/media_tools.hpp"
#include "file_io.hpp"
#include "number_syntax.hpp"
#include "subprocess.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace reelcut {
namespace {

bool is_ascii_space(char c) {
    // Space, or the control characters tab through carriage return (9 to 13).
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the Unicode white-space character that starts `text`, or 0.
std::size_t space_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // `text` must not be empty, as its first byte is read unconditionally; version_word calls this
    // only with at least one character left.
    if (is_ascii_space(text[0])) {
        return 1;
    }
    // U+0085 and U+00A0, which UTF-8 encodes as C2 85 and C2 A0.
    if (text.size() >= 2 && byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) {
        return 2;
    }
    if (text.size() >= 3) {
        // Assembles a three-byte code point; for E3 80 80 this gives 3 << 12 = 0x3000, the
        // ideographic space. The lead byte is checked to be a three-byte lead on the next line.
        const unsigned cp = (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
        if ((byte(0) & 0xF0) == 0xE0 &&
            (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
             cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
            return 3;
        }
    }
    return 0;
}

// A query's trimmed output as a duration, or nothing when it holds no positive number.
std::optional<double> positive_seconds(std::string_view text) {
    auto seconds = parse_float(text);
    if (seconds && *seconds > 0.0) { // NaN is not greater than zero either
        return *seconds;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> ffprobe_run_error(const ExitStatus& status, std::string_view err,
                                             const SpawnOptions& options) {
    // A timeout is reported with the limit given in `options`, ahead of any exit status.
    if (status.timed_out) {
        return overrun_message("ffprobe", *options.time_limit);
    }
    if (!status.success()) {
        // Checked here as well, so that a refusal is the whole message, without the "ffprobe
        // failed:" prefix.
        if (auto refused = refused_input(err, options.inherit_fds)) {
            return refused;
        }
        return fmt::format(
            "ffprobe failed: {}",
            run_failure_detail("ffprobe", status, lossy_utf8(err), "\n", options.inherit_fds));
    }
    return std::nullopt;
}

Result<std::string> ffprobe_output(const std::vector<std::string>& args,
                                   const SpawnOptions& options) {
    // The options with the descriptors ffprobe inherited are passed on as well, so the error text
    // names the held files as they were given.
    const SpawnOptions started = with_held_files(args, options);
    auto run = run_captured("ffprobe", args, started);
    if (!run) {
        return fail(fmt::format("ffprobe spawn failed: {}", run.error()));
    }
    if (auto failed = ffprobe_run_error(run->status, run->err, started)) {
        return fail(std::move(*failed));
    }
    return std::string(trim_ascii_whitespace(lossy_utf8(run->out)));
}

Result<std::string> ffprobe_query(const std::string& path, const std::vector<std::string>& extra,
                                  const SpawnOptions& options) {
    // The query options come first, then output as bare values, one a line, with no section
    // wrappers and no keys; the input's arguments go last because they end with "-i".
    std::vector<std::string> args = {"-v", "error"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-of", "default=noprint_wrappers=1:nokey=1"});
    const auto input = media_input_args(path);
    args.insert(args.end(), input.begin(), input.end());
    return ffprobe_output(args, options);
}

Result<double> probe_duration(const std::string& given, const SpawnOptions& options) {
    // Opened once: every reading below is of this file, whatever the path names meanwhile.
    auto file = HeldFile::open_regular(given);
    if (!file) {
        return fail(file.error());
    }
    const std::string& path = file->path();
    // A WebM or Matroska header states the container's duration: ffprobe would read the same
    // number, after a start that costs more than the read.
    if (const auto stated = matroska_file_duration(path)) {
        return *stated;
    }
    auto format = ffprobe_query(path, {"-show_entries", "format=duration"}, options);
    if (!format) {
        return fail(format.error());
    }
    // A duration of zero or one that does not parse falls through to the stream's duration.
    if (auto seconds = positive_seconds(*format)) {
        return *seconds;
    }
    auto stream = ffprobe_query(
        path, {"-select_streams", "V:0", "-show_entries", "stream=duration"}, options);
    if (!stream) {
        return fail(stream.error());
    }
    if (auto seconds = positive_seconds(*stream)) {
        return *seconds;
    }

    // A container written without a duration (a live recording, a stream): its packets tell.
    auto survey = survey_media(*file, options);
    if (!survey) {
        return fail(fmt::format("ffprobe could not determine duration (format='{}', stream='{}') "
                                "and its packets tell none either: {}",
                                *format, *stream, survey.error()));
    }
    // Both printed texts go into the failure message above, so a maintainer can see what ffprobe
    // stated.
    return survey->length();
}

Result<FrameSize> probe_dimensions(const std::string& path) {
    // "csv=p=0:s=x" prints a bare "1920x1080": width up to the first "x", height up to the next
    // one.
    std::vector<std::string> args = {"-v",  "error",         "-select_streams",
                                     "V:0", "-show_entries", "stream=width,height",
                                     "-of", "csv=p=0:s=x"};
    const auto input = media_input_args(path);
    args.insert(args.end(), input.begin(), input.end());
    auto text = ffprobe_output(args, {});
    if (!text) {
        return fail(text.error());
    }
    const std::string_view all = *text;
    const std::size_t x = all.find('x');
    // Both numbers are bounded by UINT32_MAX, so the casts below keep their values.
    auto width = parse_unsigned(all.substr(0, x), UINT32_MAX);
    if (!width) {
        return fail(fmt::format("could not parse width from '{}'", all));
    }
    std::optional<std::uint64_t> height;
    if (x != std::string_view::npos) {
        const std::string_view rest = all.substr(x + 1);
        if (auto h = parse_unsigned(rest.substr(0, rest.find('x')), UINT32_MAX)) {
            height = *h;
        }
    }
    // Output with no "x", or no number after it, fails here.
    if (!height) {
        return fail(fmt::format("could not parse height from '{}'", all));
    }
    return FrameSize{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

Result<ToolVersions> health() {
    ToolVersions versions;
    for (auto [tool, version] :
         {std::pair{"ffmpeg", &versions.ffmpeg}, std::pair{"ffprobe", &versions.ffprobe}}) {
        // Only a failed start fails the check; each tool's version is read from whatever it
        // printed.
        auto run = run_captured(tool, {"-version"});
        if (!run) {
            return fail(fmt::format("{} not found in PATH: {}. Hint: sudo apt-get install ffmpeg",
                                    tool, run.error()));
        }
        *version = version_word(run->out); // the exit status says nothing here
    }
    return versions;
}

std::string version_word(std::string_view output) {
    const std::string text = lossy_utf8(output);
    // Only the first line counts, with a carriage return before its line feed removed.
    std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    int index = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        if (const std::size_t space = space_length(line.substr(at)); space > 0) {
            at += space;
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && space_length(line.substr(end)) == 0) {
            ++end;
        }
        if (++index == 3) {
            return std::string(line.substr(at, end - at));
        }
        at = end;
    }
    return "?";
}

} // namespace reelcut
