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

// A muxer that checks codecs against a list of its own refuses all the others; one that knows
// only some that fail refuses those.
struct CodecRule {
    bool only_these = false;
    std::vector<std::string_view> codecs;

    bool holds(std::string_view codec) const {
        if (codec.empty()) {
            return true;
        }
        const bool listed = std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
        return listed == only_these;
    }
};

struct Container {
    std::vector<std::string_view> extensions;
    std::string_view name;
    CodecRule video;
    CodecRule audio;
};

const std::vector<Container>& known_containers() {
    static const auto* table = new std::vector<Container>{
        {{"webm"}, "WebM", {true, {"vp8", "vp9", "av1"}}, {true, {"opus", "vorbis"}}},
        {{"mp4"},
         "MP4",
         {true,
          {"h264", "hevc", "vp9", "av1", "mpeg4", "mpeg1video", "mpeg2video", "mjpeg", "png",
           "jpeg2000", "vc1", "dirac", "tscc2"}},
         {}},
        // ffmpeg's iPod muxer, which these extensions select.
        {{"m4v", "m4a", "m4b"}, "", {true, {"h264", "mpeg4"}}, {false, {"opus"}}},
        {{"mov"}, "MOV", {false, {"vp8", "vp9", "av1"}}, {false, {"opus"}}},
        {{"avi"}, "AVI", {}, {false, {"opus"}}},
    };
    return *table;
}

} // namespace

std::optional<ContainerRefusal> container_refusal(std::string_view name,
                                                  const WrittenCodecs& codecs) {
    const std::string ext = lowercase_extension(name);
    for (const Container& container : known_containers()) {
        if (std::find(container.extensions.begin(), container.extensions.end(), ext) ==
            container.extensions.end()) {
            continue;
        }
        // An iPod file is named by its own extension: M4V, M4A or M4B.
        std::string shown(container.name);
        if (shown.empty()) {
            std::transform(ext.begin(), ext.end(), std::back_inserter(shown),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        }
        if (!container.video.holds(codecs.video)) {
            return ContainerRefusal{shown, codecs.video + " video"};
        }
        if (!container.audio.holds(codecs.audio)) {
            return ContainerRefusal{shown, codecs.audio + " audio"};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::string with_extension(std::string_view path, std::string_view extension) {
    const PathParts parts = split_path(path);
    const std::string_view name = parts.file_name().value_or(std::string_view{});
    return join_path(parts.parent, fmt::format("{}.{}", file_stem(name), extension));
}

Status check_output_container(const std::string& output, const WrittenCodecs& codecs,
                              std::string_view what,
                              const std::vector<std::string_view>& fallbacks) {
    // The name ffmpeg is given keeps the extension of the file the links lead to.
    return check_output_container(output, through_links(output).value_or(output), codecs, what,
                                  fallbacks);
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
            hint = fmt::format(" Hint: give --output {}", lossy_utf8(suggested));
            break;
        }
    }
    return fail(fmt::format("{}: the {} container holds no {}, which {}; nothing was written.{}",
                            lossy_utf8(output), refused->container, refused->codec, what, hint));
}

} // namespace reelcut
