// What the ffmpeg layer's operations share: how a path is handed to the tools, temporary files,
// the VP9 encoder settings and the way ffmpeg's error output is quoted in messages.
//
// What the tools read and write is what was checked: an input is opened once (HeldFile) and an
// output written in the directory that was checked (ScratchFile), and the tools get the
// "/dev/fd/N" names of those descriptors, which they inherit (with_held_files).
//
// Every path given to ffmpeg or ffprobe, input or output, goes through literal_path: ffmpeg reads
// "take:1.webm" as a protocol, "-dash.webm" as an option, and an image name with "%" as a
// numbered sequence. Messages of this program still show the path as the user gave it; only the
// tools' own error text, quoted after it, shows the "file:" form.
//
// Media is opened as media: ffmpeg picks an input's reader by its content, and some readers open
// the files that a text names (an HLS or DASH playlist, an ffconcat script), so a "card" or a
// "recording" from elsewhere could put the user's other videos into a cut. Every input, to
// measure or to write, is given through media_input_args, which lets only the readers of
// kMediaFormats open it (containers, sound files and still pictures that hold their media
// themselves) and only through the file protocol. The program's own join list is the one input
// read by the concat reader (join_list_input_args), and each clip it names has been measured
// through media_input_args first. A refused input fails the run with refused_input's message:
// "{input} would be read by ffmpeg's {reader} reader, which is not one this program uses: a
// video, a sound or a picture is read from its one file, never through a playlist or a join
// script that names other files; nothing was written. Hint: give the video, sound or picture file
// itself".
#pragma once

#include "file_io.hpp"
#include "result.hpp"
#include "subprocess.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace reelcut {

// `path` as ffmpeg and ffprobe take it literally, through their "file:" protocol: a colon names no
// protocol and a leading dash no option. The output format is still chosen by the extension.
std::string literal_path(std::string_view path);

// The readers that may open an input, as -format_whitelist takes them (comma-separated).
extern const std::string_view kMediaFormats;

// How every input is handed to ffmpeg and ffprobe (both take "-i"): "-format_whitelist
// <kMediaFormats> -protocol_whitelist file -i file:<path>". Input options that belong to the
// input (an offset) go before them.
std::vector<std::string> media_input_args(std::string_view path);

// The program's own join list at `path`, read by the concat reader ("-f concat -safe 0"), which
// passes the same lists on to each file it names.
std::vector<std::string> join_list_input_args(std::string_view path);

// Whether a tool's error output says that it refused an input for its reader: then the message
// above, the input named as given (as_given, with `handed` as in run_failure_detail).
std::optional<std::string> refused_input(std::string_view err, std::span<const int> handed);

// `options` with the held files and directories that `args` name (tool_descriptors, file_io.hpp)
// added to the descriptors the tool inherits: "/dev/fd/N" then names in the tool what was checked
// here. Every run of ffmpeg and ffprobe is started with it.
SpawnOptions with_held_files(const std::vector<std::string>& args, SpawnOptions options);

// Runs ffmpeg with "-nostdin" and then `args` to completion (run_captured): ffmpeg takes keys on
// its standard input as commands, and a "q" there ends an encode early with status 0. `handed`,
// when given, gets the descriptors the run inherited (with_held_files), for run_failure_detail.
Result<CapturedOutput> run_ffmpeg_captured(const std::vector<std::string>& args,
                                           const SpawnOptions& options = {},
                                           std::vector<int>* handed = nullptr);

// "-update 1": an image output that holds one picture, written to the name as it is (the image
// muxer would otherwise number "%d" in it).
const std::vector<std::string>& single_image_output_args();

// What a failed tool run's message quotes: "<tool> was killed by signal 9 (Killed)" first when a
// signal ended it (the system's description: "File size limit exceeded" for SIGXFSZ), then
// `detail` (the tool's own error lines, the held files of `handed` named as they were given:
// as_given; an input refused for its reader: refused_input's message alone), joined by
// `separator` when both are there. `handed` is what the run inherited
// (with_held_files(args, options).inherit_fds).
std::string run_failure_detail(std::string_view tool, const ExitStatus& status,
                               std::string_view detail, std::string_view separator,
                               std::span<const int> handed);

// TMPDIR when set and not empty, else "/tmp".
std::string system_temp_dir();

// `name` in the system temporary directory.
std::string temp_file_path(std::string_view name);

// "<temp dir>/<prefix><tag><suffix>" with a scratch tag (file_io.hpp), made and held as a
// ScratchFile: two overlapping operations, in this process, another or a later one, never share a
// temporary file, a sweep removes one only when its writer has gone, and it is removed when the
// value goes, on every path. Fails as ScratchFile::create does ("create scratch file in {dir}:
// {}"), and then nothing may be written. `prefix` begins with "tevo-reelcut-".
Result<ScratchFile> unique_temp_path(std::string_view prefix, std::string_view suffix);

// An output that is one of the inputs under any name ("./a.webm", an absolute path, a link) fails
// here: the result would replace the very file it was made from.
Status refuse_overwriting_input(std::span<const HeldFile> inputs, const std::string& output);

// Whether ffmpeg's error output says that it could not finish writing an output: on a full disk
// or past a file-size limit ffmpeg 5.1 reports the failed trailer or close and still exits 0,
// leaving a short file that reads as whole to a quick probe.
bool reports_unfinished_output(std::string_view err);

// Whether an ffmpeg run wrote its outputs whole: it exited 0 and reported no unfinished output.
bool ffmpeg_completed(const CapturedOutput& run);

// Frames a second of every encode: a length under 1 / this holds no frame.
constexpr int kEncodeFrameRate = 30;

// The filters that put a recording's video on the encode's grid of frames over its whole timeline
// of `length` seconds (MediaSurvey::length): each instant shows the latest frame before it (the
// first frame before the first), and the video lasts `length`, its last frame held to the end.
// The grid starts at ffmpeg's second 0 for the input, which the input's offset puts at the
// timeline's start (MediaSurvey::input_offset). A screen recorder writes frames only when the
// screen changes; cut as they are, a still stretch would be missing from every piece that ends in
// it.
std::string constant_rate_chain(double length);

// "-c:v libvpx-vp9 -b:v 2M -deadline realtime -cpu-used 8 -row-mt 1 -r 30 -fps_mode cfr -g 60
// -keyint_min 60", the settings of every encode.
const std::vector<std::string>& vp9_encoder_args();

// The first `count` lines of ffmpeg's standard error (invalid UTF-8 replaced, split at line
// feeds, a carriage return before one removed, empty lines kept), joined with "; ".
std::string first_error_lines(std::string_view err, std::size_t count);

// The last `count` lines of ffmpeg's standard error, split as first_error_lines does, in their
// order, joined with `separator`.
std::string last_error_lines(std::string_view err, std::size_t count, std::string_view separator);

} // namespace reelcut
