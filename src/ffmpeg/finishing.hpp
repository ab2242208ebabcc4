// Finishing operations on encoded clips: joining them, closing with a still card, poster frames.
// Every name is a file name (colons, a leading dash, "%" and spaces included). Every input is
// measured (media_survey.hpp) before any work runs. A joined video is written beside its output
// and renamed onto it only once it holds a picture and the sum of its parts' timelines
// (output_plan.hpp); an earlier output stays otherwise. A stream copy joins only videos that play
// alike in what a copy must keep (copy_mismatch, the turn included) and that show every video
// packet they store: ffmpeg copies any others without complaint into a file that breaks where the
// second begins, plays on its side, or shows what an edit list hid. Errors: "ffmpeg spawn failed:
// {}"; "<what> failed: {}" with ffmpeg's first error lines, led by "ffmpeg was killed by signal {}
// ({})" when a signal ended it; "concat: {clip} does not match {first} ({how}), ...", "concat:
// {clip} stores {n} video packets that its edit list hides, ..." and "concat: {output} cannot keep
// the clips' turn ({turn}): ..." for what a copy cannot join; for a card, "{image} is {a character
// device, a socket, ...}, not a picture: a card is read from an image file or a pipe; nothing was
// written. Hint: give the path of an image file" before any work, "read {image}: {system error}",
// "copy {image} into {temporary directory}: {system error}" (a piped card), "create scratch
// directory in {temporary directory}: {system error}", "read {image}: it holds more
// than 1024 MiB, and a card is one picture; nothing was written. Hint: send one picture, or give
// the path of an image file", "read {image}: stopped before it was read whole", "ffmpeg still
// encode failed: {image}: {ffmpeg's first error lines}" and "{image} decodes to no picture, so
// there is no card to show; nothing was written. Hint: ..." (no message names a temporary file);
// those of output_plan.hpp and of the probes; an input refused for its reader (refused_input,
// media_tools.hpp). Clips and the video before a still are read more than
// once: one that is no regular file fails as HeldFile::open_regular says, before any tool runs.
// Every clip of a join is held open until it ends: when the hard limit on open files cannot hold
// them all, "concat: joining {n} clips holds each one open and needs about {m} file descriptors,
// more than the hard limit of {limit} allows. Hint: raise it (`ulimit -n {m}`) or join fewer clips
// at a time", before any clip is opened. Before any tool runs, an output is refused whose container
// is not known to hold what append-still encodes (containers.hpp: VP9; a name with an extension
// the table does not list, or none, holds nothing), where a join's copy of the clips' codec is
// known to fail (copy_refusal), or whose name is longer than its directory takes
// (check_name_length's text, its hint "give a shorter --output path"); a join's refusals are led
// by "concat: ". Any other copy is judged by what was written: the clips' codec and every shown
// frame of theirs (output_plan.hpp). A join that fails there or in ffmpeg, in a container not known
// to hold the clips' picture, ends "... Hint: give --output {other}" when a join into {other} (the
// clips' own container, or one the table names) was tried beside it and read back whole, else
// with the remake hint; a copy of append-still that fails it is re-encoded.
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

// `video` followed by `image` held for `seconds` (to the nearest frame), scaled into the video's
// frame as it is shown (any size, odd ones included, a turned one upright) on black; no audio.
// A regular file is read where it lies, through the descriptor held for it: ffmpeg opens a link
// of the program's own to that descriptor, in a private directory of the temporary directory,
// named with the image's given extension in lower case, and reads it by its content first, and by
// that extension only where the content names no format (Targa, PAM, X-Face, a PGM of YUV
// planes), as it reads a named file; nothing of its size is written there. Only a FIFO's or a
// pipe's bytes are copied, once, into a private temporary file under that extension (waiting for
// a writer as an open would, a stop ending the wait). A device, a socket or a directory is
// refused before any work.
// Only its first picture shows (a GIF's that moves); a card that decodes to none is refused before
// the join. Joined by stream copy when the video is what the still clip is and shows all it
// stores, else re-encoded with the video, upright, on the encode's grid over its whole timeline.
Status append_still(const std::string& video, const std::string& image, const std::string& output,
                    double seconds);

// The first frame of `video`, written in the format that `image`'s extension names.
Status make_poster(const std::string& video, const std::string& image);

} // namespace reelcut
