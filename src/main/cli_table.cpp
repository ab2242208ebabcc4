// The declaration table: every subcommand, its arguments, their types, defaults and help texts,
// in the order the help pages list them. Data only; the help pages (cli_help.cpp) and the matcher
// (cli.cpp) read it, so a change here shows in both.
#include "main/cli_internal.hpp"

#include "markers.hpp"

#include <algorithm>

namespace reelcut::cli_internal {
namespace {

constexpr const char* kAbout = "AI-driven demo-finishing studio: review every captured clip, "
                               "flag & re-record the weak ones, speed up dead air, narrate, mux "
                               "+ auto-level, validate the final cut, and publish to the wiki";

// Derives the long switch from the id by turning every underscore into a hyphen. For example,
// "max_speed" becomes "max-speed", so the user types --max-speed while display() still shows the
// value name MAX_SPEED taken from the id. An id without underscores comes back unchanged.
std::string long_of(const std::string& id) {
    std::string out = id;
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Makes a non-required option that may carry a default, written as the string form of its value.
// The braced list must follow ArgDef's field order: id, kind, type, required, default_value, help,
// long_name. The id is copied, not moved, into the first field because long_of(id) reads it later
// in the same list.
ArgDef option(std::string id, Type type, std::optional<std::string> def, std::string help = {}) {
    ArgDef a{id, Kind::Option, type, false, std::move(def), std::move(help), long_of(id)};
    return a;
}
// Makes a required option with no default_value. It is the only helper that sets required for a
// named option, and the help pages and declared() read that mark from it.
ArgDef required(std::string id, Type type, std::string help = {}) {
    ArgDef a{id, Kind::Option, type, true, std::nullopt, std::move(help), long_of(id)};
    return a;
}
// Makes an option that is neither required nor defaulted by passing nullopt as the default to
// option(). Leaving it out on the command line therefore leaves it unset rather than filled in.
ArgDef optional(std::string id, Type type, std::string help = {}) {
    return option(std::move(id), type, std::nullopt, std::move(help));
}
// Flags get Type::Text only because ArgDef needs some type. declared() reports every flag as
// "flag" whatever its type, and display() shows just "--name" with no value.
ArgDef flag(std::string id, std::string help) {
    ArgDef a{id, Kind::Flag, Type::Text, false, std::nullopt, std::move(help), long_of(id)};
    return a;
}
// Unlike the other helpers, this takes the long name separately, so a repeatable switch can be
// singular while its id is plural. For example, list("speedups", "speedup", ...) displays as
// "--speedup <SPEEDUPS>".
ArgDef list(std::string id, std::string long_name, std::string help) {
    ArgDef a{id,           Kind::List,      Type::Text,          false,
             std::nullopt, std::move(help), std::move(long_name)};
    return a;
}
// Positionals are always marked required and get an empty long_name, which is what the header's
// ArgDef expects. For example, positional("manifest", ...) displays as "<MANIFEST>".
ArgDef positional(std::string id, Type type, std::string help = {}) {
    ArgDef a{id, Kind::Positional, type, true, std::nullopt, std::move(help), {}};
    return a;
}

// These help texts are shared by several subcommands, so their wording stays identical on every
// page that uses them.
const char* kNoOpenHelp = "Run HTTP server only — skip opening a Nimbrel webview tab. Use when "
                          "reviewing in wenlo or driving via trovane";
const char* kManifestPathHelp =
    "Path to the manifest JSON file (typically /tmp/storyboard-manifest.json)";
const char* kPanelPickHelp =
    "Force a specific Nimbrel pane id. Omit to auto-pick a pane that does NOT contain VS Code";
const char* kTabNameHelp = "Nimbrel webview tab name";

} // namespace

// Each call builds the whole tree anew. The order of the push_back calls below is the order in
// which subcommands appear. The root declares no arguments of its own, only subcommands.
CommandDef build_cli() {
    // The markers path is computed once per build. The lambda captures it by reference, so each
    // call yields a fresh "--file" option defaulting to that same path. The reference stays valid
    // because the lambda is used only inside this function.
    const std::string markers = default_markers_path();
    auto markers_file = [&] { return option("file", Type::Text, markers); };

    // The root is named by kProgram and described by kAbout; both of its vectors start empty.
    CommandDef root{kProgram, kAbout, {}, {}};
    // subs refers into root. Each braced CommandDef is built in place in that vector, and root is
    // returned by value at the end.
    auto& subs = root.subcommands;

    // Each entry lists name, about, args and subcommands in that order; health leaves both of the
    // last two empty.
    subs.push_back({"health", "Verify ffmpeg + ffprobe are installed", {}, {}});

    // mark has no arguments of its own. Its three nested entries follow the same four-field
    // layout, and each uses markers_file() to get its own copy of the --file option.
    subs.push_back(
        {"mark",
         "Drop a speedup_start, speedup_end, or recording_start event in the markers file",
         {},
         {
             {"init",
              "Clear the markers file and write a recording_start event",
              {markers_file()},
              {}},
             {"start",
              "Drop a speedup_start event",
              {required("speed", Type::U32), required("label", Type::Text), markers_file()},
              {}},
             {"end", "Drop a speedup_end event", {markers_file()}, {}},
         }});

    // No helper makes a Kind::Trailing argument, so this one is spelled out field by field. It is
    // not required, has no long name, and displays as "[COMMAND]...".
    ArgDef command{
        "command", Kind::Trailing, Type::Text,
        false,     std::nullopt,   "Command to run after the markers (everything after `--`)",
        {}};
    // wrap lists the trailing command after its options. It shares speed, label and the markers
    // file with "mark start".
    subs.push_back(
        {"wrap",
         "Wrap a command with start/end markers and execute it",
         {required("speed", Type::U32), required("label", Type::Text), markers_file(), command},
         {}});

    subs.push_back(
        {"inspect", "Print a human-readable summary of the markers file", {markers_file()}, {}});

    // Here the markers path is declared as "--markers" of Type::Text, with the markers path as its
    // default. Numeric defaults such as "100", "1" and "1280" are stored as strings and carry
    // their meaning through the declared Type (U32, Float, U32).
    subs.push_back(
        {"process",
         "Speedup post-process: read markers + input video, produce sped-up output",
         {
             required("input", Type::Path),
             option("markers", Type::Text, markers),
             optional("output", Type::Path,
                      "Output path. Default: <input-stem>-fast.<ext> beside the input (beside the "
                      "file that /dev/stdin or /dev/fd/N leads to), or <input-stem>-fast.webm "
                      "when the input's container is not known to hold VP9 (.mov, .ts, .flv, "
                      ".ogv)"),
             option("max_speed", Type::U32, "100",
                    "Cap the speed multiplier (defensive, anything above 100 looks like a glitch)"),
             optional(
                 "trim_start", Type::Text,
                 "Trim dead air from the start of the video. Values: \"auto\"      = trim to "
                 "first speedup marker minus 2s buffer \"<float>\"   = trim the first N "
                 "seconds literally (unset)     = do not trim anything The \"auto\" mode is the "
                 "most useful: it cuts the pre-first-caption setup time off the front so the "
                 "final video starts right where the first meaningful content is"),
             optional(
                 "trim_end", Type::Text,
                 "Trim dead air from the end of the video. Values: \"auto\"      = trim to last "
                 "speedup_end marker plus 4s buffer \"<float>\"   = keep only the first N "
                 "seconds from the (post trim-start) video (unset)     = do not trim anything "
                 "The \"auto\" mode handles the common case of the AI doing cleanup work after "
                 "the final caption, which is boring dead air the viewer does not care about"),
             option("base_speed", Type::Float, "1",
                    "Apply a global base speed multiplier to the ENTIRE video, on top of any "
                    "per-segment speedup markers. Normal (unmarked) sections run at this rate; "
                    "marked sections still run at their own marker speed (the marker dominates). "
                    "Use this to crunch out the AI's natural slow pacing across the whole "
                    "recording. 2.0 is a good default that stays readable. Set to 1.0 (or omit) to "
                    "disable"),
             flag(
                 "no_overlay",
                 "Disable the red \"Nx SPEEDUP: label\" drawtext overlay on speedup sections. "
                 "Useful when the caller is already burning in its own captions (e.g. tazzik step "
                 "markers) during recording, so the tevo-reelcut overlay would just cover them up. "
                 "When set, the speedup still happens — only the drawtext caption is skipped"),
             option(
                 "max_width", Type::U32, "1280",
                 "Downscale output to this max width in pixels. Default 1280. Set to 0 to keep "
                 "original resolution. Wiki demos don't need 2546px wide video; 1280 encodes ~4x "
                 "faster and looks fine"),
         },
         {}});

    // app declares a positional manifest followed by named options. Its port default is "8798",
    // which differs from the ports given to voiceover and storyboard below.
    subs.push_back(
        {"app",
         "Unified Tevo Reelcut app: opens one Nimbrel tab with all three post-production phases "
         "(Review / Narrate / Publish) behind a phase selector. Takes a manifest like `storyboard` "
         "does. This is the recommended entrypoint — the standalone `storyboard` and `voiceover` "
         "subcommands still exist for direct launches but the unified app is what most users "
         "should use",
         {
             positional("manifest", Type::Path, kManifestPathHelp),
             option("port", Type::U16, "8798",
                    "HTTP server port. Defaults to 8798 for the unified app (8796 = voiceover, "
                    "8797 = storyboard)"),
             option("tab_name", Type::Text, "Tevo Reelcut", kTabNameHelp),
             optional("panel_id", Type::Text, kPanelPickHelp),
             flag("no_watch", "Disable the manifest file-watcher"),
             flag("no_open", kNoOpenHelp),
         },
         {}});

    // In voiceover, "--markers" is an optional Path with no default. This differs from process,
    // where the same long name is Text defaulting to the markers file.
    subs.push_back(
        {"voiceover",
         "Voiceover overlay: open a Nimbrel webview, narrate over the video, mux audio",
         {
             required("input", Type::Path, "Input video (typically the -fast.webm from `process`)"),
             optional("output", Type::Path,
                      "Output path. Default: <input-stem>-narrated.<ext> beside the input (beside "
                      "the file that /dev/stdin or /dev/fd/N leads to), or .mp4 (else .mkv) when "
                      "the input's container is not known to hold its picture with Opus (.mov, "
                      ".flv). The takes go beside it"),
             option("port", Type::U16, "8796", "HTTP server port for the voiceover UI"),
             option("tab_name", Type::Text, "Tevo Reelcut-Processing", kTabNameHelp),
             optional(
                 "panel_id", Type::Text,
                 "Nimbrel panel ID to host the tab. Defaults to the focused panel. Use this to "
                 "host the tab on a specific pane instead of whatever is currently focused"),
             optional("markers", Type::Path,
                      "Optional markers file from an earlier `tevo-reelcut process` run. When "
                      "present, the app shows a Speedup Timeline card with the source video "
                      "timeline, highlighted speedup regions, and summary stats (input vs output "
                      "duration, % saved)"),
             flag("no_open", kNoOpenHelp),
         },
         {}});

    // storyboard uses the same argument set as app: a manifest, port, tab name, panel, and the two
    // flags. Only the defaults and help texts differ.
    subs.push_back(
        {"storyboard",
         "Storyboard review: open a Nimbrel webview pointed at a clip manifest. Live-watches the "
         "manifest file by default so the UI updates as the demo script appends new clips",
         {
             positional("manifest", Type::Path, kManifestPathHelp),
             option("port", Type::U16, "8797",
                    "HTTP server port. Defaults to 8797 (storyboard); voiceover lives on 8796"),
             option("tab_name", Type::Text, "Storyboard", kTabNameHelp),
             optional("panel_id", Type::Text, kPanelPickHelp),
             flag("no_watch", "Disable the file-watcher (which by default polls the manifest every "
                              "500ms and live-updates the UI when it changes)"),
             flag("no_open", kNoOpenHelp),
         },
         {}});

    // manifest has no arguments of its own and four nested subcommands. Each of them takes the
    // manifest file as its first positional.
    subs.push_back(
        {"manifest",
         "Manifest CRUD: init / add / inspect / remove. Demo scripts call `manifest add` once per "
         "completed step",
         {},
         {
             {"init",
              "Create an empty manifest file",
              {positional("file", Type::Path), option("title", Type::Text, "Untitled")},
              {}},
             {"add",
              "Append a clip entry to the manifest. Auto-creates the file if it doesn't exist (so "
              "the demo script doesn't have to call `init` first)",
              {
                  positional("file", Type::Path),
                  required("id", Type::Text),
                  required("title", Type::Text),
                  optional("description", Type::Text),
                  optional("raw", Type::Path),
                  optional("fast", Type::Path),
                  optional("image", Type::Path),
                  optional("console_png", Type::Path),
                  list("speedups", "speedup",
                       "`SPEED:LABEL`, repeatable. e.g. `--speedup \"20:Exporting gerbers\"`"),
                  list("actions", "action", "Free-form bullet for the action log, repeatable"),
                  list("warnings", "warning", "Per-clip warning shown in the UI, repeatable"),
                  optional("narration", Type::Text,
                           "TTS narration script (the spoken text that was muxed into the clip's "
                           "audio track). Surfaced in the storyboard UI as a collapsible "
                           "disclosure, distinct from `--description` (which captures the demo "
                           "author's INTENT for the clip)"),
              },
              {}},
             {"inspect",
              "Print a human-readable summary of the manifest",
              {positional("file", Type::Path)},
              {}},
             {"remove",
              "Remove a clip by id (for re-shoots)",
              {positional("file", Type::Path), required("id", Type::Text)},
              {}},
         }});

    // Every argument of append-still is required except duration, a Float defaulting to "3".
    subs.push_back(
        {"append-still",
         "Append a still image (held for `--duration` seconds) to the end of a video. Used by demo "
         "workflows for data-heavy steps where a sped-up clip blurs through the actual exported "
         "values",
         {
             required("video", Type::Path, "Source video"),
             required("image", Type::Path, "Image to append (PNG, JPG, etc.)"),
             option("duration", Type::Float, "3", "How long to hold the still, in seconds"),
             required("output", Type::Path,
                      "Output path; its container must hold VP9 (.webm, .mkv, .mp4, ...)"),
         },
         {}});

    // The table types kind as plain text defaulting to "fast". The two values named in its help
    // are not limited by this declaration.
    subs.push_back({"concat",
                    "Concat all `--kind raw` or `--kind fast` clips from a manifest into a single "
                    "output webm and write the path back into the manifest's `final_<kind>_path` "
                    "field",
                    {
                        required("manifest", Type::Path, "Manifest to read clips from"),
                        required("output", Type::Path, "Output webm"),
                        option("kind", Type::Text, "fast",
                               "`raw` or `fast` — which path on each clip to concat"),
                    },
                    {}});

    // asset_type is plain text defaulting to "video"; the other values its help names are not
    // listed in the table.
    subs.push_back(
        {"publish",
         "Publish a final video to a wiki page (wraps tevo-wiki asset upload)",
         {
             required("input", Type::Path, "Final video to upload"),
             required("page", Type::Text,
                      "Wiki page ref like apps/tevo-desktop, skills/hespin, molecules/zentho"),
             optional("caption", Type::Text, "Caption shown next to the video on the wiki page"),
             option("asset_type", Type::Text, "video",
                    "Asset type. Default: video. Other valid: hero_image, screenshot"),
         },
         {}});

    // The top-level eval takes the code as a positional, with a U16 port defaulting to "8796" and
    // a U64 timeout defaulting to "30".
    subs.push_back(
        {"eval",
         "Run a JavaScript snippet inside a running tevo-reelcut web UI and print the result. Uses "
         "the /eval hot-patch channel from the kestrin skill — works against voiceover, "
         "storyboard, and any future webapp subcommand without a rebuild",
         {
             positional(
                 "code", Type::Text,
                 "JavaScript snippet. Evaluated inside the UI as the body of an `async "
                 "function (ctx) { ... }`, so `await` works and `return` at the top level is "
                 "valid. `ctx` is the UI's `window.__appCtx`"),
             option("port", Type::U16, "8796",
                    "Port of the running tevo-reelcut web UI. Defaults to 8796 (voiceover). For "
                    "storyboard, pass `--port 8797`"),
             option("timeout", Type::U64, "30",
                    "Give up after N seconds waiting for the snippet's result"),
         },
         {}});

    // list takes no arguments and has no subcommands.
    subs.push_back({"list",
                    "List every running tevo-reelcut web UI (reads the instance registry in "
                    "`~/.tevo/tevo-reelcut/instances/`, filters out stale PIDs). Shows PID, port, "
                    "subcommand, title, age",
                    {},
                    {}});

    // ctrl is the only entry that has both its own argument and subcommands. The target positional
    // belongs to ctrl itself, and each action's arguments belong to that action. For example,
    // "call" declares method then path as two positionals in that order.
    subs.push_back(
        {"ctrl",
         "One-stop control surface for a running tevo-reelcut web UI. Target can be `latest`, a "
         "subcommand name (`voiceover`, `storyboard`), a port, `pid:<pid>`, or a bare pid. Actions "
         "include `state`, `console [--tail --since --follow]`, `eval <code>`, `shutdown`, and "
         "`call <METHOD> <PATH>`",
         {positional("target", Type::Text,
                     "Target instance: `latest`, a subcommand name (`voiceover`, `storyboard`), a "
                     "port number (e.g. `8796`), a bare pid, or `pid:<pid>`")},
         {
             {"state", "GET /state — print the target's current state JSON", {}, {}},
             {"console",
              "GET /console — print the in-app log buffer",
              {
                  optional("tail", Type::Size, "Only print the last N messages"),
                  optional("since", Type::U64,
                           "Only print messages whose `seq` is strictly greater than this"),
                  flag("follow", "Long-poll the console endpoint and stream new messages as they "
                                 "arrive (blocks until Ctrl-C)"),
              },
              {}},
             {"eval",
              "POST /eval + poll result — run a JS snippet in the target UI",
              {positional("code", Type::Text), option("timeout", Type::U64, "30")},
              {}},
             {"shutdown", "POST /shutdown — exit the target instance cleanly", {}, {}},
             {"call",
              "Raw HTTP call against an app-specific endpoint (GET/POST/ PUT/DELETE). Use for "
              "handlers not covered by the built-in actions above (e.g. voiceover's "
              "/start-recording)",
              {positional("method", Type::Text), positional("path", Type::Text),
               optional("body", Type::Text, "Optional JSON request body")},
              {}},
         }});

    // install is the last entry, so it is the last subcommand listed.
    subs.push_back(
        {"install", "Deploy the embedded SKILL.md to ~/.claude/skills/tevo-reelcut/", {}, {}});
    return root;
}

} // namespace reelcut::cli_internal

namespace reelcut {
namespace {

using namespace cli_internal;

// Converts one CommandDef and, recursively, its subcommands into the public DeclaredCommand form.
// kTypeNames is indexed by Type's underlying value, so its order must match enum Type exactly:
// Text is 0 and maps to "text", and Float is 6 and maps to "float". A new Type needs a name at the
// same position.
DeclaredCommand declared(const CommandDef& def) {
    static constexpr const char* kTypeNames[] = {"text", "path", "u16",  "u32",
                                                 "u64",  "size", "float"};
    DeclaredCommand out{def.name, {}, {}};
    for (const auto& arg : def.args) {
        // Only Option and List count as taking a value here; Flag, Positional and Trailing all
        // give false.
        const bool takes_value = arg.kind == Kind::Option || arg.kind == Kind::List;
        // DeclaredArgument fields in order are long name, display text, type name, positional,
        // trailing, takes_value and required. For example, option("max_width", U32, "1280") yields
        // "max-width", "--max-width <MAX_WIDTH>", "u32", false, false, true, false. Defaults and
        // help texts are not carried over.
        out.arguments.push_back(DeclaredArgument{
            arg.long_name, arg.display(),
            arg.kind == Kind::Flag ? "flag" : kTypeNames[static_cast<int>(arg.type)],
            arg.positional(), arg.kind == Kind::Trailing, takes_value, arg.required});
    }
    // The recursion mirrors the subcommand tree. Here that tree is two levels deep, under mark,
    // manifest and ctrl.
    for (const auto& sub : def.subcommands) {
        out.subcommands.push_back(declared(sub));
    }
    return out;
}

} // namespace

// Builds a fresh table and converts it, so callers see the declaration without the cli_internal
// types.
DeclaredCommand declared_command_line() {
    return declared(build_cli());
}

} // namespace reelcut
