// What the parts of the file module share among themselves; not for callers (file_io.hpp).
#pragma once

#include "result.hpp"

#include <optional>
#include <string>
#include <sys/stat.h>

namespace reelcut {

// stat(2) on the whole path: one with a NUL byte would be read only up to it, naming another file.
bool stat_path(const std::string& path, struct stat& st);

// The rest of the file behind `fd`; the system's error text on failure.
Result<std::string> read_descriptor(int fd);

// `dir` ("" for the current one, then named ".") when an entry in it with status `entry` belongs to
// a stranger in a shared place: a sticky directory everyone may write to, whose owner is not the
// entry's, nor is the caller (effective uid). The kernel's protected_symlinks and
// protected_regular rules name the same entries. None otherwise.
std::optional<std::string> strangers_shared_directory(std::string dir, const struct stat& entry);

} // namespace reelcut
