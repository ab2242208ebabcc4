// Helpers shared by the tests: scratch directories, file I/O and running the built binaries.
#pragma once

#include "subprocess.hpp"
#include "unique_fd.hpp"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace reelcut::testing {

// A fresh directory under the system temporary directory, removed with its contents at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Sets an environment variable for one scope and restores the previous state.
class EnvGuard {
  public:
    explicit EnvGuard(std::string name) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The calls a stand-in tool logged in its state directory: one JSON array of arguments each.
std::vector<nlohmann::json> logged_calls(const std::filesystem::path& state_dir);

// What a process's /proc/PID/stat line says, of what tests look at; none once it is gone.
struct ProcessStat {
    std::string name; // the command name, which may hold spaces and parentheses
    char state = '?'; // 'R', 'S', 'Z' (a zombie), ...
    pid_t ppid = 0;
    unsigned long flags = 0; // the kernel's flags of the process
};
std::optional<ProcessStat> process_stat(const std::filesystem::path& proc_dir);

// The command lines (arguments joined by spaces) of the processes on this machine whose arguments,
// or the files they hold open, hold `text`: the tools still running on a test's files, named on
// their command line or handed over as descriptors. One the kernel is already ending (killed and
// not yet gone, or a zombie) runs nothing any more and is left out.
std::vector<std::string> processes_naming(const std::string& text);

// The names directly in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// No core file from this process or the processes it starts from now on (a command killed by
// SIGSEGV or SIGQUIT on purpose). Only the soft limit is lowered: a later test can still start a
// shell that allows cores again.
void forbid_core_files();

// Environment settings that keep a sanitized build of the program at the core limit it was
// started with: the sanitizer runtimes lower it to 0 at start (disable_coredump), which would hide
// what the program hands on to its children. Nothing to an unsanitized build.
std::vector<std::pair<std::string, std::string>> sanitizers_keep_core_limit();

// The soft and hard limits on core file size ("0 0", "unlimited unlimited") in the text of a
// /proc/PID/limits file; empty when it has no such line.
std::string core_limit_in(const std::string& limits);

// The files directly in `dir` that are still being written, or were left half-written: this
// program's scratch names.
std::vector<std::string> scratch_files_in(const std::filesystem::path& dir);

// A pid that names no process here (a child that has ended and been reaped), as the pid of a
// process in another PID namespace or on another host does.
pid_t ended_pid();

// The file's immutable flag (chattr +i), cleared again when the value goes so that its directory
// can be removed: no one, root included, may then replace, rename or change the file. `set()` is
// false where the file system or the caller cannot set it.
class ImmutableFile {
  public:
    explicit ImmutableFile(std::filesystem::path path);
    ~ImmutableFile();
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    bool set() const { return set_; }

  private:
    std::filesystem::path path_;
    bool set_ = false;
};

// An exclusive lock on the file, held as a live writer holds one on its scratch file (on an open
// file description of its own, so that no sweep, not even one in this process, can take it) until
// the value goes.
UniqueFd hold_writer_lock(const std::filesystem::path& path);

// PATH with the stand-in tools first.
std::string tools_path();

// Runs the built tevo-reelcut with the stand-ins first on PATH; fails the test if it cannot start.
CapturedOutput run_reelcut(const std::vector<std::string>& args, SpawnOptions options = {});

// Arguments of bash that run the built tevo-reelcut (with the arguments that follow) with writes
// past `kib` KiB per file refused, as a shell's `ulimit -f` leaves it: SIGXFSZ at its default.
std::vector<std::string> under_file_limit(int kib);

// run_reelcut on a disk with `kib` KiB of room per file (under_file_limit).
CapturedOutput run_reelcut_with_room(int kib, const std::vector<std::string>& args,
                                     SpawnOptions options = {});

} // namespace reelcut::testing
