#include "main/dispatch.hpp"

#include "app/unified_app.hpp"
#include "ctrl/ctrl.hpp"
#include "ffmpeg/media_tools.hpp"
#include "ffmpeg/probe.hpp"
#include "file_io.hpp"
#include "interrupts.hpp"
#include "main/eval_command.hpp"
#include "main/finishing_commands.hpp"
#include "main/install.hpp"
#include "main/process_command.hpp"
#include "main/publish.hpp"
#include "main/recording_commands.hpp"
#include "storyboard/manifest_cli.hpp"
#include "storyboard/storyboard_app.hpp"
#include "terminal.hpp"
#include "text_format.hpp"
#include "voiceover/routes.hpp"
#include "voiceover/voiceover_app.hpp"

#include <fmt/format.h>

namespace reelcut {
namespace {

Status run_manifest(const ManifestAction& action) {
    if (const auto* init = std::get_if<ManifestInit>(&action)) {
        Status done = manifest_init(*init);
        if (done) {
            print_ok(fmt::format("manifest initialized at {} (title: {})", in_cyan(init->file),
                                 display_path(init->title)));
        }
        return done;
    }
    if (const auto* add = std::get_if<ManifestAdd>(&action)) {
        Status done = manifest_add(*add);
        if (done) {
            print_ok(fmt::format("added clip {} to {}", in_cyan(add->id), display_path(add->file)));
        }
        return done;
    }
    if (const auto* remove = std::get_if<ManifestRemove>(&action)) {
        Status done = manifest_remove(*remove);
        if (done) {
            print_ok(fmt::format("removed clip {} from {}", in_cyan(remove->id),
                                 display_path(remove->file)));
        }
        return done;
    }
    return manifest_inspect(std::get<ManifestInspect>(action));
}

// Checks the input (a regular file), resolves the output (beside the file that a descriptor's
// name leads to) and checks what its takes will hold, then runs the session; the path of its
// last raw take.
Result<std::string> run_voiceover_command(const VoiceoverArgs& args) {
    if (!path_exists(args.input)) {
        return fail(fmt::format(
            "input video not found: {}. Hint: produce it with `tevo-reelcut process` first.",
            display_path(args.input)));
    }
    // The timeline and every take read it anew: a pipe is refused before the server starts.
    const auto input = HeldFile::open_regular(args.input);
    if (!input) {
        return fail(input.error());
    }
    // The takes are named after the output and written beside it: beside the file that
    // /dev/fd/N leads to, never in /dev, and never beside a device or a pipe (/dev/stdout to
    // /dev/null would put them into /dev); so is a default output, beside the input's file.
    auto beside = args.output ? file_to_write_beside(*args.output, "the takes")
                              : path_to_write_beside(args.input, "the default output");
    if (!beside) {
        return fail(beside.error());
    }
    // Every take holds the input's picture and Opus: its container must hold both.
    const auto codecs = narrated_codecs(*input);
    VoiceoverOptions options{
        args.input,    args.output ? std::move(*beside) : default_narrated_output(*beside, codecs),
        args.port,     args.tab_name,
        args.panel_id, args.markers,
        args.no_open};
    // Saving the final take would replace the video it narrates, and every later take would be
    // muxed over narration.
    if (same_file(options.input, options.output)) {
        return fail(fmt::format("--output {} is the same file as --input {}: saving a take would "
                                "replace the video it narrates. Hint: choose another --output path",
                                display_path(options.output), display_path(options.input)));
    }
    if (codecs) {
        if (Status holds = check_takes_container(options.output, *codecs); !holds) {
            return fail(holds.error());
        }
    }
    // What the first finalize writes: found too long only by the rename after its mux.
    const TakeNames names = take_names(options.output);
    for (const std::string& name : {options.output, names.normalized_take(1)}) {
        if (Status fits = check_name_length(name, "give a shorter --output path"); !fits) {
            return fail(fits.error());
        }
    }
    print_info(fmt::format("{}starting voiceover server on port {}{}", ansi::cyan, args.port,
                           ansi::reset));
    return run_voiceover(std::move(options));
}

// A run that writes media: a Ctrl-C, Ctrl-\, SIGTERM or SIGHUP stops its tools, so it fails where
// it stands and removes what it was writing; it then ends with 128 + the signal, never with OK.
// A run that succeeded has put its output in place and said so: a signal that came too late to
// stop it changes nothing. What a killed run left in the temporary directory goes first; beside
// the output, the writer itself clears it.
template <class Run> int run_interruptible(Run&& run) {
    stop_programs_on_interrupt();
    remove_abandoned_scratch({system_temp_dir()});
    Status outcome = run();
    if (outcome) {
        return 0;
    }
    if (const int signal = interrupt_signal(); signal != 0) {
        print_error(fmt::format("interrupted by {}: stopped before finishing; nothing was left "
                                "half-written",
                                signal_name(signal)));
        return 128 + signal;
    }
    return error_tail(outcome.error());
}

} // namespace

int error_tail(const std::string& message) {
    print_error(message);
    if (auto at = message.find("Hint: "); at != std::string::npos) {
        print_hint(std::string_view(message).substr(at + 6));
    }
    return 1;
}

int dispatch(const Cli& cli) {
    const Commands& command = cli.command;
    Status outcome;
    if (std::holds_alternative<HealthCmd>(command)) {
        auto versions = health();
        if (!versions) {
            return error_tail(versions.error());
        }
        print_ok(fmt::format("ffmpeg {} + ffprobe {} ready.", versions->ffmpeg, versions->ffprobe));
    } else if (const auto* wrap = std::get_if<WrapArgs>(&command)) {
        return run_wrap(*wrap);
    } else if (const auto* mark = std::get_if<MarkAction>(&command)) {
        outcome = run_mark(*mark);
    } else if (const auto* inspect = std::get_if<InspectArgs>(&command)) {
        outcome = run_inspect(*inspect);
    } else if (const auto* process = std::get_if<ProcessArgs>(&command)) {
        return run_interruptible([&] { return run_process(*process); });
    } else if (const auto* app = std::get_if<AppArgs>(&command)) {
        print_info(fmt::format("{}starting tevo-reelcut app on port {}{}", ansi::cyan, app->port,
                               ansi::reset));
        outcome = run_app(
            {app->manifest, app->port, app->tab_name, app->panel_id, !app->no_watch, app->no_open});
        if (outcome) {
            print_ok("app session ended");
        }
    } else if (const auto* voiceover = std::get_if<VoiceoverArgs>(&command)) {
        auto saved = run_voiceover_command(*voiceover);
        if (!saved) {
            return error_tail(saved.error());
        }
        print_ok(fmt::format("narrated video saved to {}", in_cyan(display_path(*saved))));
    } else if (const auto* storyboard = std::get_if<StoryboardArgs>(&command)) {
        print_info(fmt::format("{}starting storyboard server on port {}{}", ansi::cyan,
                               storyboard->port, ansi::reset));
        outcome =
            run_storyboard({storyboard->manifest, storyboard->port, storyboard->tab_name,
                            storyboard->panel_id, !storyboard->no_watch, storyboard->no_open});
        if (outcome) {
            print_ok("storyboard session ended");
        }
    } else if (const auto* manifest = std::get_if<ManifestAction>(&command)) {
        outcome = run_manifest(*manifest);
    } else if (const auto* still = std::get_if<AppendStillArgs>(&command)) {
        return run_interruptible([&] { return run_append_still(*still); });
    } else if (const auto* concat = std::get_if<ConcatArgs>(&command)) {
        return run_interruptible([&] { return run_concat(*concat); });
    } else if (const auto* publish_args = std::get_if<PublishArgs>(&command)) {
        auto url = publish(*publish_args);
        if (!url) {
            return error_tail(url.error());
        }
        print_ok(fmt::format("uploaded to wiki: {}", in_cyan(*url)));
    } else if (std::holds_alternative<InstallCmd>(command)) {
        auto path = install_skill();
        if (!path) {
            return error_tail(path.error());
        }
        print_ok(fmt::format("SKILL.md deployed to {}", in_cyan(display_path(*path))));
    } else if (const auto* eval = std::get_if<EvalArgs>(&command)) {
        outcome = run_eval(*eval);
    } else if (std::holds_alternative<ListCmd>(command)) {
        outcome = run_list();
    } else {
        const auto& ctrl = std::get<CtrlArgs>(command);
        outcome = run_ctrl(ctrl.target, ctrl.action);
    }
    return outcome ? 0 : error_tail(outcome.error());
}

int run_command_line(const std::vector<std::string>& args) {
    auto outcome = parse_command_line(args);
    if (const auto* exit = std::get_if<ParserExit>(&outcome)) {
        write_fd(1, exit->out);
        write_fd(2, exit->err);
        return exit->status;
    }
    return dispatch(std::get<Cli>(outcome));
}

} // namespace reelcut
