#include "ffmpeg/media_survey.hpp"

#include "ffmpeg/media_tools.hpp"
#include "ffmpeg/probe.hpp"
#include "file_io.hpp"
#include "line_splitter.hpp"
#include "number_syntax.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <queue>
#include <string_view>
#include <vector>

namespace reelcut {
namespace {

// Timestamps in ms-based containers are rounded to the millisecond, so frames at 30 a second
// step by 33 or 34 ms: a step is still "one frame" within this much.
constexpr double kStepSlack = 0.002;

// What of ffprobe's output is kept while it runs: a line longer than this is no line it writes
// for a packet or a stream, and error output past this says nothing more.
constexpr std::size_t kLongestLine = 1 << 20;
constexpr std::size_t kErrorBytes = 64 << 10;

// The fields of one line of ffprobe's compact output, "section|key=value|key=value...", in their
// order. A packet's or stream's side data follows on the same line, with keys of its own.
template <typename Visit> void for_each_field(std::string_view rest, Visit&& visit) {
    while (!rest.empty()) {
        const std::string_view field = rest.substr(0, rest.find('|'));
        rest.remove_prefix(std::min(rest.size(), field.size() + 1));
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos) {
            visit(field.substr(0, equals), field.substr(equals + 1));
        }
    }
}

// A time in seconds as ffprobe prints it ("1.300000"); none for "N/A".
std::optional<double> seconds_of(std::string_view text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> integer_of(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "N/A" and "unknown" say nothing; a format that does not say is compared as empty.
std::string known(std::string_view value) {
    return value == "N/A" || value == "unknown" ? std::string() : std::string(value);
}

// ffprobe prints a display matrix as three rows, each led by its offset ("00000000:"), with its
// line ends escaped. Its nine numbers; empty for the identity, which turns nothing.
std::string matrix_numbers(std::string_view printed) {
    std::string spaced;
    for (std::size_t at = 0; at < printed.size(); ++at) {
        const bool line_end = printed.substr(at, 2) == "\\n";
        spaced += line_end ? ' ' : printed[at];
        at += line_end ? 1 : 0;
    }
    std::string numbers;
    std::string_view rest = spaced;
    while (!rest.empty()) {
        const std::string_view token = rest.substr(0, rest.find(' '));
        rest.remove_prefix(std::min(rest.size(), token.size() + 1));
        if (!token.empty() && !token.ends_with(':')) {
            numbers += numbers.empty() ? "" : " ";
            numbers += token;
        }
    }
    return numbers == "65536 0 0 0 65536 0 0 0 1073741824" ? std::string() : numbers;
}

// The turn of a stream line's side data.
PictureTurn turn_of(std::string_view fields) {
    PictureTurn turn;
    std::optional<std::int64_t> degrees;
    for_each_field(fields, [&](std::string_view key, std::string_view value) {
        if (key == "displaymatrix" && turn.matrix.empty()) {
            turn.matrix = matrix_numbers(value);
        } else if (key == "rotation" && !degrees) {
            degrees = integer_of(value);
        }
    });
    if (!turn.matrix.empty() && degrees) {
        turn.degrees = static_cast<int>(((*degrees % 360) + 360) % 360);
    }
    return turn;
}

// The longest step between the frame times of one stream. Packets arrive in decoding order, and
// a frame that later ones refer to comes before them: times pass through a window that puts
// them in showing order. Codecs reorder by a few frames (H.264 by 16 at most); a time that comes
// later than the window allows is left out, which can only make a step look longer.
class FrameSteps {
  public:
    void add(double at) {
        window_.push(at);
        if (window_.size() > kWindow) {
            take_earliest();
        }
    }
    double longest() {
        while (!window_.empty()) {
            take_earliest();
        }
        return longest_;
    }

  private:
    static constexpr std::size_t kWindow = 64;
    void take_earliest() {
        const double at = window_.top();
        window_.pop();
        if (last_ && at < *last_) {
            return;
        }
        if (last_) {
            longest_ = std::max(longest_, at - *last_);
        }
        last_ = at;
    }
    std::priority_queue<double, std::vector<double>, std::greater<>> window_;
    std::optional<double> last_;
    double longest_ = 0.0;
};

struct StreamPackets {
    std::optional<double> first;
    std::optional<double> last_end;
    std::size_t hidden = 0;
    std::size_t shown = 0;
    FrameSteps steps;
};

// ffprobe writes the packets first and the streams after them, so every stream's packets are
// tallied until the streams tell which is which.
class SurveyReader {
  public:
    void feed(std::string_view chunk) {
        lines_.feed(chunk, [this](std::string_view text) { line(text); });
    }

    Result<MediaSurvey> finish(const std::string& path) {
        lines_.finish([this](std::string_view text) { line(text); });
        MediaSurvey survey;
        std::optional<double> start;
        std::optional<double> end;
        // Only the picture and its sound play: a timecode, data or subtitle track, a cover
        // picture or a second video track keeps times of its own that neither follows.
        for (const std::optional<std::int64_t>& plays :
             {video_ ? std::optional<std::int64_t>(video_->index) : std::nullopt, sound_}) {
            const auto found = plays ? packets_.find(*plays) : packets_.end();
            if (found == packets_.end() || !found->second.first) {
                continue;
            }
            const StreamPackets& stream = found->second;
            start = std::min(start.value_or(*stream.first), *stream.first);
            end = std::max(end.value_or(*stream.last_end), *stream.last_end);
        }
        if (!start) {
            return fail(fmt::format("no packet with a time in {}", path));
        }
        survey.start = *start;
        survey.end = *end;
        survey.origin = origin_.value_or(0.0);
        if (video_) {
            const auto found = packets_.find(video_->index);
            if (found != packets_.end() && found->second.first) {
                survey.video_start = *found->second.first;
                survey.video_end = *found->second.last_end;
                survey.longest_frame_step = found->second.steps.longest();
            } else {
                // A video stream without a single shown frame holds nothing to show.
                survey.video_start = survey.video_end = survey.start;
            }
            if (found != packets_.end()) {
                survey.hidden_video_packets = found->second.hidden;
                survey.video_frames = found->second.shown;
            }
            survey.video = std::move(video_);
        }
        return survey;
    }

  private:
    void line(std::string_view text) {
        const std::size_t bar = text.find('|');
        if (bar == std::string_view::npos) {
            return;
        }
        const std::string_view section = text.substr(0, bar);
        if (section == "packet") {
            packet(text.substr(bar + 1));
        } else if (section == "stream") {
            stream(text.substr(bar + 1));
        } else if (section == "format") {
            for_each_field(text.substr(bar + 1), [&](std::string_view key, std::string_view value) {
                if (key == "start_time" && !origin_) {
                    origin_ = seconds_of(value);
                }
            });
        }
    }

    void packet(std::string_view fields) {
        std::optional<std::int64_t> index;
        std::optional<double> pts;
        std::optional<double> dts;
        double length = 0.0;
        bool hidden = false;
        bool seen_flags = false;
        // The first value of a key counts: side data may follow with keys of its own.
        for_each_field(fields, [&](std::string_view key, std::string_view value) {
            if (key == "stream_index" && !index) {
                index = integer_of(value);
            } else if (key == "pts_time" && !pts) {
                pts = seconds_of(value);
            } else if (key == "dts_time" && !dts) {
                dts = seconds_of(value);
            } else if (key == "duration_time") {
                length = std::max(seconds_of(value).value_or(0.0), 0.0);
            } else if (key == "flags" && !seen_flags) {
                seen_flags = true;
                hidden = value.find('D') != std::string_view::npos;
            }
        });
        // A packet without a presentation time is placed by its decoding time.
        const std::optional<double> at = pts ? pts : dts;
        if (!index || !at) {
            return;
        }
        StreamPackets& stream = packets_[*index];
        if (hidden) {
            ++stream.hidden;
            return;
        }
        ++stream.shown;
        stream.first = std::min(stream.first.value_or(*at), *at);
        stream.last_end = std::max(stream.last_end.value_or(*at + length), *at + length);
        stream.steps.add(*at);
    }

    void stream(std::string_view fields) {
        std::map<std::string_view, std::string_view, std::less<>> values;
        for_each_field(fields, [&](std::string_view key, std::string_view value) {
            values.emplace(key, value);
        });
        const auto text = [&](std::string_view key) {
            const auto found = values.find(key);
            return found == values.end() ? std::string_view() : found->second;
        };
        const auto index = integer_of(text("index"));
        if (!index) {
            return;
        }
        const std::string_view kind = text("codec_type");
        if (kind == "audio" && !sound_) {
            sound_ = *index;
        }
        // A cover picture is a video stream of one packet, shown by no player as the recording.
        if (kind != "video" || text("disposition:attached_pic") == "1" || video_) {
            return;
        }
        VideoStreamFormat format;
        format.index = static_cast<int>(*index);
        format.codec = known(text("codec_name"));
        format.profile = known(text("profile"));
        format.width =
            static_cast<std::uint32_t>(parse_unsigned(text("width"), UINT32_MAX).value_or(0));
        format.height =
            static_cast<std::uint32_t>(parse_unsigned(text("height"), UINT32_MAX).value_or(0));
        format.pixel_format = known(text("pix_fmt"));
        format.sample_aspect_ratio = known(text("sample_aspect_ratio"));
        format.time_base = known(text("time_base"));
        format.setup_hash = known(text("extradata_hash"));
        format.turn = turn_of(fields);
        video_ = std::move(format);
    }

    LineSplitter lines_{"\n", kLongestLine};
    std::map<std::int64_t, StreamPackets> packets_;
    std::optional<VideoStreamFormat> video_;
    std::optional<std::int64_t> sound_;
    std::optional<double> origin_;
};

// Keeps the start of a tool's error output, as much as a message can quote.
struct ErrorStart {
    std::string text;
    void operator()(std::string_view chunk) {
        text.append(chunk.substr(0, kErrorBytes - std::min(kErrorBytes, text.size())));
    }
};

} // namespace

std::string PictureTurn::describe() const {
    if (matrix.empty()) {
        return "none";
    }
    return degrees != 0 ? fmt::format("{}°", degrees) : "mirrored";
}

bool MediaSurvey::video_fills_timeline(int rate) const {
    if (!video) {
        return false;
    }
    const double frame = 1.0 / rate + kStepSlack;
    return video_start - start <= frame && longest_frame_step <= frame && end - video_end <= frame;
}

Result<MediaSurvey> survey_media(const std::string& path, const SpawnOptions& options) {
    auto file = HeldFile::open_regular(path);
    if (!file) {
        return fail(file.error());
    }
    return survey_media(*file, options);
}

Result<MediaSurvey> survey_media(const HeldFile& file, const SpawnOptions& options) {
    const std::string& path = file.path();
    SurveyReader reader;
    ErrorStart err;
    std::vector<std::string> args = {
        "-v", "error", "-show_entries",
        "stream=index,codec_type,codec_name,profile,width,height,pix_fmt,sample_aspect_ratio,"
        "time_base,extradata_hash:stream_disposition=attached_pic:"
        "stream_side_data=displaymatrix,rotation:"
        "packet=stream_index,pts_time,dts_time,duration_time,flags:format=start_time",
        // A checksum is enough to tell two codec setups apart, and costs nothing per packet.
        "-show_data_hash", "CRC32", "-of", "compact"};
    const auto input = media_input_args(path);
    args.insert(args.end(), input.begin(), input.end());
    const SpawnOptions started = with_held_files(args, options);
    auto run = run_streaming(
        "ffprobe", args, [&](std::string_view chunk) { reader.feed(chunk); }, std::ref(err),
        started);
    if (!run) {
        return fail(fmt::format("ffprobe spawn failed: {}", run.error()));
    }
    if (auto failed = ffprobe_run_error(*run, err.text, started)) {
        return fail(std::move(*failed));
    }
    return reader.finish(file.shown());
}

Result<PictureTurn> probe_picture_turn(const std::string& path) {
    std::vector<std::string> args = {
        "-v",  "error",         "-select_streams",
        "V:0", "-show_entries", "stream=index:stream_side_data=displaymatrix,rotation",
        "-of", "compact"};
    const auto input = media_input_args(path);
    args.insert(args.end(), input.begin(), input.end());
    auto text = ffprobe_output(args);
    if (!text) {
        return fail(text.error());
    }
    const std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
    return turn_of(line);
}

Result<std::string> probe_picture_codec(const HeldFile& file, const SpawnOptions& options) {
    std::vector<std::string> args = {"-v",
                                     "error",
                                     "-select_streams",
                                     "V:0",
                                     "-show_entries",
                                     "stream=codec_name",
                                     "-of",
                                     "default=noprint_wrappers=1:nokey=1"};
    const auto input = media_input_args(file.path());
    args.insert(args.end(), input.begin(), input.end());
    auto text = ffprobe_output(args, options);
    if (!text) {
        return fail(text.error());
    }
    return text->substr(0, text->find('\n'));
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
    // A joined file has one display matrix: a clip turned otherwise would show on its side.
    if (next.turn != first.turn) {
        const std::string mine = next.turn.describe();
        const std::string theirs = first.turn.describe();
        differences.push_back(mine != theirs ? fmt::format("turn {} vs {}", mine, theirs)
                                             : std::string("display matrix differs"));
    }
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
