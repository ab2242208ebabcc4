/*
 * Runs the concat and append-still subcommands. Concat loads the manifest, keeps each clip whose
 * file of the requested kind exists, and joins them into the output. It then records that output
 * in the manifest's final path field for the kind. Append-still checks the video, image and still
 * length first, then appends the still. Both return the failing step's Status unchanged and print
 * the OK line only after success.
 */
#include "main/finishing_commands.hpp"

#include "ffmpeg/finishing.hpp"
#include "file_io.hpp"
#include "storyboard/manifest.hpp"
#include "terminal.hpp"
#include "text_format.hpp"

#include <fmt/format.h>
#include <optional>
#include <string>

namespace reelcut {

Status run_concat(const ConcatArgs& args) {
    auto manifest = load_manifest(args.manifest);
    if (!manifest) {
        return fail(manifest.error());
    }
    std::vector<std::string> selected;
    for (const Clip& clip : manifest->clips) {
        // A clip with no existing file of this kind is skipped without a warning; the joined order
        // is the manifest's clip order.
        if (auto path = existing_clip_path_of_kind(clip, args.kind)) {
            selected.push_back(std::move(*path));
        }
    }
    if (selected.empty()) {
        return fail(fmt::format("no usable {} clips in manifest. Hint: every clip needs a {}_path "
                                "field pointing at an existing file.",
                                args.kind, args.kind));
    }
    print_info(fmt::format("{}concatenating {} clips → {}{}", ansi::dim, selected.size(),
                           display_path(args.output), ansi::reset));
    // Recorded by a name that leads to the file later too: /dev/stdout names this process's
    // output only while it runs, and anyone else's (the app's own log) afterwards.
    const std::string recorded = lasting_path(args.output).value_or(args.output);
    // A failed join returns before the manifest is touched, so final_{kind}_path keeps its earlier
    // value.
    if (Status joined = concat_videos(selected, args.output); !joined) {
        return joined;
    }
    // Written back into the file as it is now, under the manifest lock: a clip that a demo script
    // added while the join ran stays in it.
    const bool raw = args.kind == "raw";
    // Seeded from the manifest as loaded before the join, so the error message still has an
    // earlier value if the update never reaches the callback.
    std::optional<std::string> named = raw ? manifest->final_raw_path : manifest->final_fast_path;
    Status saved = update_manifest(args.manifest, [&](Manifest& current) -> Status {
        std::optional<std::string>& field = raw ? current.final_raw_path : current.final_fast_path;
        // Taken just before overwriting: on a failed save, the message names what the manifest
        // held at that moment.
        named = field;
        field = recorded;
        return {};
    });
    if (!saved) {
        return fail(unsaved_join_message(
            saved.error(), UnsavedJoin{.manifest = args.manifest,
                                       .field = fmt::format("final_{}_path", args.kind),
                                       .output = recorded,
                                       .named = named,
                                       .again = "run the same `tevo-reelcut concat` again"}));
    }
    print_ok(fmt::format("wrote {} ({} clips, --kind {})", in_cyan(display_path(args.output)),
                         selected.size(), args.kind));
    return {};
}

Status run_append_still(const AppendStillArgs& args) {
    if (!path_exists(args.video)) {
        return fail(fmt::format("video not found: {}", display_path(args.video)));
    }
    if (!path_exists(args.image)) {
        return fail(fmt::format("image not found: {}", display_path(args.image)));
    }
    // Checked before any tool runs, so a bad duration fails without writing anything.
    if (Status length = check_still_length(args.duration); !length) {
        return length;
    }
    print_info(fmt::format("{}appending {:.1f}s still ({}) to {}{}", ansi::dim, args.duration,
                           display_path(args.image), display_path(args.video), ansi::reset));
    if (Status appended = append_still(args.video, args.image, args.output, args.duration);
        !appended) {
        return appended;
    }
    print_ok(fmt::format("wrote {}", in_cyan(display_path(args.output))));
    return {};
}

} // namespace reelcut
