// What a recording plays, read from its packets in one ffprobe pass (no decoding): where its
// timeline starts and ends, how the frames of its first video stream fall on it, how its picture
// is turned for showing, and the parameters that a stream copy of that video must match.
//
// A header is a claim: a live recording has no duration, and a file cut from a longer recording
// (or the second file of a segmenting recorder) states its end timestamp, not its length. A
// screen recorder writes a frame only when the screen changes, so a still stretch is a gap with no
// frame in it, and its first frame may come after its audio. What is stored is not all that
// plays either: a clip trimmed by stream copy or cut in an editor keeps the packets from the
// keyframe before its cut, which its edit list hides (ffprobe flags them as discarded), and a
// phone's clip is stored one way and turned for showing by a display matrix. The survey measures
// what a viewer sees: only the packets that are shown count.
//
// The packet list is read as ffprobe writes it, keeping per stream only its ends, a count and a
// small window of frame times: memory stays flat whatever the recording's length.
//
// Errors: those of HeldFile::open_regular; "ffprobe spawn failed: {}", "ffprobe failed: {}" (as
// the probes give them, with at most the first 64 KiB of its error output); "no packet with a time
// in {path}" for a file with nothing shown to measure. Stateless; any thread.
#pragma once

#include "result.hpp"
#include "subprocess.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace reelcut {

class HeldFile;

// How a video's picture is turned for showing: the display matrix of its stream.
struct PictureTurn {
    // Degrees as ffprobe reads them off the matrix, within [0, 360).
    int degrees = 0;
    // The matrix's nine numbers, space-separated; empty when the stream has none, or the identity.
    std::string matrix;

    bool operator==(const PictureTurn&) const = default;
    // Whether the stored frame's width is shown as its height.
    bool sideways() const { return degrees == 90 || degrees == 270; }
    // "none", "90°", or "mirrored" for a matrix that flips without turning.
    std::string describe() const;
};

// What two videos joined by stream copy must share: a decoder reads the second with the first's
// setup, and the joined file has one frame size, one time grid and one turn.
struct VideoStreamFormat {
    int index = 0;                   // the stream's number in its file
    std::string codec;               // "vp9", "h264"
    std::string profile;             // "Profile 0", "Constrained Baseline"
    std::uint32_t width = 0;         // pixels, as stored
    std::uint32_t height = 0;        // pixels, as stored
    std::string pixel_format;        // "yuv420p"
    std::string sample_aspect_ratio; // "1:1"; empty when the file does not say
    std::string time_base;           // "1/1000"
    std::string setup_hash;          // hash of the codec's setup bytes; empty when it has none
    PictureTurn turn;

    // The frame as it is shown (and as ffmpeg decodes it, turned upright).
    std::uint32_t shown_width() const { return turn.sideways() ? height : width; }
    std::uint32_t shown_height() const { return turn.sideways() ? width : height; }
};

// What plays of a recording is its picture, the first video stream that is not an attached
// picture (a cover), and its sound, the first audio stream; a file may hold more (a timecode or
// data track, a cover, a second video track), which keeps times of its own.
struct MediaSurvey {
    // The earliest time of a shown packet of the picture or the sound, and the latest end of one,
    // in seconds on the file's own clock: the timeline, whose second 0 is `start`.
    double start = 0.0;
    double end = 0.0;
    // Where ffmpeg's clock for the file starts: the earliest start of any of its streams (a
    // timecode track ahead of the picture included), as the file's start time states it.
    double origin = 0.0;
    // The picture: its format, the time of its first shown frame and the end of its last, and
    // the longest step between two shown frames (past their times, a frame is held until the
    // next).
    std::optional<VideoStreamFormat> video;
    double video_start = 0.0;
    double video_end = 0.0;
    double longest_frame_step = 0.0;
    // Packets of that video that its edit list hides: a join by stream copy would show them.
    std::size_t hidden_video_packets = 0;
    // Packets of that video that are shown: the frames a copy of it plays.
    std::size_t video_frames = 0;

    double length() const { return end - start; }
    // What "-itsoffset" puts before the file as an input so that ffmpeg's second 0 for it is the
    // timeline's start: the clock's origin less the start.
    double input_offset() const { return origin - start; }
    // Whether ffmpeg's clock for the file starts elsewhere than its timeline (beyond a
    // microsecond, the precision of the start time).
    bool clock_starts_elsewhere() const { return std::abs(input_offset()) > 1e-6; }
    // The video's own length from the timeline's start: what a video-only join of this file
    // plays when its frames are copied, not held to the end.
    double video_length() const { return video_end - start; }
    // Whether every instant of the timeline already has a frame of its own at `rate` frames a
    // second or more: the first frame at the start, no step between frames longer than one
    // frame, and the last frame ending with the timeline. Such a video can be cut as it is; any
    // other needs its frames held onto that grid first.
    bool video_fills_timeline(int rate) const;
};

// Reads the packets of the held file: its timeline, and its picture when it has one.
Result<MediaSurvey> survey_media(const HeldFile& file, const SpawnOptions& options = {});
// The same of `path`, opened for the survey alone (HeldFile::open_regular's errors).
Result<MediaSurvey> survey_media(const std::string& path, const SpawnOptions& options = {});

// How the picture of `path` is turned, read from its header alone: for a written
// file, whether its format kept the turn it was given.
Result<PictureTurn> probe_picture_turn(const std::string& path);

// The codec of the picture of `file` (its first video stream that is no cover), as ffprobe names
// it, read from its header alone; empty when it has none.
Result<std::string> probe_picture_codec(const HeldFile& file, const SpawnOptions& options = {});

// How the video `next` differs from `first` in what a stream copy must keep alike, as "codec
// vp9 vs vp8; frame size 1280x720 vs 640x360" (next's value first); empty when it may follow.
std::string copy_mismatch(const VideoStreamFormat& first, const VideoStreamFormat& next);

} // namespace reelcut
