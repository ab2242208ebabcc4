#include "ffmpeg/media_tools.hpp"

#include "file_io.hpp"
#include "subprocess.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <sys/stat.h>

namespace reelcut {

std::string literal_path(std::string_view path) {
    return fmt::format("file:{}", path);
}

// Readers of one file each, by the names ffmpeg gives them: the containers that this program
// writes and that recorders and phones write, sound files for narration, and still pictures (the
// image pipes read by content; image2 reads a card's copy by its extension, as Targa, PAM and
// X-Face name no format in their content, and finds no number pattern in that name). Not here:
// hls, dash, concat, imf, webm_dash_manifest, sdp, rtsp and the like, which open what they name,
// and the devices. A reader that ffmpeg's probe picks but that is not listed fails the open.
const std::string_view kMediaFormats =
    // video containers
    "matroska,mov,avi,nut,asf,mpegts,flv,live_flv,ogg,mpeg,mpegvideo,mxf,ivf,gif,dv,"
    "yuv4mpegpipe,h264,hevc,obu,"
    // sound
    "wav,w64,aiff,caf,flac,mp3,aac,ac3,eac3,au,wv,amr,"
    // still pictures
    "image2,png_pipe,jpeg_pipe,jpegls_pipe,webp_pipe,bmp_pipe,tiff_pipe,pam_pipe,ppm_pipe,"
    "pgm_pipe,pgmyuv_pipe,pbm_pipe,pfm_pipe,phm_pipe,gif_pipe,j2k_pipe,qoi_pipe,dpx_pipe,exr_pipe,"
    "psd_pipe,sgi_pipe,sunrast_pipe,xwd_pipe,xbm_pipe,xpm_pipe,pcx_pipe,dds_pipe,pictor_pipe,"
    "qdraw_pipe,photocd_pipe,pgx_pipe,gem_pipe,vbn_pipe,cri_pipe,jpegxl_pipe,svg_pipe,apng";

namespace {

// Only the file protocol: an input names no URL, and a reader opens nothing through another.
std::vector<std::string> whitelisted(std::string_view formats) {
    return {"-format_whitelist", std::string(formats), "-protocol_whitelist", "file"};
}

constexpr std::string_view kRefusedReader = "] Format not on whitelist ";

} // namespace

std::vector<std::string> media_input_args(std::string_view path) {
    std::vector<std::string> args = whitelisted(kMediaFormats);
    args.insert(args.end(), {"-i", literal_path(path)});
    return args;
}

std::vector<std::string> join_list_input_args(std::string_view path) {
    // The concat reader hands its lists on to every file it opens: each clip is read as media.
    std::vector<std::string> args = {"-f", "concat", "-safe", "0"};
    const auto lists = whitelisted(fmt::format("concat,{}", kMediaFormats));
    args.insert(args.end(), lists.begin(), lists.end());
    args.insert(args.end(), {"-i", literal_path(path)});
    return args;
}

std::optional<std::string> refused_input(std::string_view err, std::span<const int> handed) {
    // "[hls @ 0x55d0c0a1b2c0] Format not on whitelist '...'", then "<input>: Invalid argument".
    const std::size_t refusal = err.find(kRefusedReader);
    if (refusal == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t line_start = err.rfind('\n', refusal);
    const std::size_t open = err.find('[', line_start == std::string_view::npos ? 0 : line_start);
    const std::size_t at = err.find(" @ ", open);
    const std::string reader = open < refusal && at < refusal
                                   ? lossy_utf8(err.substr(open + 1, at - open - 1))
                                   : std::string("another");
    std::string input = "an input";
    const std::size_t next = err.find('\n', refusal);
    if (next != std::string_view::npos) {
        std::string_view line = err.substr(next + 1);
        line = line.substr(0, line.find('\n'));
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        constexpr std::string_view kInvalid = ": Invalid argument";
        if (line.ends_with(kInvalid)) {
            line.remove_suffix(kInvalid.size());
            input = as_given(lossy_utf8(line), handed);
            if (input.starts_with("file:")) {
                input.erase(0, 5); // held by no one here
            }
        }
    }
    return fmt::format("{} would be read by ffmpeg's {} reader, which is not one this program "
                       "uses: a video, a sound or a picture is read from its one file, never "
                       "through a playlist or a join script that names other files; nothing was "
                       "written. Hint: give the video, sound or picture file itself",
                       input, reader);
}

SpawnOptions with_held_files(const std::vector<std::string>& args, SpawnOptions options) {
    for (const int fd : tool_descriptors(args)) {
        if (std::find(options.inherit_fds.begin(), options.inherit_fds.end(), fd) ==
            options.inherit_fds.end()) {
            options.inherit_fds.push_back(fd);
        }
    }
    return options;
}

Result<CapturedOutput> run_ffmpeg_captured(const std::vector<std::string>& args,
                                           const SpawnOptions& options, std::vector<int>* handed) {
    std::vector<std::string> full = {"-nostdin"};
    full.insert(full.end(), args.begin(), args.end());
    const SpawnOptions started = with_held_files(full, options);
    if (handed != nullptr) {
        *handed = started.inherit_fds;
    }
    return run_captured("ffmpeg", full, started);
}

const std::vector<std::string>& single_image_output_args() {
    // Never destroyed: a request thread may still be rendering while the process exits.
    static const auto* args = new std::vector<std::string>{"-update", "1"};
    return *args;
}

std::string run_failure_detail(std::string_view tool, const ExitStatus& status,
                               std::string_view quoted, std::string_view separator,
                               std::span<const int> handed) {
    if (auto refused = refused_input(quoted, handed)) {
        return *refused;
    }
    const std::string detail = as_given(quoted, handed);
    if (status.exited) {
        return detail;
    }
    const char* description = ::sigdescr_np(status.signal);
    std::string text = fmt::format("{} was killed by signal {} ({})", tool, status.signal,
                                   description != nullptr ? description : "unknown signal");
    if (!detail.empty()) {
        text += separator;
        text += detail;
    }
    return text;
}

std::string system_temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

std::string temp_file_path(std::string_view name) {
    return join_path(system_temp_dir(), name);
}

Result<ScratchFile> unique_temp_path(std::string_view prefix, std::string_view suffix) {
    return ScratchFile::create(
        [&] { return temp_file_path(fmt::format("{}{}{}", prefix, scratch_tag(), suffix)); });
}

Status refuse_overwriting_input(std::span<const HeldFile> inputs, const std::string& output) {
    struct stat out {};
    if (::stat(output.c_str(), &out) != 0) {
        return {};
    }
    for (const HeldFile& input : inputs) {
        struct stat in {};
        if (::fstat(input.descriptor(), &in) == 0 && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino) {
            return fail(fmt::format("output {} is the same file as input {}: the result would "
                                    "replace its own input. Hint: choose another output path",
                                    output, input.shown()));
        }
    }
    return {};
}

bool reports_unfinished_output(std::string_view err) {
    for (const std::string_view report : {"Error writing trailer of ", "Error closing file "}) {
        for (auto at = err.find(report); at != std::string_view::npos;
             at = err.find(report, at + 1)) {
            if (at == 0 || err[at - 1] == '\n' || err[at - 1] == '\r') {
                return true;
            }
        }
    }
    return false;
}

bool ffmpeg_completed(const CapturedOutput& run) {
    return run.status.success() && !reports_unfinished_output(run.err);
}

std::string constant_rate_chain(double length) {
    // fps places frames on its grid from second 0 on, repeating the first before it and each
    // frame across a gap; tpad holds the last one past the video's end, and trim ends it all at
    // the timeline's end (so tpad is never asked for more).
    return fmt::format("fps={0}:start_time=0,tpad=stop_mode=clone:stop_duration={1:.6f},"
                       "trim=end={1:.6f}",
                       kEncodeFrameRate, std::max(length, 0.0));
}

const std::vector<std::string>& vp9_encoder_args() {
    // Never destroyed: a request thread may still be encoding while the process exits.
    static const auto* args = new std::vector<std::string>{
        "-c:v",      "libvpx-vp9", "-b:v",    "2M", "-deadline",   "realtime",
        "-cpu-used", "8",          "-row-mt", "1",  "-r",          std::to_string(kEncodeFrameRate),
        "-fps_mode", "cfr",        "-g",      "60", "-keyint_min", "60"};
    return *args;
}

namespace {

// Lines as a line iterator yields them (a final line end adds no empty line), a carriage return
// before a line feed removed; views into `text`.
std::vector<std::string_view> error_lines(const std::string& text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const bool last = end == std::string::npos;
        if (last) {
            end = text.size();
        }
        std::string_view line(text.data() + at, end - at);
        if (!last && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t first,
                       std::size_t end, std::string_view separator) {
    std::string joined;
    for (std::size_t i = first; i < end; ++i) {
        if (i > first) {
            joined += separator;
        }
        joined += lines[i];
    }
    return joined;
}

} // namespace

std::string first_error_lines(std::string_view err, std::size_t count) {
    const std::string text = lossy_utf8(err);
    const auto lines = error_lines(text);
    return join_lines(lines, 0, std::min(count, lines.size()), "; ");
}

std::string last_error_lines(std::string_view err, std::size_t count, std::string_view separator) {
    const std::string text = lossy_utf8(err);
    const auto lines = error_lines(text);
    return join_lines(lines, lines.size() > count ? lines.size() - count : 0, lines.size(),
                      separator);
}

} // namespace reelcut
