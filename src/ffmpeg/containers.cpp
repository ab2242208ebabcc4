#include "ffmpeg/containers.hpp"

#include "file_io.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <iterator>
#include <vector>

namespace reelcut {
namespace {

// The codecs of one kind that a container is known to hold: those listed, or any at all.
struct Holds {
    bool any = false;
    std::vector<std::string_view> codecs;

    bool holds(std::string_view codec) const {
        return codec.empty() || any ||
               std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
    }
};

struct Container {
    std::vector<std::string_view> extensions; // in lower case
    std::string_view name;                    // as messages show it; "" for the extension's
    Holds video;
    Holds audio;
};

const std::vector<Container>& known_containers() {
    using Codecs = std::vector<std::string_view>;
    const Codecs mov_video = {"h264",  "hevc", "mpeg4",  "mpeg2video",
                              "mjpeg", "png",  "prores", "theora"};
    Codecs avi_video = mov_video;
    avi_video.insert(avi_video.end(), {"vp8", "vp9", "av1"});
    Codecs asf_video = avi_video;
    std::erase_if(asf_video, [](std::string_view c) { return c == "hevc" || c == "prores"; });
    static const auto* table = new std::vector<Container>{
        {{"webm"}, "WebM", {false, {"vp8", "vp9", "av1"}}, {false, {"opus", "vorbis"}}},
        {{"mkv", "mka"}, "Matroska", {true, {}}, {true, {}}},
        {{"mp4"},
         "MP4",
         {false, {"h264", "hevc", "vp9", "av1", "mpeg4", "mpeg2video", "mjpeg", "png"}},
         {false, {"opus", "aac", "vorbis"}}},
        // ffmpeg's iPod muxer, which these extensions select, and its 3GP muxers.
        {{"m4v", "m4a", "m4b", "3gp", "3g2"}, "", {false, {"h264", "mpeg4"}}, {false, {"aac"}}},
        {{"mov"}, "MOV", {false, mov_video}, {false, {"aac"}}},
        {{"avi"}, "AVI", {false, avi_video}, {false, {"aac", "vorbis"}}},
        {{"nut"}, "NUT", {false, avi_video}, {false, {"opus", "aac", "vorbis"}}},
        {{"asf", "wmv"}, "", {false, asf_video}, {false, {"aac", "vorbis"}}},
        // Any other codec goes in as a data stream, or as one ffmpeg cannot decode from it.
        {{"ts", "m2ts", "mts"},
         "MPEG-TS",
         {false, {"h264", "hevc", "mpeg2video"}},
         {false, {"opus", "aac"}}},
        {{"flv"}, "FLV", {false, {"h264"}}, {false, {"aac"}}},
        {{"f4v"}, "F4V", {false, {"h264"}}, {false, {"aac"}}},
        {{"ogv", "ogg"}, "Ogg", {false, {"vp8", "theora"}}, {false, {"opus", "vorbis"}}},
        {{"mpg", "mpeg", "vob"}, "MPEG-PS", {false, {"mpeg2video"}}, {}},
        {{"mxf"}, "MXF", {false, {"mpeg2video"}}, {}},
        {{"ivf"}, "IVF", {false, {"vp8", "vp9", "av1"}}, {}},
        {{"gif"}, "GIF", {false, {"gif"}}, {}},
    };
    return *table;
}

// A picture that a stream copy into a container is known to lose, each as the real ffmpeg 5.1
// writes it (tests/containers_test.cpp tries every one): a muxer that refuses it as the output is
// opened, or one that stores it as something that reads back as no such picture.
struct CopyFailure {
    std::vector<std::string_view> extensions; // in lower case
    std::string_view name;                    // as messages show it; "" for the extension's
    bool only = false;                        // the codecs listed are all it holds
    std::vector<std::string_view> codecs;

    bool loses(std::string_view codec) const {
        const bool listed = std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
        return only ? !listed : listed;
    }
};

const std::vector<CopyFailure>& known_copy_failures() {
    static const auto* table = new std::vector<CopyFailure>{
        // The muxers' own lists.
        {{"webm"}, "WebM", true, {"vp8", "vp9", "av1"}},
        {{"ogv", "ogg"}, "Ogg", true, {"vp8", "theora"}},
        {{"ivf"}, "IVF", true, {"vp8", "vp9", "av1"}},
        {{"gif"}, "GIF", true, {"gif"}},
        // Refused as the output is opened ("vp9 only supported in MP4", "not compatible with
        // flv", "Could not find tag for codec vp8").
        {{"mov"}, "MOV", false, {"vp8", "vp9", "av1"}},
        {{"flv"}, "FLV", false, {"vp8", "vp9", "av1"}},
        {{"mp4"}, "MP4", false, {"vp8"}},
        // Written with ffmpeg's exit status 0 as a data stream, or one of an unknown codec.
        {{"ts", "m2ts", "mts"}, "MPEG-TS", false, {"vp8", "vp9", "av1"}},
        {{"mpg", "mpeg", "vob"}, "MPEG-PS", false, {"vp8", "vp9", "av1"}},
    };
    return *table;
}

// The name messages show for a container: its own, else its extension in capitals.
std::string shown_name(std::string_view name, std::string_view ext) {
    std::string shown(name);
    if (shown.empty()) {
        std::transform(ext.begin(), ext.end(), std::back_inserter(shown),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    return shown;
}

// "vp9 video", "h264 video and opus audio".
std::string codecs_text(const WrittenCodecs& codecs) {
    std::string text = codecs.video.empty() ? "" : codecs.video + " video";
    if (!codecs.audio.empty()) {
        text += (text.empty() ? "" : " and ") + codecs.audio + " audio";
    }
    return text;
}

} // namespace

std::optional<std::string> container_refusal(std::string_view name, const WrittenCodecs& codecs) {
    const std::string ext = lowercase_extension(name);
    for (const Container& container : known_containers()) {
        if (std::find(container.extensions.begin(), container.extensions.end(), ext) ==
            container.extensions.end()) {
            continue;
        }
        const std::string shown = shown_name(container.name, ext);
        if (!container.video.holds(codecs.video)) {
            return fmt::format("the {} container holds no {} video", shown, codecs.video);
        }
        if (!container.audio.holds(codecs.audio)) {
            return fmt::format("the {} container holds no {} audio", shown, codecs.audio);
        }
        return std::nullopt;
    }
    if (ext.empty()) {
        return fmt::format("a name without an extension names no container known to hold {}",
                           codecs_text(codecs));
    }
    // As the name gives it: ".TS" and ".ts" are one extension to ffmpeg.
    const std::string_view file = split_path(name).file_name().value_or(std::string_view{});
    return fmt::format(".{} names no container known to hold {}",
                       file.substr(file.size() - ext.size()), codecs_text(codecs));
}

std::optional<std::string> copy_refusal(std::string_view name, std::string_view video_codec) {
    const std::string ext = lowercase_extension(name);
    if (ext.empty()) {
        return fmt::format("a name without an extension names no container known to hold {} video",
                           video_codec);
    }
    for (const CopyFailure& container : known_copy_failures()) {
        if (std::find(container.extensions.begin(), container.extensions.end(), ext) !=
                container.extensions.end() &&
            container.loses(video_codec)) {
            return fmt::format("the {} container holds no {} video",
                               shown_name(container.name, ext), video_codec);
        }
    }
    return std::nullopt;
}

bool container_names(std::string_view name, const WrittenCodecs& codecs) {
    const std::string ext = lowercase_extension(name);
    const auto names = [](const Holds& holds, std::string_view codec) {
        return codec.empty() ||
               std::find(holds.codecs.begin(), holds.codecs.end(), codec) != holds.codecs.end();
    };
    for (const Container& container : known_containers()) {
        if (std::find(container.extensions.begin(), container.extensions.end(), ext) !=
            container.extensions.end()) {
            return names(container.video, codecs.video) && names(container.audio, codecs.audio);
        }
    }
    return false;
}

std::string with_extension(std::string_view path, std::string_view extension) {
    const PathParts parts = split_path(path);
    const std::string_view name = parts.file_name().value_or(std::string_view{});
    return join_path(parts.parent, fmt::format("{}.{}", file_stem(name), extension));
}

namespace {

// The name a refusal names: the output as the user named it, unless that name's extension is not
// what selects the format (a link to a file under another extension).
std::string_view refused_name(const std::string& output, std::string_view written) {
    return lowercase_extension(output) == lowercase_extension(written) ? std::string_view(output)
                                                                       : written;
}

// The written name of `output`; none for an output that leads to an open file on no path (a
// pipe), which has no name to judge: its writer refuses it.
std::optional<std::string> written_name(const std::string& output) {
    const auto followed = through_links(output);
    if (followed && !lasting_path(output)) {
        return std::nullopt;
    }
    return followed.value_or(output);
}

Status refuse(const std::string& output, const std::string& refusal, std::string_view what,
              const std::optional<std::string>& instead) {
    return fail(fmt::format("{}: {}, which {}; nothing was written.{}", output, refusal, what,
                            instead ? " Hint: give --output " + shell_quote(*instead) : ""));
}

} // namespace

Status check_output_container(const std::string& output, const WrittenCodecs& codecs,
                              std::string_view what,
                              const std::vector<std::string_view>& fallbacks) {
    // The name ffmpeg is given keeps the extension of the file the links lead to.
    const auto written = written_name(output);
    return written ? check_output_container(output, *written, codecs, what, fallbacks) : Status{};
}

Status check_output_container(const std::string& output, std::string_view written,
                              const WrittenCodecs& codecs, std::string_view what,
                              const std::vector<std::string_view>& fallbacks) {
    const auto refused = container_refusal(written, codecs);
    if (!refused) {
        return {};
    }
    const std::string_view base = refused_name(output, written);
    std::optional<std::string> instead;
    for (const std::string_view extension : fallbacks) {
        const std::string suggested = with_extension(base, extension);
        if (!container_refusal(suggested, codecs)) {
            instead = suggested;
            break;
        }
    }
    return refuse(output, *refused, what, instead);
}

std::optional<std::string> copy_output_instead(const std::string& output,
                                               std::string_view video_codec,
                                               const std::vector<std::string>& extensions) {
    const std::string written = written_name(output).value_or(output);
    const std::string own = lowercase_extension(written);
    for (const std::string& extension : extensions) {
        const std::string suggested = with_extension(refused_name(output, written), extension);
        if (lowercase_extension(suggested) != own && !copy_refusal(suggested, video_codec)) {
            return suggested;
        }
    }
    return std::nullopt;
}

Status check_copy_container(const std::string& output, std::string_view video_codec,
                            std::string_view what, const std::vector<std::string>& extensions) {
    const auto written = written_name(output);
    const auto refused = written ? copy_refusal(*written, video_codec) : std::nullopt;
    if (!refused) {
        return {};
    }
    return refuse(output, *refused, what, copy_output_instead(output, video_codec, extensions));
}

} // namespace reelcut
