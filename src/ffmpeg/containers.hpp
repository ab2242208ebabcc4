// Which container holds which codec, as ffmpeg 5.1 writes them. ffmpeg picks an output's muxer by
// the extension of the name it writes (in any letter case), and the muxer refuses a codec it
// cannot hold only when the output is opened: after a whole encode, or after every clip of a join
// was measured. The check here comes before any of that.
//
// Only what is known to fail is refused: WebM holds only VP8, VP9 or AV1 video with Opus or
// Vorbis sound; MP4 only the video codecs it has a tag for (H.264, HEVC, VP9, AV1, MPEG-1, 2 and
// 4, Motion JPEG, PNG, JPEG 2000, VC-1, Dirac, TSCC2); an iPod file (.m4v, .m4a, .m4b) only H.264
// and MPEG-4 video, and no Opus; MOV no VP8, VP9, AV1 or Opus; AVI no Opus. Any other extension
// (Matroska, which holds all of these) is left to ffmpeg.
//
// Codecs are named as ffprobe names them ("vp9", "h264", "opus"). Error:
// "{output}: the {container} container holds no {codec} {video|audio}, which {what}; nothing was
// written. Hint: give --output {the same name with an extension whose container holds both}".
// Stateless; any thread.
#pragma once

#include "result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelcut {

// What an output will hold: its picture's codec, and its sound's (empty: none).
struct WrittenCodecs {
    std::string video;
    std::string audio;
};

// What every encode here writes (vp9_encoder_args): the picture of process and append-still.
inline const WrittenCodecs kEncodedPicture{"vp9", ""};

// What a container cannot hold: its name as messages show it ("MOV") and the codec refused with
// its kind ("vp9 video", "opus audio").
struct ContainerRefusal {
    std::string container;
    std::string codec;
};

// What the container that `name`'s extension selects refuses of `codecs`; none when it holds
// both, or when it is not one known here.
std::optional<ContainerRefusal> container_refusal(std::string_view name,
                                                  const WrittenCodecs& codecs);

// `path` with its file name's extension replaced by `extension` (added when it has none).
std::string with_extension(std::string_view path, std::string_view extension);

// Fails (the error above) when the container of `output` cannot hold `codecs`, judged by the name
// of the file written: `output` with its links followed, as the writer follows them (the file that
// /dev/stdout leads to, say). The hint names `output` with the first of `fallbacks` (extensions)
// whose container holds them; `what` says who writes them ("process writes").
Status check_output_container(const std::string& output, const WrittenCodecs& codecs,
                              std::string_view what,
                              const std::vector<std::string_view>& fallbacks);
// The same for files written under `written`'s extension in place of the output's (the
// voiceover's takes).
Status check_output_container(const std::string& output, std::string_view written,
                              const WrittenCodecs& codecs, std::string_view what,
                              const std::vector<std::string_view>& fallbacks);

} // namespace reelcut
