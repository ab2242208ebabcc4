// A directory of this process's own in a shared place (the temporary directory), for names that
// the program gives its tools: a link under a name of its choosing to a file held open elsewhere,
// so that a tool that picks a reader by a file's name meets the very file that was checked, read
// where it lies, under the name that the user gave it.
//
// Made under a fresh scratch name (scratch_tag, file_io.hpp), private to its owner (0700 whatever
// the umask), held open by descriptor and locked (flock) as a ScratchFile is; everything in it is
// made through that descriptor. The links it made, and then the directory, are removed when the
// value goes, on every path. Movable, never copied; one thread at a time.
#pragma once

#include "file_io.hpp"
#include "result.hpp"

#include <functional>
#include <string>
#include <vector>

namespace reelcut {

class ScratchDirectory {
  public:
    ScratchDirectory() = default;
    // The directory under the first name of `next_name` that is free (a name that is taken, by a
    // file or a link of anyone, is never opened: `next_name` is asked again; it must draw a fresh
    // random name each time). After 16 names, or at once on any other error, fails with "create
    // scratch directory in {dir}: {system error}", having made nothing.
    static Result<ScratchDirectory> create(const std::function<std::string()>& next_name);

    // Makes a symbolic link `name` in the directory that reads `target`, and returns its held
    // name, "/dev/fd/D/<name>": what a tool that inherits D opens (tool_descriptors). Fails with
    // "create {path}/{name}: {system error}".
    Result<std::string> link(const std::string& name, const std::string& target);

    // The name it was made under, for messages.
    const std::string& path() const { return path_; }

    ScratchDirectory(ScratchDirectory&& other) noexcept;
    ScratchDirectory& operator=(ScratchDirectory&& other) noexcept;
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();

  private:
    // Removes the links made, then the directory, and lets go of it.
    void remove();

    std::string path_;
    std::string name_; // the entry in parent_
    HeldFile parent_;
    HeldFile dir_;
    std::vector<std::string> links_;
};

} // namespace reelcut
