// install: the embedded skill document deployed into a home directory, through the built binary.
#include "assets.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace reelcut {
namespace {

using testing::read_file;
using testing::run_reelcut;
using testing::TempDir;
using testing::write_file;

// Each test gets its own empty home and working directory. dir and file are worked out from home
// when the fixture is built, and the expected messages are compared against them verbatim.
class Install : public ::testing::Test {
  protected:
    TempDir home;
    TempDir cwd; // where a wrongly relative target would land
    // Members are initialised in declaration order, so home must stay declared before dir, or dir
    // would be built from a TempDir that does not exist yet.
    std::string dir = home / ".claude/skills/tevo-reelcut";
    std::string file = dir + "/SKILL.md";

    // With a value, HOME is set in the child, even to an empty string. With nullopt, HOME is
    // removed from the child's environment, which is a different case from empty.
    CapturedOutput install(std::optional<std::string> home_value) {
        SpawnOptions options;
        options.cwd = cwd.path().string();
        if (home_value) {
            options.set_env.emplace_back("HOME", *home_value);
        } else {
            options.unset_env.push_back("HOME");
        }
        return run_reelcut({"install"}, options);
    }
};

TEST_F(Install, FreshHomeGetsTheDirectoryAndTheDocument) {
    auto run = install(home.path().string());
    ASSERT_EQ(run.status.code, 0) << run.err;
    EXPECT_EQ(run.out, "OK: SKILL.md deployed to " + file + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(file), assets::skill_md());
    // An empty working directory shows that the target was resolved under HOME and that nothing
    // landed at a relative path.
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST_F(Install, RunningAgainReplacesTheFileWithTheSameBytes) {
    // The first run makes the directory, so the longer file can be planted where the second run
    // must overwrite it.
    ASSERT_EQ(install(home.path().string()).status.code, 0);
    // An earlier, longer document must not leave a tail behind.
    write_file(file, std::string(assets::skill_md()) + "an older, longer version\n");
    const auto run = install(home.path().string());
    ASSERT_EQ(run.status.code, 0) << run.err;
    EXPECT_EQ(read_file(file), assets::skill_md());
    EXPECT_EQ(run.out, "OK: SKILL.md deployed to " + file + "\n");
}

TEST_F(Install, WithoutAUsableHomeNothingIsWritten) {
    // HOME is tried unset, empty, and as a path whose last byte is not UTF-8, and all three share
    // one message. The third path lies inside home, so the emptiness check below also proves it
    // was never created.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(home / "not-utf8-\xff")}) {
        const auto run = install(value);
        EXPECT_EQ(run.status.code, 1);
        EXPECT_EQ(run.err, "ERROR: HOME env var not set\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST_F(Install, SomethingInTheWayIsReportedWithItsPath) {
    std::filesystem::create_directories(home / ".claude");
    write_file(home / ".claude/skills", "a file where the skills directory belongs");
    auto run = install(home.path().string());
    EXPECT_EQ(run.status.code, 1);
    // The message names the directory being created, not the blocking file further up the path.
    EXPECT_EQ(run.err, "ERROR: create " + dir + ": Not a directory (os error 20)\n");
    EXPECT_EQ(run.out, "");

    // A directory in place of the file itself.
    std::filesystem::remove(home / ".claude/skills");
    // Now every directory can be made, so the failure moves to the write of SKILL.md itself.
    std::filesystem::create_directories(file);
    run = install(home.path().string());
    EXPECT_EQ(run.status.code, 1);
    EXPECT_EQ(run.err, "ERROR: write " + file + ": Is a directory (os error 21)\n");
}

// A failed install takes back the directories it made, and only those.
TEST_F(Install, AFailedInstallLeavesNoDirectoryItMade) {
    for (const bool had_claude : {false, true}) {
        SCOPED_TRACE(had_claude ? "with ~/.claude" : "in a fresh home");
        // A fresh home on each pass keeps the first pass's leftovers from hiding the second
        // pass's.
        TempDir fresh;
        if (had_claude) {
            std::filesystem::create_directory(fresh.path() / ".claude");
        }
        SpawnOptions options;
        options.cwd = cwd.path().string();
        options.set_env = {{"HOME", fresh.path().string()}};
        // With a room of 0, the write fails with File too large after the directories have been
        // made. That is the state the cleanup check below is tested against.
        const auto run = testing::run_reelcut_with_room(0, {"install"}, options);
        EXPECT_EQ(run.status.code, 1);
        EXPECT_EQ(run.err, "ERROR: write " + fresh / ".claude/skills/tevo-reelcut/SKILL.md" +
                               ": File too large (os error 27)\n");
        // Only what was there before remains: nothing, or a ~/.claude emptied of the skills tree
        // the run made.
        EXPECT_EQ(testing::names_in(fresh.path()),
                  had_claude ? std::vector<std::string>{".claude"} : std::vector<std::string>{});
        if (had_claude) {
            EXPECT_TRUE(std::filesystem::is_empty(fresh.path() / ".claude"));
        }
    }
}

TEST_F(Install, AnExistingDirectoryIsKeptWithItsOtherFiles) {
    std::filesystem::create_directories(dir);
    write_file(dir + "/notes.md", "kept");
    // A trailing slash on HOME must not show up as a doubled slash. The expected line uses file,
    // which is built from the path without the slash.
    const auto run = install(home.path().string() + "/");
    ASSERT_EQ(run.status.code, 0) << run.err;
    EXPECT_EQ(run.out, "OK: SKILL.md deployed to " + file + "\n");
    EXPECT_EQ(read_file(dir + "/notes.md"), "kept");
}

} // namespace
} // namespace reelcut
