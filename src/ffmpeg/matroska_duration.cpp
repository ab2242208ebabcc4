/*
 * Reads the duration a Matroska or WebM header states, from the file's first bytes alone.
 * matroska_file_duration opens the path non-blocking, accepts only a regular file, reads up to 64
 * KiB and passes those bytes to matroska_duration. That function walks the top level with
 * EbmlReader: the EBML header, then the Segment, then the Segment's children until Info, whose
 * children info_duration scans for TimecodeScale and Duration. An EbmlReader holds only a view and
 * a cursor, so the scanned bytes must outlive it, and any truncated, unknown-size or malformed
 * element gives no duration rather than a guess.
 */
#include "ffmpeg/matroska_duration.hpp"

#include "file_io.hpp"
#include "unique_fd.hpp"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reelcut {
namespace {

constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint64_t kDefaultTimecodeScale = 1'000'000; // nanoseconds per tick

// Reads EBML's variable-length numbers: the count of leading zero bits of the first byte says how
// many bytes follow.
class EbmlReader {
  public:
    explicit EbmlReader(std::string_view bytes) : bytes_(bytes) {}

    bool at_end() const { return at_ >= bytes_.size(); }
    std::size_t position() const { return at_; }

    // An element ID, its length marker kept (IDs are written that way).
    std::optional<std::uint32_t> id() {
        // An ID may take at most 4 bytes: a first byte of 0x1A has three leading zeros, so four
        // bytes are read and kept whole, marker included.
        const auto length = vint_length(4);
        if (!length) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < *length; ++i) {
            value = value << 8 | byte(at_ + i);
        }
        at_ += *length;
        return value;
    }

    // An element's data size; nothing for "unknown" (all value bits set) or a broken number.
    struct Size {
        std::uint64_t value = 0;
        bool unknown = false;
    };
    std::optional<Size> size() {
        const auto length = vint_length(8);
        if (!length) {
            return std::nullopt;
        }
        // The mask clears the length marker: for a 1-byte size it is 0x7F, so 0x82 gives 2, while
        // 0xFF gives 0x7F with all bits set, the unknown size.
        std::uint64_t value = byte(at_) & (0xFFu >> *length);
        bool all_ones = value == (0xFFu >> *length);
        for (std::size_t i = 1; i < *length; ++i) {
            value = value << 8 | byte(at_ + i);
            all_ones = all_ones && byte(at_ + i) == 0xFF;
        }
        at_ += *length;
        return Size{value, all_ones};
    }

    // The next `count` bytes, when there are that many.
    std::optional<std::string_view> take(std::uint64_t count) {
        // The cursor never passes the end, because vint_length and take both check the remaining
        // length first, so this subtraction cannot wrap.
        if (count > bytes_.size() - at_) {
            return std::nullopt;
        }
        const std::string_view data = bytes_.substr(at_, count);
        at_ += count;
        return data;
    }

  private:
    std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(bytes_[i]); }

    std::optional<std::size_t> vint_length(std::size_t longest) const {
        if (at_ >= bytes_.size() || byte(at_) == 0) {
            return std::nullopt;
        }
        // The count of leading zeros plus one is the length: 0x40 has one leading zero, so its
        // number takes 2 bytes.
        const auto length = static_cast<std::size_t>(std::countl_zero(byte(at_))) + 1;
        if (length > longest || length > bytes_.size() - at_) {
            return std::nullopt;
        }
        return length;
    }

    std::string_view bytes_;
    std::size_t at_ = 0;
};

std::uint64_t unsigned_value(std::string_view data) {
    std::uint64_t value = 0;
    for (const char c : data) {
        value = value << 8 | static_cast<std::uint8_t>(c);
    }
    return value;
}

std::optional<double> float_value(std::string_view data) {
    const std::uint64_t bits = unsigned_value(data);
    if (data.size() == 4) {
        return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    }
    if (data.size() == 8) {
        return std::bit_cast<double>(bits);
    }
    return std::nullopt;
}

// Seconds from the Info element's children.
std::optional<double> info_duration(std::string_view info) {
    EbmlReader reader(info);
    std::uint64_t scale = kDefaultTimecodeScale;
    std::optional<double> ticks;
    while (!reader.at_end()) {
        const auto id = reader.id();
        const auto size = id ? reader.size() : std::nullopt;
        // Unlike an unrecognised child, which is skipped, a child of unknown size or one cut off
        // by the end of the bytes ends the scan with no duration.
        const auto data = size && !size->unknown ? reader.take(size->value) : std::nullopt;
        if (!data) {
            return std::nullopt;
        }
        // A TimecodeScale that is empty or wider than 8 bytes is ignored and the default stays; a
        // later valid one overwrites an earlier one, and a later Duration does the same.
        if (*id == kTimecodeScale && !data->empty() && data->size() <= 8) {
            scale = unsigned_value(*data);
        } else if (*id == kDuration) {
            ticks = float_value(*data);
        }
    }
    if (!ticks || !(*ticks > 0.0) || scale == 0) {
        return std::nullopt;
    }
    // As ffprobe reads it: whole microseconds, computed in its order.
    const double micros = std::trunc(*ticks * static_cast<double>(scale) * 1000.0 / 1e6);
    if (!std::isfinite(micros) || micros <= 0.0 || micros > 1e18) {
        return std::nullopt;
    }
    return micros / 1e6;
}

} // namespace

std::optional<double> matroska_duration(std::string_view head) {
    EbmlReader top(head);
    if (top.id() != kEbmlHeader) {
        return std::nullopt;
    }
    const auto header_size = top.size();
    // The header's contents are skipped unread; only its size is needed to reach the Segment.
    if (!header_size || header_size->unknown || !top.take(header_size->value)) {
        return std::nullopt;
    }
    const auto segment = top.id();
    // The Segment's size is read only to move past it; its children are scanned to the end of the
    // bytes, not to the end of the Segment.
    if (segment != kSegment || !top.size()) {
        return std::nullopt;
    }
    // The Segment's children follow, its size aside: Info comes before the first Cluster.
    while (!top.at_end()) {
        const auto id = top.id();
        const auto size = id ? top.size() : std::nullopt;
        if (!size || size->unknown || *id == kCluster) {
            return std::nullopt;
        }
        const auto data = top.take(size->value);
        if (!data) {
            return std::nullopt;
        }
        if (*id == kInfo) {
            // The first Info decides: its result is returned even when it holds no usable
            // duration.
            return info_duration(*data);
        }
    }
    return std::nullopt;
}

std::optional<double> matroska_file_duration(const std::string& path) {
    std::string refusal;
    // Only a file's header is read here: a FIFO is neither waited on nor drained.
    const UniqueFd fd = open_through_links(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, refusal);
    struct stat st {};
    // The descriptor is checked after it is opened, so a FIFO, device or directory gives nothing
    // without being read.
    if (!fd.open() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::string head(64 * 1024, '\0');
    std::size_t filled = 0;
    while (filled < head.size()) {
        // Short reads keep filling the buffer and EINTR is retried; end of file or any other error
        // stops the loop, and whatever was read is still parsed.
        const ssize_t n = ::read(fd.get(), head.data() + filled, head.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    head.resize(filled);
    return matroska_duration(head);
}

} // namespace reelcut
