// The duration a Matroska or WebM file states in its header (Segment > Info > Duration), read
// without starting ffprobe: a tool start costs about a tenth of a second, which a command that
// reports the length of the video it has just encoded would pay on every run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reelcut {

// The header's duration in seconds, to the microsecond as ffprobe reports it; nothing when the
// bytes are no Matroska header, the Info element lies beyond them or has no positive duration.
std::optional<double> matroska_duration(std::string_view head);

// matroska_duration of the file's first 64 KiB; nothing when it cannot be read.
std::optional<double> matroska_file_duration(const std::string& path);

} // namespace reelcut
