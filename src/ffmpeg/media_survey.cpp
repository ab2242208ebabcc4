#include "ffmpeg/media_survey.hpp"

#include "ffmpeg/media_tools.hpp"
#include "ffmpeg/probe.hpp"
#include "number_syntax.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <string_view>

namespace reelcut {
namespace {

// Timestamps in ms-based containers are rounded to the millisecond, so frames at 30 a second
// step by 33 or 34 ms: a step is still "one frame" within this much.
constexpr double kStepSlack = 0.002;

// One line of ffprobe's compact output: "section|key=value|key=value...". The first value of a
// key counts (a packet's side data may follow with keys of its own).
class CompactLine {
  public:
    explicit CompactLine(std::string_view line) {
        const std::size_t bar = line.find('|');
        section_ = line.substr(0, bar);
        std::string_view rest = bar == std::string_view::npos ? "" : line.substr(bar + 1);
        while (!rest.empty()) {
            const std::string_view field = rest.substr(0, rest.find('|'));
            rest.remove_prefix(std::min(rest.size(), field.size() + 1));
            const std::size_t equals = field.find('=');
            if (equals != std::string_view::npos) {
                fields_.emplace(field.substr(0, equals), field.substr(equals + 1));
            }
        }
    }
    std::string_view section() const { return section_; }
    std::string_view text(std::string_view key) const {
        const auto found = fields_.find(key);
        return found == fields_.end() ? std::string_view() : found->second;
    }
    std::optional<double> seconds(std::string_view key) const {
        const auto value = parse_float(text(key));
        if (!value || !std::isfinite(*value)) {
            return std::nullopt; // N/A
        }
        return *value;
    }
    std::optional<std::int64_t> integer(std::string_view key) const {
        const auto value = parse_signed(text(key));
        return value ? std::optional<std::int64_t>(*value) : std::nullopt;
    }

  private:
    std::string_view section_;
    std::map<std::string_view, std::string_view, std::less<>> fields_;
};

// "N/A" and "unknown" say nothing; a format that does not say is compared as empty.
std::string known(std::string_view value) {
    return value == "N/A" || value == "unknown" ? std::string() : std::string(value);
}

struct StreamTimes {
    std::optional<double> first;
    std::optional<double> last_end;
};

} // namespace

bool MediaSurvey::video_fills_timeline(int rate) const {
    if (!video) {
        return false;
    }
    const double frame = 1.0 / rate + kStepSlack;
    return video_start - start <= frame && longest_frame_step <= frame && end - video_end <= frame;
}

Result<MediaSurvey> survey_media(const std::string& path, const SpawnOptions& options) {
    auto text = ffprobe_output(
        {"-v", "error", "-show_entries",
         "stream=index,codec_type,codec_name,profile,width,height,pix_fmt,sample_aspect_ratio,"
         "time_base,extradata_hash:packet=stream_index,pts_time,dts_time,duration_time",
         // A checksum is enough to tell two codec setups apart, and costs nothing per packet.
         "-show_data_hash", "CRC32", "-of", "compact", literal_path(path)},
        options);
    if (!text) {
        return fail(text.error());
    }
    std::map<std::int64_t, std::string> kinds;
    std::optional<VideoStreamFormat> video;
    std::map<std::int64_t, StreamTimes> times;
    std::map<std::int64_t, std::vector<double>> frame_times;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::string_view raw = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), raw.size() + 1));
        const CompactLine line(trim_ascii_whitespace(raw));
        if (line.section() == "stream") {
            const auto index = line.integer("index");
            if (!index) {
                continue;
            }
            const std::string kind(line.text("codec_type"));
            kinds[*index] = kind;
            if (kind == "video" && !video) {
                VideoStreamFormat format;
                format.index = static_cast<int>(*index);
                format.codec = known(line.text("codec_name"));
                format.profile = known(line.text("profile"));
                format.width = static_cast<std::uint32_t>(
                    parse_unsigned(line.text("width"), UINT32_MAX).value_or(0));
                format.height = static_cast<std::uint32_t>(
                    parse_unsigned(line.text("height"), UINT32_MAX).value_or(0));
                format.pixel_format = known(line.text("pix_fmt"));
                format.sample_aspect_ratio = known(line.text("sample_aspect_ratio"));
                format.time_base = known(line.text("time_base"));
                format.setup_hash = known(line.text("extradata_hash"));
                video = std::move(format);
            }
        } else if (line.section() == "packet") {
            const auto index = line.integer("stream_index");
            // A packet without a presentation time is placed by its decoding time.
            auto at = line.seconds("pts_time");
            if (!at) {
                at = line.seconds("dts_time");
            }
            if (!index || !at) {
                continue;
            }
            const double length = std::max(line.seconds("duration_time").value_or(0.0), 0.0);
            StreamTimes& stream = times[*index];
            stream.first = std::min(stream.first.value_or(*at), *at);
            stream.last_end = std::max(stream.last_end.value_or(*at + length), *at + length);
            frame_times[*index].push_back(*at);
        }
    }

    MediaSurvey survey;
    std::optional<double> start;
    std::optional<double> end;
    for (const auto& [index, stream] : times) {
        const auto kind = kinds.find(index);
        // Subtitles and data tracks keep times of their own that no picture or sound follows.
        if (kind == kinds.end() || (kind->second != "video" && kind->second != "audio")) {
            continue;
        }
        start = std::min(start.value_or(*stream.first), *stream.first);
        end = std::max(end.value_or(*stream.last_end), *stream.last_end);
    }
    if (!start) {
        return fail(fmt::format("no packet with a time in {}", lossy_utf8(path)));
    }
    survey.start = *start;
    survey.end = *end;
    if (video) {
        if (const auto found = times.find(video->index); found != times.end()) {
            survey.video_start = *found->second.first;
            survey.video_end = *found->second.last_end;
            // Decoding order is not showing order: frames that refer to later ones come first.
            std::vector<double>& frames = frame_times[video->index];
            std::sort(frames.begin(), frames.end());
            for (std::size_t k = 1; k < frames.size(); ++k) {
                survey.longest_frame_step =
                    std::max(survey.longest_frame_step, frames[k] - frames[k - 1]);
            }
        } else {
            // A video stream without a single frame holds nothing to show.
            survey.video_start = survey.video_end = survey.start;
        }
        survey.video = std::move(video);
    }
    return survey;
}

std::string copy_mismatch(const VideoStreamFormat& first, const VideoStreamFormat& next) {
    std::vector<std::string> differences;
    const auto compare = [&](std::string_view what, const std::string& mine,
                             const std::string& theirs) {
        if (mine != theirs) {
            differences.push_back(fmt::format("{} {} vs {}", what, mine.empty() ? "none" : mine,
                                              theirs.empty() ? "none" : theirs));
        }
    };
    compare("codec", next.codec, first.codec);
    compare("frame size", fmt::format("{}x{}", next.width, next.height),
            fmt::format("{}x{}", first.width, first.height));
    // Another codec differs in all the rest as well.
    if (differences.empty() || next.codec == first.codec) {
        compare("profile", next.profile, first.profile);
        compare("pixel format", next.pixel_format, first.pixel_format);
    }
    compare("pixel aspect", next.sample_aspect_ratio, first.sample_aspect_ratio);
    compare("time base", next.time_base, first.time_base);
    // Streams are joined by their number in the file: another number pairs video with sound.
    compare("stream number", fmt::format("#{}", next.index), fmt::format("#{}", first.index));
    if (differences.empty() && next.setup_hash != first.setup_hash) {
        differences.emplace_back("codec setup differs");
    }
    std::string text;
    for (const std::string& difference : differences) {
        if (!text.empty()) {
            text += "; ";
        }
        text += difference;
    }
    return text;
}

} // namespace reelcut
