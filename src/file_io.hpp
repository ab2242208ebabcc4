// Whole-file reads and writes with the system's error text ("... (os error N)") on failure; the
// callers put the operation and the path in front.
//
// Replacing a file is durable and keeps what readers rely on: the new file is written beside the
// target under a scratch name, private (0600) while it is written, given the owner, group and
// mode of the file it replaces (a new one 0666 less the umask) once it is whole, flushed to disk,
// renamed onto it, and the directory flushed after the rename; all of it in the target's
// directory as it was opened once, by descriptor, so that the result lands where it was checked. A
// file that is read is likewise opened once and read as opened (HeldFile). A scratch file is only
// ever this process's own: created exclusively under a fresh random name, never through a link,
// before anything writes to it; when no name can be had, nothing is written. It is locked by its
// writer for as long as it may be renamed; sweeps remove only scratch files whose lock they can
// take, so a live writer in another PID namespace or on another host is never swept, and never
// the files this process holds (NFS grants a process a lock it already has), which it keeps in a
// registry of its own.
// Symbolic links resolved here obey the kernel's protected_symlinks rule whatever its setting,
// every link on the path, directories included, for reads and writes alike: in a sticky
// directory everyone may write to, a link is followed only when it belongs to the directory's
// owner or to the caller; otherwise "follow link {link}: ..." names the link and its owner, and
// nothing is read or written. The links the kernel makes count too: /proc/self/fd/N,
// /proc/self/cwd and /proc/self (where /dev/stdout and /dev/fd lead) are followed along their
// text, and the rule holds for every link after them, when that text names the very file they
// lead to. One that names no file on a path (a pipe, a socket, a deleted file, a file of another
// mount namespace) is left to the kernel. The kernel's protected_fifos rule holds likewise for
// what is written, and for every special file: in such a directory, a FIFO, socket or device of
// neither the directory's owner nor the caller is never opened to write ("write {path}: it is a
// FIFO that belongs to ..."); a device or FIFO that may be written keeps its owner and mode.
// Functions are safe to call from any thread.
#pragma once

#include "result.hpp"
#include "unique_fd.hpp"

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace reelcut {

// A path split as ordinary path handling names its parts: trailing "/" and "/." name no
// component.
struct PathParts {
    std::string_view parent; // "" for a bare name, "/" for a name in the root
    std::string_view last;   // the last component as written: "" for the root or an empty path
    // The file name: none when the last component is empty, "." or "..".
    std::optional<std::string_view> file_name() const;
};
PathParts split_path(std::string_view path);

// The text after the last dot of a file name; none without a dot, or when the only dot leads
// (".story" is a name, not an extension).
std::optional<std::string_view> file_extension(std::string_view name);

// The extension of `path`'s file name in ASCII lower case, as ffmpeg matches a name's extension to
// a format; empty without one.
std::string lowercase_extension(std::string_view path);

// Where a subcommand writes when no --output is given: "<dir>/<stem>-<suffix>.<ext>", the
// input's extension ("webm" when it has none), or `extension` in its place. The caller keeps the
// input's only where its container holds what is written.
std::string default_output_path(const std::string& input, std::string_view suffix);
std::string default_output_path(const std::string& input, std::string_view suffix,
                                std::string_view extension);

// Fails when the file name that `path` leads to (its links followed, as a writer follows them) is
// longer than its directory takes, which the rename that places a written file would find only
// after the work: "{path}: its file name is {n} bytes long, and its directory takes names of at
// most {max} bytes; nothing was written. Hint: {hint}". A directory that cannot be asked (one
// that does not exist) is left to the writer.
Status check_name_length(const std::string& path, std::string_view hint);

// Whether a file-system status query on the path succeeds (a directory counts). A path with a NUL
// byte names no file: the system would read only the text before it.
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);

// Whether both paths name one existing file (links followed): "./a" and "a", an absolute
// spelling, a symbolic or hard link.
bool same_file(const std::string& a, const std::string& b);

// What tells one version of a file from another. Every replacement made here is a new file, so
// two saves within one tick of the modification time still differ in their identity.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (links followed); none when its status cannot be read.
std::optional<FileStamp> file_stamp(const std::string& path);

// A file name without its extension (see file_extension).
std::string_view file_stem(std::string_view name);

// `name` inside `dir`: `name` alone when `dir` is empty, one "/" between them otherwise.
std::string join_path(std::string_view dir, std::string_view name);

// The directory part of a path: "" for a bare name, "/" for a name in the root.
std::string parent_directory(std::string path);

// mkdir -p: 0 when `dir` exists as a directory afterwards (made here, earlier or meanwhile by
// someone else), else the errno of the step that failed. An empty path is nothing to make. The
// directories this call made are added to `made`, deepest first, also when a later step failed.
int make_directories(const std::string& dir, std::vector<std::string>* made = nullptr);

// Takes back what make_directories made: removes each directory in turn, deepest first, and stops
// at the first that is not empty (or cannot be removed).
void remove_directories(const std::vector<std::string>& made);

// The file at `path`, its links followed as open_through_links follows them: the error is the
// system's text, or the message of a link refused.
Result<std::string> read_whole_file(const std::string& path);

// Creates or truncates the file (permission bits before the umask) and writes all of `content`.
// A link at the name itself is never followed (the path is a scratch file's, or one that
// through_links resolved).
Status write_whole_file(const std::string& path, std::string_view content, mode_t mode = 0666);

// Writes all of `data` to `fd` (one write(2) unless the kernel takes less; EINTR retried); the
// system's error text on failure, "failed to write whole buffer" when it takes nothing.
Status write_all(int fd, std::string_view data);

// What makes a scratch file's name unique: "<pid>-<random>-<n>", with 8 hex digits drawn afresh
// for each name (a name seen gives no hint of the next) and n counting calls in this process.
// The name only keeps writers apart; whether its writer is alive is told by its lock
// (ScratchFile).
std::string scratch_tag();

// A name beside `path` to write it under before it is renamed onto it:
// "<stem>.partial-<tag>.<ext>". The extension stays last, as ffmpeg picks its format by it; the
// stem is shortened (at a character boundary) when the name would pass the file-name limit.
std::string partial_path_beside(const std::string& path);

// Whether `name` is one of this program's scratch file names ("<stem>.partial-<tag>..." beside a
// target, "tevo-reelcut-...-<tag>..." in the temporary directory).
bool is_scratch_name(std::string_view name);

// Removes the scratch files directly in each of `dirs` ("" is the current directory) whose writer
// has gone: regular files under a scratch name whose lock this call can take at once (a writer
// holds it until it renames or removes the file; the system releases it when the writer dies,
// kill -9 included). The live ScratchFile values of this process are skipped without being
// opened: over NFS, where a lock belongs to the process, the lock step would grant a sweep the
// lock another thread holds, and closing the sweep's descriptor would release it. A name is
// removed only while it still names the file locked. A scratch directory (scratch_directory.hpp)
// ("tevo-reelcut-..." in the temporary directory) of the caller's own whose lock can be taken goes
// too, with the links in it. A directory named twice, under any
// spelling, is read once.
void remove_abandoned_scratch(const std::vector<std::string>& dirs);

// "{path} is not a regular file: it is read more than once, which a pipe or a device cannot be.
// Hint: save it to a file and give that file's path".
std::string read_more_than_once_refusal(std::string_view path);

// A file opened once, its links followed as open_through_links follows them, and held for as
// long as the value lives: whatever reads it later, here or in a tool, meets the very file that
// was checked, not what its path names by then. Movable, never copied.
class HeldFile {
  public:
    HeldFile() = default;
    // Fails with the message of a refused link, or "open {path}: {system error}". A FIFO or a
    // device is opened without waiting (O_NONBLOCK); whoever reads "/dev/fd/N" opens it anew.
    static Result<HeldFile> open(const std::string& path, int flags = O_RDONLY);
    // open() for an input that is read more than once (a recording, a clip, a take, a
    // narration): the file held must be a regular file, whatever its path names by then. A
    // directory fails with "open {path}: Is a directory (os error 21)", anything else (a FIFO, a
    // device, standard input a pipe) with read_more_than_once_refusal's text, before any tool
    // could wait on it.
    static Result<HeldFile> open_regular(const std::string& path);
    // A directory opened as open() opens a file, for reading where it may be (so that it can be
    // flushed), else only to reach into it. Empty on failure, with the system's error in `err`
    // and a refused link's message in `refusal`: the caller words the failure.
    static HeldFile open_directory(const std::string& dir, int& err, std::string& refusal);

    bool is_open() const { return fd_.open(); }

    // "/dev/fd/N": the file, here and in a tool that inherits N (tool_descriptors).
    const std::string& path() const { return held_path_; }
    // The path as it was given, for messages.
    const std::string& shown() const { return shown_; }
    int descriptor() const { return fd_.get(); }

    HeldFile(HeldFile&&) noexcept;
    HeldFile& operator=(HeldFile&&) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

  private:
    // Takes over `opened`, moved above the standard streams; empty (errno set) when it cannot be.
    static HeldFile adopt(UniqueFd opened, const std::string& shown);

    std::string shown_;
    std::string held_path_;
    UniqueFd fd_;
};

// A file this process is writing under a scratch name: created exclusively (never through a link)
// in a directory opened once through its links and held for as long
// as the value lives, registered as live in this process, and locked (flock on a close-on-exec
// descriptor). Everything after the creation goes through that directory: the file is written,
// read, renamed and removed there by descriptor, so that a directory swapped on its path since
// the check changes nothing. Tools write held_path() themselves ("-y" truncates the same file,
// which keeps the lock). Unless it was placed, the file is removed when the value goes. Movable,
// never copied; one thread at a time.
class ScratchFile {
  public:
    ScratchFile() = default;
    // The file under the first name of `next_name` that is free and still names the file once it
    // is locked, private to its owner (0600 whatever the umask): what the program keeps for
    // itself in a shared directory (a card's bytes, a still, a list of the user's paths) is no
    // one else's to read. A name that is taken (a file or a link of anyone) is never opened:
    // `next_name` is asked again, and so when a sweep removed the name in between; `next_name` must
    // draw a fresh random name each time (scratch_tag). After 16 names, or at once on any other
    // error, fails with "create scratch file in {dir}: {system error}", having written nothing.
    static Result<ScratchFile> create(const std::function<std::string()>& next_name);
    // A file under partial_path_beside(target), in the directory the target's links lead to (a
    // refused link fails with its message), private (0600) as long as it is written: another
    // user who opened it then would keep it open. Once placed it has the mode of any new file,
    // 0666 less the umask (replace keeps a replaced file's mode instead). Fails with "create
    // {target}: {system error}", the words of a writer that cannot make the file.
    static Result<ScratchFile> beside(const std::string& target);

    ScratchFile(ScratchFile&& other) noexcept;
    ScratchFile& operator=(ScratchFile&& other) noexcept;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile();

    // The name it was created under, for messages.
    const std::string& path() const { return path_; }
    // "/dev/fd/D/<name>", D the held directory: what a writer opens, here or in a tool that
    // inherits D (tool_descriptors), to meet the file in the directory that was checked.
    const std::string& held_path() const { return held_path_; }

    // Ends writing `target`, a name in the same directory, under this file: when `written`
    // succeeded, the file takes the owner
    // and group of the regular file it replaces where the process may set them (an EPERM is no
    // error; and never a stranger's file in a sticky directory everyone may write to, as the
    // kernel's protected_regular rule names them: that owner could then change what was written
    // here) and its mode bits, or, replacing none, the mode of a new file; it is then flushed to
    // disk ("write {target}: {}" when that fails), renamed
    // onto `target` ("rename {} -> {}: {}") and the directory flushed. Otherwise, or when a step
    // fails, the file is removed and the call fails.
    Status replace(const std::string& target, Status written);

    // Renames the file onto `target`, a name in the same directory, unless `target` exists, with
    // the mode of a new file, flushed before and the directory after: false (and the file kept)
    // when it does, so that no writer replaces a file another has just placed. Fails with "write
    // {target}: {}" or "rename {} to {}: {}".
    Result<bool> place_if_free(const std::string& target);

    // Removes the file now (while it is still locked).
    void remove();

  private:
    // The first file `next_name` gives, or an empty value with the cause in `err` and the last
    // name tried in `last`.
    static ScratchFile first_free(const std::function<std::string()>& next_name, int& err,
                                  std::string& last, std::string& refusal);
    // A descriptor of the file the path names now, for flushing: the locked one, or the path
    // opened anew when a writer replaced the file instead of truncating it. -1 on failure.
    int current_descriptor(UniqueFd& reopened) const;
    // Lets go of the file (placed, or about to be removed): out of the registry, lock released.
    void release();

    std::string path_;
    std::string name_; // the entry in dir_
    std::string held_path_;
    HeldFile dir_;
    UniqueFd fd_;
    // The registry's key: device and inode.
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    // What a new file gets once it is placed; 0600 until then.
    mode_t placed_mode_ = 0600;
};

// Fills a file given its path (a held one, see ScratchFile::held_path: tools must inherit its
// descriptor, tool_descriptors); the error says why it could not be written whole.
using FileWriter = std::function<Status(const std::string& path)>;

// What write_atomically does with a target that leads to an open file on no path (standard output
// a pipe): refuse it, as an output that must be renamed into place has to; or write it as it is,
// as a line that goes where it is sent can be.
enum class PipeTarget { refuse, write_through };

// The one way this program replaces a file, so that a full disk, a failed tool, a killed run or a
// power loss never leaves a short file under the real name: `write` fills a scratch file beside
// the target, which replaces it only when `write` succeeded (ScratchFile::replace). A target
// reached through symbolic links is the file they name (through_links): it is replaced and the
// links stay; so is a file named through /dev/stdout or /proc/self/fd/N. Scratch files that gone
// writers left in that directory are removed first. An existing target that is no regular file (a
// device, a FIFO, a directory) is handed to `write` as it is: a rename would replace the node
// itself, and keeps its owner and mode; but one of a stranger in a shared sticky directory (as
// through_links names them) fails with "write {file}: it is {a FIFO, a socket, a character
// device, a block device} that belongs to {owner}, who is neither you nor the owner of {dir}, a
// sticky directory everyone may write to, so another user may have planted it; it was not opened
// and nothing was written. Hint: remove the {FIFO, ...} if it is not yours, or give the path of
// another file to write", before `write` runs. A target that leads to an open file on no path
// (standard output a pipe) fails with
// "write {target}: it leads to {what the link reads}, which is no file on a path: the output is
// written beside the file it replaces and renamed onto it, so nothing was written. Hint: give the
// path of a file, or redirect to a file rather than a pipe", before `write` runs: its /proc path
// names another file in a tool's process. With PipeTarget::write_through such a target is
// handed to `write` as a FIFO is.
Status write_atomically(const std::string& target, const FileWriter& write,
                        PipeTarget pipes = PipeTarget::refuse);

// The name under which the file that `path` leads to can be found again, by another process or
// later: `path` as given, unless a link the kernel makes for this process (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, /proc/self/cwd) leads there; such a name means something else to
// anyone else, and the path along that link's text is returned instead. None when that link leads
// to no file on a path (a pipe), or a link on the way is refused.
std::optional<std::string> lasting_path(const std::string& path);

// The path that files named after `path` are put beside (a default output beside its input, the
// takes beside their output): `path` as given, unless a link the kernel makes for this process
// leads through it (/dev/stdin, /dev/fd/N, /proc/self/fd/N): then the file it leads to
// (lasting_path), as a name beside /dev/stdin would be written into /dev. Fails with a refused
// link's message, and, when that file has no name on a path (a pipe, a deleted file, a file of
// another mount namespace), with "{path} leads to {what its link reads}, which has no name on a
// path to put {what} beside; nothing was written. Hint: give --output, the path of the file to
// write".
Result<std::string> path_to_write_beside(const std::string& path, std::string_view what);

// path_to_write_beside for a file that others are named after and written beside (the
// voiceover's takes beside its output): besides, the file `path` leads to must be a regular file,
// or none yet, in a directory of files, or a name beside /dev/null would be written into /dev.
// Fails with "{path} is {a character device | a block device | a FIFO | a socket | a directory},
// not a file in a directory, and {what} would be written beside it; nothing was written. Hint:
// give --output, the path of the file to write", "{path} leads to {file}, which is ..." when
// links lead elsewhere, and "... is in {dir}, which holds the system's devices or the kernel's
// files, not files, and {what} would be written there; ..." for a file in /dev itself or on
// procfs, sysfs or devpts.
Result<std::string> file_to_write_beside(const std::string& path, std::string_view what);

// What a node that is no regular file is called in a message: "a directory", "a character
// device", "a block device", "a FIFO", "a socket"; "no regular file" for anything else.
std::string_view node_kind(mode_t mode);

// `text` (a tool's error output) with the names of the held files and directories among
// `handed`, the descriptors this run gave its tool (SpawnOptions::inherit_fds), "/dev/fd/N" with
// or without "file:" in front, turned back into the paths they were opened by: a message names
// what the user named, byte for byte: a JSON answer carries the message as it is, and a terminal
// or a log masks it where it is printed (display_path). Any other "/dev/fd/N" stays as it is: the
// text quotes the media too (a title tag), and the files that other runs hold have no place in it.
std::string as_given(std::string_view text, std::span<const int> handed);

// The descriptors of held files and directories (HeldFile, ScratchFile) that `texts` name as
// "/dev/fd/N", with or without a "file:" in front and a name inside after it: what a tool given
// those texts must inherit. Each once, in order.
std::vector<int> tool_descriptors(const std::vector<std::string>& texts);

// `path` with every symbolic link on it, directory components included, followed to the file
// they name, which need not exist yet: a path with no link left on it, or `path` itself when it
// has none (or its links loop). A link the kernel makes (/proc/self/fd/N, /proc/self/cwd,
// /proc/self; /dev/stdout and /dev/fd lead there) is followed along its text when the text names
// the very file the link leads to (device and inode alike). One that names no file on a path (a
// pipe, a socket, an anonymous inode, a deleted file, a file of another mount namespace) stays on
// the result for the kernel to follow, /proc/self spelled /proc/PID so that another process can
// open it too, and the links after it are followed and checked as any other. So does the link of
// a descriptor this process holds (HeldFile, ScratchFile's directory), known by its number before
// its text is read (a path past PATH_MAX has none to read): the file it leads to was checked when
// it was opened, and its path may name another by now. Fails with "follow
// link {link}: ... Hint: ..." when a link lies in a sticky directory that everyone may write to
// and belongs to neither that directory's owner nor the caller (effective uid): another user may
// have planted it.
Result<std::string> through_links(const std::string& path);

// open(2) of `path` (permission bits `mode` when it creates), every link on the way followed only
// as through_links follows it: the links are checked, then the path they lead to is opened with
// no link left to follow but those the kernel makes, so that one planted in between fails the open
// and the path is checked anew. A last link that names no file on a path (/dev/fd/63 of a process
// substitution, standard input a pipe) is opened by the kernel. Opened for writing, a stranger's
// special file in a shared sticky directory is refused as write_atomically refuses it. On failure
// the descriptor is not open and errno is set; a link refused (EACCES) leaves its message in
// `refusal`, which stays empty otherwise.
UniqueFd open_through_links(const std::string& path, int flags, mode_t mode, std::string& refusal);

// Test seams. The random part of scratch names comes from the system unless a test draws it
// (an empty function restores the system's), so that a name can be planted before it is tried.
void set_scratch_random_for_testing(std::function<std::uint32_t()> draw);
// How a sweep tries a scratch file's lock: flock(LOCK_EX | LOCK_NB) unless a test stands in for
// it (true when taken), as NFS, which grants a process any lock that the process already holds.
void set_sweep_lock_for_testing(std::function<bool(int fd)> try_lock);

} // namespace reelcut
