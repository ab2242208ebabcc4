// Finishing operations on encoded clips: joining them, closing with a still card, poster frames.
// Every name is a file name (colons, a leading dash, "%" and spaces included). Every input is
// measured (media_survey.hpp) before any work runs. A joined video is written beside its output
// and renamed onto it only once it holds the sum of its parts' timelines (output_plan.hpp); an
// earlier output stays otherwise. A stream copy joins only videos that play alike in what a copy
// must keep (copy_mismatch, the turn included) and that show every video packet they store:
// ffmpeg copies any others without complaint into a file that breaks where the second begins,
// plays on its side, or shows what an edit list hid.
// Errors: "ffmpeg spawn failed: {}"; "<what> failed: {}" with ffmpeg's first error lines, led by
// "ffmpeg was killed by signal {} ({})" when a signal ended it; "concat: {clip} does not match
// {first} ({how}), ...", "concat: {clip} stores {n} video packets that its edit list hides, ..."
// and "concat: {output} cannot keep the clips' turn ({turn}): ..." for what a copy cannot join;
// those of output_plan.hpp and of the probes. Before any tool runs, an output is refused whose
// container cannot hold what is written (containers.hpp: VP9 from append-still, the clips' codec
// from a join) or whose name is longer than its directory takes (check_name_length's text, then
// ". Hint: give a shorter --output path"); a join's refusals are led by "concat: ".
#pragma once

#include "result.hpp"

#include <string>
#include <vector>

namespace reelcut {

// Joins `inputs` in order by stream copy; no audio. Clips whose video differs from the first's,
// or that store video packets their edit list hides, are refused before anything is written:
// this join never re-encodes. The join keeps the clips' turn, or is refused when its format
// cannot hold it.
Status concat_videos(const std::vector<std::string>& inputs, const std::string& output);

// Fails unless `seconds` holds at least one frame of the still clip (30 fps): ffmpeg given a
// looped image and a shorter length encodes without end. NaN and infinities fail too.
Status check_still_length(double seconds);

// `video` followed by `image` held for `seconds`, scaled into the video's frame as it is shown
// (any size, odd ones included, a turned one upright) on black; no audio. Joined by stream copy
// when the video is what the still clip is and shows all it stores, else re-encoded with the
// video, upright, on the encode's grid over its whole timeline.
Status append_still(const std::string& video, const std::string& image, const std::string& output,
                    double seconds);

// The first frame of `video`, written in the format that `image`'s extension names.
Status make_poster(const std::string& video, const std::string& image);

} // namespace reelcut
