// Page servers stopped while ffmpeg writes: Ctrl-C to the terminal's process group, SIGTERM to the
// server alone, and GET "/shutdown", during a take's mux, its levelling and the app's concat.
// Real ffmpeg runs at the media's own pace (-re), so that each stop lands in the middle of a run.
#include "storyboard/manifest.hpp"
#include "support/clip_of.hpp"
#include "support/fake_tools.hpp"
#include "support/media_fixture.hpp"
#include "support/narration_media.hpp"
#include "support/paced_ffmpeg.hpp"
#include "support/webapp_fixture.hpp"

#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ClipSpec;
using testing::eventually;
using testing::FakeTools;
using testing::FixtureSettings;
using testing::HttpReply;
using testing::TempDir;
using testing::WebappFixture;

// How a case stops the server: `ctrl_c` signals the whole process group, `sigterm` signals only
// the server's pid, and `shutdown_route` asks over HTTP.
enum class Stop { ctrl_c, sigterm, shutdown_route };
// Which ffmpeg run is in progress when the stop comes: a take's mux, its levelling, or the app's
// concat of the manifest's clips.
enum class Step { mux, levelling, concat };

struct InterruptCase {
    Stop stop;
    Step step;
};

// Indexes the two arrays by the enums' values, so each array must stay in the enums' declaration
// order; for example {sigterm, levelling} gives "Sigterm" + "Levelling" = "SigtermLevelling".
std::string case_name(const ::testing::TestParamInfo<InterruptCase>& info) {
    static const char* const stops[] = {"CtrlC", "Sigterm", "ShutdownRoute"};
    static const char* const steps[] = {"Mux", "Levelling", "Concat"};
    return std::string(stops[static_cast<int>(info.param.stop)]) +
           steps[static_cast<int>(info.param.step)];
}

// Sends the case's stop and returns at once; waiting for the exit is left to the caller.
void stop_server(WebappFixture& server, Stop stop) {
    switch (stop) {
    // A negative pid makes kill() signal the process group whose id is the server's pid, so ffmpeg
    // gets SIGINT alongside the server.
    case Stop::ctrl_c: // the terminal signals its whole foreground group: ffmpeg too
        ::kill(-server.pid(), SIGINT);
        break;
    // Only the server is signalled here, so ending ffmpeg and removing its partial file are left
    // to the server itself.
    case Stop::sigterm:
        ::kill(server.pid(), SIGTERM);
        break;
    case Stop::shutdown_route:
        EXPECT_EQ(server.request("GET", "/shutdown").status, 200);
        break;
    }
}

// The app joins two such videos.
using ServerInterrupted = testing::NarrationMedia<InterruptCase>;

TEST_P(ServerInterrupted, LeavesOnlyWholeFilesAndNoRunningTool) {
    const InterruptCase c = GetParam();
    FakeTools tools;
    // Each step's word is one that appears in that step's ffmpeg arguments: "-shortest" for the
    // mux, "loudnorm" for the levelling, "concat" for the join.
    tools.add("ffmpeg", testing::ffmpeg_at_media_pace(c.step == Step::mux         ? "-shortest"
                                                      : c.step == Step::levelling ? "loudnorm"
                                                                                  : "concat"));
    std::unique_ptr<WebappFixture> server;
    std::string route;
    // A fragment of the scratch name the run under test writes into dir; finding it shows that
    // ffmpeg has begun writing.
    std::string partial_mark;
    const std::string input = dir / "demo-fast.webm";
    // The concat case builds a manifest of two clips, "a" and "b", each a copy of the same video,
    // and starts the app server in place of the voiceover server.
    if (c.step == Step::concat) {
        const std::string manifest = dir / "story.json";
        Manifest m = new_manifest("Interrupted");
        for (const char* id : {"a", "b"}) {
            const std::string clip = dir / fmt::format("{}-fast.webm", id);
            fs::copy_file(*media / "demo-fast.webm", clip);
            Clip added = testing::clip_of(id, id);
            added.fast_path = clip;
            m.clips.push_back(added);
        }
        ASSERT_TRUE(save_manifest(m, manifest));
        server = testing::app_server(manifest, {}, settings());
        route = "/concat";
        partial_mark = "interrupted-final-fast.partial-";
    } else {
        fs::copy_file(*media / "demo-fast.webm", input);
        server = testing::voiceover_server(input, {}, settings());
        const fs::path audio = server->home() / "project/audio";
        fs::create_directories(audio);
        fs::copy_file(*media / "narration.webm", audio / "narration.webm");
        // /finalize refuses to run until a narration is attached, so the narration is adopted
        // before the server is exercised.
        ASSERT_EQ(server->request("POST", "/adopt-latest-audio").status, 200);
        route = "/finalize";
        // The mux writes the raw take 1 and the levelling writes its "-norm" copy; the partial
        // name of each carries that take name.
        partial_mark = c.step == Step::mux ? "-take-1.partial-" : "-take-1-norm.partial-";
    }
    ASSERT_TRUE(server->ready()) << server->err();
    // Read before the stop, because the file must be gone once the server has exited.
    const fs::path registry = server->registry_file();
    ASSERT_TRUE(fs::exists(registry));

    HttpReply reply;
    // The request blocks until the run ends or is cut off, so it runs on a thread while the main
    // thread watches dir.
    std::thread client([&] { reply = server->request("POST", route); });
    // Polls for up to 30 s until a partial file with the mark appears, so that the stop lands
    // while ffmpeg is writing.
    const bool writing = eventually(
        [&] {
            for (const std::string& name : testing::names_in(dir.path())) {
                if (name.find(partial_mark) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(30));
    // EXPECT rather than ASSERT: returning early would destroy the joinable client thread, which
    // calls std::terminate.
    EXPECT_TRUE(writing) << server->err();
    stop_server(*server, c.stop);
    // Joined before waiting for the exit, so the client must have been answered before the server
    // ended.
    client.join();
    const auto exit = server->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(exit.has_value()) << server->err();

    // The waiting client was answered: a failed run, or a raw take without its levelled copy.
    if (c.step == Step::levelling) {
        // When levelling is stopped, the raw take is already whole, so the finalize still succeeds
        // and only reports that levelling failed.
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false)["normalizedOk"], false) << reply.body;
    } else {
        EXPECT_EQ(reply.status, 500) << reply.body << server->err();
    }
    // Both dir and TMPDIR are checked: no process may still name either one, and neither may keep
    // a scratch file after the stop.
    EXPECT_EQ(testing::processes_naming(dir.path().string()), std::vector<std::string>{});
    EXPECT_EQ(testing::processes_naming(temp.path().string()), std::vector<std::string>{});
    EXPECT_EQ(testing::scratch_files_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(testing::scratch_files_in(temp.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(registry));
    // A sanitizer report on stderr shows the server touched freed or shared state while stopping.
    EXPECT_EQ(server->err().find("Sanitizer"), std::string::npos) << server->err();

    // A concat stop must leave no joined video and no final path in the saved manifest; the take
    // checks below apply only to voiceover cases.
    if (c.step == Step::concat) {
        EXPECT_FALSE(fs::exists(dir / "interrupted-final-fast.webm"));
        auto manifest = load_manifest(dir / "story.json");
        ASSERT_TRUE(manifest);
        EXPECT_FALSE(manifest->final_fast_path.has_value());
        return;
    }
    // Every file under a take's name is a whole take: as long as the narration.
    std::vector<std::string> takes;
    for (const std::string& name : testing::names_in(dir.path())) {
        if (name.starts_with("demo-fast-narrated-take-")) {
            takes.push_back(name);
            // The tolerance accepts 5.85 s to 6.15 s, so a take cut short during its write fails
            // here.
            EXPECT_NEAR(testing::probed_seconds(dir / name), 6.0, 0.15) << name;
        }
    }
    // A mux stopped midway leaves no take at all; a stopped levelling leaves only the raw take 1.
    EXPECT_EQ(takes, c.step == Step::levelling
                         ? std::vector<std::string>{"demo-fast-narrated-take-1.webm"}
                         : std::vector<std::string>{});

    // A restart lists exactly those.
    auto again = testing::voiceover_server(input, {}, settings());
    // A fresh server on the same input builds its listing from the files on disk, so partial files
    // left behind would show up here.
    ASSERT_TRUE(again->ready()) << again->err();
    std::vector<std::string> labels;
    const json listed = json::parse(again->request("GET", "/takes").body);
    for (const json& take : listed["takes"]) {
        labels.push_back(take["label"]);
    }
    const std::vector<std::string> whole = c.step == Step::levelling
                                               ? std::vector<std::string>{"Original", "Take 1"}
                                               : std::vector<std::string>{"Original"};
    EXPECT_EQ(labels, whole);
}

// Nine cases, each of three stops during each of three runs.
INSTANTIATE_TEST_SUITE_P(EachStopDuringEachRun, ServerInterrupted,
                         ::testing::Values(InterruptCase{Stop::ctrl_c, Step::mux},
                                           InterruptCase{Stop::sigterm, Step::mux},
                                           InterruptCase{Stop::shutdown_route, Step::mux},
                                           InterruptCase{Stop::ctrl_c, Step::levelling},
                                           InterruptCase{Stop::sigterm, Step::levelling},
                                           InterruptCase{Stop::shutdown_route, Step::levelling},
                                           InterruptCase{Stop::ctrl_c, Step::concat},
                                           InterruptCase{Stop::sigterm, Step::concat},
                                           InterruptCase{Stop::shutdown_route, Step::concat}),
                         case_name);

// What a killed run left is removed by the next start, and only that: the partial files of a
// process that is still running are its own.
TEST(AbandonedScratch, ANewServerRemovesWhatAKilledOneLeft) {
    TempDir dir;
    TempDir temp;
    // The pid written into every planted name, so that only the lock on kept[0] tells that file
    // apart from the abandoned ones.
    const pid_t ended = testing::ended_pid();
    const std::vector<std::string> abandoned = {
        fmt::format("demo-narrated-take-3.partial-{}-0badcafe-0.webm", ended),
        fmt::format("demo-narrated.partial-{}-0badcafe-7.webm", ended)};
    // The first is still being written: its writer holds its lock, whatever its pid says here.
    const std::vector<std::string> kept = {
        fmt::format("demo-narrated-take-4.partial-{}-0badcafe-0.webm", ended),
        "demo-narrated-take-2.webm", "notes.partial.txt"};
    for (const auto& name : abandoned) {
        testing::write_file(dir / name, "half");
    }
    for (const auto& name : kept) {
        testing::write_file(dir / name, "mine");
    }
    // The lock is held until the test ends, so it is still held while the server starts and cleans
    // up.
    const UniqueFd live_writer = testing::hold_writer_lock(dir / kept[0]);
    // Carries the ended pid, so it must be removed; the waveform name below has no pid and must
    // stay.
    const std::string list = fmt::format("tevo-reelcut-concat-list-{}-0badcafe-2.txt", ended);
    testing::write_file(temp / list, "file 'x'\n");
    testing::write_file(temp / "tevo-reelcut-waveform-raw.png", "an old render");

    ASSERT_TRUE(testing::make_clip(dir / "demo.webm", ClipSpec{.seconds = 1}));
    FixtureSettings settings;
    // Points the server's temporary directory at temp, so its scratch files there are checked as
    // well.
    settings.env = {{"TMPDIR", temp.path().string()}};
    auto server = testing::voiceover_server(dir / "demo.webm", {}, settings);
    ASSERT_TRUE(server->ready()) << server->err();
    // The checks run right after ready(), so the cleanup must be finished by the time the server
    // answers.
    for (const auto& name : abandoned) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
    EXPECT_FALSE(fs::exists(temp / list));
    EXPECT_TRUE(fs::exists(temp / "tevo-reelcut-waveform-raw.png"));
}

} // namespace
} // namespace reelcut
