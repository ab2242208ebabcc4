// How paths are walked: every symbolic link on them checked against the kernel's
// protected_symlinks rule, and opened with none left to follow (file_io.hpp).
#include "file_io.hpp"
#include "file_io_internal.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace reelcut {

bool in_strangers_shared_directory(const struct stat& dir_status, const struct stat& entry) {
    constexpr mode_t kShared = S_ISVTX | S_IWOTH;
    return (dir_status.st_mode & kShared) == kShared && entry.st_uid != dir_status.st_uid &&
           entry.st_uid != ::geteuid();
}

std::optional<std::string> strangers_shared_directory(std::string dir, const struct stat& entry) {
    if (dir.empty()) {
        dir.push_back('.');
    }
    struct stat dir_status {};
    if (stat_path(dir, dir_status) && in_strangers_shared_directory(dir_status, entry)) {
        return dir;
    }
    return std::nullopt;
}

namespace {

// "uid 65534 (nobody)", or "uid 1234" for a user without a name in /etc/passwd. Read directly:
// this static program has no name service modules to ask.
std::string owner_text(uid_t uid) {
    const std::string id = std::to_string(uid);
    // Opened as it is: the link check that asks for this name must not check links again.
    const UniqueFd fd(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
    if (auto passwd = fd.open() ? read_descriptor(fd.get()) : fail("")) {
        std::string_view rest = *passwd;
        while (!rest.empty()) {
            const std::string_view line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            // name:password:uid:...
            const std::size_t first = line.find(':');
            const std::size_t second =
                first == std::string_view::npos ? first : line.find(':', first + 1);
            if (second != std::string_view::npos && first > 0 &&
                line.substr(second + 1, line.find(':', second + 1) - second - 1) == id) {
                return fmt::format("uid {} ({})", id, lossy_utf8(line.substr(0, first)));
            }
        }
    }
    return "uid " + id;
}

// The protected_symlinks rule for the link at `link` in `dir`: in a sticky directory everyone may
// write to, only a link of the directory's owner or of the caller is followed.
Status check_link_owner(const std::string& link, const std::string& dir_of_link,
                        const struct stat& link_status) {
    const auto dir = strangers_shared_directory(dir_of_link, link_status);
    if (!dir) {
        return {};
    }
    return fail(fmt::format(
        "follow link {}: it belongs to {}, who is neither you nor the owner of {}, a sticky "
        "directory everyone may write to, so another user may have planted it; it was not "
        "followed and nothing was written. Hint: remove the link if it is not yours, or give the "
        "path of the file it names",
        link, owner_text(link_status.st_uid), *dir));
}

// What a node that is neither a file nor a directory nor a link is called in a message; none for
// those.
std::optional<std::string_view> special_kind(mode_t mode) {
    if (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode)) {
        return node_kind(mode);
    }
    return std::nullopt;
}

// The parent of `dir`, a path with no link on it, where its text says: "" is the current
// directory.
std::string up_from(const std::string& dir) {
    if (dir.empty() || dir == ".." || dir.ends_with("/..")) {
        return join_path(dir, "..");
    }
    if (dir == "/") {
        return dir;
    }
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return slash == 0 ? std::string("/") : dir.substr(0, slash);
}

// The path's components, empty ones and "." dropped, pushed so that the first comes off the back
// of `pending` first.
void push_components(std::string_view path, std::vector<std::string>& pending) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        const std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        at = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

bool on_procfs(const std::string& dir) {
    struct statfs fs {};
    return ::statfs(dir.empty() ? "." : dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The text of the link at `link`, whose lstat(2) gave `st`; none when it changed as it was read
// (the open then checks it anew). A link of procfs tells no size: any text up to PATH_MAX.
std::optional<std::string> link_text(const std::string& link, const struct stat& st, bool procfs) {
    const std::size_t size =
        procfs ? PATH_MAX : static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    std::string text(size + 1, '\0');
    const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Whether the text of a link the kernel made (/proc/self/fd/N, /proc/self/cwd, /proc/self) names
// the very file the link leads to, relative texts from the link's directory `dir`. The kernel
// follows such a link to an open file, not along its text: a pipe ("pipe:[4021]"), a deleted file
// ("/x (deleted)") or a file of another mount namespace has a text that names no such file.
bool text_names_its_file(const std::string& dir, const std::string& link, const std::string& text) {
    struct stat file {};
    if (!stat_path(link, file)) {
        return false;
    }
    const std::string named = text.starts_with('/') ? text : join_path(dir, text);
    struct stat st {};
    return (::lstat(named.c_str(), &st) == 0 && same_inode(st, file)) ||
           (stat_path(named, st) && same_inode(st, file));
}

// Whether `name` in `dir` is the link of a descriptor this process holds: "/proc/PID/fd/N", PID
// ours. The file it leads to was checked when it was opened; its text may name another by now.
bool held_descriptor_link(const std::string& dir, const std::string& name) {
    static const std::string own_fds = fmt::format("/proc/{}/fd", ::getpid());
    int fd = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    return dir == own_fds && error == std::errc() && end == name.data() + name.size() &&
           is_held_descriptor(fd);
}

// `path` left for the open to walk as it is.
WalkedPath as_written(const std::string& path) {
    WalkedPath walked;
    walked.path = path;
    return walked;
}

} // namespace

// Walks `path` a component at a time as the kernel does, each link checked in the directory it
// lies in before its target takes its place. A link the kernel makes is followed along its text
// when that names the file it leads to; otherwise it stays for the kernel, and the walk goes on
// behind it.
Result<WalkedPath> walk_links(const std::string& path) {
    constexpr int kMaxLinks = 40; // the kernel's own limit
    if (path.empty() || path.find('\0') != std::string::npos) {
        return as_written(path);
    }
    WalkedPath walked;
    // Link-free so far, but for the kernel's part: ".." is its text's parent.
    std::string& at = walked.path;
    at = path.front() == '/' ? "/" : "";
    std::vector<std::string> pending;
    push_components(path, pending);
    int links = 0;
    const auto rest_as_written = [&](std::string done) {
        while (!pending.empty()) {
            done = join_path(done, pending.back());
            pending.pop_back();
        }
        return done;
    };
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == "..") {
            if (walked.kernel_part != 0 && at.size() == walked.kernel_part) {
                // Only the kernel knows where the open file lies.
                at = join_path(at, "..");
                walked.kernel_part = at.size();
            } else {
                at = up_from(at);
            }
            continue;
        }
        std::string next = join_path(at, name);
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            // Missing or no directory: the kernel stops here too, whatever follows.
            const bool stops = !pending.empty() && !S_ISDIR(st.st_mode);
            at = stops ? rest_as_written(std::move(next)) : std::move(next);
            continue;
        }
        if (++links > kMaxLinks) {
            return as_written(path); // a loop: the open meets ELOOP itself
        }
        if (Status allowed = check_link_owner(next, at, st); !allowed) {
            return fail(allowed.error());
        }
        const bool procfs = on_procfs(at);
        // A held descriptor is known by its number, not its text: that text can be past PATH_MAX
        // (a deep directory), and it names the file held no better than the descriptor itself.
        const bool held = procfs && held_descriptor_link(at, name);
        auto target = link_text(next, st, procfs);
        if (!target && !held) {
            return as_written(path);
        }
        if (held || (procfs && !text_names_its_file(at, next, *target))) {
            walked.kernel_text = target ? std::move(*target) : next;
            at = std::move(next);
            walked.kernel_part = at.size();
            continue;
        }
        if (target->starts_with('/')) {
            at.assign(1, '/');
            walked.kernel_part = 0;
            walked.kernel_text.clear();
        }
        // /proc/self itself names the same process for anyone: only the links inside it do not.
        walked.followed_kernel_text = walked.followed_kernel_text || (procfs && name != "self");
        push_components(*target, pending);
    }
    if (links == 0) {
        return as_written(path);
    }
    if (at.empty()) {
        at = ".";
    }
    return walked;
}

namespace {

// open(2) of a path, from `dir` when relative, that must have no link on it: the kernel refuses one
// met on the way (ELOOP). Without openat2 (before Linux 5.6, or filtered), only the last component
// is held to it.
int open_without_links(int dir, const std::string& path, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOSYS) {
        return fd;
    }
    do {
        fd = ::openat(dir, path.c_str(), flags | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// open(2) of a walked path: the kernel follows the links it made, and nothing after them.
int open_walked(const WalkedPath& walked, int flags, mode_t mode) {
    int fd;
    if (walked.kernel_part == 0) {
        return open_without_links(AT_FDCWD, walked.path, flags, mode);
    }
    if (walked.names_no_file()) {
        do {
            fd = ::open(walked.path.c_str(), flags, mode);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }
    const std::string kernels = walked.path.substr(0, walked.kernel_part);
    UniqueFd dir;
    do {
        dir = UniqueFd(::open(kernels.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    } while (!dir.open() && errno == EINTR);
    if (!dir.open()) {
        return -1;
    }
    return open_without_links(dir.get(), walked.path.substr(walked.kernel_part + 1), flags, mode);
}

} // namespace

// The kernel's protected_fifos rule at its strictest, for every special file: whatever is written
// into a stranger's FIFO or device goes to that stranger, and a FIFO nobody reads holds the writer.
Status check_written_node(const WalkedPath& walked) {
    struct stat st {};
    if (walked.names_no_file() || walked.path.empty() || ::lstat(walked.path.c_str(), &st) != 0) {
        return {};
    }
    const auto kind = special_kind(st.st_mode);
    if (!kind) {
        return {};
    }
    const auto dir = strangers_shared_directory(parent_directory(walked.path), st);
    if (!dir) {
        return {};
    }
    const std::string_view noun = kind->substr(kind->find(' ') + 1);
    return fail(fmt::format(
        "write {}: it is {} that belongs to {}, who is neither you nor the owner of {}, a sticky "
        "directory everyone may write to, so another user may have planted it; it was not opened "
        "and nothing was written. Hint: remove the {} if it is not yours, or give the path of "
        "another file to write",
        walked.path, *kind, owner_text(st.st_uid), *dir, noun));
}

Result<std::string> through_links(const std::string& path) {
    auto walked = walk_links(path);
    if (!walked) {
        return fail(walked.error());
    }
    return std::move(walked->path);
}

UniqueFd open_through_links(const std::string& path, int flags, mode_t mode, std::string& refusal) {
    refusal.clear();
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return {};
    }
    // A link planted after the check fails the open (ELOOP): checked again, a few times.
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        auto walked = walk_links(path);
        if (walked && (flags & O_ACCMODE) != O_RDONLY) {
            if (Status allowed = check_written_node(*walked); !allowed) {
                walked = fail(allowed.error());
            }
        }
        if (!walked) {
            refusal = std::move(walked.error());
            errno = EACCES;
            return {};
        }
        const int fd = open_walked(*walked, flags, mode);
        if (fd >= 0 || errno != ELOOP || walked->names_no_file() || attempt == kAttempts) {
            return UniqueFd(fd);
        }
    }
}

} // namespace reelcut
