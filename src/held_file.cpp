// Files opened once and held (HeldFile), and the list of the descriptors this process holds
// that way: the link walk leaves their /proc links alone, tools inherit them, and a tool's
// message is turned back to the paths they were opened by (file_io.hpp).
#include "file_io.hpp"

#include "file_io_internal.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace reelcut {

namespace {

// The descriptors that HeldFile and ScratchFile values hold: their /proc links are not followed
// along their text (walk_links).
struct HeldDescriptors {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> fds; // and the path each was opened by
    auto find(int fd) {
        return std::find_if(fds.begin(), fds.end(),
                            [&](const auto& held) { return held.first == fd; });
    }
};

HeldDescriptors& held_descriptors() {
    // Never destroyed: held files may outlive static teardown.
    static HeldDescriptors* held = new HeldDescriptors;
    return *held;
}

void hold_descriptor(int fd, std::string opened_by) {
    HeldDescriptors& held = held_descriptors();
    const std::lock_guard guard(held.mutex);
    held.fds.emplace_back(fd, std::move(opened_by));
}

// Before the descriptor is closed: its number may be another file's next.
void let_go_of_descriptor(int fd) {
    HeldDescriptors& held = held_descriptors();
    const std::lock_guard guard(held.mutex);
    if (const auto at = held.find(fd); at != held.fds.end()) {
        held.fds.erase(at);
    }
}

constexpr std::string_view kDescriptorPrefix = "/dev/fd/";

// The descriptor that `text` names at its start as "/dev/fd/N", and the length of that name.
std::optional<std::pair<int, std::size_t>> named_descriptor(std::string_view text) {
    if (!text.starts_with(kDescriptorPrefix)) {
        return std::nullopt;
    }
    const char* digits = text.data() + kDescriptorPrefix.size();
    int fd = -1;
    const auto [end, error] = std::from_chars(digits, text.data() + text.size(), fd);
    if (error != std::errc() || end == digits) {
        return std::nullopt;
    }
    return std::pair{fd, static_cast<std::size_t>(end - text.data())};
}

// Moves `fd` to 3 or above: a tool's standard streams are 0 to 2, and "/dev/fd/N" must name the
// same file in it. -1 (errno set) on failure; `fd` is closed either way.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

// "/dev/fd/N".
std::string descriptor_path(int fd) {
    return fmt::format("/dev/fd/{}", fd);
}

} // namespace

std::string read_more_than_once_refusal(std::string_view path) {
    return fmt::format("{} is not a regular file: it is read more than once, which a pipe or a "
                       "device cannot be. Hint: save it to a file and give that file's path",
                       path);
}

bool is_held_descriptor(int fd) {
    HeldDescriptors& held = held_descriptors();
    const std::lock_guard guard(held.mutex);
    return held.find(fd) != held.fds.end();
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : shown_(std::move(other.shown_)), held_path_(std::move(other.held_path_)),
      fd_(std::move(other.fd_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        if (fd_.open()) {
            let_go_of_descriptor(fd_.get());
        }
        shown_ = std::move(other.shown_);
        held_path_ = std::move(other.held_path_);
        fd_ = std::move(other.fd_);
    }
    return *this;
}

HeldFile::~HeldFile() {
    if (fd_.open()) {
        let_go_of_descriptor(fd_.get());
    }
}

HeldFile HeldFile::adopt(UniqueFd opened, const std::string& shown) {
    HeldFile file;
    const int held = above_standard_streams(opened.release());
    if (held >= 0) {
        hold_descriptor(held, shown);
        file.shown_ = shown;
        file.held_path_ = descriptor_path(held);
        file.fd_ = UniqueFd(held);
    }
    return file;
}

Result<HeldFile> HeldFile::open(const std::string& path, int flags) {
    std::string refusal;
    // A FIFO is not waited on here: a tool that reads it opens it anew, as it would have.
    UniqueFd fd = open_through_links(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, refusal);
    if (!fd.open() && !refusal.empty()) {
        return fail(refusal);
    }
    HeldFile file = fd.open() ? adopt(std::move(fd), path) : HeldFile();
    if (!file.is_open()) {
        return fail(fmt::format("open {}: {}", path, os_error_text(errno)));
    }
    return file;
}

Result<HeldFile> HeldFile::open_regular(const std::string& path) {
    auto file = open(path);
    if (!file) {
        return file;
    }
    // The descriptor held, not the path: a swap after the check changes nothing.
    struct stat st {};
    if (::fstat(file->descriptor(), &st) != 0) {
        return fail(fmt::format("open {}: {}", path, os_error_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(fmt::format("open {}: {}", path, os_error_text(EISDIR)));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(read_more_than_once_refusal(path));
    }
    return file;
}

HeldFile HeldFile::open_directory(const std::string& dir, int& err, std::string& refusal) {
    const std::string where = dir.empty() ? std::string(".") : dir;
    UniqueFd fd = open_through_links(where, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, refusal);
    if (!fd.open() && errno == EACCES && refusal.empty()) {
        fd = open_through_links(where, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, refusal);
    }
    HeldFile file = fd.open() ? adopt(std::move(fd), where) : HeldFile();
    err = file.is_open() ? 0 : errno;
    return file;
}

std::vector<int> tool_descriptors(const std::vector<std::string>& texts) {
    std::vector<int> fds;
    for (std::string_view text : texts) {
        if (text.starts_with("file:")) {
            text.remove_prefix(5);
        }
        const auto named = named_descriptor(text);
        if (!named || (named->second != text.size() && text[named->second] != '/')) {
            continue;
        }
        if (is_held_descriptor(named->first) &&
            std::find(fds.begin(), fds.end(), named->first) == fds.end()) {
            fds.push_back(named->first);
        }
    }
    return fds;
}

std::string as_given(std::string_view text, std::span<const int> handed) {
    HeldDescriptors& held = held_descriptors();
    const std::lock_guard guard(held.mutex);
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t next = text.find(kDescriptorPrefix, at);
        if (next == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        const auto named = named_descriptor(text.substr(next));
        const bool ours =
            named && std::find(handed.begin(), handed.end(), named->first) != handed.end();
        const auto found = ours ? held.find(named->first) : held.fds.end();
        if (found == held.fds.end()) {
            out.append(text.substr(at, next + kDescriptorPrefix.size() - at));
            at = next + kDescriptorPrefix.size();
            continue;
        }
        constexpr std::string_view kProtocol = "file:";
        const bool protocol = next >= at + kProtocol.size() &&
                              text.substr(next - kProtocol.size(), kProtocol.size()) == kProtocol;
        const std::size_t from = protocol ? next - kProtocol.size() : next;
        out.append(text.substr(at, from - at));
        out.append(found->second);
        at = next + named->second;
    }
    return out;
}

} // namespace reelcut
