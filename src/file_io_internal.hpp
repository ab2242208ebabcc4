// What the parts of the file module share among themselves; not for callers (file_io.hpp).
#pragma once

#include "result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace reelcut {

// Whether two statuses are of one file: device and inode.
inline bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `fd` is a descriptor of a HeldFile or of a ScratchFile's directory, alive now.
bool is_held_descriptor(int fd);

// stat(2) on the whole path: one with a NUL byte would be read only up to it, naming another file.
bool stat_path(const std::string& path, struct stat& st);

// The rest of the file behind `fd`; the system's error text on failure.
Result<std::string> read_descriptor(int fd);

// `dir` ("" for the current one, then named ".") when an entry in it with status `entry` belongs to
// a stranger in a shared place: a sticky directory everyone may write to, whose owner is not the
// entry's, nor is the caller (effective uid). The kernel's protected_symlinks and
// protected_regular rules name the same entries. None otherwise.
std::optional<std::string> strangers_shared_directory(std::string dir, const struct stat& entry);
// The same for a directory whose status is `dir_status`.
bool in_strangers_shared_directory(const struct stat& dir_status, const struct stat& entry);

// A path with its links followed and checked (file_links.cpp). No link is left on it but, at most,
// links the kernel makes that name no file on a path: a pipe, a socket, an anonymous inode, a
// deleted file or one of another mount namespace (/proc/PID/fd/N, /proc/PID/cwd, ...). The part
// up to the last such link is the kernel's to follow; the rest is link-free and checked.
struct WalkedPath {
    std::string path;
    std::size_t kernel_part = 0; // length of the part that ends with such a link; 0 when none
    std::string kernel_text;     // what that link reads ("pipe:[4021]"); the link when unreadable
    // Whether a link the kernel makes for this process (/proc/self/fd/N, /proc/self/cwd) was
    // followed along its text: the path then names for anyone what that link named for us.
    bool followed_kernel_text = false;

    // Whether the path ends with such a link: an open file, with no directory to write beside.
    bool names_no_file() const { return kernel_part != 0 && kernel_part == path.size(); }
};

// Removes a ScratchDirectory (scratch_directory.hpp) named `name` in the directory `parent_fd`,
// with the links in it, when its maker has gone (its lock can be taken at once) and it is the
// caller's own.
void remove_abandoned_scratch_directory(int parent_fd, const char* name);

// The walk of through_links (file_io.hpp); fails with the message of a refused link.
Result<WalkedPath> walk_links(const std::string& path);

// Fails when the walked path names a FIFO, a socket or a device of a stranger in a shared place
// (strangers_shared_directory), which nothing may be written into: "write {path}: it is a FIFO
// that belongs to {owner}, ... Hint: ..." (file_io.hpp, write_atomically).
Status check_written_node(const WalkedPath& walked);

} // namespace reelcut
