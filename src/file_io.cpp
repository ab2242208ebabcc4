#include "file_io.hpp"

#include "file_io_internal.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace reelcut {

namespace {

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

constexpr std::string_view kPartialMarker = ".partial-";
// A file of the program's own in a shared directory: its owner's alone.
constexpr mode_t kPrivateMode = 0600;
constexpr std::string_view kTempPrefix = "tevo-reelcut-";
// The longest file name the file systems in use take.
constexpr std::size_t kNameMax = 255;

// The test seams, each behind its own lock: they are read from any thread.
struct Seams {
    std::mutex mutex;
    std::function<std::uint32_t()> draw;
    std::function<bool(int)> try_lock;
};

Seams& seams() {
    static Seams* all = new Seams; // never destroyed: scratch files may outlive static teardown
    return *all;
}

std::uint32_t random_token() {
    {
        Seams& seam = seams();
        const std::lock_guard guard(seam.mutex);
        if (seam.draw) {
            return seam.draw();
        }
    }
    std::uint32_t token = 0;
    if (::getrandom(&token, sizeof token, 0) == static_cast<ssize_t>(sizeof token)) {
        return token;
    }
    std::random_device random;
    return static_cast<std::uint32_t>(random());
}

// The scratch files that ScratchFile values of this process hold, by device and inode. A sweep
// reads it, under its mutex, before it opens a file, and a file joins it, under the same mutex,
// as soon as it is created: no sweep of this process ever opens a live one.
struct LiveScratch {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> files;

    bool holds(const struct stat& st) const {
        return std::find(files.begin(), files.end(),
                         std::pair{static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino)}) != files.end();
    }
};

LiveScratch& live_scratch() {
    static LiveScratch* live = new LiveScratch; // never destroyed, as above
    return *live;
}

// The sweep's lock step: true when this call has the lock.
bool try_sweep_lock(int fd) {
    {
        Seams& seam = seams();
        const std::lock_guard guard(seam.mutex);
        if (seam.try_lock) {
            return seam.try_lock(fd);
        }
    }
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// "<pid>-<8 hex digits>-<n>" at the start of `text`, ending at a "." or the end.
bool is_tag(std::string_view text) {
    const std::string_view tag = text.substr(0, text.find('.'));
    const char* at = tag.data();
    const char* end = tag.data() + tag.size();
    pid_t pid = 0;
    auto parsed = std::from_chars(at, end, pid);
    if (parsed.ec != std::errc() || parsed.ptr == at || pid <= 0 || parsed.ptr == end ||
        *parsed.ptr != '-' || end - parsed.ptr < 10) {
        return false;
    }
    at = parsed.ptr + 1;
    std::uint32_t run = 0;
    parsed = std::from_chars(at, at + 8, run, 16);
    if (parsed.ec != std::errc() || parsed.ptr != at + 8 || at[8] != '-') {
        return false;
    }
    at += 9;
    std::uint64_t n = 0;
    parsed = std::from_chars(at, end, n);
    return parsed.ec == std::errc() && parsed.ptr != at && parsed.ptr == end;
}

// The mode a file created now with 0666 gets: the umask's part, read where the kernel shows it
// (umask(2) cannot be read without changing it for every thread). Private when it cannot be read.
mode_t new_file_mode() {
    const UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (auto status = fd.open() ? read_descriptor(fd.get()) : fail("")) {
        constexpr std::string_view kField = "\nUmask:";
        if (const auto at = status->find(kField); at != std::string::npos) {
            std::string_view digits = std::string_view(*status).substr(at + kField.size());
            digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of(" \t")));
            mode_t mask = 0;
            const auto parsed =
                std::from_chars(digits.data(), digits.data() + digits.size(), mask, 8);
            if (parsed.ec == std::errc() && parsed.ptr != digits.data()) {
                return 0666 & ~mask;
            }
        }
    }
    return kPrivateMode;
}

int sync_file(int fd) {
    int result;
    while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    return result == 0 ? 0 : errno;
}

} // namespace

bool stat_path(const std::string& path, struct stat& st) {
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_descriptor(int fd) {
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        if (n == 0) {
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return stat_path(path, st);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return stat_path(a, sa) && stat_path(b, sb) && same_inode(sa, sb);
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat st {};
    if (!stat_path(path, st)) {
        return std::nullopt;
    }
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

PathParts split_path(std::string_view path) {
    while (true) {
        if (path.size() > 1 && path.back() == '/') {
            path.remove_suffix(1);
        } else if (path.size() > 2 && path.ends_with("/.")) {
            path.remove_suffix(2);
        } else {
            break;
        }
    }
    if (path == "/") {
        return {path, {}};
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {{}, path};
    }
    return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<std::string_view> PathParts::file_name() const {
    if (last.empty() || last == "." || last == "..") {
        return std::nullopt;
    }
    return last;
}

std::optional<std::string_view> file_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

std::string lowercase_extension(std::string_view path) {
    std::string ext(file_extension(split_path(path).file_name().value_or("")).value_or(""));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

std::string_view file_stem(std::string_view name) {
    const auto ext = file_extension(name);
    return ext ? name.substr(0, name.size() - ext->size() - 1) : name;
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

std::string parent_directory(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int make_directories(const std::string& dir, std::vector<std::string>* made) {
    if (dir.empty()) {
        return 0;
    }
    const auto made_here = [&] {
        if (made != nullptr) {
            made->insert(made->begin(), dir);
        }
        return 0;
    };
    if (::mkdir(dir.c_str(), 0777) == 0) {
        return made_here();
    }
    int err = errno;
    if (err == ENOENT) {
        const std::string parent = parent_directory(dir);
        if (parent != dir) {
            if (const int parent_err = make_directories(parent, made); parent_err != 0) {
                return parent_err;
            }
            if (::mkdir(dir.c_str(), 0777) == 0) {
                return made_here();
            }
            err = errno;
        }
    }
    return is_directory(dir) ? 0 : err;
}

void remove_directories(const std::vector<std::string>& made) {
    for (const std::string& dir : made) {
        if (::rmdir(dir.c_str()) != 0) {
            break;
        }
    }
}

Result<std::string> read_whole_file(const std::string& path) {
    std::string refusal;
    const UniqueFd fd = open_through_links(path, O_RDONLY | O_CLOEXEC, 0, refusal);
    if (!fd.open()) {
        return fail(refusal.empty() ? os_error_text(errno) : refusal);
    }
    return read_descriptor(fd.get());
}

Status write_whole_file(const std::string& path, std::string_view content, mode_t mode) {
    if (path.find('\0') != std::string::npos) {
        return fail(os_error_text(EINVAL));
    }
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return fail(os_error_text(errno));
    }
    if (Status written = write_all(fd, content); !written) {
        ::close(fd);
        return written;
    }
    if (::close(fd) != 0) {
        return fail(os_error_text(errno));
    }
    return {};
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        if (n == 0) {
            return fail("failed to write whole buffer");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string scratch_tag() {
    static std::atomic<unsigned long> counter{0};
    return fmt::format("{}-{:08x}-{}", ::getpid(), random_token(),
                       counter.fetch_add(1, std::memory_order_relaxed));
}

std::string partial_path_beside(const std::string& path) {
    const PathParts parts = split_path(path);
    const auto name = parts.file_name();
    const auto extension = name ? file_extension(*name) : std::nullopt;
    const std::string suffix = fmt::format("{}{}{}{}", kPartialMarker, scratch_tag(),
                                           extension ? "." : "", extension.value_or(""));
    std::string_view stem =
        extension ? std::string_view(path).substr(0, path.size() - extension->size() - 1) : path;
    // Only the file name counts against the limit; a shortened stem loses its end, never its
    // directory.
    const std::size_t dir_length = stem.size() - (name ? file_stem(*name).size() : 0);
    if (name && stem.size() - dir_length + suffix.size() > kNameMax && suffix.size() < kNameMax) {
        std::size_t keep = dir_length + kNameMax - suffix.size();
        while (keep > dir_length && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) {
            --keep; // not inside a UTF-8 sequence
        }
        stem = stem.substr(0, keep);
    }
    return std::string(stem) + suffix;
}

bool is_scratch_name(std::string_view name) {
    if (const auto marker = name.rfind(kPartialMarker); marker != std::string_view::npos) {
        return is_tag(name.substr(marker + kPartialMarker.size()));
    }
    if (name.starts_with(kTempPrefix)) {
        for (auto dash = name.find('-', kTempPrefix.size() - 1); dash != std::string_view::npos;
             dash = name.find('-', dash + 1)) {
            if (is_tag(name.substr(dash + 1))) {
                return true;
            }
        }
    }
    return false;
}

void remove_abandoned_scratch(const std::vector<std::string>& dirs) {
    std::vector<std::string> swept;
    for (const std::string& dir : dirs) {
        const std::string where = dir.empty() ? "." : dir;
        if (std::any_of(swept.begin(), swept.end(),
                        [&](const std::string& earlier) { return same_file(earlier, where); })) {
            continue;
        }
        swept.push_back(where);
        const UniqueFd dir_fd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd.open()) {
            continue;
        }
        const int listing_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
        DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
        if (listing == nullptr) {
            if (listing_fd >= 0) {
                ::close(listing_fd);
            }
            continue;
        }
        LiveScratch& live = live_scratch();
        while (const dirent* entry = ::readdir(listing)) {
            const char* name = entry->d_name;
            if (!is_scratch_name(name)) {
                continue;
            }
            // Held from the check to the close: a file of this process is never opened here.
            const std::lock_guard guard(live.mutex);
            struct stat named {};
            if (std::string_view(name).starts_with(kTempPrefix) &&
                ::fstatat(dir_fd.get(), name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(named.st_mode)) {
                remove_abandoned_scratch_directory(dir_fd.get(), name);
                continue;
            }
            if (::fstatat(dir_fd.get(), name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(named.st_mode) || live.holds(named)) {
                continue;
            }
            constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
            // Read-write where possible: a lock over NFS needs a descriptor open for writing.
            UniqueFd file(::openat(dir_fd.get(), name, O_RDWR | kFlags));
            if (!file.open() && errno == EACCES) {
                file = UniqueFd(::openat(dir_fd.get(), name, O_RDONLY | kFlags));
            }
            struct stat locked {};
            // A lock that cannot be taken at once, for any reason, is a writer's.
            if (!file.open() || !try_sweep_lock(file.get()) || ::fstat(file.get(), &locked) != 0 ||
                ::fstatat(dir_fd.get(), name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                !same_inode(locked, named)) {
                continue;
            }
            (void)::unlinkat(dir_fd.get(), name, 0);
        }
        ::closedir(listing);
    }
}

namespace {

// The last component of a name in the scratch file's directory.
std::optional<std::string> entry_name(const std::string& target) {
    const auto name = split_path(target).file_name();
    return name ? std::optional<std::string>(*name) : std::nullopt;
}

} // namespace

ScratchFile ScratchFile::first_free(const std::function<std::string()>& next_name, int& err,
                                    std::string& last, std::string& refusal) {
    constexpr int kAttempts = 16;
    LiveScratch& live = live_scratch();
    err = EEXIST;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        last = next_name();
        const auto name = entry_name(last);
        if (last.find('\0') != std::string::npos || !name) {
            err = EINVAL;
            break;
        }
        ScratchFile file;
        file.dir_ = HeldFile::open_directory(parent_directory(last), err, refusal);
        if (!file.dir_.is_open()) {
            break;
        }
        {
            // Live before any sweep of this process can see the name.
            const std::lock_guard guard(live.mutex);
            UniqueFd fd;
            do {
                fd = UniqueFd(::openat(file.dir_.descriptor(), name->c_str(),
                                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       kPrivateMode));
            } while (!fd.open() && errno == EINTR);
            if (!fd.open()) {
                err = errno;
                file.release();
                if (err == EEXIST) {
                    continue; // anyone's file or link: never opened, a fresh name instead
                }
                break;
            }
            struct stat held {};
            // The umask may only take bits away, and a private file must still be writable by the
            // tool that reopens it.
            if (::fchmod(fd.get(), kPrivateMode) != 0 || ::fstat(fd.get(), &held) != 0) {
                err = errno;
                ::unlinkat(file.dir_.descriptor(), name->c_str(), 0);
                file.release();
                break;
            }
            file.path_ = last;
            file.name_ = *name;
            file.held_path_ = join_path(file.dir_.path(), *name);
            file.fd_ = std::move(fd);
            file.device_ = static_cast<std::uint64_t>(held.st_dev);
            file.inode_ = static_cast<std::uint64_t>(held.st_ino);
            live.files.emplace_back(file.device_, file.inode_);
        }
        int locked;
        while ((locked = ::flock(file.fd_.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0 && errno == EWOULDBLOCK) {
            // Another process's sweep holds it and is about to remove it.
            file.release();
            continue;
        }
        // Without lock support (ENOLCK) sweeps cannot take the lock either, and leave it alone.
        struct stat named {};
        if (::fstatat(file.dir_.descriptor(), file.name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) ==
                0 &&
            named.st_dev == static_cast<dev_t>(file.device_) &&
            named.st_ino == static_cast<ino_t>(file.inode_)) {
            return file;
        }
        // Swept between its creation and the lock: the name is no longer this file's.
        file.release();
    }
    return {};
}

Result<ScratchFile> ScratchFile::create(const std::function<std::string()>& next_name) {
    int err = 0;
    std::string last;
    std::string refusal;
    ScratchFile file = first_free(next_name, err, last, refusal);
    if (file.fd_.open()) {
        file.placed_mode_ = kPrivateMode;
        return file;
    }
    if (!refusal.empty()) {
        return fail(refusal);
    }
    const std::string dir = parent_directory(last);
    return fail(
        fmt::format("create scratch file in {}: {}", dir.empty() ? "." : dir, os_error_text(err)));
}

Result<ScratchFile> ScratchFile::beside(const std::string& target) {
    // In the directory its links lead to, each checked: a refused one fails here.
    std::string where = target;
    const PathParts parts = split_path(target);
    if (const auto name = parts.file_name(); name && !parts.parent.empty()) {
        auto dir = through_links(std::string(parts.parent));
        if (!dir) {
            return fail(dir.error());
        }
        if (*dir != parts.parent) {
            where = join_path(*dir, *name);
        }
    }
    int err = 0;
    std::string last;
    std::string refusal;
    ScratchFile file = first_free([&] { return partial_path_beside(where); }, err, last, refusal);
    if (file.fd_.open()) {
        // Private while it is written: another user who opened it now would keep reading (or
        // writing) it whatever mode it gets once placed.
        file.placed_mode_ = new_file_mode();
        return file;
    }
    if (!refusal.empty()) {
        return fail(refusal);
    }
    return fail(fmt::format("create {}: {}", target, os_error_text(err)));
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : path_(std::move(other.path_)), name_(std::move(other.name_)),
      held_path_(std::move(other.held_path_)), dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)), device_(other.device_), inode_(other.inode_),
      placed_mode_(other.placed_mode_) {
    other.path_.clear();
}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
        held_path_ = std::move(other.held_path_);
        dir_ = std::move(other.dir_);
        fd_ = std::move(other.fd_);
        device_ = other.device_;
        inode_ = other.inode_;
        placed_mode_ = other.placed_mode_;
        other.path_.clear();
    }
    return *this;
}

ScratchFile::~ScratchFile() {
    remove();
}

void ScratchFile::remove() {
    if (!name_.empty() && fd_.open() && dir_.is_open()) {
        // Unlinked before the lock goes: a sweep never finds this name unlocked.
        ::unlinkat(dir_.descriptor(), name_.c_str(), 0);
    }
    release();
}

void ScratchFile::release() {
    if (fd_.open()) {
        LiveScratch& live = live_scratch();
        const std::lock_guard guard(live.mutex);
        const auto key = std::pair{device_, inode_};
        if (const auto at = std::find(live.files.begin(), live.files.end(), key);
            at != live.files.end()) {
            live.files.erase(at);
        }
        fd_.reset();
    }
    dir_ = HeldFile();
    path_.clear();
    name_.clear();
    held_path_.clear();
}

int ScratchFile::current_descriptor(UniqueFd& reopened) const {
    struct stat held {};
    struct stat named {};
    if (fd_.open() && ::fstat(fd_.get(), &held) == 0 &&
        ::fstatat(dir_.descriptor(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(held, named)) {
        return fd_.get();
    }
    reopened =
        UniqueFd(::openat(dir_.descriptor(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return reopened.get();
}

Status ScratchFile::replace(const std::string& target, Status written) {
    const auto target_name = entry_name(target);
    if (written && !target_name) {
        written = fail(fmt::format("rename {} -> {}: {}", path_, target, os_error_text(EINVAL)));
    }
    if (written) {
        UniqueFd reopened;
        const int fd = current_descriptor(reopened);
        // The new file takes the place of the old one in every respect a reader notices. Not
        // its owner when that is a stranger who planted the name in a shared directory: the
        // content written here would become theirs to change.
        struct stat old {};
        struct stat now {};
        struct stat dir {};
        // Not through a link planted at the name since it was resolved: it lends nothing. The
        // mode is set only now that the content is whole, just before the rename.
        const bool replaces_file =
            fd >= 0 &&
            ::fstatat(dir_.descriptor(), target_name->c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(old.st_mode);
        if (replaces_file && ::fstat(fd, &now) == 0 && ::fstat(dir_.descriptor(), &dir) == 0) {
            if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
                !in_strangers_shared_directory(dir, old) &&
                ::fchown(fd, old.st_uid, old.st_gid) != 0) {
                (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid); // the group alone
            }
            (void)::fchmod(fd, old.st_mode & 07777); // after the chown, which clears set-id bits
        } else if (fd >= 0 && !replaces_file) {
            (void)::fchmod(fd, placed_mode_); // a new file; left private should this fail
        }
        if (const int err = fd < 0 ? errno : sync_file(fd); err != 0) {
            written = fail(fmt::format("write {}: {}", target, os_error_text(err)));
        } else if (::renameat(dir_.descriptor(), name_.c_str(), dir_.descriptor(),
                              target_name->c_str()) != 0) {
            written = fail(fmt::format("rename {} -> {}: {}", path_, target, os_error_text(errno)));
        } else {
            // So that the rename survives a power loss. Best effort: it has happened, and a file
            // system that cannot flush a directory (or a directory held only to reach into it)
            // keeps it its own way.
            (void)::fsync(dir_.descriptor());
            name_.clear(); // placed: nothing of ours under the scratch name to remove
            release();
        }
    }
    if (!written) {
        remove();
    }
    return written;
}

Result<bool> ScratchFile::place_if_free(const std::string& target) {
    const auto target_name = entry_name(target);
    if (!target_name) {
        return fail(fmt::format("rename {} to {}: {}", path_, target, os_error_text(EINVAL)));
    }
    UniqueFd reopened;
    const int fd = current_descriptor(reopened);
    if (fd >= 0) {
        (void)::fchmod(fd, placed_mode_); // whole now; left private should this fail
    }
    if (const int err = fd < 0 ? errno : sync_file(fd); err != 0) {
        return fail(fmt::format("write {}: {}", target, os_error_text(err)));
    }
    int err = 0;
    if (::renameat2(dir_.descriptor(), name_.c_str(), dir_.descriptor(), target_name->c_str(),
                    RENAME_NOREPLACE) != 0) {
        err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the flag: a hard link is just as exclusive.
            err = ::linkat(dir_.descriptor(), name_.c_str(), dir_.descriptor(),
                           target_name->c_str(), 0) == 0
                      ? 0
                      : errno;
            if (err == 0) {
                ::unlinkat(dir_.descriptor(), name_.c_str(), 0);
            }
        }
    }
    if (err == EEXIST) {
        return false;
    }
    if (err != 0) {
        return fail(fmt::format("rename {} to {}: {}", path_, target, os_error_text(err)));
    }
    (void)::fsync(dir_.descriptor());
    name_.clear();
    release();
    return true;
}

Status write_atomically(const std::string& target, const FileWriter& write, PipeTarget pipes) {
    const auto walked = walk_links(target);
    if (!walked) {
        return fail(walked.error());
    }
    // An open file on no path (standard output a pipe) has no directory to write beside, and
    // its /proc path must not go to a tool: in the tool's process it names another file.
    if (walked->names_no_file()) {
        if (pipes == PipeTarget::write_through) {
            return write(walked->path);
        }
        return fail(fmt::format(
            "write {}: it leads to {}, which is no file on a path: the output is written beside "
            "the file it replaces and renamed onto it, so nothing was written. Hint: give the "
            "path of a file, or redirect to a file rather than a pipe",
            target, walked->kernel_text));
    }
    if (Status allowed = check_written_node(*walked); !allowed) {
        return allowed;
    }
    const std::string& file = walked->path;
    struct stat st {};
    // A device or a FIFO is written as it is; a path that names no file fails as it is.
    if (!split_path(file).file_name() || (stat_path(file, st) && !S_ISREG(st.st_mode))) {
        return write(file);
    }
    remove_abandoned_scratch({parent_directory(file)});
    auto scratch = ScratchFile::beside(file);
    if (!scratch) {
        return fail(scratch.error());
    }
    Status written = write(scratch->held_path());
    return scratch->replace(file, std::move(written));
}

std::optional<std::string> lasting_path(const std::string& path) {
    auto beside = path_to_write_beside(path, {});
    return beside ? std::optional(std::move(*beside)) : std::nullopt;
}

Result<std::string> path_to_write_beside(const std::string& path, std::string_view what) {
    auto walked = walk_links(path);
    if (!walked) {
        return fail(walked.error());
    }
    if (walked->names_no_file()) {
        return fail(fmt::format("{} leads to {}, which has no name on a path to put {} beside; "
                                "nothing was written. Hint: give --output, the path of the file to "
                                "write",
                                path, walked->kernel_text, what));
    }
    return walked->followed_kernel_text ? std::move(walked->path) : path;
}

std::string_view node_kind(mode_t mode) {
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return S_ISDIR(mode) ? "a directory" : "no regular file";
}

namespace {

// Whether `dir` holds the system's devices or the kernel's own files rather than files: /dev
// itself, or a file system of the kernel's (procfs, sysfs, devpts).
bool holds_system_nodes(const std::string& dir) {
    char* real = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    const bool is_dev = real != nullptr && std::string_view(real) == "/dev";
    std::free(real);
    struct statfs fs {};
    return is_dev || (::statfs(dir.empty() ? "." : dir.c_str(), &fs) == 0 &&
                      (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC ||
                       fs.f_type == DEVPTS_SUPER_MAGIC));
}

} // namespace

Result<std::string> file_to_write_beside(const std::string& path, std::string_view what) {
    auto beside = path_to_write_beside(path, what);
    if (!beside) {
        return beside;
    }
    auto walked = walk_links(path);
    if (!walked) {
        return fail(walked.error());
    }
    const std::string& file = walked->path;
    const std::string subject = file == path ? fmt::format("{} is", display_path(path))
                                             : fmt::format("{} leads to {}, which is",
                                                           display_path(path), display_path(file));
    constexpr std::string_view kHint = "Hint: give --output, the path of the file to write";
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return fail(fmt::format("{} {}, not a file in a directory, and {} would be written beside "
                                "it; nothing was written. {}",
                                subject, node_kind(st.st_mode), what, kHint));
    }
    const std::string dir = parent_directory(file);
    if (holds_system_nodes(dir)) {
        return fail(fmt::format("{} in {}, which holds the system's devices or the kernel's files, "
                                "not files, and {} would be written there; nothing was written. {}",
                                subject, display_path(dir.empty() ? "." : dir), what, kHint));
    }
    return beside;
}

void set_scratch_random_for_testing(std::function<std::uint32_t()> draw) {
    Seams& seam = seams();
    const std::lock_guard guard(seam.mutex);
    seam.draw = std::move(draw);
}

void set_sweep_lock_for_testing(std::function<bool(int fd)> try_lock) {
    Seams& seam = seams();
    const std::lock_guard guard(seam.mutex);
    seam.try_lock = std::move(try_lock);
}

namespace {

std::string output_beside(const std::string& input, std::string_view suffix,
                          std::optional<std::string_view> extension) {
    const PathParts parts = split_path(input);
    if (parts.last.empty()) {
        // No parent at all: the current directory.
        return fmt::format("./-{}.{}", suffix, extension.value_or("webm"));
    }
    // "." and ".." name no file: empty stem, no extension.
    const std::string_view name = parts.file_name().value_or(std::string_view{});
    const std::optional<std::string_view> ext = extension ? extension : file_extension(name);
    return join_path(parts.parent, fmt::format("{}-{}.{}", lossy_utf8(file_stem(name)), suffix,
                                               ext ? lossy_utf8(*ext) : std::string("webm")));
}

} // namespace

std::string default_output_path(const std::string& input, std::string_view suffix) {
    return output_beside(input, suffix, std::nullopt);
}

std::string default_output_path(const std::string& input, std::string_view suffix,
                                std::string_view extension) {
    return output_beside(input, suffix, extension);
}

Status check_name_length(const std::string& path, std::string_view hint) {
    const std::string written = through_links(path).value_or(path);
    const auto name = split_path(written).file_name();
    if (!name) {
        return {};
    }
    const std::string parent = parent_directory(written);
    const long most = ::pathconf(parent.empty() ? "." : parent.c_str(), _PC_NAME_MAX);
    if (most < 0 || name->size() <= static_cast<std::size_t>(most)) {
        return {};
    }
    return fail(fmt::format("{}: its file name is {} bytes long, and its directory takes names of "
                            "at most {} bytes; nothing was written. Hint: {}",
                            path, name->size(), most, hint));
}

} // namespace reelcut
