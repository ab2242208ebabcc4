// Judging a video that ffmpeg wrote against the length it was asked for. ffmpeg's exit status is
// not enough: an encode stopped early (a "q" on its terminal, a signal it survives long enough to
// finish the file) leaves a short file that is valid all the same, and a failed trailer or close
// is reported in words that differ between versions. Each writer judges its scratch file here,
// before the rename, so that such a file never replaces the output.
//
// The tolerance: the planned length is the sum of the pieces the graph plays, but each piece
// keeps whole frames of its source, so it may come out up to one frame short (at the encode's
// 30 frames a second, scaled by the piece's speed); a 60 s recording cut into 601 pieces of about
// 3.6 frames came out 5.7 s under its plan of 38.7 s. On top of that a fixed half second for
// what no piece accounts for (a container that states its audio's length, rounding at the ends).
//
// Nor is a length: a file with no picture that ffprobe reads back holds nothing that plays. A
// muxer with no mapping for a codec may store it as a data stream (VP9 in MPEG-TS) while ffmpeg
// exits 0 and the file's length is all there.
//
// A picture copied from the user's files is held to more: its codec, and the frames it plays. They
// are counted from the packets where the container is one the table of containers.hpp names for
// that codec, and otherwise by decoding the whole picture: a pair no table vouches for may write
// every packet and still lose frames where a clip begins (Dirac in MP4), or store a picture no
// decoder reads (QuickTime Animation in Matroska).
//
// Errors: "stopped before finishing: {output} is left as it was" once this process stops its
// tools; "ffmpeg wrote no picture that can be read back: ffprobe finds no video stream in what was
// written; the earlier {output} is kept" (or "; {output} is not written" when there was none);
// "ffmpeg stopped early: wrote {:.1f} s of the planned {:.1f} s; ..." with the same ending; a
// written file that cannot be measured fails with "measure {output}: {probe's error}". For a
// copied picture: "ffmpeg wrote no {codec} picture that can be read back: {why}; ..." where {why}
// is "ffprobe reads back {other} video in what was written" or the probe's error, and "ffmpeg
// wrote a picture short of frames: what was written {decodes to|stores} {n} of the {m} frames
// planned; ...", each with the ending above. Stateless; any thread.
#pragma once

#include "result.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace reelcut {

// What a written video is held to: a length, and how much shorter it may come out.
struct OutputPlan {
    double seconds = 0.0;
    double tolerance = 0.5;
    // A picture copied in, not encoded: its codec as ffprobe names it, and the frames it plays.
    // Empty and none for an encode, whose picture may be of any codec and is judged by its length.
    std::string codec;
    std::optional<std::size_t> frames;

    // A piece of `source_seconds` played at `speed`: adds its length, and one frame of it (no
    // more than the piece itself) to the tolerance.
    void add_piece(double source_seconds, double speed);
};

// Fails with "stopped before finishing: {output} is left as it was" once this process stops its
// tools: what a tool left may be whole, but the run is over.
Status check_not_stopped(const std::string& output);

// Judges `written`, the file that is about to become `output` (which names it in messages): it
// must hold a picture, a video stream that is no cover, and its length is read from a WebM or
// Matroska header, else probed. A written path that is no regular file (a
// device) cannot be measured and passes at its planned length.
Result<double> judge_written_video(const std::string& written, const std::string& output,
                                   const OutputPlan& plan);

} // namespace reelcut
