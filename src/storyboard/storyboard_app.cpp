#include "storyboard/storyboard_app.hpp"

#include "assets.hpp"
#include "ffmpeg/media_tools.hpp"
#include "file_io.hpp"
#include "storyboard/routes.hpp"
#include "text_format.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <system_error>
#include <thread>

namespace reelcut {

StoryboardApp::StoryboardApp(std::string manifest_path, std::shared_ptr<SharedManifest> manifest,
                             std::shared_ptr<VersionCounter> version)
    : manifest_path(std::move(manifest_path)), manifest(std::move(manifest)),
      version(std::move(version)) {}

std::string StoryboardApp::html() const {
    return storyboard_html();
}

std::string StoryboardApp::favicon() const {
    return storyboard_favicon();
}

RouteOutcome StoryboardApp::handle(http::Request request, const std::string& method,
                                   const std::string& path) {
    return handle_storyboard_request(*this, std::move(request), method, path);
}

std::string storyboard_html() {
    return std::string(assets::storyboard_html());
}

std::string storyboard_favicon() {
    return std::string(assets::storyboard_icon_svg());
}

bool check_storyboard_manifest(ManifestWatcher& watcher) {
    const auto now = file_stamp(watcher.manifest_path);
    if (!now) {
        return false; // missing for a moment while a writer replaces it
    }
    std::lock_guard last_lock(*watcher.last_seen_lock);
    if (*now == *watcher.last_seen) {
        return false;
    }
    // Parsed outside the manifest lock: readers are kept waiting only for the swap.
    auto loaded = load_manifest(watcher.manifest_path);
    if (!loaded) {
        // Retried on the next tick, so a half-written file is picked up once it is complete.
        fmt::print(stderr, "{}: manifest reload failed: {}\n", watcher.subcommand,
                   display_path(loaded.error()));
        std::fflush(stderr);
        return false;
    }
    {
        std::unique_lock write(watcher.manifest->lock);
        watcher.manifest->value = std::move(*loaded);
    }
    watcher.version->fetch_add(1);
    *watcher.last_seen = *now;
    return true;
}

void watch_storyboard_manifest(ManifestWatcher watcher) {
    try {
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            check_storyboard_manifest(watcher);
        }
    } catch (const std::exception& e) {
        // Live updates stop; the server and the last good manifest stay.
        fmt::print(stderr, "{}: manifest watcher stopped: {}\n", watcher.subcommand, e.what());
    }
}

Result<std::shared_ptr<StoryboardApp>> share_manifest(const std::string& path, Manifest loaded,
                                                      bool watch, void (*body)(ManifestWatcher)) {
    auto manifest = std::make_shared<SharedManifest>(std::move(loaded));
    auto version = std::make_shared<VersionCounter>(1);
    if (watch) {
        auto last_seen = std::make_shared<FileStamp>(file_stamp(path).value_or(FileStamp{}));
        ManifestWatcher watcher{path, std::make_shared<std::mutex>(), last_seen, manifest, version};
        try {
            std::thread(body, std::move(watcher)).detach();
        } catch (const std::system_error& e) {
            return fail(fmt::format("start manifest watcher: {}", e.what()));
        }
    }
    return std::make_shared<StoryboardApp>(path, manifest, version);
}

Status run_storyboard(const StoryboardOptions& options) {
    const std::string& path = options.manifest_path;
    if (!path_exists(path)) {
        return fail(fmt::format(
            "manifest not found: {}. Hint: create one with `tevo-reelcut manifest init`.",
            display_path(path)));
    }
    auto loaded = load_manifest(path);
    if (!loaded) {
        return fail(loaded.error());
    }
    std::string title = loaded->title.empty() ? "Storyboard" : loaded->title;
    // What a server over this manifest left when it was killed while writing: partial joins beside
    // the manifest, concat lists and probe copies in the temporary directory.
    remove_abandoned_scratch({parent_directory(path), system_temp_dir()});
    auto app = share_manifest(path, std::move(*loaded), options.watch, watch_storyboard_manifest);
    if (!app) {
        return fail(app.error());
    }
    ServerConfig config;
    config.tab_name = options.tab_name;
    config.icon = "mdi:filmstrip-box-multiple";
    config.subcommand = "storyboard";
    config.title = std::move(title);
    config.panel_id = options.panel_id;
    config.port = options.port;
    config.no_open = options.no_open;
    Status served = serve(std::move(config), *app);
    // A poster render whose request outlived the server's wait is not left half written.
    (*app)->posters.finish(kPosterShutdownWait);
    return served;
}

} // namespace reelcut
