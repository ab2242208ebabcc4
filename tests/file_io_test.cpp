// Scratch files beside their targets: their names, how they are made, their locks and sweeps,
// how they are placed, how a link target is found, and how a tool's message names held files.
#include "file_io.hpp"
#include "scratch_directory.hpp"
#include "support/test_support.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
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
    ScratchFile mine = ScratchFile::beside(dir / "c.webm").value();
    ASSERT_TRUE(fs::exists(mine.path()));
    // A directory of links that a killed run left, and one that this process is using.
    const std::string links = fmt::format("tevo-reelcut-card-{}-0badcafe-5", gone);
    fs::create_directory(dir / links);
    fs::create_symlink("/dev/fd/9", fs::path(dir / links) / "card.png");
    ScratchDirectory live = ScratchDirectory::create([&] {
                                return dir / fmt::format("tevo-reelcut-card-{}", scratch_tag());
                            }).value();
    ASSERT_TRUE(live.link("card.png", "/dev/fd/9"));

    remove_abandoned_scratch({dir.path().string(), dir.path().string() + "/."});
    std::vector<std::string> kept = {held,
                                     fs::path(mine.path()).filename().string(),
                                     fs::path(live.path()).filename().string(),
                                     fmt::format("d.partial-{}-0badcafe-3", gone),
                                     fmt::format("l.partial-{}-0badcafe-4.webm", gone),
                                     "notes.partial.txt"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(testing::names_in(dir.path()), kept);
    EXPECT_EQ(testing::names_in(live.path()), std::vector<std::string>{"card.png"});

    // A writer that is gone, however it went, has released its lock.
    ::close(holder);
    remove_abandoned_scratch({dir.path().string()});
    EXPECT_FALSE(fs::exists(dir / held));
    EXPECT_TRUE(fs::exists(mine.path()));
    // A directory goes with its value, the links in it first.
    const std::string live_path = live.path();
    live = ScratchDirectory();
    EXPECT_FALSE(fs::exists(fs::symlink_status(live_path)));
}

// Over NFS a lock belongs to the process: a sweep in one thread is granted the lock that another
// thread's live scratch file holds, and closing the sweep's descriptor releases it. The lock step
// stands in for NFS here, granting every lock it is asked for.
TEST(ScratchSweep, NeverOpensAScratchFileThisProcessHolds) {
    TempDir dir;
    ScratchFile mine = ScratchFile::beside(dir / "c.webm").value();
    ScratchFile moved = std::move(mine); // the value, not its address, is what stays live
    write_file(moved.path(), "being written");
    const std::string left =
        dir / fmt::format("a.partial-{}-0badcafe-0.webm", testing::ended_pid());
    write_file(left, "left by a killed run");
    struct stat own {};
    ASSERT_EQ(::stat(moved.path().c_str(), &own), 0);

    std::vector<ino_t> asked;
    set_sweep_lock_for_testing([&](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        asked.push_back(st.st_ino);
        return true;
    });
    std::thread sweep([&] { remove_abandoned_scratch({dir.path().string()}); });
    sweep.join();
    set_sweep_lock_for_testing({});

    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), own.st_ino), 0);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(read_file(moved.path()), "being written");
    // Still locked: no other open file description can take it.
    const UniqueFd other(::open(moved.path().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other.open());
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);

    // Once the value has gone, its file is nobody's: a later sweep of the same name takes it.
    const std::string path = moved.path();
    ASSERT_TRUE(moved.place_if_free(dir / "c.webm").value());
    EXPECT_TRUE(fs::exists(dir / "c.webm"));
    fs::rename(dir / "c.webm", path);
    remove_abandoned_scratch({dir.path().string()});
    EXPECT_FALSE(fs::exists(path));
}

// A scratch file is only ever this process's own: a name that is taken, by a file or by a link
// another user planted there, is never opened.
TEST(ScratchCreation, ATakenNameIsNeverWrittenThrough) {
    TempDir dir;
    const std::string victim = dir / "victim";
    write_file(victim, "precious");
    for (const char* name : {"planted-0", "planted-1"}) {
        fs::create_symlink(victim, dir / name);
    }
    const auto names_from = [&](std::vector<std::string> names) {
        return [names, next = std::size_t{0}]() mutable {
            return names[std::min(next++, names.size() - 1)];
        };
    };
    auto made =
        ScratchFile::create(names_from({dir / "planted-0", dir / "planted-1", dir / "mine"}));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path(), dir / "mine");
    ASSERT_TRUE(write_whole_file(made->path(), "scratch"));
    EXPECT_EQ(read_file(dir / "mine"), "scratch");

    // When every name is taken, nothing is made and nothing written.
    auto exhausted = ScratchFile::create(names_from({dir / "planted-1"}));
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(),
              "create scratch file in " + dir.path().string() + ": File exists (os error 17)");
    auto nowhere = ScratchFile::create(names_from({dir / "missing/scratch"}));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "create scratch file in " + dir.path().string() +
                                   "/missing: No such file or directory (os error 2)");

    // A writer that opens a scratch path anew never follows a link found there.
    fs::remove(dir / "mine");
    fs::create_symlink(victim, dir / "mine");
    EXPECT_EQ(write_whole_file(made->path(), "scratch").error(),
              "Too many levels of symbolic links (os error 40)");

    EXPECT_EQ(read_file(victim), "precious");
    for (const char* name : {"planted-0", "planted-1", "mine"}) {
        EXPECT_EQ(fs::read_symlink(dir / name), victim) << name;
    }
    EXPECT_EQ(testing::names_in(dir.path()),
              (std::vector<std::string>{"mine", "planted-0", "planted-1", "victim"}));
}

TEST(ScratchPlacement, AScratchFileIsRemovedUnlessPlaced) {
    TempDir dir;
    std::string path;
    {
        ScratchFile scratch = ScratchFile::beside(dir / "a.webm").value();
        path = scratch.path();
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        ScratchFile moved = std::move(scratch);
        EXPECT_EQ(moved.path(), path);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{});

    // A failed write leaves the target as it was and nothing beside it.
    write_file(dir / "a.webm", "earlier");
    ScratchFile scratch = ScratchFile::beside(dir / "a.webm").value();
    const Status failed = scratch.replace(dir / "a.webm", fail("write a.webm: disk full"));
    EXPECT_EQ(failed.error(), "write a.webm: disk full");
    EXPECT_EQ(read_file(dir / "a.webm"), "earlier");
    EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"a.webm"});
}

TEST(ScratchPlacement, PlaceIfFreeNeverReplacesAFile) {
    TempDir dir;
    ScratchFile first = ScratchFile::beside(dir / "take.webm").value();
    ScratchFile second = ScratchFile::beside(dir / "take.webm").value();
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

// Every link on the path is followed, a directory's included, as the kernel would follow it.
TEST(ScratchPlacement, ThroughLinksFindsTheFileALinkNames) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "sub/deeper");
    write_file(root / "sub/final.webm", "x");
    fs::create_symlink("sub/final.webm", root / "one.webm");
    fs::create_symlink("one.webm", root / "two.webm");
    fs::create_symlink("sub/not-yet.webm", root / "dangling.webm");
    fs::create_symlink("loop-b", root / "loop-a");
    fs::create_symlink("loop-a", root / "loop-b");
    fs::create_symlink("sub", root / "dir-link");
    fs::create_symlink("..", root / "sub/deeper/up");
    fs::create_symlink(root / "dir-link", root / "sub/absolute");
    write_file(root / "sub/plain-file", "");
    struct Case {
        std::string path;
        std::string found;
    };
    const std::vector<Case> cases = {
        {"two.webm", "sub/final.webm"},
        {"dangling.webm", "sub/not-yet.webm"},
        {"plain.webm", "plain.webm"},
        {"loop-a", "loop-a"},
        {"dir-link/final.webm", "sub/final.webm"},
        // ".." after a link leaves the directory the link led to, not the one it lies in.
        {"sub/deeper/up/../one.webm", "sub/final.webm"},
        {"sub/absolute/deeper/../final.webm", "sub/final.webm"},
        // The kernel stops at a file that is no directory, and so does the walk.
        {"dir-link/plain-file/../final.webm", "sub/plain-file/../final.webm"},
        {"dir-link/missing/../final.webm", "sub/missing/../final.webm"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(through_links(root / c.path).value_or("(refused)"), root / c.found) << c.path;
    }
    EXPECT_FALSE(path_exists((root / "sub/final.webm").string() + std::string(1, '\0') + ".txt"));
}

// A tool's message names the held files its run was handed as they were given, and nothing else:
// its text quotes the media too, and what other runs hold is no part of it. A name shows its
// control bytes as "?" and its invalid UTF-8 replaced, as the rest of the message does.
TEST(ToolMessages, NameOnlyTheHeldFilesTheirRunWasHanded) {
    TempDir dir;
    const std::string plain = dir / "take.webm";
    const std::string theirs_name = dir / "theirs.webm";
    const std::string escaping = dir / "\x1b]0;owned\x07take\x7f.webm";
    const std::string broken = dir / "take-\xff.webm";
    for (const std::string& name : {plain, theirs_name, escaping, broken}) {
        write_file(name, "x");
    }
    auto ours = HeldFile::open(plain);
    auto theirs = HeldFile::open(theirs_name);
    auto control = HeldFile::open(escaping);
    auto invalid = HeldFile::open(broken);
    int err = 0;
    std::string refusal;
    const HeldFile folder = HeldFile::open_directory(dir.path().string(), err, refusal);
    ASSERT_TRUE(ours && theirs && control && invalid && folder.is_open());
    const std::string o = ours->path();
    const std::string t = theirs->path();
    const std::string d = folder.path();

    struct Case {
        std::string text;
        std::vector<int> handed;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"Input #0, from 'file:" + o + "':",
         {ours->descriptor()},
         "Input #0, from '" + plain + "':"},
        {o + ": Invalid data", {ours->descriptor()}, plain + ": Invalid data"},
        {"file:" + d + "/o.partial.webm: No space left",
         {folder.descriptor()},
         (dir / "o.partial.webm") + ": No space left"},
        // Another run's held file, named in a title tag or anywhere else.
        {"title : " + o + " " + t, {ours->descriptor()}, "title : " + plain + " " + t},
        {"file:" + t + ": Invalid data", {ours->descriptor()}, "file:" + t + ": Invalid data"},
        {"file:" + o, {}, "file:" + o},
        // Digits that go on name another descriptor.
        {o + "0 " + o, {ours->descriptor()}, o + "0 " + plain},
        {"file:" + control->path() + ": Invalid data",
         {control->descriptor()},
         (dir / "?]0;owned?take?.webm") + ": Invalid data"},
        {invalid->path(), {invalid->descriptor()}, dir / "take-\xEF\xBF\xBD.webm"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(as_given(c.text, c.handed), c.shown) << c.text;
    }
}

} // namespace
} // namespace reelcut
