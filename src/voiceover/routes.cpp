// The route table, the reply helpers and the session and recording routes.
#include "voiceover/routes.hpp"

#include "file_io.hpp"
#include "subprocess.hpp"
#include "terminal.hpp" // write_fd
#include "text_format.hpp"
#include "voiceover/routes_internal.hpp"
#include "webapp/json_body.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace reelcut {

namespace voiceover {

namespace {

// The workspace tool that run_tevo_cli starts for the microphone switch, the captions and audio
// start and stop; it is found by name, not by path.
constexpr const char* kTevoCli = "tevo-cli";
// Each of the captions "3", "2" and "1" is shown for one second and followed by this wait, so the
// countdown takes about three seconds plus the tool's own run times.
constexpr std::chrono::milliseconds kCountdownStep{1000};
// After "GO" the recorder starts 400 ms later, so the whole countdown delays the audio by about
// 3.4 seconds.
constexpr std::chrono::milliseconds kGoPause{400};
// How often a request waiting for a media slot looks whether its client is still there.
constexpr std::chrono::milliseconds kSlotPoll{100};

// The workspace's home: "HOME" when it is set and valid UTF-8, else "/root".
std::string home_dir() {
    // getenv gives null when HOME is unset; a HOME that is not valid UTF-8 also falls back to
    // "/root".
    const char* home = std::getenv("HOME");
    return home != nullptr && valid_utf8(home) ? std::string(home) : std::string("/root");
}

// With HOME=/home/u this is "/home/u/project": the base for a relative filePath in the stop report
// and the parent of the "audio" directory adopt_latest_audio scans.
std::string project_dir() {
    return join_path(home_dir(), "project");
}

// Takes its arguments by value so "nimbrel" can be put in front: {"audio","stop"} runs as tevo-cli
// nimbrel audio stop, with no SpawnOptions passed, unlike the media runs.
Result<CapturedOutput> run_tevo_cli(std::vector<std::string> args) {
    args.insert(args.begin(), "nimbrel");
    return run_captured(kTevoCli, args);
}

// An absent text becomes an empty JSON string, not null, so get_state's fields always hold
// strings.
std::string text_or_empty(const std::optional<std::string>& text) {
    return text ? escape_json_text(*text) : std::string();
}

// The report's "size" when it is a whole number that fits, else 0.
std::uint64_t reported_size(const nlohmann::json& report) {
    const auto size = report.find("size");
    if (size == report.end() || !size->is_number_integer()) {
        return 0;
    }
    // An unsigned value is read first so sizes above the int64 range keep their value; a float
    // such as 12.5 was already turned away above.
    if (size->is_number_unsigned()) {
        return size->get<std::uint64_t>();
    }
    const auto value = size->get<std::int64_t>();
    // A negative reported size such as -3 counts as 0, like a missing one.
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The modification time is kept as seconds and nanoseconds, compared as a pair when sorting.
struct Recording {
    std::string path;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    std::uint64_t size = 0;
};

// The .webm files directly in `dir` (links not followed), newest first; equal times keep the
// listing order.
std::vector<Recording> recordings_in(const std::string& dir) {
    std::vector<Recording> found;
    DIR* listing = ::opendir(dir.c_str());
    // A directory that cannot be opened gives an empty list, which adopt_latest_audio answers with
    // 404.
    if (listing == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        const auto ext = file_extension(name);
        if (!ext || *ext != "webm") {
            continue;
        }
        const std::string path = join_path(dir, name);
        struct stat st {};
        // lstat records a link's own time and size, not its target's; an entry removed between
        // readdir and lstat is skipped.
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        found.push_back(
            {path, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(listing);
    // Descending by (seconds, nanoseconds): times (10,5), (9,999) and (10,9) sort as (10,9),
    // (10,5), (9,999); ties keep readdir's order.
    std::stable_sort(found.begin(), found.end(), [](const Recording& a, const Recording& b) {
        return std::tie(a.seconds, a.nanoseconds) > std::tie(b.seconds, b.nanoseconds);
    });
    return found;
}

} // namespace

// Whether the reply reached the client is ignored: the route counts as handled either way.
RouteOutcome send_json(http::Request& request, std::uint16_t status, std::string body) {
    (void)request.respond(json_response(status, std::move(body)));
    return Handled{};
}

RouteOutcome send_text(http::Request& request, std::uint16_t status, std::string body) {
    (void)request.respond(text_response(status, std::move(body)));
    return Handled{};
}

// send_failure(request, 404, "x") sends the body {"ok":false,"error":"x"} with status 404.
RouteOutcome send_failure(http::Request& request, std::uint16_t status, std::string_view text) {
    return send_json(request, status,
                     fmt::format("{{\"ok\":false,\"error\":\"{}\"}}", escape_json_text(text)));
}

// While all kMediaRunLimit runs are taken, each wake checks the client, then shutdown, then the
// deadline; waits last at most kSlotPoll, so a client that left is seen within about 100 ms. With
// a slot_wait of 250 ms the waits are 100, 100 and 50 ms, then NoSlot::busy.
std::variant<MediaSlot, NoSlot> MediaSlot::acquire(VoiceoverApp& app,
                                                   const http::Request& request) {
    MediaRuns& runs = app.media_runs;
    const auto deadline = std::chrono::steady_clock::now() + app.media_limits.slot_wait;
    std::unique_lock guard(runs.lock);
    while (runs.running >= kMediaRunLimit) {
        if (request.client_gone()) {
            return NoSlot::client_left;
        }
        if (children_stopped()) {
            return NoSlot::stopping;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return NoSlot::busy;
        }
        runs.freed.wait_for(
            guard, std::min<std::chrono::steady_clock::duration>(kSlotPoll, deadline - now));
    }
    // The count is raised under the lock before the slot is handed out; the slot's destructor
    // lowers it again.
    ++runs.running;
    return MediaSlot(&runs);
}

// A slot with no runs_ gives nothing back; the count is lowered under the lock and one waiter is
// woken after it is released, as one freed run serves one waiter.
MediaSlot::~MediaSlot() {
    if (runs_ != nullptr) {
        {
            std::lock_guard guard(runs_->lock);
            --runs_->running;
        }
        runs_->freed.notify_one();
    }
}

RouteOutcome refuse_media(http::Request& request, NoSlot why, bool json) {
    // The client is gone, so no reply is written; the message goes to fail instead.
    if (why == NoSlot::client_left) {
        return Handled{fail("client went away while waiting for a media run")};
    }
    const std::string reason =
        why == NoSlot::stopping
            ? "server shutting down"
            : fmt::format("media tools busy: all {} runs stayed taken; try again", kMediaRunLimit);
    // Shutdown and a full wait both answer 503, as JSON or as plain text depending on what the
    // calling route replies with.
    return json ? send_failure(request, 503, reason) : send_text(request, 503, reason);
}

// Every media run gets the configured run_time limit; the other options stay at their defaults.
SpawnOptions media_run_options(const VoiceoverApp& app) {
    SpawnOptions options;
    options.time_limit = app.media_limits.run_time;
    return options;
}

// The whole state is copied under the lock so callers read it without holding the lock.
VoiceoverState snapshot(const VoiceoverApp& app) {
    std::lock_guard guard(app.state_lock);
    return app.state;
}

void console_line(std::string_view line) {
    // display_path turns control characters into "?", so a path holding ESC or a line feed cannot
    // command the terminal or forge a console line.
    write_fd(STDOUT_FILENO, display_path(line) + "\n");
}

// Formatted under the lock and sent after it: a client that stops reading cannot hold up the
// session.
RouteOutcome get_state(VoiceoverApp& app, http::Request& request) {
    const VoiceoverState state = snapshot(app);
    return send_json(
        request, 200,
        fmt::format(
            R"({{"phase":"{}","recording":{},"audioPath":"{}","audioSize":{},"finalizePath":"{}","savedPath":"{}","selectedPath":"{}"}})",
            escape_json_text(state.phase), state.recording, text_or_empty(state.audio_path),
            state.audio_size, text_or_empty(state.finalize_path), text_or_empty(state.saved_path),
            text_or_empty(state.current_take())));
}

RouteOutcome start_recording(VoiceoverApp& app, http::Request& request) {
    console_line("starting voiceover audio-only recording with caption countdown");
    (void)run_tevo_cli({"audio", "enable", "--reason", "Voiceover recording"});
    for (const char* caption : {"3", "2", "1"}) {
        (void)run_tevo_cli({"caption", "show", caption, "-d", "1", "-s", "large", "-p", "center"});
        std::this_thread::sleep_for(kCountdownStep);
    }
    (void)run_tevo_cli({"caption", "show", "GO", "-d", "1", "-s", "large", "-p", "center"});
    std::this_thread::sleep_for(kGoPause);

    auto started = run_tevo_cli({"audio", "start"});
    // A tool that cannot be started sends no reply; one that exits with failure answers 500 with
    // its error output, invalid UTF-8 replaced.
    if (!started) {
        return Handled{fail(fmt::format("tevo-cli spawn failed: {}", started.error()))};
    }
    if (!started->status.success()) {
        return send_failure(request, 500, "audio start failed: " + lossy_utf8(started->err));
    }
    {
        // The session changes only after the recorder started; the earlier take's path and size
        // are cleared so they do not show while recording.
        std::lock_guard guard(app.state_lock);
        app.state.recording = true;
        app.state.phase = "recording";
        app.state.audio_path.reset();
        app.state.audio_size = 0;
    }
    return send_json(request, 200, R"({"ok":true})");
}

RouteOutcome stop_recording(VoiceoverApp& app, http::Request& request) {
    console_line("stopping Nimbrel audio recording...");
    auto stopped = run_tevo_cli({"audio", "stop"});
    if (!stopped) {
        return Handled{fail(fmt::format("tevo-cli spawn failed: {}", stopped.error()))};
    }
    if (!stopped->status.success()) {
        return send_failure(request, 500, "audio stop failed: " + lossy_utf8(stopped->err));
    }
    const std::string out = lossy_utf8(stopped->out);
    // The tool's output must be a JSON object with a string "filePath"; anything else sends no
    // reply and leaves the session unchanged.
    const JsonBody parsed = parse_json_text(out);
    if (const auto* bad = std::get_if<JsonSyntaxError>(&parsed)) {
        return Handled{fail(fmt::format("parse audio stop response: {} ({})", bad->message, out))};
    }
    const auto& report = std::get<nlohmann::json>(parsed);
    const auto file = report.is_object() ? report.find("filePath") : report.end();
    if (!report.is_object() || file == report.end() || !file->is_string()) {
        return Handled{fail(fmt::format("audio stop response missing filePath: {}", out))};
    }
    const std::string relative = file->get<std::string>();
    // An absolute report replaces the base, as path joining does.
    const std::string path =
        relative.starts_with('/') ? relative : join_path(project_dir(), relative);
    const std::uint64_t size = reported_size(report);
    console_line(fmt::format("Nimbrel saved audio: {} ({} bytes)", display_path(path), size));
    {
        std::lock_guard guard(app.state_lock);
        app.state.recording = false;
        app.state.phase = "recorded";
        app.state.audio_path = path;
        app.state.audio_size = size;
    }
    return send_json(
        request, 200,
        fmt::format(R"({{"ok":true,"path":"{}","size":{}}})", escape_json_text(path), size));
}

RouteOutcome discard(VoiceoverApp& app, http::Request& request) {
    console_line("discarding voiceover take");
    {
        std::lock_guard guard(app.state_lock);
        app.state.recording = false;
        app.state.phase = "idle";
        app.state.audio_path.reset();
        app.state.audio_size = 0;
        app.state.finalize_path.reset();
    }
    return send_json(request, 200, R"({"ok":true})");
}

RouteOutcome replay(VoiceoverApp& app, http::Request& request) {
    const std::string output = app.media().output;
    // Replay needs the output on disk; it then points the finalized path at it and moves the phase
    // to "done".
    if (!path_exists(output)) {
        return send_failure(request, 404, "final file not found: " + output);
    }
    {
        std::lock_guard guard(app.state_lock);
        app.state.phase = "done";
        app.state.finalize_path = output;
    }
    return send_json(request, 200, R"({"ok":true})");
}

// Adopts the newest .webm in HOME/project/audio by modification time; the recording flag is left
// as it is.
RouteOutcome adopt_latest_audio(VoiceoverApp& app, http::Request& request) {
    const std::string dir = join_path(project_dir(), "audio");
    const auto found = recordings_in(dir);
    if (found.empty()) {
        return send_failure(request, 404, "no audio files found in " + dir);
    }
    const Recording& newest = found.front();
    {
        std::lock_guard guard(app.state_lock);
        app.state.audio_path = newest.path;
        app.state.audio_size = newest.size;
        app.state.phase = "recorded";
    }
    return send_json(request, 200,
                     fmt::format(R"({{"ok":true,"path":"{}","size":{}}})",
                                 escape_json_text(newest.path), newest.size));
}

} // namespace voiceover

RouteOutcome handle_voiceover_request(VoiceoverApp& app, http::Request request,
                                      const std::string& method, const std::string& path) {
    using namespace voiceover;
    // GET paths are matched exactly; "/waveform" and "/waveform-preview" share the preview
    // handler.
    if (method == "GET") {
        if (path == "/video") {
            return input_video(app, request);
        }
        if (path == "/final-video") {
            return final_video(app, request);
        }
        if (path == "/takes") {
            return list_takes(app, request);
        }
        if (path == "/timeline") {
            return timeline(app, request);
        }
        if (path == "/waveform" || path == "/waveform-preview") {
            return waveform(app, request, false);
        }
        if (path == "/waveform-raw") {
            return waveform(app, request, true);
        }
        if (path == "/state") {
            return get_state(app, request);
        }
    } else if (method == "POST") {
        using Route = RouteOutcome (*)(VoiceoverApp&, http::Request&);
        // Searched front to back; the paths are distinct, so the order never changes which route
        // runs.
        static constexpr std::pair<std::string_view, Route> kPosts[] = {
            {"/normalize", normalize},
            {"/revert-to-raw", revert_to_raw},
            {"/save-final", save_final},
            {"/reveal", reveal},
            {"/adopt-latest-audio", adopt_latest_audio},
            {"/select-take", select_take},
            {"/start-recording", start_recording},
            {"/stop-recording", stop_recording},
            {"/discard", discard},
            {"/replay", replay},
            {"/finalize", finalize},
        };
        for (const auto& [route_path, route] : kPosts) {
            if (path == route_path) {
                return route(app, request);
            }
        }
    }
    // Any other method or path hands the request back unanswered so another handler can take it.
    return Declined{std::move(request)};
}

} // namespace reelcut
