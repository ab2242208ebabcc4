// Scratch files beside their targets: their names, their locks and sweeps, how they are placed,
// and how a link target is found.
#include "file_io.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ScratchNames, PartialNamesKeepTheExtensionAndFitTheNameLimit) {
    const std::string two_byte = "\xC3\xA9"; // é
    struct Case {
        std::string target;
        std::string starts_with;
        std::string ends_with;
    };
    const std::vector<Case> cases = {
        {"/d/take-1.webm", "/d/take-1.partial-", ".webm"},
        {"/d/no-extension", "/d/no-extension.partial-", ""},
        {"bare.mp4", "bare.partial-", ".mp4"},
        // The stem gives way, never the directory or the extension, and never mid-character.
        {"/d/" + std::string(250, 'n') + ".webm", "/d/nnnn", ".webm"},
        {"/d/" + std::string(201, 'n') +
             [&] {
                 std::string s;
                 for (int i = 0; i < 40; ++i) {
                     s += two_byte;
                 }
                 return s;
             }() +
             ".webm",
         "/d/nnnn", ".webm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string partial = partial_path_beside(c.target);
        EXPECT_TRUE(partial.starts_with(c.starts_with)) << partial;
        EXPECT_TRUE(partial.ends_with(c.ends_with)) << partial;
        const std::string name = fs::path(partial).filename().string();
        EXPECT_LE(name.size(), 255u) << partial;
        EXPECT_TRUE(is_scratch_name(name)) << name;
        const auto marker = name.find(".partial-");
        ASSERT_NE(marker, std::string::npos);
        // Whole characters before the marker: the last byte is no lead or inner byte of one.
        EXPECT_TRUE(marker == 0 || (static_cast<unsigned char>(name[marker - 1]) & 0x80) == 0 ||
                    name.substr(0, marker).ends_with(two_byte))
            << name;
    }
    EXPECT_NE(partial_path_beside("/d/a.webm"), partial_path_beside("/d/a.webm"));
}

TEST(ScratchNames, OnlyTaggedNamesAreScratchNames) {
    struct Case {
        std::string name;
        bool scratch;
    };
    const std::vector<Case> cases = {
        {"a.partial-1-0badcafe-3.webm", true},
        {"tevo-reelcut-concat-list-1-0badcafe-2.txt", true},
        {"a.partial-1-0badcafe.webm", false},
        {"a.partial-x-0badcafe-0.webm", false},
        {"a.partial.webm", false},
        {"tevo-reelcut-waveform-raw.png", false},
        {"demo-narrated-take-12-norm.webm", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_scratch_name(c.name), c.scratch) << c.name;
    }
}

// Whether a writer is alive is told by its lock alone, never by the pid in the name.
TEST(ScratchSweep, RemovesOnlyScratchFilesNobodyHoldsLocked) {
    TempDir dir;
    const pid_t gone = testing::ended_pid();
    const std::string unlocked = fmt::format("a.partial-{}-0badcafe-0.webm", gone);
    const std::string held = fmt::format("b.partial-{}-0badcafe-1.webm", gone);
    const std::string temp = fmt::format("tevo-reelcut-concat-list-{}-0badcafe-2.txt", gone);
    for (const std::string& name : {unlocked, held, temp, std::string("notes.partial.txt")}) {
        write_file(dir / name, "half");
    }
    fs::create_directory(dir / fmt::format("d.partial-{}-0badcafe-3", gone));
    fs::create_symlink(dir / held, dir / fmt::format("l.partial-{}-0badcafe-4.webm", gone));
    // A writer of another process holds its lock on its own open file description.
    const int holder = ::open((dir / held).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    ScratchFile mine = ScratchFile::beside(dir / "c.webm");
    ASSERT_TRUE(fs::exists(mine.path()));

    remove_abandoned_scratch({dir.path().string(), dir.path().string() + "/."});
    EXPECT_EQ(testing::names_in(dir.path()),
              (std::vector<std::string>{held, fs::path(mine.path()).filename().string(),
                                        fmt::format("d.partial-{}-0badcafe-3", gone),
                                        fmt::format("l.partial-{}-0badcafe-4.webm", gone),
                                        "notes.partial.txt"}));

    // A writer that is gone, however it went, has released its lock.
    ::close(holder);
    remove_abandoned_scratch({dir.path().string()});
    EXPECT_FALSE(fs::exists(dir / held));
    EXPECT_TRUE(fs::exists(mine.path()));
}

TEST(ScratchPlacement, AScratchFileIsRemovedUnlessPlaced) {
    TempDir dir;
    std::string path;
    {
        ScratchFile scratch = ScratchFile::beside(dir / "a.webm");
        path = scratch.path();
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        ScratchFile moved = std::move(scratch);
        EXPECT_EQ(moved.path(), path);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{});

    // A failed write leaves the target as it was and nothing beside it.
    write_file(dir / "a.webm", "earlier");
    ScratchFile scratch = ScratchFile::beside(dir / "a.webm");
    const Status failed = scratch.replace(dir / "a.webm", fail("write a.webm: disk full"));
    EXPECT_EQ(failed.error(), "write a.webm: disk full");
    EXPECT_EQ(read_file(dir / "a.webm"), "earlier");
    EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"a.webm"});
}

TEST(ScratchPlacement, PlaceIfFreeNeverReplacesAFile) {
    TempDir dir;
    ScratchFile first = ScratchFile::beside(dir / "take.webm");
    ScratchFile second = ScratchFile::beside(dir / "take.webm");
    write_file(first.path(), "first");
    write_file(second.path(), "second");
    auto placed = first.place_if_free(dir / "take.webm");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_TRUE(*placed);
    placed = second.place_if_free(dir / "take.webm");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_FALSE(*placed);
    EXPECT_EQ(read_file(dir / "take.webm"), "first");
    EXPECT_EQ(read_file(second.path()), "second");
    fs::remove(second.path());
    EXPECT_FALSE(second.place_if_free(dir / "other.webm"));
}

TEST(ScratchPlacement, ThroughLinksFindsTheFileALinkNames) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    write_file(dir / "sub/final.webm", "x");
    fs::create_symlink("sub/final.webm", dir / "one.webm");
    fs::create_symlink("one.webm", dir / "two.webm");
    fs::create_symlink("sub/not-yet.webm", dir / "dangling.webm");
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    EXPECT_EQ(through_links(dir / "two.webm"), dir / "sub/final.webm");
    EXPECT_EQ(through_links(dir / "dangling.webm"), dir / "sub/not-yet.webm");
    EXPECT_EQ(through_links(dir / "plain.webm"), dir / "plain.webm");
    EXPECT_EQ(through_links(dir / "loop-a"), dir / "loop-a");
    EXPECT_FALSE(path_exists(dir / "sub/final.webm" + std::string(1, '\0') + ".txt"));
}

} // namespace
} // namespace reelcut
