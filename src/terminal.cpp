#include "terminal.hpp"

#include "text_format.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <unistd.h>

namespace reelcut {

bool stdout_is_tty() {
    static const bool tty = ::isatty(1) == 1;
    return tty;
}

bool stderr_is_tty() {
    static const bool tty = ::isatty(2) == 1;
    return tty;
}

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() &&
                   !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
                ++j;
            }
            i = j; // the letter itself (or the end) is dropped with the sequence
            continue;
        }
        out += text[i];
    }
    return out;
}

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // closed descriptor or gone reader: the line is dropped
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

// `text` as one line of a terminal: display_path on everything but the colour sequences of
// `ansi`, kept where `colours` allows them. Only the program builds those into a line: the values
// it shows in colour are masked before (in_cyan, display_path), so none of a name's ESC bytes is
// left to pass for one.
std::string masked_line(std::string_view text, bool colours) {
    // A tool's output ends with a line end, which would show as a "?" of its own.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    static constexpr std::string_view kOwn[] = {ansi::reset, ansi::bold,      ansi::dim,
                                                ansi::red,   ansi::green,     ansi::yellow,
                                                ansi::cyan,  ansi::erase_line};
    std::string out;
    std::size_t run = 0;
    for (std::size_t i = 0; colours && i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            continue;
        }
        for (const std::string_view own : kOwn) {
            if (text.substr(i).starts_with(own)) {
                out += display_path(text.substr(run, i - run));
                out += own;
                i += own.size() - 1;
                run = i + 1;
                break;
            }
        }
    }
    return out + display_path(text.substr(std::min(run, text.size())));
}

void print_tagged(int fd, bool tty, std::string_view colour, bool bold, std::string_view tag,
                  std::string_view message, bool colours) {
    const std::string shown = masked_line(message, colours);
    if (tty) {
        write_fd(fd, fmt::format("{}{}{}{} {}\n", colour, bold ? ansi::bold : "", tag, ansi::reset,
                                 shown));
    } else {
        write_fd(fd, fmt::format("{} {}\n", tag, strip_ansi(shown)));
    }
}

} // namespace

void print_ok(std::string_view message) {
    print_tagged(1, stdout_is_tty(), ansi::green, true, "OK:", message, true);
}

void print_error(std::string_view message) {
    print_tagged(2, stderr_is_tty(), ansi::red, true, "ERROR:", message, false);
}

void print_warn(std::string_view message) {
    print_tagged(2, stderr_is_tty(), ansi::yellow, true, "WARN:", message, false);
}

void print_hint(std::string_view message) {
    print_tagged(2, stderr_is_tty(), ansi::dim, false, "Hint:", message, false);
}

void print_info(std::string_view line) {
    const std::string shown = masked_line(line, true);
    write_fd(1, (stdout_is_tty() ? shown : strip_ansi(shown)) + "\n");
}

std::string in_cyan(std::string_view value) {
    return fmt::format("{}{}{}", ansi::cyan, display_path(value), ansi::reset);
}

} // namespace reelcut
