/*
 * Keeps one JSON file per running server under HOME's instances directory and removes it at
 * shutdown. register_instance finds the directory through instances_dir, creates it if needed,
 * renders the pid, port, subcommand, title, start time and working directory with
 * render_instance_json, and writes the file atomically. The caller keeps the returned path and
 * passes it to unregister_instance, which deletes the file and ignores any error.
 */
#include "webapp/registry.hpp"

#include "file_io.hpp"
#include "subprocess.hpp"
#include "text_format.hpp"

#include <chrono>
#include <cstdlib>
#include <system_error>

namespace reelcut {

namespace fs = std::filesystem;

Result<fs::path> instances_dir() {
    const char* home = std::getenv("HOME");
    // A HOME that is not valid UTF-8 is reported the same as an unset one, so no path is built
    // from undecodable bytes.
    if (home == nullptr || !valid_utf8(home)) {
        return fail("HOME not set");
    }
    return fs::path(home) / ".tevo/tevo-reelcut/instances";
}

std::string render_instance_json(const InstanceInfo& info, std::uint64_t started_at,
                                 const std::string& cwd) {
    std::string out = "{\"pid\":" + std::to_string(info.pid);
    out += ",\"port\":" + std::to_string(info.port);
    out += ",\"subcommand\":";
    // The three text fields go through lossy_utf8 before escaping; pid, port and startedAt are
    // written as bare numbers.
    append_json_string(out, lossy_utf8(info.subcommand));
    out += ",\"title\":";
    append_json_string(out, lossy_utf8(info.title));
    out += ",\"startedAt\":" + std::to_string(started_at);
    out += ",\"cwd\":";
    append_json_string(out, lossy_utf8(cwd));
    out += '}';
    return out;
}

namespace {

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0 rather than wrapping
    // to a huge unsigned value.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string current_dir_text() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // A working directory that cannot be read gives an empty string, written as "cwd":"", instead
    // of failing the registration.
    return ec ? std::string() : cwd.string();
}

} // namespace

Result<fs::path> register_instance(const InstanceInfo& info) {
    auto dir = instances_dir();
    if (!dir) {
        return fail(dir.error());
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
        return fail("mkdir " + display_path(dir->string()) + ": " + os_error_text(ec.value()));
    }
    // Because the name is the pid, a second registration from the same process replaces its
    // earlier entry.
    const fs::path file = *dir / (std::to_string(info.pid) + ".json");
    const std::string json = render_instance_json(info, unix_seconds_now(), current_dir_text());
    // A server that cannot write its entry serves without one and has nothing to remove at
    // shutdown: a part-written file would stay behind, unreadable and never pruned.
    if (auto written = write_atomically(
            file.string(),
            [&](const std::string& scratch) { return write_whole_file(scratch, json); });
        !written) {
        return fail("write " + display_path(file.string()) + ": " + written.error());
    }
    return file;
}

void unregister_instance(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

} // namespace reelcut
