/*
 * Implements the manifest subcommands: parsing and printing speed-up arguments, creating a
 * manifest, adding or replacing a clip, removing one, and printing a summary. Init and add take
 * the ManifestLock themselves and call save_manifest directly. Remove goes through
 * update_manifest, so it requires an existing file. Add starts a fresh manifest when the file is
 * missing, and inspect only loads, without the lock.
 */
#include "storyboard/manifest_cli.hpp"

#include "file_io.hpp"
#include "terminal.hpp"
#include "text_format.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace reelcut {

namespace {

// Puts the separator only between parts, so an empty vector gives an empty string and one part
// comes back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            out += separator;
        }
        out += parts[k];
    }
    return out;
}

} // namespace

// Splits at the first colon only, so the label may itself contain colons or be empty:
// "20:Exporting gerbers" gives speed 20 and label "Exporting gerbers".
Result<SpeedupEvent> parse_speedup_arg(const std::string& value) {
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos) {
        return fail(fmt::format("--speedup must be formatted as 'SPEED:LABEL', got {}. Hint: try "
                                "'20:Exporting gerbers'",
                                value));
    }
    const std::string_view speed_text = std::string_view(value).substr(0, colon);
    // One leading '+' is accepted, so "+20" reads as 20. A second sign, an empty speed, trailing
    // characters such as "20x" and values too large for uint32 all fail as "must be an integer".
    std::string_view digits = speed_text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    std::uint32_t speed = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), speed);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-' ||
        parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
        return fail(fmt::format("--speedup speed must be an integer, got {}", speed_text));
    }
    // Both bounds are inclusive. The message shows the parsed number, so "+150" is reported as
    // 150.
    if (speed < 2 || speed > 100) {
        return fail(fmt::format("--speedup speed must be in [2, 100], got {}. Hint: anything "
                                "above 100x looks like a glitch",
                                speed));
    }
    return SpeedupEvent{speed, value.substr(colon + 1)};
}

// Output differs from the input syntax by the added "x": {20, "Exporting"} becomes
// "20x:Exporting".
std::vector<std::string> format_speedup_events(const std::vector<SpeedupEvent>& events) {
    std::vector<std::string> texts;
    texts.reserve(events.size());
    for (const auto& event : events) {
        texts.push_back(fmt::format("{}x:{}", event.speed, event.label));
    }
    return texts;
}

Status manifest_init(const ManifestInit& args) {
    auto already_exists = [&] {
        return fail(fmt::format("manifest already exists at {}. Hint: delete it first, or use "
                                "`manifest add` to append.",
                                display_path(args.file)));
    };
    // Checked before the lock as well, so that a refused init waits for no one.
    if (path_exists(args.file)) {
        return already_exists();
    }
    const auto lock = ManifestLock::acquire(args.file);
    // Checked again under the lock, because another process may have created the file between the
    // first check and acquiring the lock.
    if (path_exists(args.file)) {
        return already_exists();
    }
    return save_manifest(new_manifest(args.title), args.file);
}

Status manifest_add(const ManifestAdd& args) {
    // The speed-ups need nothing from the file, so they are checked before the lock, which may
    // create the directory for a moment. A manifest that fails to load is still the error
    // reported first.
    std::vector<SpeedupEvent> speedups;
    for (const auto& value : args.speedups) {
        auto event = parse_speedup_arg(value);
        if (!event) {
            // An existing manifest that fails to load takes precedence over the bad speed-up. An
            // absent file is not an error here.
            if (path_exists(args.file)) {
                if (auto loaded = load_manifest(args.file); !loaded) {
                    return fail(loaded.error());
                }
            }
            return fail(event.error());
        }
        speedups.push_back(std::move(*event));
    }

    // Held from before the existence check and load until after the save, so a concurrent add
    // cannot lose this clip or have its own lost.
    const auto lock = ManifestLock::acquire(args.file);
    // Unlike update_manifest, a missing file is not an error: add creates the manifest with this
    // default title.
    Manifest manifest = new_manifest("Untitled");
    if (path_exists(args.file)) {
        auto loaded = load_manifest(args.file);
        if (!loaded) {
            return fail(loaded.error());
        }
        manifest = std::move(*loaded);
    }

    Clip clip;
    clip.id = args.id;
    clip.title = args.title;
    clip.speedup_events = std::move(speedups);
    clip.description = args.description;
    clip.raw_path = args.raw;
    clip.fast_path = args.fast;
    clip.image_path = args.image;
    clip.console_png_path = args.console_png;
    clip.actions = args.actions;
    clip.warnings = args.warnings;
    // Only paths that were given are checked, at add time. A missing one appends a warning after
    // the user's own, such as "raw path not found on disk: take1.mp4".
    const std::pair<const char*, const std::optional<std::string>*> given[] = {
        {"raw", &args.raw},
        {"fast", &args.fast},
        {"image", &args.image},
        {"console-png", &args.console_png}};
    for (const auto& [label, path] : given) {
        if (*path && !path_exists(**path)) {
            clip.warnings.push_back(fmt::format("{} path not found on disk: {}", label, **path));
        }
    }
    clip.narration = args.narration;

    // A clip with the same id is replaced in place, keeping its position in review order;
    // otherwise the new clip goes at the end. Only the first match is replaced.
    auto same_id = std::find_if(manifest.clips.begin(), manifest.clips.end(),
                                [&](const Clip& c) { return c.id == args.id; });
    if (same_id != manifest.clips.end()) {
        *same_id = std::move(clip);
    } else {
        manifest.clips.push_back(std::move(clip));
    }
    return save_manifest(manifest, args.file);
}

Status manifest_remove(const ManifestRemove& args) {
    return update_manifest(args.file, [&](Manifest& manifest) -> Status {
        const auto before = manifest.clips.size();
        // Removes every clip with the id. When none match, the change fails and update_manifest
        // leaves the file untouched.
        std::erase_if(manifest.clips, [&](const Clip& c) { return c.id == args.id; });
        if (manifest.clips.size() == before) {
            return fail(
                fmt::format("no clip with id {} in manifest {}", args.id, display_path(args.file)));
        }
        return {};
    });
}

// Every user-supplied text passes through display_path. Clips are numbered from 1, and the ✓ or ✗
// marks reflect the disk at render time, for raw and fast paths only.
std::string render_manifest_summary(const Manifest& manifest) {
    auto mark = [](const std::string& path) { return path_exists(path) ? "✓" : "✗ missing"; };
    std::string out =
        fmt::format("title: {}\nclips: {}\n", display_path(manifest.title), manifest.clips.size());
    for (std::size_t k = 0; k < manifest.clips.size(); ++k) {
        const Clip& clip = manifest.clips[k];
        out +=
            fmt::format("  [{}] {} — {}\n", k + 1, display_path(clip.id), display_path(clip.title));
        if (clip.raw_path) {
            out += fmt::format("        raw:  {} ({})\n", display_path(*clip.raw_path),
                               mark(*clip.raw_path));
        }
        if (clip.fast_path) {
            out += fmt::format("        fast: {} ({})\n", display_path(*clip.fast_path),
                               mark(*clip.fast_path));
        }
        if (!clip.speedup_events.empty()) {
            out +=
                fmt::format("        speedup: {}\n",
                            display_path(join(format_speedup_events(clip.speedup_events), ", ")));
        }
        for (const auto& warning : clip.warnings) {
            out += fmt::format("        ⚠ {}\n", display_path(warning));
        }
    }
    if (manifest.final_raw_path) {
        out += fmt::format("final raw:  {}\n", display_path(*manifest.final_raw_path));
    }
    if (manifest.final_fast_path) {
        out += fmt::format("final fast: {}\n", display_path(*manifest.final_fast_path));
    }
    if (manifest.publish) {
        out += fmt::format("publish → {}\n", display_path(manifest.publish->page));
    }
    return out;
}

Status manifest_inspect(const ManifestInspect& args) {
    // Loads without the lock. Because save_manifest replaces the file in one step, this sees
    // either the old or the new manifest, never a partial one.
    auto manifest = load_manifest(args.file);
    if (!manifest) {
        return fail(manifest.error());
    }
    write_fd(1, render_manifest_summary(*manifest));
    return {};
}

} // namespace reelcut
