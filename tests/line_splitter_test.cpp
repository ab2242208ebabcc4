// Lines from a stream that arrives in pieces of any size, and a bound on what an unfinished line
// may hold.
#include "line_splitter.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace reelcut {
namespace {

struct SplitCase {
    std::string name;
    std::vector<std::string> chunks;
    std::string breaks;
    std::size_t longest;
    std::vector<std::string> lines; // what feed and finish hand on, in order
};

class LineSplitterCases : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterCases, HandOnEveryLineOnce) {
    const SplitCase& c = GetParam();
    LineSplitter splitter(c.breaks, c.longest);
    std::vector<std::string> lines;
    const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    for (const std::string& chunk : c.chunks) {
        splitter.feed(chunk, collect);
    }
    splitter.finish(collect);
    EXPECT_EQ(lines, c.lines);
}

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Streams, LineSplitterCases,
    ::testing::Values(
        SplitCase{"WholeLinesInOneChunk", {"a|1\nb|2\n"}, "\n", kAny, {"a|1", "b|2"}},
        SplitCase{
            "ALineAcrossChunks", {"pack", "et|1", "\nnext\n"}, "\n", kAny, {"packet|1", "next"}},
        SplitCase{"EmptyLinesKept", {"a\n\nb\n"}, "\n", kAny, {"a", "", "b"}},
        SplitCase{"AnUnendedLastLine", {"a\nb"}, "\n", kAny, {"a", "b"}},
        // ffmpeg's statistics return the carriage to overwrite a line.
        SplitCase{"EitherBreak",
                  {"frame=1\rframe=2\r\nerror\n"},
                  "\r\n",
                  kAny,
                  {"frame=1", "frame=2", "", "error"}},
        SplitCase{"AtTheBound", {"12", "34\n"}, "\n", 4, {"1234"}},
        // Past the bound a line is dropped whole, however it arrives, and the next is whole.
        SplitCase{"PastTheBoundInOneChunk", {"12345\nok\n"}, "\n", 4, {"ok"}},
        SplitCase{"PastTheBoundAcrossChunks", {"123", "45", "678\nok"}, "\n", 4, {"ok"}},
        SplitCase{"PastTheBoundUnended", {"ok\n123", "45"}, "\n", 4, {"ok"}}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace reelcut
