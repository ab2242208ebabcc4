// Asking ffprobe about a video (duration, frame size) and checking that both tools start. Paths
// are taken literally (media_tools.hpp). Errors: "ffprobe spawn failed: {}", "ffprobe failed: {}"
// with its whole error output, led by "ffprobe was killed by signal {} ({})" when a signal ended
// it; a run past its time limit gives overrun_message's text; an input that ffmpeg would read
// through a reader that opens other files, refused_input's text alone (media_tools.hpp).
#pragma once

#include "result.hpp"
#include "subprocess.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelcut {

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ToolVersions {
    std::string ffmpeg;
    std::string ffprobe;
};

// What an ffprobe run that started with `options` (with_held_files: the held files it inherited
// are named as given) came to: nothing when it exited 0, else its error: overrun_message's text
// past its time limit, or "ffprobe failed: {}" with `err`, its error output.
std::optional<std::string> ffprobe_run_error(const ExitStatus& status, std::string_view err,
                                             const SpawnOptions& options);

// ffprobe with exactly `args`: its standard output, trimmed.
Result<std::string> ffprobe_output(const std::vector<std::string>& args,
                                   const SpawnOptions& options = {});

// ffprobe -v error <extra...> -of default=noprint_wrappers=1:nokey=1 <path>: its standard output,
// trimmed.
Result<std::string> ffprobe_query(const std::string& path, const std::vector<std::string>& extra,
                                  const SpawnOptions& options = {});

// The container's duration (read from the header of a WebM or Matroska file, else asked of
// ffprobe), else the first video stream's, else the span of its packets (media_survey.hpp), for a
// live recording whose header has none. Seconds. The file is opened once and every reading is of
// it (HeldFile::open_regular's errors: it is read more than once). `options` apply to every tool
// run (a time limit, say).
Result<double> probe_duration(const std::string& path, const SpawnOptions& options = {});

// The first video stream's width and height.
Result<FrameSize> probe_dimensions(const std::string& path);

// The version words of ffmpeg and ffprobe; fails only when one cannot be started.
Result<ToolVersions> health();

// The third word of the first line of a tool's -version output, or "?".
std::string version_word(std::string_view output);

} // namespace reelcut
