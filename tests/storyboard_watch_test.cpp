// Following the manifest file: the watcher's single check, and the running server's start and
// live reloads.
#include "storyboard/storyboard_app.hpp"
#include "support/clip_of.hpp"
#include "support/webapp_fixture.hpp"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::clip_of;
using testing::eventually;
using testing::storyboard_server;
using testing::TempDir;
using testing::WebappFixture;
using testing::write_file;

// Sets both the access and modification times to whole seconds, so each test controls the time the
// watcher compares; the ASSERT leaves only this helper on failure, and the failure is still
// recorded on the test.
void set_mtime(const std::string& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Builds a manifest with `clips` clips named c0 to c(n-1); for example, titled("Second", 2) holds
// c0 and c1, and both are labelled "Clip".
Manifest titled(const std::string& title, int clips) {
    Manifest manifest = new_manifest(title);
    for (int i = 0; i < clips; ++i) {
        manifest.clips.push_back(clip_of("c" + std::to_string(i), "Clip"));
    }
    return manifest;
}

// Each test starts from a saved "First" manifest with one clip at a fixed time, with the watcher
// seeded as though it had already loaded that file at version 1.
class ManifestWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(save_manifest(titled("First", 1), path));
        // The time is fixed before the stamp is taken, so later set_mtime calls are compared
        // against a known value.
        set_mtime(path, 1'700'000'000);
        watcher.manifest_path = path;
        watcher.last_seen_lock = std::make_shared<std::mutex>();
        // last_seen is taken from the file as it now stands, so the first check finds no change;
        // the file was just saved, so the stamp is expected to exist.
        watcher.last_seen = std::make_shared<FileStamp>(*file_stamp(path));
        watcher.manifest = std::make_shared<SharedManifest>(*load_manifest(path));
        watcher.version = std::make_shared<VersionCounter>(1);
    }

    // One check, with what it printed on standard error.
    std::pair<bool, std::string> check() {
        ::testing::internal::CaptureStderr();
        // Returns true only when a new manifest was loaded.
        const bool reloaded = check_storyboard_manifest(watcher);
        return {reloaded, ::testing::internal::GetCapturedStderr()};
    }
    std::string title() const { return watcher.manifest->value.title; }

    TempDir dir;
    // Members are initialised in declaration order, so dir has to stay declared above path, which
    // is built from it.
    std::string path = dir / "story.json";
    ManifestWatcher watcher;
};

TEST_F(ManifestWatch, AnyChangeOfTimeReloadsOnce) {
    // Nothing has changed since SetUp, so the check reports no reload and prints nothing.
    EXPECT_EQ(check(), std::make_pair(false, std::string()));

    ASSERT_TRUE(save_manifest(titled("Second", 2), path));
    set_mtime(path, 1'700'000'100);
    EXPECT_EQ(check(), std::make_pair(true, std::string()));
    EXPECT_EQ(title(), "Second");
    EXPECT_EQ(watcher.version->load(), 2u);
    // The stamp was taken in during the reload, so checking again without a change reports
    // nothing.
    EXPECT_FALSE(check().first);

    // An older time (a file restored from a backup) is a change too; same content reloads.
    set_mtime(path, 1'600'000'000);
    EXPECT_TRUE(check().first);
    // Each reload counts once: 1 at SetUp, 2 for "Second", 3 for the older time.
    EXPECT_EQ(watcher.version->load(), 3u);
}

// The clock's tick (4 ms on some kernels) can hold two saves; each save is a new file.
TEST_F(ManifestWatch, TwoSavesWithinOneTickOfTheClockAreBothSeen) {
    // Both saves carry the same time as SetUp, so the test expects the watcher to tell them apart
    // by something other than the modification time.
    for (const auto& [name, clips] : {std::pair{"Second", 2}, std::pair{"Third", 3}}) {
        ASSERT_TRUE(save_manifest(titled(name, clips), path));
        set_mtime(path, 1'700'000'000);
        EXPECT_EQ(check(), std::make_pair(true, std::string())) << name;
        EXPECT_EQ(title(), name);
    }
    // The same content again, of the same size, at the same time: still a new file.
    ASSERT_TRUE(save_manifest(titled("Third", 3), path));
    set_mtime(path, 1'700'000'000);
    EXPECT_TRUE(check().first);
    // The version advances once per reload: 1 at SetUp, then 2 and 3 in the loop, then 4 here.
    EXPECT_EQ(watcher.version->load(), 4u);
}

TEST_F(ManifestWatch, AnInvalidFileKeepsTheLastGoodManifestAndIsRetried) {
    // Truncated JSON that fails to parse.
    write_file(path, "{\"title\": \"Half");
    // Two attempts show that a failed reload is reported on each check, not only the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto [reloaded, err] = check();
        EXPECT_FALSE(reloaded);
        EXPECT_TRUE(err.starts_with("storyboard: manifest reload failed: parse " + path + ": "))
            << err;
        // Each failed check prints exactly one line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    EXPECT_EQ(title(), "First");
    // A failed reload leaves the version where it was.
    EXPECT_EQ(watcher.version->load(), 1u);

    // No set_mtime here: the save alone is expected to give the file a stamp that differs from the
    // last one seen.
    ASSERT_TRUE(save_manifest(titled("Fixed", 0), path));
    EXPECT_EQ(check(), std::make_pair(true, std::string()));
    EXPECT_EQ(title(), "Fixed");
    EXPECT_EQ(watcher.version->load(), 2u);
}

TEST_F(ManifestWatch, AMissingFileIsSkippedSilently) {
    fs::remove(path);
    // Missing file: no reload and no output, and the old manifest stays.
    EXPECT_EQ(check(), std::make_pair(false, std::string()));
    EXPECT_EQ(title(), "First");
    ASSERT_TRUE(save_manifest(titled("Back", 0), path));
    EXPECT_TRUE(check().first);
    EXPECT_EQ(title(), "Back");
}

json state_of(const WebappFixture& server) {
    // Gives an empty json on any non-200 reply instead of throwing, so eventually keeps polling
    // while the server is unavailable.
    const auto reply = server.request("GET", "/state");
    return reply.status == 200 ? json::parse(reply.body) : json();
}

TEST(StoryboardServer, RefusesToStartWithoutAReadableManifest) {
    TempDir dir;
    write_file(dir / "bad.json", "{\"title\": 3}");
    struct Case {
        std::string manifest;
        std::string error;
    };
    const Case cases[] = {
        {dir / "missing.json", "ERROR: manifest not found: " + dir / "missing.json" +
                                   ". Hint: create one with `tevo-reelcut manifest init`.\n"
                                   "Hint: create one with `tevo-reelcut manifest init`.\n"},
        {dir / "bad.json", "ERROR: parse " + dir / "bad.json" +
                               ": invalid type: integer `3`, expected a string at line 1 column "
                               "11\n"},
    };
    for (const Case& c : cases) {
        auto server = storyboard_server(c.manifest);
        // The server never reports ready for either a missing manifest or an invalid one.
        EXPECT_FALSE(server->ready());
        const auto status = server->wait_exit(std::chrono::seconds(5));
        ASSERT_TRUE(status);
        // Both failures end the process with exit code 1.
        EXPECT_EQ(status->code, 1);
        EXPECT_EQ(server->err(), c.error);
        // Nothing was bound or registered.
        EXPECT_EQ(server->out(),
                  "starting storyboard server on port " + std::to_string(server->port()) + "\n");
        EXPECT_FALSE(fs::exists(server->registry_file()));
    }
}

TEST(StoryboardServer, RegistersUnderTheManifestTitleOrStoryboard) {
    TempDir dir;
    for (const auto& [title, registered] :
         {std::pair<std::string, std::string>{"", "Storyboard"}, {"Launch demo", "Launch demo"}}) {
        ASSERT_TRUE(save_manifest(titled(title, 0), dir / "story.json"));
        auto server = storyboard_server(dir / "story.json");
        ASSERT_TRUE(server->ready()) << server->err();
        const json entry = json::parse(testing::read_file(server->registry_file()));
        EXPECT_EQ(entry["title"], registered);
        EXPECT_EQ(entry["subcommand"], "storyboard");
    }
}

TEST(StoryboardServer, FollowsTheFileWhileItRuns) {
    TempDir dir;
    const std::string path = dir / "story.json";
    ASSERT_TRUE(save_manifest(titled("Live", 1), path));
    auto server = storyboard_server(path);
    ASSERT_TRUE(server->ready()) << server->err();
    // The first load counts as version 1.
    EXPECT_EQ(state_of(*server)["version"], 1);

    // Touched without a change: one reload.
    set_mtime(path, 1'800'000'000);
    EXPECT_TRUE(eventually([&] { return state_of(*server)["version"] == 2; }));
    // Waiting 1.1 s gives any repeated reload time to show; the version must still be 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(state_of(*server)["version"], 2);

    // A half-written file: retried every tick, the last good manifest stays.
    write_file(path, "{\"title\": \"Li");
    // Counts failure messages; at least two means the broken file was retried rather than given up
    // on after one attempt.
    EXPECT_TRUE(eventually([&] {
        const std::string err = server->err();
        std::size_t count = 0;
        for (auto at = err.find("storyboard: manifest reload failed: parse ");
             at != std::string::npos; at = err.find("manifest reload failed", at + 1)) {
            ++count;
        }
        return count >= 2;
    }));
    // The last good state is served unchanged: version 2, one clip.
    EXPECT_EQ(state_of(*server), (json{{"version", 2}, {"clipCount", 1}, {"title", "Live"}}));

    ASSERT_TRUE(save_manifest(titled("Live", 3), path));
    EXPECT_TRUE(eventually([&] { return state_of(*server)["clipCount"] == 3; }));
    // The fixed file counts as the third load.
    EXPECT_EQ(state_of(*server)["version"], 3);

    // Gone for a while: silent, still serving; back with a new time: reloaded.
    const std::string err_before = server->err();
    fs::remove(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // While the file is gone nothing is printed, and the old manifest is still served.
    EXPECT_EQ(server->err(), err_before);
    EXPECT_EQ(state_of(*server)["clipCount"], 3);
    ASSERT_TRUE(save_manifest(titled("Live", 4), path));
    EXPECT_TRUE(eventually([&] { return state_of(*server)["clipCount"] == 4; }));
    // The returning file is the fourth load.
    EXPECT_EQ(state_of(*server)["version"], 4);
}

TEST(StoryboardServer, WithoutWatchingTheFileIsReadOnce) {
    TempDir dir;
    const std::string path = dir / "story.json";
    ASSERT_TRUE(save_manifest(titled("Fixed", 1), path));
    // With --no-watch, only the manifest read at startup is ever served.
    auto server = storyboard_server(path, {"--no-watch"});
    ASSERT_TRUE(server->ready()) << server->err();
    ASSERT_TRUE(save_manifest(titled("Fixed", 5), path));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // After 1.2 s the server still serves version 1 with one clip, although the file now holds
    // five.
    EXPECT_EQ(state_of(*server), (json{{"version", 1}, {"clipCount", 1}, {"title", "Fixed"}}));
}

} // namespace
} // namespace reelcut
