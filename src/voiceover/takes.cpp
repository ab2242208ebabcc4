// Takes: the mux and loudness levelling of a finalize, normalised previews, the selection, the
// save over the output path and the listing of every version on disk.
#include "ffmpeg/containers.hpp"
#include "ffmpeg/media_survey.hpp"
#include "ffmpeg/media_tools.hpp"
#include "ffmpeg/output_plan.hpp"
#include "ffmpeg/probe.hpp"
#include "file_io.hpp"
#include "markers.hpp" // now_epoch
#include "subprocess.hpp"
#include "text_format.hpp"
#include "unique_fd.hpp"
#include "voiceover/routes.hpp"
#include "voiceover/routes_internal.hpp"
#include "webapp/json_body.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace reelcut {

namespace {

constexpr std::size_t kMuxErrorLines = 20;
constexpr std::size_t kLoudnormErrorLines = 10;
constexpr const char* kLoudnormFilter = "loudnorm=I=-16:TP=-1.5:LRA=11";

// The file names of a directory that are valid UTF-8, in listing order; none when it cannot be
// listed.
std::vector<std::string> utf8_names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && valid_utf8(name)) {
            names.emplace_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

// The take number at the start of `rest` (its longest run of ASCII digits) and what follows it.
struct TakeNumber {
    std::uint32_t take = 0;
    std::string_view after;
};
std::optional<TakeNumber> leading_take_number(std::string_view rest) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return TakeNumber{static_cast<std::uint32_t>(value), rest.substr(digits)};
}

struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t mtime = 0; // whole seconds; 0 when unavailable
};

FileFacts facts_of(const std::string& path, bool follow_links) {
    struct stat st {};
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        return {};
    }
    return {static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) {
        parts.push_back("/");
    }
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(at, end - at);
        // A leading "." names the current directory; elsewhere it changes nothing.
        if (!part.empty() && (part != "." || (at == 0 && parts.empty()))) {
            parts.push_back(part);
        }
        at = end + 1;
    }
    return parts;
}

// ffmpeg's loudness levelling with the video stream copied; what failed, or nothing.
struct LoudnormFailure {
    bool spawned = false;
    std::string message;               // spawn error, or ffmpeg's error output
    ExitStatus status{.exited = true}; // how ffmpeg ended, when its own error output is the message
    std::vector<int> handed = {};      // the held files ffmpeg inherited, which the message names
};
std::optional<LoudnormFailure> run_loudnorm(const HeldFile& source, const std::string& destination,
                                            const SpawnOptions& options) {
    // The picture, when there is one, and the sound: a cover would be taken for the picture.
    std::vector<int> handed;
    std::vector<std::string> args = {"-y"};
    const auto input = media_input_args(source.path());
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-map", "0:V:0?", "-map", "0:a:0", "-af", kLoudnormFilter, "-c:v",
                             "copy", "-c:a", "libopus", "-b:a", "128k", literal_path(destination)});
    auto ran = run_ffmpeg_captured(args, options, &handed);
    if (!ran) {
        return LoudnormFailure{false, ran.error()};
    }
    if (ran->status.timed_out) {
        return LoudnormFailure{true, overrun_message("ffmpeg", *options.time_limit)};
    }
    if (!ffmpeg_completed(*ran)) {
        return LoudnormFailure{true, std::move(ran->err), ran->status, std::move(handed)};
    }
    return std::nullopt;
}

// Holds a take number for a finalize until its files are in place on disk.
class TakeReservation {
  public:
    explicit TakeReservation(TakeReservations& all) : all_(all) {}
    ~TakeReservation() { release(); }
    TakeReservation(const TakeReservation&) = delete;
    TakeReservation& operator=(const TakeReservation&) = delete;

    // Moves to a number above every take on disk and every take another finalize is writing;
    // none when the numbers are used up.
    std::optional<std::uint32_t> next(const TakeNames& names) {
        const std::uint32_t on_disk = highest_take_on_disk(names).value_or(0);
        std::lock_guard guard(all_.lock);
        if (take_) {
            all_.numbers.erase(*take_);
            take_.reset();
        }
        const std::uint32_t reserved = all_.numbers.empty() ? 0 : *all_.numbers.rbegin();
        const std::uint32_t highest = std::max(on_disk, reserved);
        if (highest == std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
        take_ = highest + 1;
        all_.numbers.insert(*take_);
        return take_;
    }

  private:
    void release() {
        std::lock_guard guard(all_.lock);
        if (take_) {
            all_.numbers.erase(*take_);
        }
    }
    TakeReservations& all_;
    std::optional<std::uint32_t> take_;
};

// How many names a finished file tries before its writer gives up, when other writers keep taking
// them first.
constexpr unsigned kPlacementTries = 1000;

// Copies `source` whole into `destination`: the scratch file made for it, whose mode and owner
// its placing sets, or an output that is no regular file (a device, a FIFO), written through and
// left as it is. The source's links are followed as open_through_links follows them: a take
// beside the output may be anyone's link.
Status copy_file(const std::string& source, const std::string& destination) {
    // The selection was a regular file when chosen; should a FIFO or a device have taken its
    // name since, it is neither waited on nor read.
    std::string refusal;
    const UniqueFd in = open_through_links(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, refusal);
    if (!in.open()) {
        return fail(refusal.empty() ? os_error_text(errno) : refusal);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        return fail(os_error_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("not a regular file: " + source);
    }
    const UniqueFd out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.open()) {
        return fail(os_error_text(errno));
    }
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(os_error_text(errno));
        }
        if (n == 0) {
            break;
        }
        if (Status written =
                write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            !written) {
            return written;
        }
    }
    return {};
}

// What every take asks of a narrator whose recording no take keeps readable.
constexpr std::string_view kRemakeHint =
    "Hint: remake the recording in a codec that WebM holds with Opus, such as VP9 (`tevo-reelcut "
    "process` writes it), and narrate that";

// The picture of `written` as ffprobe reads it back: its codec. Fails, naming `shown`, when ffprobe
// cannot read the file ("measure {shown}: {why}") or finds no picture in it.
Result<std::string> read_back_picture(const std::string& written, const std::string& shown,
                                      const SpawnOptions& options) {
    const auto file = HeldFile::open_regular(written);
    auto picture = file ? probe_picture_codec(*file, options) : fail(file.error());
    if (!picture) {
        return fail(fmt::format("measure {}: {}", shown, trim_ascii_whitespace(picture.error())));
    }
    if (picture->empty()) {
        return fail(fmt::format("ffprobe finds no picture in {}", shown));
    }
    return picture;
}

// A take is a take only once it reads back: ffmpeg copies a picture into a container that may not
// keep what its decoder needs (QuickTime Animation in Matroska loses its bit depth) and still
// exits 0. `written` is judged before it is placed as `take`: the input's picture (`codecs`, when
// known), the narration in Opus, and the planned length (judge_written_video). Fails with
// "take {n} does not read back: {why}; {take} is not written. Hint: ...".
Result<double> judge_take(const std::string& written, const std::string& take, std::uint32_t number,
                          const std::optional<WrittenCodecs>& codecs, const OutputPlan& plan,
                          const SpawnOptions& options) {
    const auto refused = [&](std::string_view why, std::string_view hint) {
        return fail(fmt::format("take {} does not read back: {}; {} is not written. {}", number,
                                why, take, hint));
    };
    auto picture = read_back_picture(written, take, options);
    if (!picture) {
        return refused(picture.error(), kRemakeHint);
    }
    if (codecs && *picture != codecs->video) {
        return refused(
            fmt::format("its picture is {}, not the {} video it copies", *picture, codecs->video),
            kRemakeHint);
    }
    const auto file = HeldFile::open_regular(written);
    auto sound =
        file ? ffprobe_query(file->path(),
                             {"-select_streams", "a:0", "-show_entries", "stream=codec_name"},
                             options)
             : fail(file.error());
    if (!sound) {
        return refused(fmt::format("measure {}: {}", take, trim_ascii_whitespace(sound.error())),
                       kRemakeHint);
    }
    // MPEG-TS lists each stream again under its program: the first line names the stream.
    sound->resize(std::min(sound->size(), sound->find('\n')));
    if (*sound != "opus") {
        return refused(fmt::format("its sound is {}, not the narration in opus",
                                   sound->empty() ? std::string("missing") : *sound),
                       kRemakeHint);
    }
    // What is short was cut off while it was written (a full disk): the next finalize may get it
    // whole. The judge names the take as not written.
    auto seconds = judge_written_video(written, take, plan);
    if (!seconds) {
        return fail(fmt::format("take {} does not read back: {}. Hint: finalize again; the "
                                "narration is kept",
                                number, seconds.error()));
    }
    return seconds;
}

// What a raw take is held to: -shortest ends it with the shorter of the input's picture and the
// narration. Held to no length when either cannot be measured (the mux then fails in its own
// words).
OutputPlan take_plan(const std::string& input, const std::string& narration,
                     const SpawnOptions& options) {
    OutputPlan plan;
    const auto survey = survey_media(input, options);
    const auto narrated = probe_duration(narration, options);
    if (survey && survey->video && narrated) {
        plan.add_piece(std::min(survey->video_length(), *narrated), 1.0);
    }
    return plan;
}

// Runs `write` into a partial file beside `target`; the partial is removed unless it succeeded,
// and later unless it is placed.
Result<ScratchFile> write_partial(const std::string& target,
                                  const std::function<Status(const std::string&)>& write) {
    auto partial = ScratchFile::beside(target);
    if (!partial) {
        return fail(partial.error());
    }
    if (Status written = write(partial->held_path()); !written) {
        return fail(written.error());
    }
    return partial;
}

} // namespace

std::string TakeNames::raw_take(std::uint32_t take) const {
    return join_path(dir, fmt::format("{}-take-{}.{}", stem, take, ext));
}

std::string TakeNames::normalized_take(std::uint32_t take) const {
    return join_path(dir, fmt::format("{}-take-{}-norm.{}", stem, take, ext));
}

std::string TakeNames::preview(std::uint64_t seconds, unsigned n) const {
    if (n > 1) {
        return join_path(dir, fmt::format("{}-norm-{}-{}.{}", stem, seconds, n, ext));
    }
    return join_path(dir, fmt::format("{}-norm-{}.{}", stem, seconds, ext));
}

TakeNames take_names(std::string_view output) {
    const PathParts parts = split_path(output);
    TakeNames names;
    names.dir = parts.parent.empty() || parts.last.empty() ? "." : std::string(parts.parent);
    const std::string_view file = parts.file_name().value_or(std::string_view{});
    const auto ext = file_extension(file);
    names.stem = lossy_utf8(file.empty() ? std::string_view{} : file_stem(file));
    names.ext = ext ? lossy_utf8(*ext) : std::string("webm");
    return names;
}

std::optional<WrittenCodecs> narrated_codecs(const HeldFile& video, const SpawnOptions& options) {
    auto codec = probe_picture_codec(video, options);
    if (!codec) {
        return std::nullopt;
    }
    return WrittenCodecs{std::move(*codec), "opus"};
}

std::optional<WrittenCodecs> narrated_codecs(const std::string& video,
                                             const SpawnOptions& options) {
    // A pipe would hold the probe until its time limit, and a take is made of no pipe.
    const auto file = HeldFile::open_regular(video);
    return file ? narrated_codecs(*file, options) : std::nullopt;
}

Status check_takes_container(const std::string& output, const WrittenCodecs& codecs) {
    return check_output_container(output, with_extension(output, take_names(output).ext), codecs,
                                  "every take holds", {"mp4", "mkv"});
}

std::string default_narrated_output(const std::string& input,
                                    const std::optional<WrittenCodecs>& codecs) {
    std::string beside = default_output_path(input, "narrated");
    if (!codecs || !container_refusal(beside, *codecs)) {
        return beside;
    }
    return default_output_path(input, "narrated",
                               container_refusal("narrated.mp4", *codecs) ? "mkv" : "mp4");
}

std::optional<std::uint32_t> highest_take_on_disk(const TakeNames& names) {
    const std::string prefix = names.stem + "-take-";
    std::optional<std::uint32_t> highest;
    for (const std::string& name : utf8_names_in(names.dir)) {
        if (!name.starts_with(prefix)) {
            continue;
        }
        if (const auto number = leading_take_number(std::string_view(name).substr(prefix.size()))) {
            highest = std::max(highest.value_or(0), number->take);
        }
    }
    return highest;
}

bool same_components(std::string_view a, std::string_view b) {
    return components(a) == components(b);
}

std::string takes_json(const std::string& input, const TakeNames& names,
                       const std::optional<std::string>& current) {
    struct Takes {
        std::optional<std::string> raw;
        std::optional<std::string> normalized;
    };
    std::map<std::uint32_t, Takes> takes;
    std::optional<std::string> committed;
    struct Legacy {
        std::string path;
        std::int64_t mtime;
        std::uint64_t size;
    };
    std::vector<Legacy> legacy;

    const std::string dot_ext = "." + names.ext;
    const std::string take_prefix = names.stem + "-take-";
    const std::string legacy_prefix = names.stem + "-norm-";
    for (const std::string& name : utf8_names_in(names.dir)) {
        const auto ext = file_extension(name);
        // A file still being written (or left by a killed run) is no version of anything.
        if (!ext || *ext != names.ext || !name.starts_with(names.stem) || is_scratch_name(name)) {
            continue;
        }
        const std::string path = join_path(names.dir, name);
        if (name.starts_with(take_prefix)) {
            if (const auto number =
                    leading_take_number(std::string_view(name).substr(take_prefix.size()))) {
                if (number->after == dot_ext) {
                    takes[number->take].raw = path;
                } else if (number->after == "-norm" + dot_ext) {
                    takes[number->take].normalized = path;
                }
                continue;
            }
        }
        if (name.starts_with(legacy_prefix)) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) {
                legacy.push_back({path, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::uint64_t>(st.st_size)});
            }
        } else if (name == names.stem + dot_ext) {
            committed = path;
        }
    }
    std::stable_sort(legacy.begin(), legacy.end(),
                     [](const Legacy& a, const Legacy& b) { return a.mtime < b.mtime; });

    const auto selected = [&](const std::string& path) {
        return current && same_components(*current, path);
    };
    std::vector<std::string> items;
    items.push_back(fmt::format(
        R"({{"label":"Original","kind":"original","path":"{}","size":{},"selected":false}})",
        escape_json_text(input), facts_of(input, true).size));
    for (const auto& [take, files] : takes) {
        if (files.raw) {
            const FileFacts f = facts_of(*files.raw, true);
            items.push_back(fmt::format(
                R"({{"label":"Take {0}","kind":"raw","take":{0},"path":"{1}","size":{2},"mtime":{3},"selected":{4}}})",
                take, escape_json_text(*files.raw), f.size, f.mtime, selected(*files.raw)));
        }
        if (files.normalized) {
            const FileFacts f = facts_of(*files.normalized, true);
            items.push_back(fmt::format(
                R"json({{"label":"Take {0} (auto-leveled)","kind":"normalized","take":{0},"path":"{1}","size":{2},"mtime":{3},"selected":{4}}})json",
                take, escape_json_text(*files.normalized), f.size, f.mtime,
                selected(*files.normalized)));
        }
    }
    if (committed) {
        const FileFacts f = facts_of(*committed, true);
        items.push_back(fmt::format(
            R"({{"label":"Recovered mux","kind":"committed","path":"{}","size":{},"mtime":{},"selected":{}}})",
            escape_json_text(*committed), f.size, f.mtime, selected(*committed)));
    }
    for (std::size_t i = 0; i < legacy.size(); ++i) {
        // The size as it is now; the time as the listing read it.
        const FileFacts f = facts_of(legacy[i].path, true);
        items.push_back(fmt::format(
            R"({{"label":"Legacy #{}","kind":"legacy","path":"{}","size":{},"mtime":{},"selected":{}}})",
            i + 1, escape_json_text(legacy[i].path), f.size, legacy[i].mtime,
            selected(legacy[i].path)));
    }
    std::string body = R"({"ok":true,"takes":[)";
    for (std::size_t i = 0; i < items.size(); ++i) {
        body += (i == 0 ? "" : ",") + items[i];
    }
    return body + "]}";
}

Status mux_narration(const std::string& video, const std::string& audio, const std::string& output,
                     const SpawnOptions& options) {
    // A refused link is its own message; a file that cannot be opened fails the mux.
    const auto opened = [](const std::string& path) -> Result<HeldFile> {
        auto file = HeldFile::open_regular(path);
        if (!file && !file.error().starts_with("follow link ")) {
            return fail("ffmpeg mux failed:\n" + file.error());
        }
        return file;
    };
    const auto video_file = opened(video);
    if (!video_file) {
        return fail(video_file.error());
    }
    const auto audio_file = opened(audio);
    if (!audio_file) {
        return fail(audio_file.error());
    }
    std::vector<int> handed;
    std::vector<std::string> args = {"-y"};
    for (const std::string& input : {video_file->path(), audio_file->path()}) {
        const auto given = media_input_args(input);
        args.insert(args.end(), given.begin(), given.end());
    }
    args.insert(args.end(), {"-map", "0:V:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "libopus",
                             "-shortest", literal_path(output)});
    auto ran = run_ffmpeg_captured(args, options, &handed);
    if (!ran) {
        return fail(fmt::format("ffmpeg spawn failed: {}", ran.error()));
    }
    if (ran->status.timed_out) {
        return fail("ffmpeg mux failed:\n" + overrun_message("ffmpeg", *options.time_limit));
    }
    if (!ffmpeg_completed(*ran)) {
        return fail("ffmpeg mux failed:\n" +
                    run_failure_detail("ffmpeg", ran->status,
                                       last_error_lines(ran->err, kMuxErrorLines, "\n"), "\n",
                                       handed));
    }
    return {};
}

namespace voiceover {

RouteOutcome finalize(VoiceoverApp& app, http::Request& request) {
    const auto audio = snapshot(app).audio_path;
    if (!audio || !path_exists(*audio)) {
        return send_failure(request, 400, "no audio recorded yet, click Record first");
    }
    auto slot = MediaSlot::acquire(app, request);
    if (const NoSlot* none = std::get_if<NoSlot>(&slot)) {
        return refuse_media(request, *none, true);
    }
    const auto failed = [&](std::string_view message) {
        {
            std::lock_guard guard(app.state_lock);
            app.state.phase = "error";
        }
        return send_failure(request, 500, message);
    };
    {
        std::lock_guard guard(app.state_lock);
        app.state.phase = "finalizing";
    }
    const VoiceoverMedia media = app.media();
    const TakeNames names = take_names(media.output);
    const SpawnOptions options = media_run_options(app);
    // What ffmpeg would refuse only as it opens the take, and the rename only after the mux.
    const auto codecs = narrated_codecs(media.input, options);
    if (codecs) {
        if (Status holds = check_takes_container(media.output, *codecs); !holds) {
            return failed(holds.error());
        }
    }
    TakeReservation reservation(app.reservations);
    auto take = reservation.next(names);
    if (!take) {
        return failed(fmt::format("no take number left in {}", names.dir));
    }
    for (const std::string& name : {names.raw_take(*take), names.normalized_take(*take)}) {
        if (Status fits = check_name_length(name, "give a shorter --output path"); !fits) {
            return failed(fits.error());
        }
    }

    // Each file is written under a partial name and renamed into place only when its run
    // succeeded: a run that fails or is cut short (a signal, a full disk) leaves no take.
    console_line(fmt::format("muxing take {}: {} + {} -> {}", *take, display_path(media.input),
                             display_path(*audio), display_path(names.raw_take(*take))));
    auto muxed = write_partial(names.raw_take(*take), [&](const std::string& partial) {
        return mux_narration(media.input, *audio, partial, options);
    });
    if (!muxed) {
        return failed(muxed.error());
    }
    const auto raw_seconds = judge_take(muxed->held_path(), names.raw_take(*take), *take, codecs,
                                        take_plan(media.input, *audio, options), options);
    if (!raw_seconds) {
        muxed->remove();
        return failed(raw_seconds.error());
    }
    // Never over a take that another server wrote meanwhile: the next free number instead.
    std::optional<std::string> placed;
    for (unsigned tries = 0; take && !placed && tries < kPlacementTries; ++tries) {
        const auto free = muxed->place_if_free(names.raw_take(*take));
        if (!free) {
            return failed(free.error());
        }
        if (*free) {
            placed = names.raw_take(*take);
        } else {
            take = reservation.next(names);
        }
    }
    if (!placed) {
        return failed(fmt::format("no free take number left in {}", names.dir));
    }
    const std::string& raw = *placed;
    const std::string normalized = names.normalized_take(*take);
    console_line("mux complete: " + display_path(raw));

    // The levelled take plays as long as the raw one it is made of.
    OutputPlan levelled_plan;
    levelled_plan.seconds = *raw_seconds;
    bool levelled = false;
    if (auto partial = write_partial(normalized, [&](const std::string& path) -> Status {
            const auto source = HeldFile::open_regular(raw);
            if (!source || run_loudnorm(*source, path, options)) {
                return fail("loudnorm failed");
            }
            const auto judged = judge_take(path, normalized, *take, codecs, levelled_plan, options);
            if (!judged) {
                console_line(judged.error());
                return fail(judged.error());
            }
            return {};
        })) {
        const auto free = partial->place_if_free(normalized);
        levelled = free && *free;
    }
    if (levelled) {
        console_line("auto-loudnorm complete: " + display_path(normalized));
    } else {
        console_line(
            fmt::format("auto-loudnorm failed; falling back to raw only for take {}", *take));
    }
    {
        std::lock_guard guard(app.state_lock);
        app.state.phase = "done";
        app.state.finalize_path = raw;
        app.state.preview_path = levelled ? normalized : raw;
    }
    (void)send_json(
        request, 200,
        fmt::format(
            R"({{"ok":true,"take":{},"rawPath":"{}","normalizedPath":"{}","normalizedOk":{}}})",
            *take, escape_json_text(raw), escape_json_text(normalized), levelled));
    {
        std::lock_guard guard(app.final_result->lock);
        app.final_result->value = FinalOutcome{true, raw};
    }
    return Handled{};
}

RouteOutcome normalize(VoiceoverApp& app, http::Request& request) {
    const std::string output = app.media().output;
    const std::string source = snapshot(app).current_file(output);
    if (!path_exists(source)) {
        return send_failure(request, 400, "nothing to normalize; finalize a recording first");
    }
    // The selection may be anyone's link beside the output: ffmpeg reads the file checked.
    const auto source_file = HeldFile::open_regular(source);
    if (!source_file) {
        return send_failure(request, 500, "ffmpeg loudnorm failed: " + source_file.error());
    }
    auto slot = MediaSlot::acquire(app, request);
    if (const NoSlot* none = std::get_if<NoSlot>(&slot)) {
        return refuse_media(request, *none, true);
    }
    const TakeNames names = take_names(output);
    const auto second = static_cast<std::uint64_t>(now_epoch());
    if (Status fits = check_name_length(names.preview(second), "give a shorter --output path");
        !fits) {
        return send_failure(request, 500, "ffmpeg loudnorm failed: " + fits.error());
    }
    console_line(fmt::format("normalizing {} -> {} (loudnorm I=-16 TP=-1.5 LRA=11)",
                             display_path(source), display_path(names.preview(second))));
    // Written under a name of its own, so that a failure removes only its own file.
    auto partial = ScratchFile::beside(names.preview(second));
    if (!partial) {
        return send_failure(request, 500, "ffmpeg loudnorm failed: " + partial.error());
    }
    if (const auto failed =
            run_loudnorm(*source_file, partial->held_path(), media_run_options(app))) {
        if (!failed->spawned) {
            return send_failure(request, 500, "ffmpeg spawn failed: " + failed->message);
        }
        return send_failure(
            request, 500,
            "ffmpeg loudnorm failed: " +
                run_failure_detail("ffmpeg", failed->status,
                                   last_error_lines(failed->message, kLoudnormErrorLines, "\\n"),
                                   "\\n", failed->handed));
    }
    // A preview never replaces another (one of the same second, or the source itself): the
    // next free name of that second instead.
    std::optional<std::string> destination;
    for (unsigned n = 1; !destination && n <= kPlacementTries; ++n) {
        const auto free = partial->place_if_free(names.preview(second, n));
        if (!free) {
            return send_failure(request, 500, "ffmpeg loudnorm failed: " + free.error());
        }
        if (*free) {
            destination = names.preview(second, n);
        }
    }
    if (!destination) {
        return send_failure(request, 500, "ffmpeg loudnorm failed: no free preview name");
    }
    {
        std::lock_guard guard(app.state_lock);
        app.state.preview_path = *destination;
    }
    return send_json(
        request, 200,
        fmt::format(R"({{"ok":true,"previewPath":"{}"}})", escape_json_text(*destination)));
}

RouteOutcome revert_to_raw(VoiceoverApp& app, http::Request& request) {
    {
        std::lock_guard guard(app.state_lock);
        app.state.preview_path.reset();
    }
    return send_json(request, 200, R"({"ok":true})");
}

RouteOutcome select_take(VoiceoverApp& app, http::Request& request) {
    auto body = read_json_body(request);
    if (!body) {
        return Handled{fail(body.error())};
    }
    if (const auto* bad = std::get_if<JsonSyntaxError>(&*body)) {
        return send_json(request, 400, invalid_json_answer(*bad));
    }
    const auto& value = std::get<nlohmann::json>(*body);
    const auto path = value.is_object() ? value.find("path") : value.end();
    if (!value.is_object() || path == value.end() || !path->is_string()) {
        return send_failure(request, 400, "missing 'path' field");
    }
    const std::string chosen = path->get<std::string>();
    if (!path_exists(chosen)) {
        return send_failure(request, 404, "file not found: " + chosen);
    }
    // Saving copies the selection whole: a FIFO would hold the save forever, a device would fill
    // the disk.
    if (!is_regular_file(chosen)) {
        return send_failure(request, 400, "not a regular file: " + chosen);
    }
    {
        std::lock_guard guard(app.state_lock);
        app.state.preview_path = chosen;
    }
    return send_json(request, 200, R"({"ok":true})");
}

namespace {

// What the unified app's Publish prompt names first.
void mark_saved(VoiceoverApp& app, const std::string& output) {
    std::lock_guard guard(app.state_lock);
    app.state.saved_path = output;
}

} // namespace

RouteOutcome save_final(VoiceoverApp& app, http::Request& request) {
    // What plays is what is saved: the selection, else the raw take that revert-to-raw left
    // current.
    const auto chosen = snapshot(app).current_take();
    const std::string output = app.media().output;
    if (!chosen) {
        return send_failure(request, 400, "nothing to save; finalize a recording first");
    }
    // A selection that is gone is never stood in for by another version.
    if (!path_exists(*chosen)) {
        return send_failure(request, 404, "file not found: " + *chosen);
    }
    // Copying the output onto itself would empty it: that selection is already saved.
    if (same_file(*chosen, output)) {
        mark_saved(app, output);
        return send_json(
            request, 200,
            fmt::format(
                R"({{"ok":true,"path":"{}","note":"nothing to save, output already holds the raw mux"}})",
                escape_json_text(output)));
    }
    auto slot = MediaSlot::acquire(app, request);
    if (const NoSlot* none = std::get_if<NoSlot>(&slot)) {
        return refuse_media(request, *none, true);
    }
    // An output that is a link is written through: its target gets the take, the link stays.
    // What is saved must play: a file left beside the output by another run may not read back.
    // The copy is read back; a device or a FIFO that is written through cannot be, so there the
    // take is judged before a byte goes into it.
    const auto copy_readable = [&](const std::string& scratch) -> Status {
        struct stat st {};
        const bool regular = ::stat(scratch.c_str(), &st) != 0 || S_ISREG(st.st_mode);
        const auto judged = [&](const std::string& written) -> Status {
            if (auto picture = read_back_picture(written, *chosen, media_run_options(app));
                !picture) {
                return fail(fmt::format("{} does not read back: {}; {} is left as it was. Hint: "
                                        "select a take that plays, or finalize again",
                                        *chosen, picture.error(), output));
            }
            return {};
        };
        if (!regular) {
            if (Status playable = judged(*chosen); !playable) {
                return playable;
            }
        }
        if (Status copied = copy_file(*chosen, scratch); !copied) {
            return copied;
        }
        return regular ? judged(scratch) : Status{};
    };
    if (Status copied = write_atomically(output, copy_readable); !copied) {
        return send_failure(request, 500, "save failed: " + copied.error());
    }
    mark_saved(app, output);
    return send_json(request, 200,
                     fmt::format(R"({{"ok":true,"path":"{}","preservedSidecar":"{}"}})",
                                 escape_json_text(output), escape_json_text(*chosen)));
}

RouteOutcome list_takes(VoiceoverApp& app, http::Request& request) {
    const auto current = snapshot(app).current_take();
    const VoiceoverMedia media = app.media();
    return send_json(request, 200, takes_json(media.input, take_names(media.output), current));
}

} // namespace voiceover

} // namespace reelcut
