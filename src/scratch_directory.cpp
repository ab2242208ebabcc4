#include "scratch_directory.hpp"

#include "file_io_internal.hpp"
#include "text_format.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reelcut {

namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;

int lock_now(int fd) {
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return locked == 0 ? 0 : errno;
}

} // namespace

Result<ScratchDirectory> ScratchDirectory::create(const std::function<std::string()>& next_name) {
    constexpr int kAttempts = 16;
    int err = EEXIST;
    std::string last;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        last = next_name();
        const auto file_name = split_path(last).file_name();
        if (last.find('\0') != std::string::npos || !file_name) {
            err = EINVAL;
            break;
        }
        const std::string name(*file_name);
        std::string refusal;
        ScratchDirectory made;
        made.parent_ = HeldFile::open_directory(parent_directory(last), err, refusal);
        if (!made.parent_.is_open()) {
            if (!refusal.empty()) {
                return fail(refusal);
            }
            break;
        }
        if (::mkdirat(made.parent_.descriptor(), name.c_str(), kPrivateDirectoryMode) != 0) {
            err = errno;
            if (err == EEXIST) {
                continue; // anyone's file, link or directory: a fresh name instead
            }
            break;
        }
        made.path_ = last;
        made.name_ = name;
        // Opened by the name just made and checked to be the directory made there, ours: in a
        // shared directory that is not sticky another user could have put their own in its place.
        made.dir_ = HeldFile::open_directory(last, err, refusal);
        struct stat held {};
        struct stat named {};
        if (!made.dir_.is_open()) {
            break; // removed by name as it goes, when it is still an empty directory
        }
        if (::fstat(made.dir_.descriptor(), &held) != 0 || !S_ISDIR(held.st_mode) ||
            held.st_uid != ::geteuid() ||
            ::fchmod(made.dir_.descriptor(), kPrivateDirectoryMode) != 0) {
            err = EPERM;
            break;
        }
        // Without lock support (ENOLCK) sweeps cannot take the lock either, and leave it alone.
        if (lock_now(made.dir_.descriptor()) == EWOULDBLOCK) {
            continue; // another process's sweep holds it and is about to remove it
        }
        if (::fstatat(made.parent_.descriptor(), made.name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) ==
                0 &&
            same_inode(held, named)) {
            return made;
        }
        // Swept between its creation and the lock: the name is no longer this directory's.
        made.name_.clear();
    }
    const std::string dir = parent_directory(last);
    return fail(fmt::format("create scratch directory in {}: {}",
                            display_path(dir.empty() ? "." : dir), os_error_text(err)));
}

Result<std::string> ScratchDirectory::link(const std::string& name, const std::string& target) {
    if (::symlinkat(target.c_str(), dir_.descriptor(), name.c_str()) != 0) {
        return fail(fmt::format("create {}: {}", display_path(join_path(path_, name)),
                                os_error_text(errno)));
    }
    links_.push_back(name);
    return join_path(dir_.path(), name);
}

ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept
    : path_(std::move(other.path_)), name_(std::move(other.name_)),
      parent_(std::move(other.parent_)), dir_(std::move(other.dir_)),
      links_(std::move(other.links_)) {
    other.name_.clear();
    other.links_.clear();
}

ScratchDirectory& ScratchDirectory::operator=(ScratchDirectory&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
        parent_ = std::move(other.parent_);
        dir_ = std::move(other.dir_);
        links_ = std::move(other.links_);
        other.name_.clear();
        other.links_.clear();
    }
    return *this;
}

ScratchDirectory::~ScratchDirectory() {
    remove();
}

void ScratchDirectory::remove() {
    if (dir_.is_open()) {
        for (const std::string& link : links_) {
            ::unlinkat(dir_.descriptor(), link.c_str(), 0);
        }
    }
    // Removed while still locked: a sweep never finds it unlocked.
    if (!name_.empty() && parent_.is_open()) {
        ::unlinkat(parent_.descriptor(), name_.c_str(), AT_REMOVEDIR);
    }
    links_.clear();
    name_.clear();
    path_.clear();
    dir_ = HeldFile();
    parent_ = HeldFile();
}

void remove_abandoned_scratch_directory(int parent_fd, const char* name) {
    const UniqueFd dir(
        ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    struct stat named {};
    if (!dir.open() || lock_now(dir.get()) != 0 || ::fstat(dir.get(), &held) != 0 ||
        held.st_uid != ::geteuid() ||
        ::fstatat(parent_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(held, named)) {
        return;
    }
    const int listing_fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
        if (listing_fd >= 0) {
            ::close(listing_fd);
        }
        return;
    }
    // Only links: the program puts nothing else there, and anything else keeps the directory.
    while (const dirent* entry = ::readdir(listing)) {
        struct stat st {};
        if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            (void)::unlinkat(dir.get(), entry->d_name, 0);
        }
    }
    ::closedir(listing);
    (void)::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

} // namespace reelcut
