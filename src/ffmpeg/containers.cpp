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
        std::string shown(container.name);
        if (shown.empty()) {
            std::transform(ext.begin(), ext.end(), std::back_inserter(shown),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        }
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

std::string with_extension(std::string_view path, std::string_view extension) {
    const PathParts parts = split_path(path);
    const std::string_view name = parts.file_name().value_or(std::string_view{});
    return join_path(parts.parent, fmt::format("{}.{}", file_stem(name), extension));
}

Status check_output_container(const std::string& output, const WrittenCodecs& codecs,
                              std::string_view what,
                              const std::vector<std::string_view>& fallbacks) {
    // The name ffmpeg is given keeps the extension of the file the links lead to. One that leads
    // to no file on a path (a pipe) has no name to judge: its writer refuses it.
    const auto followed = through_links(output);
    if (followed && !lasting_path(output)) {
        return {};
    }
    return check_output_container(output, followed.value_or(output), codecs, what, fallbacks);
}

Status check_output_container(const std::string& output, std::string_view written,
                              const WrittenCodecs& codecs, std::string_view what,
                              const std::vector<std::string_view>& fallbacks) {
    const auto refused = container_refusal(written, codecs);
    if (!refused) {
        return {};
    }
    // Named as the user named it, unless that name's extension is not what selected the format.
    const std::string_view base = lowercase_extension(output) == lowercase_extension(written)
                                      ? std::string_view(output)
                                      : written;
    std::string hint;
    for (const std::string_view extension : fallbacks) {
        const std::string suggested = with_extension(base, extension);
        if (!container_refusal(suggested, codecs)) {
            hint = fmt::format(" Hint: give --output {}", shell_quote(suggested));
            break;
        }
    }
    return fail(
        fmt::format("{}: {}, which {}; nothing was written.{}", output, *refused, what, hint));
}

} // namespace reelcut
