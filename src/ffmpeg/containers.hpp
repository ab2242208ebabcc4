// Which container holds which codec, as ffmpeg 5.1 writes them. ffmpeg picks an output's muxer by
// the extension of the name it writes (in any letter case), and a muxer refuses a codec it cannot
// hold only when the output is opened, after a whole encode or after every clip of a join was
// measured, if at all: MPEG-TS takes VP9 without complaint and stores it as a data stream that
// nothing plays. So the checks here come before any of that.
//
// What is encoded here (VP9 from process and append-still, a take's Opus) goes by what is known
// to work, the table below. A picture copied from the user's files, which may be of any codec a
// recorder writes (UT Video, QuickTime Animation, DNxHD, FFV1), is refused only where the copy is
// known to fail (copy_refusal); any other copy is written and judged by reading it back
// (output_plan.hpp), as no table of what works holds every pair a user has.
//
// A container holds only the codecs listed for it, each one that ffmpeg writes as a stream of
// that codec, which ffprobe reads back and ffmpeg decodes (tests/containers_test.cpp holds the
// table against the real tools):
//   container                 video                                            sound
//   WebM (.webm)              VP8 VP9 AV1                                      Opus Vorbis
//   Matroska (.mkv .mka)      any codec                                        any
//   MP4 (.mp4)                H.264 HEVC VP9 AV1 MPEG-4 MPEG-2 MJPEG PNG       Opus AAC Vorbis
//   iPod (.m4v .m4a .m4b)     H.264 MPEG-4                                     AAC
//   3GP (.3gp .3g2)           H.264 MPEG-4                                     AAC
//   MOV (.mov)                H.264 HEVC MPEG-4 MPEG-2 MJPEG PNG ProRes Theora AAC
//   AVI (.avi)                those of MOV, VP8 VP9 AV1                        AAC Vorbis
//   NUT (.nut)                those of MOV, VP8 VP9 AV1                        Opus AAC Vorbis
//   ASF (.asf .wmv)           those of AVI but HEVC and ProRes                 AAC Vorbis
//   MPEG-TS (.ts .m2ts .mts)  H.264 HEVC MPEG-2                                Opus AAC
//   FLV (.flv), F4V (.f4v)    H.264                                            AAC
//   Ogg (.ogv .ogg)           VP8 Theora                                       Opus Vorbis
//   MPEG-PS (.mpg .mpeg .vob) MPEG-2                                           no Opus AAC Vorbis
//   MXF (.mxf)                MPEG-2                                           no Opus AAC Vorbis
//   IVF (.ivf)                VP8 VP9 AV1                                      none
//   GIF (.gif)                GIF                                              none
// An extension not listed, or a name without one (".webm" is a name without one: the scratch file
// it is written under would have none either), selects no container known to hold anything.
//
// A copy is known to fail for: WebM but VP8, VP9 and AV1; Ogg but VP8 and Theora; IVF but VP8,
// VP9 and AV1; GIF but GIF; VP8, VP9 and AV1 in MOV, FLV, MPEG-TS and MPEG-PS; VP8 in MP4; and a
// name without an extension (tests/containers_test.cpp tries each against the real tools).
//
// Codecs are named as ffprobe names them ("vp9", "h264", "opus"). Errors, before any tool runs:
// "{output}: the {container} container holds no {codec} {video|audio}, which {what}; nothing was
// written. Hint: give --output {the same name with an extension whose container holds both}";
// for an extension not listed ".{ext} names no container known to hold {codecs}, ..." and for a
// name without one "a name without an extension names no container known to hold {codecs}, ..."
// in the place of "the {container} container holds no {codec}", {codecs} being "vp9 video", or
// "h264 video and opus audio". Stateless; any thread.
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

// Why the container that `name`'s extension selects is not known to hold `codecs` ("the MOV
// container holds no vp9 video", ".xyz names no container known to hold vp9 video"); none when
// it holds both.
std::optional<std::string> container_refusal(std::string_view name, const WrittenCodecs& codecs);

// Why a stream copy of a picture of `video_codec` into the container that `name`'s extension
// selects is known to fail ("the MPEG-TS container holds no vp9 video", "a name without an
// extension names no container known to hold vp9 video"); none when it is not known to fail.
std::optional<std::string> copy_refusal(std::string_view name, std::string_view video_codec);

// Whether the table above names each of `codecs` for the container of `name` as one it holds:
// Matroska's "any" names none, nor does an extension the table does not list.
bool container_names(std::string_view name, const WrittenCodecs& codecs);

// `path` with its file name's extension replaced by `extension` (added when it has none).
std::string with_extension(std::string_view path, std::string_view extension);

// Fails (the error above) when the container of `output` is not known to hold `codecs`, judged by
// the name of the file written: `output` with its links followed, as the writer follows them (the
// file that /dev/stdout leads to, say). An output that leads to an open file on no path (standard
// output a pipe) is left to its writer, which refuses it in its own words. The hint names
// `output` with the first of `fallbacks` (extensions) whose container holds them; `what` says who
// writes them ("process writes").
Status check_output_container(const std::string& output, const WrittenCodecs& codecs,
                              std::string_view what,
                              const std::vector<std::string_view>& fallbacks);
// The same for files written under `written`'s extension in place of the output's (the
// voiceover's takes).
Status check_output_container(const std::string& output, std::string_view written,
                              const WrittenCodecs& codecs, std::string_view what,
                              const std::vector<std::string_view>& fallbacks);

// Where a stream copy of a picture of `video_codec` may go instead of `output`: `output` (or the
// written name, as check_output_container names it) with the first of `extensions` that differs
// from its own and whose container is not known to fail for that copy; none when none is left.
// The caller passes only extensions whose containers are known to hold that picture (the clips'
// own, the table's).
std::optional<std::string> copy_output_instead(const std::string& output,
                                               std::string_view video_codec,
                                               const std::vector<std::string>& extensions);

// Fails (the error above, its hint copy_output_instead's, none when that finds none) when a copy
// of a picture of `video_codec` into `output` is known to fail, judged by the written name as
// check_output_container judges it.
Status check_copy_container(const std::string& output, std::string_view video_codec,
                            std::string_view what, const std::vector<std::string>& extensions);

} // namespace reelcut
