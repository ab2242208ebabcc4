// The unified app over real HTTP: `tevo-reelcut app` on manifests of generated clips, its routing
// between the storyboard and voiceover routes, how it starts (and refuses to), where its
// narration goes, and a narration session that follows a final video made while it runs.
#include "app/routes.hpp"
#include "app/unified_app.hpp"
#include "storyboard/manifest.hpp"
#include "support/clip_of.hpp"
#include "support/media_fixture.hpp"
#include "support/webapp_fixture.hpp"
#include "unique_fd.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::app_server;
using testing::clip_of;
using testing::ClipSpec;
using testing::eventually;
using testing::FixtureSettings;
using testing::HttpReply;
using testing::make_clip;
using testing::read_file;
using testing::run_reelcut;
using testing::TempDir;
using testing::WebappFixture;

// The exact body /voiceover/video sends while the manifest names no final video on disk. Three of
// these tests compare against it.
const std::string kNoFinalVideo = "no final video available — run POST /concat first";

// A manifest with only the two final-video paths set. Either path may be nullopt.
Manifest manifest_with_finals(std::optional<std::string> fast, std::optional<std::string> raw) {
    Manifest m = new_manifest("Finals");
    m.final_fast_path = std::move(fast);
    m.final_raw_path = std::move(raw);
    return m;
}

// narration_video takes final_fast_path when it is set, otherwise final_raw_path, otherwise
// "/nonexistent". narration_media writes "tevo-reelcut-narrated.webm" beside that input, and a
// bare name gives a bare output. The input "/" and the "/nonexistent" given when neither path is
// set both go to the scratch directory passed in, while "/final.webm" stays at the root.
TEST(NarrationMedia, FollowsTheFinalVideos) {
    struct Case {
        std::optional<std::string> fast, raw;
        std::string input, output;
    };
    const std::vector<Case> cases = {
        {"/v/final-fast.webm", "/v/raw/final-raw.webm", "/v/final-fast.webm",
         "/v/tevo-reelcut-narrated.webm"},
        {std::nullopt, "/v/raw/final-raw.webm", "/v/raw/final-raw.webm",
         "/v/raw/tevo-reelcut-narrated.webm"},
        // A bare name narrates into the current directory.
        {"final.webm", std::nullopt, "final.webm", "tevo-reelcut-narrated.webm"},
        {"/final.webm", std::nullopt, "/final.webm", "/tevo-reelcut-narrated.webm"},
        {"/", std::nullopt, "/", "/scratch/tevo-reelcut-narrated.webm"},
        {std::nullopt, std::nullopt, "/nonexistent", "/scratch/tevo-reelcut-narrated.webm"},
    };
    for (const Case& c : cases) {
        const VoiceoverMedia media =
            narration_media(narration_video(manifest_with_finals(c.fast, c.raw)), "/scratch");
        EXPECT_EQ(media.input, c.input) << c.fast.value_or("-") << " " << c.raw.value_or("-");
        EXPECT_EQ(media.output, c.output) << c.fast.value_or("-") << " " << c.raw.value_or("-");
    }
}

// A final video named through a descriptor (/proc/self/fd/N, where /dev/fd leads) is narrated
// beside the file it leads to, never into /proc; one deleted since has no directory, as the root.
TEST(NarrationMedia, BesideTheFileADescriptorLeadsTo) {
    // The file is named only as /proc/self/fd/N. The output has to follow that link to the file's
    // own directory, and the input is kept as the /proc name.
    TempDir dir;
    const std::string video = dir / "final-fast.webm";
    testing::write_file(video, "");
    // held keeps the descriptor open for the whole test, so the /proc link still exists after the
    // file itself is removed.
    const UniqueFd held(::open(video.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.open());
    const std::string named = fmt::format("/proc/self/fd/{}", held.get());
    // The link resolves to the real path, which can differ from dir.path() when a part of it is a
    // symlink, so the path is compared in canonical form.
    const std::string here = fs::canonical(dir.path()).string();
    EXPECT_EQ(narration_media(named, "/scratch").output, here + "/tevo-reelcut-narrated.webm");
    EXPECT_EQ(narration_media(named, "/scratch").input, named);
    fs::remove(video);
    // Once the file is removed, the link leads to no directory, and the output goes to the scratch
    // directory.
    EXPECT_EQ(narration_media(named, "/scratch").output, "/scratch/tevo-reelcut-narrated.webm");
}

// Two real fast clips and no final video, served by the app for the whole suite.
class AppRoutes : public ::testing::Test {
  protected:
    // One server is started for the whole suite and shared by each test in it. dir and server are
    // raw static pointers so that they live across tests, and TearDownTestSuite frees them.
    static void SetUpTestSuite() {
        dir = new TempDir;
        for (const char* name : {"a-fast.webm", "b-fast.webm"}) {
            ASSERT_TRUE(make_clip(*dir / name, ClipSpec{.seconds = 1}));
        }
        Manifest m = new_manifest("Route tour");
        Clip a = clip_of("a", "A");
        a.fast_path = *dir / "a-fast.webm";
        Clip b = clip_of("b", "B");
        b.fast_path = *dir / "b-fast.webm";
        m.clips = {a, b};
        ASSERT_TRUE(save_manifest(m, *dir / "story.json"));
        // release() hands ownership to the static pointer, and TearDownTestSuite deletes it.
        server = app_server(*dir / "story.json").release();
    }
    // The server is deleted before the directory its manifest and clips are in.
    static void TearDownTestSuite() {
        delete server;
        delete dir;
        server = nullptr;
        dir = nullptr;
    }
    // Every test in the suite needs the shared server up. err() shows the server's output when it
    // is not.
    void SetUp() override { ASSERT_TRUE(server->ready()) << server->err(); }

    static TempDir* dir;
    static WebappFixture* server;
};
TempDir* AppRoutes::dir = nullptr;
WebappFixture* AppRoutes::server = nullptr;

// /voiceover/state answers from the voiceover side (phase "idle"), and /state answers from the
// storyboard side with its clip count and title and no "phase".
TEST_F(AppRoutes, EachPathReachesItsHandler) {
    const json voiceover = json::parse(server->request("GET", "/voiceover/state").body);
    EXPECT_EQ(voiceover["phase"], "idle") << voiceover;
    const json storyboard = json::parse(server->request("GET", "/state").body);
    EXPECT_EQ(storyboard["clipCount"], 2) << storyboard;
    EXPECT_EQ(storyboard["title"], "Route tour");
    EXPECT_FALSE(storyboard.contains("phase"));

    // Declined by the voiceover routes, never tried as storyboard routes.
    struct Declined {
        std::string method, target;
    };
    // Covers a wrong method on a voiceover route, paths that only start like "/voiceover", and
    // storyboard route names under /voiceover. Each has to get 404 "not found" and not a
    // storyboard answer such as the one POST /concat gives.
    for (const Declined& d : std::vector<Declined>{{"POST", "/voiceover/video"},
                                                   {"HEAD", "/voiceover/video"},
                                                   {"GET", "/voiceover"},
                                                   {"GET", "/voiceover?v=1"},
                                                   {"GET", "/voiceoverx"},
                                                   {"GET", "/voiceoverstate"},
                                                   {"GET", "/voiceover/manifest"},
                                                   {"POST", "/voiceover/concat"}}) {
        const HttpReply reply = server->request(d.method, d.target);
        EXPECT_EQ(reply.status, 404) << d.method << " " << d.target;
        // A HEAD reply carries no body, so only its status is checked.
        if (d.method != "HEAD") {
            EXPECT_EQ(reply.body, "not found") << d.method << " " << d.target;
        }
    }

    // The page has to contain the narration phase element and must not contain the EVAL_CLIENT
    // placeholder. The favicon has to match the file in the source tree byte for byte.
    const HttpReply page = server->request("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"phase-narrate\""), std::string::npos);
    EXPECT_EQ(page.body.find("<!-- EVAL_CLIENT -->"), std::string::npos);
    EXPECT_EQ(server->request("GET", "/favicon.svg").body,
              read_file(fs::path(REELCUT_SOURCE_DIR) / "assets/app-icon.svg"));
}

// Relies on no concat having run yet on the shared server. At the end the joined file is removed,
// so the route answers as it did before.
TEST_F(AppRoutes, TheNarrationVideoIsServedOnceAConcatMadeIt) {
    const HttpReply before = server->request("GET", "/voiceover/video");
    EXPECT_EQ(before.status, 404);
    EXPECT_EQ(before.body, kNoFinalVideo);
    EXPECT_EQ(before.header("Content-Type"), "text/plain; charset=UTF-8");

    // POST /concat joins the suite's two fast clips, and its JSON reply names the joined file
    // under "path".
    const HttpReply joined = server->request("POST", "/concat");
    ASSERT_EQ(joined.status, 200) << joined.body;
    const std::string final_video = json::parse(joined.body)["path"];
    const std::string bytes = read_file(final_video);

    const HttpReply whole = server->request("GET", "/voiceover/video");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.header("Content-Type"), "video/webm");
    // The range is inclusive, so bytes=4-9 is six bytes from offset 4. The reply is 206 and
    // carries the full size in Content-Range.
    const HttpReply part = server->request("GET", "/voiceover/video", "", {{"Range", "bytes=4-9"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, bytes.substr(4, 6));
    EXPECT_EQ(part.header("Content-Range"), "bytes 4-9/" + std::to_string(bytes.size()));

    // Follows the manifest: gone from disk, gone from the route.
    fs::remove(final_video);
    EXPECT_EQ(server->request("GET", "/voiceover/video").body, kNoFinalVideo);
}

// One start-up case: which final videos exist, how they are named, and where the voiceover input
// and the takes are expected to be.
struct StartCase {
    std::string name;
    std::optional<std::string> fast, raw; // relative to the test directory unless absolute
    bool bare = false;                    // the final video as a bare name, the app run inside
    std::string narrated_over;            // the voiceover's input, "" for "/nonexistent"
    std::string takes_in;                 // "dir", "cwd" or "tmp"
};

// Lets gtest show the case name in messages in place of the struct's bytes.
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class AppStart : public ::testing::TestWithParam<StartCase> {};

// Where the takes go shows in the take listing: a take left in that directory is listed.
TEST_P(AppStart, NarratesOverTheChosenVideoIntoItsDirectory) {
    // Builds the case in two fresh directories: dir holds the manifest and finals, and tmp stands
    // in as TMPDIR.
    const StartCase& c = GetParam();
    TempDir dir, tmp;
    fs::create_directories(dir.path() / "finals");
    // Writes the final video under finals and returns the name the manifest will hold: the bare
    // name, or the absolute path.
    const auto place = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
        if (!name) {
            return std::nullopt;
        }
        testing::write_file(dir.path() / "finals" / *name, "video");
        return c.bare ? *name : dir / ("finals/" + *name);
    };
    Manifest m = new_manifest("");
    m.final_fast_path = place(c.fast);
    m.final_raw_path = place(c.raw);
    ASSERT_TRUE(save_manifest(m, dir / "story.json"));
    // A take numbered 7 is planted where the takes are expected. Only there is it listed, which
    // shows where the app puts its takes.
    const fs::path takes_dir = c.takes_in == "tmp" ? tmp.path() : dir.path() / "finals";
    testing::write_file(takes_dir / "tevo-reelcut-narrated-take-7.webm", "");

    FixtureSettings settings;
    // With TMPDIR pointed at tmp, the "tmp" case can look for the take in this test's own
    // directory.
    settings.env = {{"TMPDIR", tmp.path().string()}};
    if (c.bare) {
        // With a bare name, the app runs inside finals, so the name resolves there.
        settings.cwd = dir.path() / "finals";
    }
    auto server = app_server(dir / "story.json", {}, settings);
    ASSERT_TRUE(server->ready()) << server->err();
    const json takes = json::parse(server->request("GET", "/voiceover/takes").body)["takes"];
    // Exactly two entries: first the video narrated over, then the planted take.
    ASSERT_EQ(takes.size(), 2u) << takes;
    const std::string input = c.narrated_over.empty() ? "/nonexistent"
                              : c.bare                ? c.narrated_over
                                                      : dir / ("finals/" + c.narrated_over);
    EXPECT_EQ(takes[0]["path"], input);
    // In the bare case the takes go to the current directory, and the listing names the take with
    // a "./" prefix.
    const std::string take = c.takes_in == "cwd"
                                 ? "./tevo-reelcut-narrated-take-7.webm"
                                 : (takes_dir / "tevo-reelcut-narrated-take-7.webm").string();
    EXPECT_EQ(takes[1]["path"], take);

    // An empty title gives the app's own name.
    const json registered = json::parse(read_file(server->registry_file()));
    // The registry entry uses the app's own name for an empty title, while /state still reports
    // the empty title.
    EXPECT_EQ(registered["title"], "Tevo Reelcut");
    EXPECT_EQ(registered["subcommand"], "app");
    EXPECT_EQ(json::parse(server->request("GET", "/state").body)["title"], "");
}

// FastAndRaw shows the fast video is chosen over the raw one. OnlyRaw falls back to raw. BareName
// runs inside finals. None narrates over "/nonexistent" with its takes in TMPDIR.
INSTANTIATE_TEST_SUITE_P(
    Finals, AppStart,
    ::testing::Values(StartCase{"FastAndRaw", "fast.webm", "raw.webm", false, "fast.webm", "dir"},
                      StartCase{"OnlyRaw", std::nullopt, "raw.webm", false, "raw.webm", "dir"},
                      StartCase{"BareName", "fast.webm", std::nullopt, true, "fast.webm", "cwd"},
                      StartCase{"None", std::nullopt, std::nullopt, false, "", "tmp"}),
    [](const auto& info) { return info.param.name; });

// The "starting" line goes to stdout before the manifest is read, and the run then exits with
// status 1. "broken.json" has a number for its title, so it loads with a type error and not as a
// missing file.
TEST(AppStartFailure, NothingIsBoundOrRegistered) {
    TempDir dir;
    testing::write_file(dir.path() / "broken.json", "{\"title\": 3}");
    struct Case {
        std::string manifest;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir / "missing.json",
         "ERROR: manifest not found: " + (dir / "missing.json") +
             ". Hint: create one with `tevo-reelcut manifest init`, then add clips with "
             "`tevo-reelcut manifest add`.\nHint: create one with `tevo-reelcut manifest init`, "
             "then add clips with `tevo-reelcut manifest add`.\n"},
        {dir / "broken.json", ""},
    };
    SpawnOptions home;
    home.set_env = {{"HOME", dir.path().string()}};
    for (const Case& c : cases) {
        // A port free at that moment, so the expected "starting" line can be compared in full.
        const std::uint16_t port = testing::free_port();
        const auto r =
            run_reelcut({"app", c.manifest, "--no-open", "--port", std::to_string(port)}, home);
        EXPECT_EQ(r.status.code, 1) << c.manifest;
        EXPECT_EQ(r.out, "starting tevo-reelcut app on port " + std::to_string(port) + "\n");
        if (!c.error.empty()) {
            EXPECT_EQ(r.err, c.error);
        } else {
            // The manifest's own load error, not a generic one.
            EXPECT_EQ(r.err.find("manifest not found"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("invalid type"), std::string::npos) << r.err;
        }
        // HOME points at dir, so a registry entry would have appeared under dir/.tevo. Its absence
        // shows nothing was registered.
        EXPECT_FALSE(fs::exists(dir.path() / ".tevo")) << c.manifest;
    }
}

class AppWatch : public ::testing::TestWithParam<bool> {};

// With the watcher a clip added from the command line reaches the state and a broken manifest is
// reported under the app's name; without it nothing changes but what the server itself saves.
TEST_P(AppWatch, AddedClipsAndReloadFailures) {
    // true runs the app with its watcher, and false passes --no-watch.
    const bool watch = GetParam();
    TempDir dir;
    ASSERT_FALSE(testing::one_clip_manifest(dir.path(), "Watched").empty());
    auto server = app_server(dir / "story.json", watch ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"--no-watch"});
    ASSERT_TRUE(server->ready()) << server->err();
    const auto state = [&] { return json::parse(server->request("GET", "/state").body); };

    // The second clip reuses the path of the fast clip that one_clip_manifest left in dir.
    const auto added = run_reelcut({"manifest", "add", dir / "story.json", "--id", "b", "--title",
                                    "B", "--fast", dir / "a-fast.webm"});
    ASSERT_EQ(added.status.code, 0) << added.err;
    if (watch) {
        // eventually polls the state. One reload gives clipCount 2 and version 2.
        EXPECT_TRUE(eventually([&] { return state()["clipCount"] == 2; }));
        EXPECT_EQ(state()["version"], 2);
    } else {
        // Without the watcher, the state after the wait is exactly the one loaded at start.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(state(), (json{{"version", 1}, {"clipCount", 1}, {"title", "Watched"}}));
    }
    // The check after POST /concat is a bound, not an exact value: the server's save adds one to
    // the version, and with the watcher a reload of that saved file may add one more.
    const std::uint64_t before = state()["version"];
    ASSERT_EQ(server->request("POST", "/concat").status, 200);
    // The save raises the version; the watcher's reload of the saved file may already have raised
    // it once more.
    const std::uint64_t after = state()["version"];
    EXPECT_GE(after, before + 1);
    EXPECT_LE(after, before + (watch ? 2 : 1));

    // Invalid JSON is written over the manifest. Only the watcher reports it, on stderr, under the
    // "app:" prefix.
    testing::write_file(dir.path() / "story.json", "{ not json");
    if (watch) {
        EXPECT_TRUE(eventually([&] {
            return server->err().find("app: manifest reload failed: ") != std::string::npos;
        }));
    } else {
        // Without the watcher, no reload message may appear within the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(server->err().find("reload failed"), std::string::npos) << server->err();
    }
}

INSTANTIATE_TEST_SUITE_P(Watching, AppWatch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watch" : "NoWatch"; });

// A session started before any final video exists muxes over the one that POST "/concat" makes,
// beside it, without a restart.
TEST(AppNarration, FinalizeFollowsAFinalVideoMadeWhileRunning) {
    // The session is started before any final video exists, so its input begins as the path
    // narration_video gives when no final is set.
    TempDir dir;
    ASSERT_FALSE(testing::one_clip_manifest(dir.path(), "Narrated", 2).empty());
    FixtureSettings settings;
    settings.env = {{"TEVO_CLI_AUDIO_SECONDS", "2"}};
    auto server = app_server(dir / "story.json", {}, settings);
    ASSERT_TRUE(server->ready()) << server->err();

    ASSERT_EQ(server->request("POST", "/voiceover/start-recording").status, 200);
    const HttpReply stopped = server->request("POST", "/voiceover/stop-recording");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    // Nothing to narrate over yet.
    const HttpReply early = server->request("POST", "/voiceover/finalize");
    EXPECT_EQ(early.status, 500);
    EXPECT_NE(early.body.find("ffmpeg mux failed"), std::string::npos) << early.body;

    const HttpReply joined = server->request("POST", "/concat");
    ASSERT_EQ(joined.status, 200) << joined.body;
    const std::string final_video = json::parse(joined.body)["path"];
    // The second finalize runs on the same server after the concat. Take 1 is written beside the
    // final video, next to a "-norm" copy.
    const HttpReply done = server->request("POST", "/voiceover/finalize");
    ASSERT_EQ(done.status, 200) << done.body;
    const json reply = json::parse(done.body);
    const std::string take = dir / "tevo-reelcut-narrated-take-1.webm";
    EXPECT_EQ(reply["rawPath"], take);
    EXPECT_EQ(reply["normalizedPath"], dir / "tevo-reelcut-narrated-take-1-norm.webm");
    // The take must hold one video and one audio stream, with the final video's frame size.
    EXPECT_EQ(testing::stream_count(take, "video"), 1);
    EXPECT_EQ(testing::stream_count(take, "audio"), 1);
    EXPECT_EQ(testing::video_size(take), testing::video_size(final_video));
    const json takes = json::parse(server->request("GET", "/voiceover/takes").body)["takes"];
    // The takes listing now starts with the final video that the concat made.
    EXPECT_EQ(takes[0]["path"], final_video);
}

// A final cut joined from a screen recorder's H.264 clips into an .mp4 (`concat --output`): the
// app's takes are WebM, which holds no H.264, so a finalize is refused before ffmpeg muxes, naming
// the container, the codec and an output that holds both.
TEST(AppNarration, TakesWhoseContainerCannotHoldTheFinalVideoAreRefusedBeforeTheMux) {
    // The H.264 .mp4 is recorded as final_fast_path before the server starts.
    TempDir dir;
    const std::string final_video = dir / "final.mp4";
    ASSERT_TRUE(make_clip(final_video, ClipSpec{.seconds = 2, .codec = "libx264"}));
    const std::string manifest = testing::one_clip_manifest(dir.path(), "H264", 2);
    ASSERT_FALSE(manifest.empty());
    auto loaded = load_manifest(manifest);
    ASSERT_TRUE(loaded) << loaded.error();
    loaded->final_fast_path = final_video;
    ASSERT_TRUE(save_manifest(*loaded, manifest));
    FixtureSettings settings;
    settings.env = {{"TEVO_CLI_AUDIO_SECONDS", "2"}};
    auto server = app_server(manifest, {}, settings);
    ASSERT_TRUE(server->ready()) << server->err();

    ASSERT_EQ(server->request("POST", "/voiceover/start-recording").status, 200);
    ASSERT_EQ(server->request("POST", "/voiceover/stop-recording").status, 200);
    // The refusal has to come before any output exists. The error names the .webm output the takes
    // would use and suggests the .mp4 one.
    const HttpReply refused = server->request("POST", "/voiceover/finalize");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(json::parse(refused.body),
              (json{{"ok", false},
                    {"error", (dir / "tevo-reelcut-narrated.webm") +
                                  ": the WebM container holds no h264 video, which every take "
                                  "holds; nothing was written. Hint: give --output " +
                                  (dir / "tevo-reelcut-narrated.mp4")}}));
    // No file starting with "tevo-reelcut-narrated" may be left in dir.
    EXPECT_EQ(testing::files_starting_with(dir.path(), "tevo-reelcut-narrated"),
              std::vector<std::string>{});
}

// A join that the manifest could not record is not narrated over: the app's manifest stays the
// file's, so the narration video is still missing, and the reply says where the join went.
TEST(AppNarration, AJoinTheManifestCouldNotRecordIsNotNarratedOver) {
    // The manifest is made immutable so that the save after the join fails, while the join's own
    // output is still written.
    TempDir dir;
    const std::string manifest = testing::one_clip_manifest(dir.path(), "Unsaved");
    ASSERT_FALSE(manifest.empty());
    auto server = app_server(manifest);
    ASSERT_TRUE(server->ready()) << server->err();
    // The manifest as served before the join, to show afterwards that it is unchanged.
    const std::string before = server->request("GET", "/manifest").body;
    const testing::ImmutableFile immutable(manifest);
    // Setting the flag needs privileges that some systems do not grant, and then the test is
    // skipped.
    if (!immutable.set()) {
        GTEST_SKIP() << "chattr +i is refused here";
    }

    const HttpReply joined = server->request("POST", "/concat");
    EXPECT_EQ(joined.status, 500);
    const std::string error = json::parse(joined.body)["error"];
    const std::string output = dir / "unsaved-final-fast.webm";
    // The save's rename is refused, and the reply names where the joined video went.
    EXPECT_TRUE(error.starts_with("manifest save failed: rename ")) << error;
    EXPECT_NE(error.find("; the joined video was written to " + output +
                         ", but the manifest still names no final_fast_path. Hint: "),
              std::string::npos)
        << error;
    EXPECT_TRUE(fs::exists(output));
    // The served manifest, its version and the narration video route are all as they were before
    // the join.
    EXPECT_EQ(server->request("GET", "/manifest").body, before);
    EXPECT_EQ(json::parse(server->request("GET", "/state").body)["version"], 1);
    EXPECT_EQ(server->request("GET", "/voiceover/video").body, kNoFinalVideo);
}

} // namespace
} // namespace reelcut
