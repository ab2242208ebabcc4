// Splits a stream into lines as it arrives, a tool's output read through run_streaming. A line
// may come in any number of pieces; only an unfinished one is held, and, when a longest line is
// set, never more of it than that: a line past it is dropped whole, so what is held stays bounded
// whatever the stream sends. One thread at a time.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace reelcut {

class LineSplitter {
  public:
    // Lines end at any character of `breaks`.
    explicit LineSplitter(std::string_view breaks,
                          std::size_t longest = std::numeric_limits<std::size_t>::max())
        : breaks_(breaks), longest_(longest) {}

    // `on_line` gets each line that ends in `chunk`, without its terminator.
    template <class OnLine> void feed(std::string_view chunk, OnLine&& on_line) {
        while (!chunk.empty()) {
            const std::size_t end = chunk.find_first_of(breaks_);
            const std::string_view piece = chunk.substr(0, end);
            if (end == std::string_view::npos) {
                hold(piece);
                return;
            }
            chunk.remove_prefix(end + 1);
            if (partial_.empty() && !overlong_) {
                if (piece.size() <= longest_) {
                    on_line(piece); // whole within this chunk: no copy
                }
                continue;
            }
            hold(piece);
            if (!overlong_) {
                on_line(std::string_view(partial_));
            }
            partial_.clear();
            overlong_ = false;
        }
    }
    // The last line, when the stream ended without a terminator.
    template <class OnLine> void finish(OnLine&& on_line) {
        if (!partial_.empty() && !overlong_) {
            on_line(std::string_view(partial_));
        }
        partial_.clear();
        overlong_ = false;
    }

  private:
    void hold(std::string_view piece) {
        if (overlong_ || partial_.size() + piece.size() > longest_) {
            overlong_ = true;
            partial_.clear();
            return;
        }
        partial_.append(piece);
    }

    std::string_view breaks_;
    std::size_t longest_;
    std::string partial_;
    bool overlong_ = false; // the line being held is past `longest_`: dropped
};

} // namespace reelcut
