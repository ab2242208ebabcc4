// What the program prints of a user's value (a label, a title, an id, a listing, the parser's
// echo), run end to end through the built binary: each control character reaches the terminal
// as "?", no value starts a line of its own, and the files written keep the value's bytes.
#include "markers.hpp"
#include "storyboard/manifest.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"
#include "text_format.hpp"
#include "webapp/registry.hpp"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace reelcut {
namespace {

using testing::lines_of;
using testing::run_reelcut;
using testing::TempDir;
using testing::write_file;

// A terminal's title command, a bell, a line of its own, and the one-byte CSI of C1.
const std::vector<std::string> kValues = {
    "t\x1b]0;owned\x07x",
    "x\r\nOK: fake",
    "x\xC2\x9B"
    "2Jy",
};

struct Setting {
    TempDir dir;
    std::string markers = dir / "markers.jsonl";
    std::string manifest = dir / "story.json";

    CapturedOutput run(const std::vector<std::string>& args) const {
        SpawnOptions options;
        options.set_env = {{"HOME", dir.path().string()}};
        options.unset_env = {"VIDEO_SPEEDUP_MARKERS"};
        return run_reelcut(args, options);
    }
};

struct LineCase {
    const char* name;
    // Runs the command that prints `value`, and returns what it printed and the value as it
    // should show there.
    std::function<std::pair<CapturedOutput, std::string>(Setting&, const std::string& value)> run;
    // What a file written by the command holds of `value`; nothing for a command that writes none.
    std::function<std::string(const Setting&)> kept;
};

std::string markers_with_label(const std::string& label) {
    return fmt::format(
        "{{\"action\":\"recording_start\",\"epoch\":1000.0}}\n"
        "{{\"action\":\"speedup_start\",\"epoch\":1000.5,\"speed\":4,\"label\":{}}}\n"
        "{{\"action\":\"speedup_end\",\"epoch\":1001.5}}\n",
        json_string(label));
}

std::string first_label(const Setting& s) {
    auto events = read_events(s.markers);
    return events && events->size() > 1 ? std::get<SpeedupStart>((*events)[1]).label : "(none)";
}

std::vector<LineCase> line_cases() {
    return {
        {"mark start --label",
         [](Setting& s, const std::string& v) {
             s.run({"mark", "init", "--file", s.markers});
             return std::pair(
                 s.run({"mark", "start", "--speed", "4", "--label", v, "--file", s.markers}),
                 display_path(v));
         },
         first_label},
        {"inspect",
         [](Setting& s, const std::string& v) {
             write_file(s.markers, markers_with_label(v));
             return std::pair(s.run({"inspect", "--file", s.markers}), display_path(v));
         },
         {}},
        {"manifest init --title",
         [](Setting& s, const std::string& v) {
             return std::pair(s.run({"manifest", "init", s.manifest, "--title", v}),
                              display_path(v));
         },
         [](const Setting& s) {
             auto m = load_manifest(s.manifest);
             return m ? m->title : "(unreadable)";
         }},
        {"manifest add --id",
         [](Setting& s, const std::string& v) {
             return std::pair(s.run({"manifest", "add", s.manifest, "--id", v, "--title", "Step"}),
                              display_path(v));
         },
         [](const Setting& s) {
             auto m = load_manifest(s.manifest);
             return m && !m->clips.empty() ? m->clips[0].id : "(none)";
         }},
        {"manifest inspect",
         [](Setting& s, const std::string& v) {
             s.run({"manifest", "init", s.manifest, "--title", v});
             s.run({"manifest", "add", s.manifest, "--id", v, "--title", v, "--speedup", "4:" + v});
             return std::pair(s.run({"manifest", "inspect", s.manifest}), display_path(v));
         },
         [](const Setting& s) {
             auto m = load_manifest(s.manifest);
             return m && !m->clips.empty() ? m->clips[0].title : "(none)";
         }},
        {"list",
         [](Setting& s, const std::string& v) {
             // A live server's entry: this test's own pid.
             const auto dir = s.dir.path() / ".tevo/tevo-reelcut/instances";
             std::filesystem::create_directories(dir);
             write_file(
                 dir / fmt::format("{}.json", ::getpid()),
                 render_instance_json(
                     InstanceInfo{v, v, static_cast<std::uint32_t>(::getpid()), 8796}, 1, "/"));
             return std::pair(s.run({"list"}), display_path(v));
         },
         {}},
        {"process segment listing",
         [](Setting& s, const std::string& v) {
             EXPECT_TRUE(testing::make_clip(s.dir / "rec.webm", testing::ClipSpec{.seconds = 2}));
             write_file(s.markers, markers_with_label(v));
             CapturedOutput r = s.run({"process", "--input", s.dir / "rec.webm", "--markers",
                                       s.markers, "--output", s.dir / "out.webm"});
             EXPECT_EQ(r.status.code, 0) << r.err;
             // Standard error holds the encode's progress, which redraws its line with "\r"
             // and its own colours, and names no label.
             EXPECT_EQ(r.err.find(v.substr(1)), std::string::npos) << r.err;
             r.err.clear();
             return std::pair(r, display_path(v));
         },
         {}},
        {"option echo of --speed",
         [](Setting& s, const std::string& v) {
             return std::pair(
                 s.run({"mark", "start", "--speed", v, "--label", "x"}),
                 fmt::format("error: invalid value '{}' for '--speed <SPEED>'", display_path(v)));
         },
         {}},
        {"option echo of --markers",
         [](Setting& s, const std::string& v) {
             // Not UTF-8: the parser refuses it and echoes it back.
             return std::pair(s.run({"process", "--input", "rec.webm", "--markers", v + "\xff"}),
                              fmt::format("error: invalid value '{}' for '--markers <MARKERS>'",
                                          display_path(v + "\xff")));
         },
         {}},
    };
}

TEST(TerminalLines, ShowEveryControlCharacterOfAValueAsAQuestionMark) {
    for (const LineCase& c : line_cases()) {
        for (const std::string& value : kValues) {
            SCOPED_TRACE(fmt::format("{} with {}", c.name, ::testing::PrintToString(value)));
            Setting setting;
            const auto [printed, shown] = c.run(setting, value);
            const std::string both = printed.out + printed.err;
            EXPECT_EQ(both.find_first_of("\x1b\x07\r"), std::string::npos) << both;
            EXPECT_EQ(both.find("\xC2\x9B"), std::string::npos) << both;
            EXPECT_NE(both.find(shown), std::string::npos) << both;
            for (const std::string& line : lines_of(both)) {
                EXPECT_FALSE(line.starts_with("OK: fake")) << both;
            }
            if (c.kept) {
                EXPECT_EQ(c.kept(setting), value);
            }
        }
    }
}

// A hint that shows a command quotes the name as a shell reads it back: pasted into bash, the
// command names the real file, while the line itself shows no control byte.
TEST(HintCommands, NameTheRealFileWhenPastedIntoBash) {
    for (const std::string& name : {std::string("s\x1b]0;x\x07\r\nOK: fake\xC2\x9B"),
                                    std::string("it's a $(dir)"), std::string("plain")}) {
        SCOPED_TRACE(::testing::PrintToString(name));
        Setting s;
        const std::filesystem::path odd = s.dir.path() / name;
        std::filesystem::create_directories(odd);
        ASSERT_TRUE(testing::make_clip(s.dir / "rec.webm", testing::ClipSpec{.seconds = 1}));
        ASSERT_EQ(s.run({"mark", "init", "--file", s.markers}).status.code, 0);
        const CapturedOutput r = s.run({"process", "--input", s.dir / "rec.webm", "--markers",
                                        s.markers, "--output", odd / "out.mov"});
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(r.err.find_first_of("\x1b\x07\r"), std::string::npos) << r.err;
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_TRUE(lines[0].starts_with("ERROR: " + display_path((odd / "out.mov").string())))
            << r.err;
        const std::string given = "Hint: give --output ";
        ASSERT_TRUE(lines[1].starts_with(given)) << r.err;
        SpawnOptions in_dir;
        in_dir.cwd = odd.string();
        const auto pasted = run_captured(
            "bash", {"-c", ": > " + lines[1].substr(given.size()) + " && ls -A"}, in_dir);
        ASSERT_TRUE(pasted && pasted->status.success()) << (pasted ? pasted->err : pasted.error());
        EXPECT_TRUE(std::filesystem::is_regular_file(odd / "out.webm")) << lines[1];
        EXPECT_EQ(pasted->out, "out.webm\n") << lines[1];
    }
}

} // namespace
} // namespace reelcut
