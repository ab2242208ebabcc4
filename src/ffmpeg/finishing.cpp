#include "ffmpeg/finishing.hpp"

#include "ffmpeg/containers.hpp"
#include "ffmpeg/media_survey.hpp"
#include "ffmpeg/media_tools.hpp"
#include "ffmpeg/output_plan.hpp"
#include "ffmpeg/probe.hpp"
#include "file_io.hpp"
#include "number_syntax.hpp"
#include "scratch_directory.hpp"
#include "subprocess.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <numeric>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reelcut {
namespace {

// `text` in single quotes, an apostrophe in it written '\'': how a shell and ffmpeg's concat list
// both read a quoted word.
std::string single_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
    }
    return quoted + "'";
}

// One entry of a concat list: the held file, where its timeline starts and how long it lasts.
// Left to itself, the demuxer counts a file's time from its clock's origin, which a timecode track
// or a cover can set ahead of the picture, and starts the next file where the header's duration
// ends, which for a file whose clock starts late is its end time, not its length.
std::string list_entry(const std::string& held_path, const MediaSurvey& survey) {
    std::string entry = fmt::format("file {}\n", single_quoted(held_path));
    if (survey.clock_starts_elsewhere()) {
        entry += fmt::format("inpoint {:.6f}\n", survey.start);
    }
    return entry + fmt::format("duration {:.6f}\n", survey.length());
}

Status write_list(const ScratchFile& list, const std::string& text) {
    if (Status written = write_whole_file(list.held_path(), text); !written) {
        return fail(fmt::format("write concat list: {}", written.error()));
    }
    return {};
}

// Runs ffmpeg to completion; a non-zero exit or an output it could not finish becomes
// "<what>: <first error lines>".
Status run_ffmpeg(const std::vector<std::string>& args, std::string_view what,
                  std::size_t error_lines, const SpawnOptions& options = {}) {
    std::vector<int> handed;
    auto run = run_ffmpeg_captured(args, options, &handed);
    if (!run) {
        return fail(fmt::format("ffmpeg spawn failed: {}", run.error()));
    }
    if (!ffmpeg_completed(*run)) {
        if (auto refused = refused_input(run->err, handed)) {
            return fail(std::move(*refused));
        }
        return fail(fmt::format("{}: {}", what,
                                run_failure_detail("ffmpeg", run->status,
                                                   first_error_lines(run->err, error_lines), "; ",
                                                   handed)));
    }
    return {};
}

// What a join's own work takes beside its held clips: the standard streams, the list and the
// output, and eight surveys at once, each tool start with its pipes.
constexpr std::size_t kJoinDescriptors = 64;

// The descriptors this process has open now (the server's sockets and other requests' files
// count); none when they cannot be listed.
std::size_t open_descriptors() {
    std::error_code failed;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", failed), end; !failed && it != end;
         it.increment(failed)) {
        ++count;
    }
    return failed ? 0 : count - std::min<std::size_t>(count, 1); // the listing's own
}

// Every clip is held open for the whole join: a hard limit that cannot hold them all is refused
// before anything runs, rather than failing on whichever clip's open or survey comes first.
Status check_descriptor_room(std::size_t clips) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) {
        return {};
    }
    const std::size_t needed = clips + open_descriptors() + kJoinDescriptors;
    if (needed <= limit.rlim_max) {
        return {};
    }
    return fail(fmt::format(
        "concat: joining {} clips holds each one open and needs about {} file descriptors, more "
        "than the hard limit of {} allows. Hint: raise it (`ulimit -n {}`) or join fewer clips at "
        "a time",
        clips, needed, limit.rlim_max, needed));
}

// Opens every input once: what is measured, checked and joined is that file, whatever its path
// names later. Each takes a descriptor here and in the join's ffmpeg, which also opens each file
// anew: a long storyboard may need more than the usual soft limit (1,024) allows, and the hard
// limit is the system's real bound. The first `reread` inputs are read more than once, so they
// must be regular files; the rest are read once.
Result<std::vector<HeldFile>> hold_inputs(const std::vector<std::string>& inputs,
                                          std::size_t reread) {
    constexpr rlim_t kSpare = 256; // what the tools and this program's other files take
    rlimit limit{};
    if (const rlim_t wanted = 2 * inputs.size() + kSpare;
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<HeldFile> held;
    for (const std::string& input : inputs) {
        auto file = held.size() < reread ? HeldFile::open_regular(input) : HeldFile::open(input);
        if (!file) {
            return fail(file.error());
        }
        held.push_back(std::move(*file));
    }
    return held;
}

// Surveys every input before any work runs: a file that cannot be measured fails the join
// before anything is written. Side by side, as each survey is a tool start of its own.
Result<std::vector<MediaSurvey>> survey_inputs(const std::vector<HeldFile>& inputs) {
    constexpr std::size_t kAtOnce = 8;
    std::vector<MediaSurvey> surveys;
    for (std::size_t first = 0; first < inputs.size(); first += kAtOnce) {
        std::vector<std::future<Result<MediaSurvey>>> running;
        for (std::size_t k = first; k < std::min(inputs.size(), first + kAtOnce); ++k) {
            running.push_back(
                std::async(std::launch::async, [&, k] { return survey_media(inputs[k]); }));
        }
        for (std::size_t k = 0; k < running.size(); ++k) {
            const std::string shown = inputs[first + k].shown();
            auto survey = running[k].get();
            if (!survey) {
                return fail(fmt::format("measure {}: {}", shown, survey.error()));
            }
            if (!survey->video) {
                return fail(fmt::format("{} has no video stream", shown));
            }
            surveys.push_back(std::move(*survey));
        }
    }
    return surveys;
}

// What a join by stream copy plays: each file's packets move on by its whole timeline (the list
// gives each file's length), and the last file ends with its video, the only stream kept. Every
// shown frame of the clips' picture, in its codec.
OutputPlan copy_join_plan(const std::vector<MediaSurvey>& surveys) {
    OutputPlan plan;
    plan.codec = surveys[0].video->codec;
    plan.frames = 0;
    for (std::size_t k = 0; k < surveys.size(); ++k) {
        plan.add_piece(k + 1 < surveys.size() ? surveys[k].length() : surveys[k].video_length(),
                       1.0);
        *plan.frames += surveys[k].video_frames;
    }
    return plan;
}

// Where the clips' picture is known to go, in order: the clips' own container when they share
// one that ffmpeg writes (they were read from it), then those the table of containers names for
// the codec and that keep the clips' turn.
std::vector<std::string> copy_join_extensions(const std::vector<std::string>& inputs,
                                              const VideoStreamFormat& picture) {
    std::vector<std::string> extensions;
    const std::string own = lowercase_extension(inputs[0]);
    // An extension the table lists at all names a container ffmpeg writes.
    const bool shared = std::all_of(inputs.begin(), inputs.end(), [&](const std::string& input) {
        return lowercase_extension(input) == own;
    });
    if (shared && container_names("clip." + own, {})) {
        extensions.push_back(own);
    }
    const bool turned = !picture.turn.matrix.empty();
    for (const std::string_view extension : turned ? std::vector<std::string_view>{"mp4", "mov"}
                                                   : std::vector<std::string_view>{"webm", "mp4"}) {
        if (container_names(fmt::format("clip.{}", extension), {picture.codec, ""})) {
            extensions.emplace_back(extension);
        }
    }
    return extensions;
}

// A pixel aspect as a fraction; 1:1 when the file does not say ("0:1" is ffmpeg's unknown).
struct Fraction {
    std::int64_t num = 1;
    std::int64_t den = 1;
    bool operator==(const Fraction&) const = default;
};

Fraction reduced(std::int64_t num, std::int64_t den) {
    const std::int64_t common = std::gcd(num, den);
    return common > 0 ? Fraction{num / common, den / common} : Fraction{};
}

Fraction pixel_aspect(const VideoStreamFormat& format) {
    const std::string_view text = format.sample_aspect_ratio;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    const auto num = parse_unsigned(text.substr(0, colon), UINT32_MAX);
    const auto den = parse_unsigned(text.substr(colon + 1), UINT32_MAX);
    if (!num || !den || *num == 0 || *den == 0) {
        return {};
    }
    // Turned upright, the picture's columns become its rows.
    return format.turn.sideways()
               ? reduced(static_cast<std::int64_t>(*den), static_cast<std::int64_t>(*num))
               : reduced(static_cast<std::int64_t>(*num), static_cast<std::int64_t>(*den));
}

// The size a frame of `format` is shown at, in square pixels: its upright width stretched by its
// pixel aspect, rounded to the nearest pixel.
std::pair<std::uint32_t, std::uint32_t> display_size(const VideoStreamFormat& format) {
    const Fraction aspect = pixel_aspect(format);
    const auto width = static_cast<std::uint32_t>(
        std::llround(static_cast<double>(format.shown_width()) * static_cast<double>(aspect.num) /
                     static_cast<double>(aspect.den)));
    return {width, format.shown_height()};
}

// What `tevo-reelcut process --max-width M` makes of a picture: its frame scaled to M wide (never
// wider), the height following at an even number as ffmpeg's scale rounds it, the pixel aspect
// adjusted by that rounding, and its pixel format.
struct ProcessedPicture {
    std::int64_t width = 0;
    std::int64_t height = 0;
    Fraction aspect;
    std::string pixel_format;
    bool operator==(const ProcessedPicture&) const = default;
};

ProcessedPicture processed(const VideoStreamFormat& format, std::int64_t max_width) {
    const std::int64_t in_w = format.shown_width();
    const std::int64_t in_h = format.shown_height();
    ProcessedPicture out;
    out.width = std::min(max_width, in_w);
    // av_rescale: to the nearest, halves away from zero.
    const std::int64_t halves = in_w * 2;
    out.height = (out.width * in_h + halves / 2) / halves * 2;
    const Fraction aspect = pixel_aspect(format);
    out.aspect = out.width > 0 && in_h > 0
                     ? reduced(aspect.num * out.height * in_w, aspect.den * out.width * in_h)
                     : aspect;
    out.pixel_format = format.pixel_format;
    return out;
}

constexpr std::string_view kFreshMarkers =
    "a markers file from `tevo-reelcut mark init` when nothing is to be sped up";

// What makes clips that a copy cannot join joinable, as commands to run: `tevo-reelcut process`
// with one --max-width makes all of them VP9 on one grid, upright and without hidden packets,
// at one size where their pictures share a shape; clips of another shape (a phone's portrait
// beside a landscape screen) are first fitted into the first clip's frame by ffmpeg.
std::string remake_hint(const std::vector<HeldFile>& inputs,
                        const std::vector<MediaSurvey>& surveys) {
    std::int64_t narrowest = 0;
    for (const MediaSurvey& survey : surveys) {
        const std::int64_t width = survey.video->shown_width();
        narrowest = narrowest == 0 ? width : std::min(narrowest, width);
    }
    const ProcessedPicture first = processed(*surveys[0].video, narrowest);
    const bool one_shape = std::all_of(surveys.begin(), surveys.end(), [&](const MediaSurvey& s) {
        return processed(*s.video, narrowest) == first;
    });
    if (one_shape) {
        return fmt::format("Hint: make every clip anew with `tevo-reelcut process --max-width {}` "
                           "({}), so that all are VP9 at one size, and join those",
                           narrowest, kFreshMarkers);
    }
    // The first clip's frame as it is shown, in square pixels and even sizes, as H.264 needs.
    const auto [shown_w, shown_h] = display_size(*surveys[0].video);
    const std::uint32_t width = std::max(2u, shown_w / 2 * 2);
    const std::uint32_t height = std::max(2u, shown_h / 2 * 2);
    std::vector<std::string> fits;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const VideoStreamFormat& format = *surveys[k].video;
        if (format.shown_width() == width && format.shown_height() == height &&
            pixel_aspect(format) == Fraction{} && format.pixel_format == "yuv420p") {
            continue;
        }
        const std::string& path = inputs[k].shown();
        const PathParts parts = split_path(path);
        const std::string fitted = join_path(
            parts.parent, fmt::format("{}-{}x{}.mkv", file_stem(parts.file_name().value_or("clip")),
                                      width, height));
        fits.push_back(fmt::format(
            "`ffmpeg -i {0} -map 0:V:0 -map '0:a:0?' -vf 'scale={2}:{3}:force_original_aspect_"
            "ratio=decrease,pad={2}:{3}:(ow-iw)/2:(oh-ih)/2:black,setsar=1,format=yuv420p' "
            "-c:v libx264 -crf 18 -c:a copy {1}`",
            shell_quote(path), shell_quote(fitted), width, height));
    }
    std::string commands;
    for (const std::string& fit : fits) {
        commands += (commands.empty() ? "" : ", ") + fit;
    }
    return fmt::format(
        "Hint: the clips differ in shape or pixel format, which `tevo-reelcut process` keeps: "
        "first fit {} into "
        "the first clip's frame of {}x{} with {}; then make every clip anew with "
        "`tevo-reelcut process --max-width {}` ({}), so that all are VP9 at one size, and join "
        "those",
        fits.size() == 1 ? "this clip" : "these clips", width, height, commands, width,
        kFreshMarkers);
}

// What a copy join of the surveyed clips could not show as they play, in playing order: a clip
// whose edit list hides packets (a trim by stream copy keeps the frames from the keyframe before
// its cut; copied, they would play, and a decoder that meets a clip's first shown frame without
// them breaks), or a clip whose video differs from the first's (ffmpeg copies unlike streams
// without a word, and the join breaks where the second begins; a joined file has one turn, so a
// clip turned otherwise plays on its side).
Status check_copy_join(const std::vector<HeldFile>& inputs,
                       const std::vector<MediaSurvey>& surveys) {
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (const std::size_t hidden = surveys[k].hidden_video_packets; hidden > 0) {
            return fail(fmt::format(
                "concat: {} stores {} video packet{} that its edit list hides (a clip trimmed by "
                "stream copy or cut in an editor keeps them), and a join without re-encoding "
                "cannot hide them: they would play, or break the video where it begins; nothing "
                "was written. {}",
                inputs[k].shown(), hidden, hidden == 1 ? "" : "s", remake_hint(inputs, surveys)));
        }
        if (k == 0) {
            continue;
        }
        const VideoStreamFormat& first = *surveys[0].video;
        const VideoStreamFormat& next = *surveys[k].video;
        const std::string how = copy_mismatch(first, next);
        if (how.empty()) {
            continue;
        }
        VideoStreamFormat turned_alike = next;
        turned_alike.turn = first.turn;
        const bool only_turn = copy_mismatch(first, turned_alike).empty();
        return fail(fmt::format(
            "concat: {} does not match {} ({}), and joining them without re-encoding would {}; "
            "nothing was written. {}",
            inputs[k].shown(), inputs[0].shown(), how,
            only_turn ? "show one of them on its side" : "break the video where it begins",
            remake_hint(inputs, surveys)));
    }
    return {};
}

// The hint names only the formats that keep a turn and hold the clips' codec (MOV holds no VP9).
std::string cannot_keep_turn(const std::string& output, const VideoStreamFormat& format) {
    const bool mp4 = !container_refusal("join.mp4", {format.codec, ""});
    const bool mov = !container_refusal("join.mov", {format.codec, ""});
    const std::string_view files = mp4 && mov ? "an .mp4 or .mov file"
                                   : mp4      ? "an .mp4 file"
                                   : mov      ? "a .mov file"
                                              : "";
    return fmt::format(
        "concat: {} cannot keep the clips' turn ({}): its format stores none, and the join would "
        "play on its side; nothing was written. Hint: {}",
        output, format.turn.describe(),
        files.empty() ? std::string("make every clip anew with `tevo-reelcut process`, which "
                                    "writes them upright")
                      : fmt::format("write the join to {}", files));
}

// Matroska and WebM hold no display matrix here: the output's name alone refuses turned clips,
// before any work runs. The name of the file written, which ffmpeg picks the format by: the one
// /dev/stdout leads to, say.
bool format_drops_turn(const std::string& output) {
    const std::string written = through_links(output).value_or(output);
    const std::string lower = lowercase_extension(written);
    return lower == "mkv" || lower == "webm" || lower == "mka" || lower == "mk3d";
}

// A joined file has the display matrix its format can hold: for a format not known beforehand,
// whether it kept the clips' turn is read off the written file.
Status check_turn_kept(const std::string& written, const std::string& output,
                       const VideoStreamFormat& format) {
    const PictureTurn& turn = format.turn;
    if (turn.matrix.empty() || !is_regular_file(written)) {
        return {};
    }
    auto kept = probe_picture_turn(written);
    if (!kept) {
        return fail(fmt::format("measure {}: {}", output, kept.error()));
    }
    return *kept == turn ? Status{} : fail(cannot_keep_turn(output, format));
}

Status judge_join(const std::string& written, const std::string& output, const OutputPlan& plan) {
    auto judged = judge_written_video(written, output, plan);
    return judged ? Status{} : fail(judged.error());
}

// A join by stream copy of the concat list's files: only the picture, the stream numbered
// `picture` in each, on the timeline the list gives (-copyts: ffmpeg would otherwise shift it by
// where the first file's other streams begin).
std::vector<std::string> copy_join_args(const ScratchFile& list, int picture,
                                        const std::string& output) {
    std::vector<std::string> args = {"-y", "-loglevel", "error", "-copyts"};
    const auto input = join_list_input_args(list.held_path());
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(),
                {"-map", fmt::format("0:{}", picture), "-c", "copy", "-an", literal_path(output)});
    return args;
}

std::vector<std::string> reencode_args() {
    std::vector<std::string> args = vp9_encoder_args();
    args.insert(args.end(), {"-pix_fmt", "yuv420p"});
    return args;
}

// The extension a card's name in the temporary directory keeps: its given name's, in lower case,
// when it is one that can name an image format (letters and digits); none otherwise.
std::string card_extension(const std::string& given) {
    const std::string extension = lowercase_extension(given);
    const bool plain = !extension.empty() && extension.size() <= 16 &&
                       std::all_of(extension.begin(), extension.end(),
                                   [](unsigned char c) { return std::isalnum(c) != 0; });
    return plain ? "." + extension : std::string();
}

// A card is read where it lies, from a regular file, or from the bytes that a pipe gives once.
// Anything else (a device, a terminal, a socket, a directory) holds no picture to read, and
// /dev/zero would be read without end: it is refused before any work.
Status check_card_kind(const std::string& image, mode_t mode) {
    if (S_ISREG(mode) || S_ISFIFO(mode)) {
        return {};
    }
    return fail(fmt::format("{} is {}, not a picture: a card is read from an image file or a "
                            "pipe; nothing was written. Hint: give the path of an image file",
                            display_path(image), node_kind(mode)));
}

// What a card may hold when it comes down a pipe: a card is one picture, and a writer that never
// stops must not fill the temporary directory.
constexpr std::size_t kCardLimit = std::size_t{1} << 30;

// The card, read once from the held descriptor of a FIFO or a pipe into a private file of the
// temporary directory under its given name's extension: a pipe gives its bytes once, so it is read
// here and never opened anew. Its held descriptor does not block, and poll waits for a writer as
// an open would. A stop is looked for each time the wait ends, whatever woke it: a writer that
// never pauses must not keep Ctrl-C out.
Result<ScratchFile> copy_piped_card(const HeldFile& image) {
    const std::string shown = display_path(image.shown());
    auto copy = unique_temp_path("tevo-reelcut-card-", card_extension(image.shown()));
    if (!copy) {
        return fail(copy.error());
    }
    // Named by its directory: the copy's own name means nothing to the user.
    const auto write_failed = [&](const std::string& error) {
        return fail(
            fmt::format("copy {} into {}: {}", shown, display_path(system_temp_dir()), error));
    };
    const UniqueFd out(::open(copy->held_path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.open()) {
        return write_failed(os_error_text(errno));
    }
    std::size_t total = 0;
    char buffer[65536];
    while (true) {
        pollfd ready{image.descriptor(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, 100);
        if (children_stopped()) {
            return fail(fmt::format("read {}: stopped before it was read whole", shown));
        }
        if (polled <= 0) {
            continue;
        }
        // Ready: bytes to read, or every writer gone after one came (a read of 0).
        const ssize_t n = ::read(image.descriptor(), buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return fail(fmt::format("read {}: {}", shown, os_error_text(errno)));
        }
        total += static_cast<std::size_t>(n);
        if (total > kCardLimit) {
            return fail(fmt::format(
                "read {}: it holds more than {} MiB, and a card is one picture; nothing was "
                "written. Hint: send one picture, or give the path of an image file",
                shown, kCardLimit >> 20));
        }
        if (Status written =
                write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
            !written) {
            return write_failed(written.error());
        }
    }
    return std::move(*copy);
}

// The name the still encode reads a card by, and what keeps that name until it has. ffmpeg knows
// a card as it knows a file by its name: by its content first (a PNG named .tga is a PNG), and by
// the name's extension only where the content names no format (Targa, PAM, X-Face, a PGM of YUV
// planes), whereas /dev/fd/N has no extension to go by. A regular file is read where it lies,
// under its given name's extension, through a link of the program's own in a private directory
// of the temporary directory: the link leads to the held descriptor, which ffmpeg inherits, so
// that it opens the very file that was checked, and no copy of its size is made. A pipe's bytes
// are copied (copy_piped_card).
struct CardInput {
    std::optional<ScratchFile> copy;
    std::optional<ScratchDirectory> links;
    std::string held_path;            // what ffmpeg opens
    std::string path;                 // that name as ffmpeg's messages show it (as_given)
    std::vector<int> card_descriptor; // what the link leads to, for ffmpeg to inherit
};

// `mode`: the held card's, a regular file's or a pipe's (check_card_kind).
Result<CardInput> card_input(const HeldFile& image, mode_t mode) {
    CardInput card;
    if (S_ISREG(mode)) {
        auto links = ScratchDirectory::create(
            [] { return temp_file_path(fmt::format("tevo-reelcut-card-{}", scratch_tag())); });
        if (!links) {
            return fail(links.error());
        }
        const std::string name = "card" + card_extension(image.shown());
        auto linked = links->link(name, image.path());
        if (!linked) {
            return fail(linked.error());
        }
        card.held_path = *linked;
        card.path = join_path(links->path(), name);
        card.card_descriptor = {image.descriptor()};
        card.links.emplace(std::move(*links));
        return card;
    }
    auto copy = copy_piped_card(image);
    if (!copy) {
        return fail(copy.error());
    }
    card.held_path = copy->held_path();
    card.path = copy->path();
    card.copy.emplace(std::move(*copy));
    return card;
}

// The run options of a join that reads the held files a list names.
SpawnOptions reading(const std::vector<std::string>& held_paths) {
    SpawnOptions options;
    options.inherit_fds = tool_descriptors(held_paths);
    return options;
}

// Whether a join by stream copy of the list's files into `other` writes what `plan` holds it to:
// written beside `other` and read back, never placed.
bool copy_joins_into(const ScratchFile& list, const std::vector<std::string>& listed,
                     const VideoStreamFormat& picture, const std::string& other,
                     const OutputPlan& plan) {
    auto trial = ScratchFile::beside(other);
    if (!trial) {
        return false;
    }
    const auto run = run_ffmpeg_captured(copy_join_args(list, picture.index, trial->held_path()),
                                         reading(listed));
    return run && ffmpeg_completed(*run) && check_turn_kept(trial->held_path(), other, picture) &&
           judge_written_video(trial->held_path(), other, plan);
}

} // namespace

Status concat_videos(const std::vector<std::string>& inputs, const std::string& output) {
    if (inputs.empty()) {
        return fail("concat: no input videos");
    }
    for (const std::string& input : inputs) {
        if (!path_exists(input)) {
            return fail(fmt::format("concat: input missing: {}", input));
        }
    }
    if (Status fits = check_name_length(output, "give a shorter --output path"); !fits) {
        return fail("concat: " + fits.error());
    }
    if (Status room = check_descriptor_room(inputs.size()); !room) {
        return room;
    }
    auto held = hold_inputs(inputs, inputs.size());
    if (!held) {
        return fail(held.error());
    }
    if (Status distinct = refuse_overwriting_input(*held, output); !distinct) {
        return distinct;
    }
    auto surveys = survey_inputs(*held);
    if (!surveys) {
        return fail("concat: " + surveys.error());
    }
    if (Status joinable = check_copy_join(*held, *surveys); !joinable) {
        return joinable;
    }
    const VideoStreamFormat& picture = *(*surveys)[0].video;
    const bool turned = !picture.turn.matrix.empty();
    const std::vector<std::string> instead = copy_join_extensions(inputs, picture);
    if (Status holds =
            check_copy_container(output, picture.codec, "the join copies from the clips", instead);
        !holds) {
        return fail("concat: " + holds.error());
    }
    if (turned && format_drops_turn(output)) {
        return fail(cannot_keep_turn(output, picture));
    }
    std::string list;
    std::vector<std::string> listed;
    for (std::size_t k = 0; k < held->size(); ++k) {
        listed.push_back((*held)[k].path());
        list += list_entry(listed.back(), (*surveys)[k]);
    }
    const OutputPlan plan = copy_join_plan(*surveys);
    // Unique per call: the storyboard's concat route may run twice at once in one process.
    const auto list_file = unique_temp_path("tevo-reelcut-concat-list-", ".txt");
    if (!list_file) {
        return fail(list_file.error());
    }
    if (Status written = write_list(*list_file, list); !written) {
        return written;
    }
    // A pair not known to fail is judged by what was written. Where it failed in a container not
    // known to hold the clips' picture, the hint names one that is, once a join into it was tried
    // beside it and read back whole, or else the remake that always joins; in one that is, the
    // pair is not what failed.
    const bool known_pair =
        std::find(instead.begin(), instead.end(),
                  lowercase_extension(through_links(output).value_or(output))) != instead.end();
    const auto with_hint = [&](const std::string& error, std::string_view ending) {
        if (known_pair || children_stopped()) {
            return fail(error);
        }
        const auto other = copy_output_instead(output, picture.codec, instead);
        if (other && copy_joins_into(*list_file, listed, picture, *other, plan)) {
            return fail(
                fmt::format("{}{} Hint: give --output {}", error, ending, shell_quote(*other)));
        }
        return fail(fmt::format("{}{} {}", error, ending, remake_hint(*held, *surveys)));
    };
    return write_atomically(output, [&](const std::string& scratch) -> Status {
        if (Status joined = run_ffmpeg(copy_join_args(*list_file, picture.index, scratch),
                                       "ffmpeg concat failed", 10, reading(listed));
            !joined) {
            return with_hint(joined.error(), "; nothing was written.");
        }
        if (Status kept = check_turn_kept(scratch, output, picture); !kept) {
            return kept;
        }
        if (Status judged = judge_join(scratch, output, plan); !judged) {
            return with_hint(judged.error(), ".");
        }
        return {};
    });
}

Status check_still_length(double seconds) {
    if (!(seconds * kEncodeFrameRate >= 1.0) || std::isinf(seconds)) {
        return fail(fmt::format("--duration must be a number of seconds of at least one frame "
                                "(1/{} s), got {}",
                                kEncodeFrameRate, display_f64(seconds)));
    }
    return {};
}

Status append_still(const std::string& video, const std::string& image, const std::string& output,
                    double seconds) {
    if (Status length = check_still_length(seconds); !length) {
        return length;
    }
    // A copy keeps the recording's picture only when it is VP9, what the still clip is.
    if (Status holds =
            check_output_container(output, kEncodedPicture, "append-still writes", {"webm"});
        !holds) {
        return holds;
    }
    if (Status fits = check_name_length(output, "give a shorter --output path"); !fits) {
        return fits;
    }
    auto held = hold_inputs({video, image}, 1);
    if (!held) {
        // A socket cannot be opened at all: its refusal says why.
        struct stat status {};
        if (::stat(image.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
            is_regular_file(video)) {
            return check_card_kind(image, status.st_mode);
        }
        return fail(held.error());
    }
    const HeldFile& recording_file = (*held)[0];
    const HeldFile& image_file = (*held)[1];
    if (Status distinct = refuse_overwriting_input(*held, output); !distinct) {
        return distinct;
    }
    struct stat card_status {};
    if (::fstat(image_file.descriptor(), &card_status) != 0) {
        return fail(fmt::format("read {}: {}", display_path(image), os_error_text(errno)));
    }
    if (Status readable = check_card_kind(image, card_status.st_mode); !readable) {
        return readable;
    }
    auto measured = survey_media(recording_file);
    if (!measured) {
        return fail(measured.error());
    }
    if (!measured->video) {
        return fail(fmt::format("{} has no video stream", display_path(video)));
    }
    const MediaSurvey& recording = *measured;
    const VideoStreamFormat& format = *recording.video;
    const auto still = unique_temp_path("tevo-reelcut-still-", ".webm");
    if (!still) {
        return fail(still.error());
    }
    // The card is made in the recording's frame as it is shown: ffmpeg decodes a turned
    // recording upright, and a picture whose pixels are not square is fitted by the shape it is
    // shown in, then stored in the recording's pixels, so that both play in one shape. Fitted in
    // RGB: padding a 4:2:0 picture rounds its size down to even, which an odd-sized recording
    // (an odd-sized window) cannot take.
    const Fraction aspect = pixel_aspect(format);
    const std::string sar =
        aspect == Fraction{} ? std::string("1") : fmt::format("{}/{}", aspect.num, aspect.den);
    const auto [shown_w, shown_h] = display_size(format);
    std::string fit = fmt::format("scale={0}:{1}:force_original_aspect_ratio=decrease,format=rgb24,"
                                  "pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:black,",
                                  shown_w, shown_h);
    if (shown_w != format.shown_width()) {
        fit += fmt::format("scale={}:{},", format.shown_width(), format.shown_height());
    }
    fit += "setsar=" + sar;
    auto card_file = card_input(image_file, card_status.st_mode);
    if (!card_file) {
        return fail(card_file.error());
    }
    const std::string card_shown = display_path(image_file.shown());
    // The card's first picture (a GIF's too), read once and repeated on the encode's grid for
    // the card's length, to the nearest frame: no demuxer loops, which a GIF's cannot.
    fit += fmt::format(",loop=loop=-1:size=1,setpts=N/{}/TB", kEncodeFrameRate);
    const auto frames =
        static_cast<long long>(std::min(std::floor(seconds * kEncodeFrameRate + 0.5), 1e18));
    std::vector<std::string> encode = {"-y", "-loglevel", "error"};
    // Read as given ("%" in a name means nothing here), by its content or its extension.
    const auto card_args = media_input_args(card_file->held_path);
    encode.insert(encode.end(), card_args.begin(), card_args.end());
    encode.insert(encode.end(), {"-vf", fit, "-frames:v", std::to_string(frames)});
    const std::vector<std::string> codec = reencode_args();
    encode.insert(encode.end(), codec.begin(), codec.end());
    encode.insert(encode.end(), {"-an", literal_path(still->held_path())});
    // ffmpeg names the card by its link's name (as_given shows it as it was given), and the
    // still by its own: a message names what the user gave.
    const std::string copy_shown = display_path(card_file->path);
    const auto as_user_named = [&](const std::string& error) {
        return replace_all(replace_all(error, copy_shown, card_shown), display_path(still->path()),
                           fmt::format("the still made of {}", card_shown));
    };
    SpawnOptions reading_card;
    reading_card.inherit_fds = card_file->card_descriptor;
    // The card leads the message, as ffmpeg names a file it cannot open; a reader that fails
    // inside (a PNG's signature) names none.
    if (Status encoded = run_ffmpeg(
            encode, fmt::format("ffmpeg still encode failed: {}", card_shown), 5, reading_card);
        !encoded) {
        return fail(as_user_named(replace_all(encoded.error(), copy_shown + ": ", "")));
    }
    const auto card = survey_media(still->held_path());
    // ffmpeg exits 0 for a card that ends before its first picture (a GIF cut short after its
    // header) and writes a clip without a frame, which a join would then fail on by its
    // temporary name, or play as nothing. A still cut short is the join's plan to judge.
    if (!card || !card->video) {
        if (Status running = check_not_stopped(output); !running) {
            return running;
        }
        return fail(fmt::format(
            "{} decodes to no picture, so there is no card to show; nothing was written. Hint: "
            "give a still picture that ffmpeg reads (PNG, JPEG, WebP, BMP, TIFF, Targa, PAM, GIF)",
            card_shown));
    }

    // A stream copy only when the recording's video is what the still is (VP9 at its settings,
    // upright) and it shows every packet it stores: copied after another codec, the still plays
    // as garbage or not at all while ffmpeg reports success, and a copy would show what an edit
    // list hid. Anything else is re-encoded, the recording on the encode's grid over its whole
    // timeline, then the still.
    const bool copyable =
        recording.hidden_video_packets == 0 && copy_mismatch(format, *card->video).empty();
    OutputPlan plan;
    plan.add_piece(recording.length(), 1.0);
    plan.add_piece(seconds, 1.0);
    // Made only for a copy: the re-encode reads each file as an input of its own.
    std::optional<ScratchFile> list_file;
    const std::vector<std::string> listed = {recording_file.path(), still->held_path()};
    if (copyable) {
        auto made = unique_temp_path("tevo-reelcut-concat-", ".txt");
        if (!made) {
            return fail(made.error());
        }
        if (Status written =
                write_list(*made, list_entry(listed[0], recording) + list_entry(listed[1], *card));
            !written) {
            return written;
        }
        list_file.emplace(std::move(*made));
    }
    // The copy holds every frame of both, in the recording's codec: one that lost any is made
    // anew by the re-encode.
    OutputPlan copy_plan = plan;
    copy_plan.codec = format.codec;
    copy_plan.frames = recording.video_frames + card->video_frames;
    return write_atomically(output, [&](const std::string& scratch) -> Status {
        if (list_file) {
            if (auto copied = run_ffmpeg_captured(copy_join_args(*list_file, format.index, scratch),
                                                  reading(listed));
                copied && ffmpeg_completed(*copied)) {
                if (Status judged = judge_join(scratch, output, copy_plan);
                    judged || children_stopped()) {
                    return judged;
                }
            }
        }
        // Each file its own input, joined by the concat filter: the concat demuxer would decode
        // the still with the recording's decoder. The recording's picture only, on its own
        // timeline, in its own shape.
        const std::string join_graph =
            fmt::format("[0:V:0]{},setsar={}[a];[1:v]setsar={}[b];[a][b]concat=n=2:v=1:a=0[out]",
                        constant_rate_chain(recording.length()), sar, sar);
        std::vector<std::string> join = {"-y", "-loglevel", "error", "-itsoffset",
                                         fmt::format("{:.6f}", recording.input_offset())};
        for (const std::string& input : {recording_file.path(), still->held_path()}) {
            const auto given = media_input_args(input);
            join.insert(join.end(), given.begin(), given.end());
        }
        join.insert(join.end(), {"-filter_complex", join_graph, "-map", "[out]"});
        join.insert(join.end(), codec.begin(), codec.end());
        join.insert(join.end(), {"-an", literal_path(scratch)});
        if (Status joined = run_ffmpeg(join, "ffmpeg concat re-encode failed", 10); !joined) {
            return fail(as_user_named(joined.error()));
        }
        return judge_join(scratch, output, plan);
    });
}

Status make_poster(const std::string& video, const std::string& image) {
    auto held = HeldFile::open_regular(video);
    if (!held) {
        return fail(held.error());
    }
    if (Status distinct = refuse_overwriting_input(std::span(&*held, 1), image); !distinct) {
        return distinct;
    }
    std::vector<std::string> args = {"-y", "-loglevel", "error"};
    const auto input = media_input_args(held->path());
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-map", "0:V:0", "-frames:v", "1", "-q:v", "3"});
    const auto& single = single_image_output_args();
    args.insert(args.end(), single.begin(), single.end());
    args.push_back(literal_path(image));
    return run_ffmpeg(args, "ffmpeg poster failed", 5);
}

} // namespace reelcut
