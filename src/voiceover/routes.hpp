// The voiceover's routes: session state and recording (through the workspace tool), takes with
// their mux and loudness levelling (through ffmpeg), the videos, the speed-up timeline, waveform
// images and revealing a file in the editor.
//
// Routes are matched on the method, then the exact path, byte for byte; anything else is
// declined. Replies are JSON or text; every text placed into a JSON reply goes through
// escape_json_text. A route whose workspace tool cannot be started, whose stop report cannot be
// used, or whose request body cannot be read sends no reply: the HTTP layer answers 500 with an
// empty body and the request thread prints the message.
//
// A take or a selection is a file beside the output, where anyone may plant one in a shared
// directory (/tmp): every read of one (the save's copy, levelling, waveforms, the mux, playback)
// opens it once, following its links only as open_through_links does, and ffmpeg reads that open
// file (HeldFile), so that one swapped for a link after the check changes nothing. A refused link
// answers 500 with an error naming the link and its owner ("save failed: follow link ...",
// "ffmpeg loudnorm failed: follow link ...", and "follow link ..." alone from a finalize or as a
// waveform's text) and changes no file. A take, a narration and the input are read more than once:
// one that is no regular file when it is opened (a FIFO swapped in, say) is refused in the same
// words with HeldFile::open_regular's text, and no tool waits on it.
//
// A finalize is refused (500) before ffmpeg runs when the takes' container is not known to hold
// the input's picture and Opus (check_takes_container), or a take's name is longer than its
// directory takes (check_name_length's text, its hint "give a shorter --output path"); so is a
// normalize whose preview name is ("ffmpeg loudnorm failed: " first).
//
// A take is a take only once it reads back: each raw and levelled take is judged before it is
// placed, as ffmpeg copies a picture into a container that may not keep what its decoder needs
// (QuickTime Animation in Matroska loses its bit depth, and no container holds it with Opus) and
// exits 0. It must hold a picture that ffprobe reads, of the input's codec, the narration in
// Opus, and play as long as the shorter of the input's picture and the narration
// (judge_written_video). A raw take that fails is removed and the finalize answers 500 with
// "take {n} does not read back: {why}; {take} is not written. Hint: remake the recording in a
// codec that WebM holds with Opus, such as VP9 (`tevo-reelcut process` writes it), and narrate
// that" ({why}: "measure {take}: {ffprobe's error}", "ffprobe finds no picture in {take}", "its
// picture is {codec}, not the {codec} video it copies", "its sound is {codec}, not the narration
// in opus"), or, for a short one, with the judge's "ffmpeg stopped early: ..." and "Hint:
// finalize again; the narration is kept": nothing is listed, and the session's take stays as it
// was. A levelled take that fails is removed, its reason printed, and the raw take stands alone
// ("normalizedOk":false), as when the levelling fails.
//
// POST "/save-final" copies the current take (the selection, else the raw take of the last
// finalize) over the output through a scratch file renamed into place, and answers 200 with
// "preservedSidecar". With no take it answers 400 "nothing to save; finalize a recording first";
// a current take that is gone, 404 "file not found: {path}" (no other version stands in for it);
// one that is the output itself, 200 with the note "nothing to save, output already holds the raw
// mux"; a failed copy, 500 "save failed: ...". The copy is saved only when it reads back, with a
// picture (a take another run left beside the output may not): else 500 "save failed: {take} does
// not read back: {why}; {output} is left as it was. Hint: select a take that plays, or finalize
// again". A save takes a media run slot for that read. Only a 200 marks the output saved
// (savedPath).
//
// Threads: every route runs on its request's thread; the session lock is held only to copy or
// write fields, never while a tool runs, a file is copied or a reply is sent.
#pragma once

#include "ffmpeg/containers.hpp"
#include "file_io.hpp"
#include "markers.hpp"
#include "result.hpp"
#include "subprocess.hpp"
#include "webapp/server.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelcut {

class VoiceoverApp;

RouteOutcome handle_voiceover_request(VoiceoverApp& app, http::Request request,
                                      const std::string& method, const std::string& path);

// ffmpeg -nostdin -y -i VIDEO -i AUDIO -map 0:V:0 -map 1:a:0 -c:v copy -c:a libopus -shortest
// OUTPUT, every path taken literally: the video's picture (its first video stream that is no
// cover) with the narration as its only sound, whatever audio the video had. VIDEO and AUDIO are
// opened once (HeldFile::open_regular) and ffmpeg reads them as opened; a refused link fails with
// its message ("follow link ...") and nothing runs. Fails with "ffmpeg
// spawn failed: ..." or "ffmpeg mux failed:\n" and the last 20 lines of ffmpeg's error output, led
// by "ffmpeg was killed by signal N (...)" when a signal ended it (or the time limit it ran past).
Status mux_narration(const std::string& video, const std::string& audio, const std::string& output,
                     const SpawnOptions& options = {});

// Where the takes of an output path live and how they are named.
struct TakeNames {
    std::string dir;  // the output's parent, "." when it has none
    std::string stem; // the output's file stem ("" when none)
    std::string ext;  // the output's extension ("webm" when none)

    std::string raw_take(std::uint32_t take) const;        // DIR/STEM-take-N.EXT
    std::string normalized_take(std::uint32_t take) const; // DIR/STEM-take-N-norm.EXT
    // DIR/STEM-norm-SECONDS.EXT; the n-th preview of one second (n > 1):
    // DIR/STEM-norm-SECONDS-N.EXT
    std::string preview(std::uint64_t unix_seconds, unsigned n = 1) const;
};
TakeNames take_names(std::string_view output);

// What every take over `video` holds: its picture, copied (probe_picture_codec), and the narration
// in Opus. None when that cannot be read (the mux then fails in its own words).
std::optional<WrittenCodecs> narrated_codecs(const HeldFile& video,
                                             const SpawnOptions& options = {});
// The same of the file at `video`, opened once; none too when it is no regular file, which is
// never probed.
std::optional<WrittenCodecs> narrated_codecs(const std::string& video,
                                             const SpawnOptions& options = {});

// Fails (containers.hpp: "{output}: the {container} container holds no {codec}, which every take
// holds; ...") when the takes of `output`, which carry its extension, are not known to hold
// `codecs`.
Status check_takes_container(const std::string& output, const WrittenCodecs& codecs);

// The voiceover's output when none is given: beside `input`, a path to write beside
// (path_to_write_beside), under its extension where that container is known to hold `codecs`
// (default_output_path), else as .mp4 where MP4 holds them, else as .mkv. Unknown codecs keep the
// input's extension.
std::string default_narrated_output(const std::string& input,
                                    const std::optional<WrittenCodecs>& codecs);

// The largest take number among the files of the take directory ("STEM-take-" and digits, any
// suffix and extension); nothing when there is none or the directory cannot be listed.
std::optional<std::uint32_t> highest_take_on_disk(const TakeNames& names);

// The body of GET "/takes": the input, the raw and auto-levelled takes by number, the committed
// output and the legacy previews by time, `current` marked as selected.
std::string takes_json(const std::string& input, const TakeNames& names,
                       const std::optional<std::string>& current);

// Whether two paths have the same components (doubled slashes and inner "." ignored).
bool same_components(std::string_view a, std::string_view b);

// The body of a GET "/timeline" that found its segments and duration. A segment of speed 0 (which
// the markers file allows, and which speeds nothing up) counts as played at speed 1.
std::string timeline_json(const std::vector<Segment>& segments, double probed_duration);

} // namespace reelcut
