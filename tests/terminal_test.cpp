// Terminal style helpers and derived output paths.
#include "file_io.hpp"
#include "main/dispatch.hpp"
#include "terminal.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace reelcut {
namespace {

// Each case shows a rule of strip_ansi: a sequence starts at ESC followed by "[" and ends at the
// first letter after it, that letter included, or at the end of the text. In "\x1b[[x" the second
// "[" is no letter, so all four bytes go and nothing is left. An ESC with no "[" after it stays,
// and non-ASCII text passes through unchanged.
TEST(StripAnsi, RemovesControlSequences) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             {"\x1b[1;31mred\x1b[0m", "red"},
             {"a\x1b[12", "a"}, // unterminated: runs to the end
             {"a\x1b"
              "b",
              "a\x1b"
              "b"},           // ESC without "[" stays
             {"\x1b[[x", ""}, // the sequence runs to the first letter
             {"plain → text", "plain → text"},
             {"\x1b[36m/tmp/x\x1b[0m and \x1b[2mdim\x1b[0m", "/tmp/x and dim"},
             {"", ""},
         }) {
        EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
    }
}

// What `body` writes to descriptor `fd` (which is not a terminal while it runs).
std::string capture_fd(int fd, const std::function<void()>& body) {
    // The read end collects whatever body writes to fd. Nothing reads from it until body returns,
    // so body's output has to fit in the pipe's buffer.
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    // The saved duplicate keeps fd's real target so that dup2 can put it back. Closing the pipe's
    // own write end right away leaves fd as its only writer, so once fd is restored the read loop
    // ends at end-of-file instead of waiting.
    const int saved = ::dup(fd);
    ::dup2(pipe_fds[1], fd);
    ::close(pipe_fds[1]);
    // While body runs, fd refers to the pipe, so a terminal check on it finds no terminal.
    body();
    ::dup2(saved, fd);
    ::close(saved);
    std::string out;
    char buf[4096];
    // Stops at end-of-file (0) or at an error (-1). A short read only appends what arrived.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    return out;
}

// error_tail writes "ERROR: " and the message to descriptor 2 and returns 1. When the message
// holds "Hint: " (case-sensitive), everything from its first occurrence is written again on a line
// of its own. A message ending in a bare "Hint: " still gets that second line.
TEST(ErrorTail, HintLineRepeatsEverythingAfterTheFirstHint) {
    struct Case {
        std::string message, printed;
    };
    for (const auto& c : std::vector<Case>{
             {"input missing. Hint: check the path. Hint: or run ls",
              "ERROR: input missing. Hint: check the path. Hint: or run ls\n"
              "Hint: check the path. Hint: or run ls\n"},
             {"ends with a bare Hint: ", "ERROR: ends with a bare Hint: \nHint: \n"},
             {"lower case hint: is no hint", "ERROR: lower case hint: is no hint\n"},
             {"no hint at all", "ERROR: no hint at all\n"},
         }) {
        int status = -1;
        // error_tail's status is kept through the lambda because capture_fd takes a body that
        // returns nothing.
        EXPECT_EQ(capture_fd(2, [&] { status = error_tail(c.message); }), c.printed);
        EXPECT_EQ(status, 1);
    }
}

// When the process's own stdout or stderr is a terminal, the tty check does not follow the pipe,
// so the plain form cannot be checked and the test is skipped.
TEST(Printers, PlainWhenTheStreamIsNoTerminal) {
    if (stdout_is_tty() || stderr_is_tty()) {
        GTEST_SKIP() << "the terminal test is made once per process";
    }
    // With no terminal, colour codes are dropped both from in_cyan and from raw ansi constants.
    // print_ok and print_info write to stdout, print_ok with the "OK: " prefix and print_info with
    // none. print_warn and print_hint write to stderr with "WARN: " and "Hint: ".
    EXPECT_EQ(capture_fd(1, [] { print_ok("SKILL.md deployed to " + in_cyan("/h/SKILL.md")); }),
              "OK: SKILL.md deployed to /h/SKILL.md\n");
    EXPECT_EQ(capture_fd(1, [] { print_info(std::string(ansi::cyan) + "running" + ansi::reset); }),
              "running\n");
    EXPECT_EQ(capture_fd(2, [] { print_warn("careful"); }), "WARN: careful\n");
    EXPECT_EQ(capture_fd(2, [] { print_hint("do this"); }), "Hint: do this\n");
}

// The output is the input's directory, then the stem, "-", the suffix, "." and the extension, with
// webm when the input has none. Only the last dot splits, so "demo.final.webm" keeps "demo.final".
// A leading dot, as in ".hidden", starts no extension. A trailing slash is ignored. An empty or
// root input has an empty stem in ".", and "/v/.." becomes "/v/-fast.webm".
TEST(DefaultOutputPath, StemAndExtensionBesideTheInput) {
    struct Case {
        std::string input, suffix, expected;
    };
    for (const auto& c : std::vector<Case>{
             {"clip.webm", "narrated", "clip-narrated.webm"},
             {"/v/take", "narrated", "/v/take-narrated.webm"},
             {"/v/.hidden", "narrated", "/v/.hidden-narrated.webm"},
             {"/rec/demo.mp4", "fast", "/rec/demo-fast.mp4"},
             {"/rec/demo.final.webm", "fast", "/rec/demo.final-fast.webm"},
             {"rel/dir/x.webm", "fast", "rel/dir/x-fast.webm"},
             {"/clip.webm", "fast", "/clip-fast.webm"},
             {"dir/clip.webm/", "fast", "dir/clip-fast.webm"},
             {"/", "fast", "./-fast.webm"},
             {"", "fast", "./-fast.webm"},
             {"/v/..", "fast", "/v/-fast.webm"},
         }) {
        EXPECT_EQ(default_output_path(c.input, c.suffix), c.expected) << c.input;
    }
    // Where the input's container cannot hold what is written, the caller names another.
    for (const auto& c : std::vector<Case>{
             {"/rec/demo.mov", "fast", "/rec/demo-fast.webm"},
             {"rec.MOV", "narrated", "rec-narrated.webm"},
             {"/v/take", "narrated", "/v/take-narrated.webm"},
             {"/", "fast", "./-fast.webm"},
         }) {
        // When a third argument is given, it replaces the input's extension whatever that
        // extension is. The mp4 call below shows it is not tied to webm.
        EXPECT_EQ(default_output_path(c.input, c.suffix, "webm"), c.expected) << c.input;
    }
    EXPECT_EQ(default_output_path("/rec/demo.mov", "narrated", "mp4"), "/rec/demo-narrated.mp4");
}

} // namespace
} // namespace reelcut
