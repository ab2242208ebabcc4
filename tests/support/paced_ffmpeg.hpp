// A stand-in body for ffmpeg that slows chosen runs down to the media's own pace, so that a test
// can stop a server or a command in the middle of one.
#pragma once

#include <fmt/format.h>
#include <string>

namespace reelcut::testing {

// ffmpeg as it is, except the runs whose arguments hold `word`: those read their first input at
// its own pace (-re), so they last as long as the media does. The script execs ffmpeg, so the
// process is ffmpeg itself, with whatever the program that started it set up for it.
inline std::string ffmpeg_at_media_pace(const std::string& word) {
    return fmt::format(R"(case "$*" in
  *{}*) exec /usr/bin/ffmpeg -re "$@" ;;
esac
exec /usr/bin/ffmpeg "$@")",
                       word);
}

} // namespace reelcut::testing
