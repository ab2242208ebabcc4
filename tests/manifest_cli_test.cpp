// The `manifest` subcommand end to end: its files, OK lines, warnings and error messages.
#include "storyboard/manifest.hpp"
#include "storyboard/manifest_cli.hpp"
#include "support/clip_of.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace reelcut {
namespace {

using testing::clip_of;
using testing::read_file;
using testing::run_reelcut;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The manifest sits in out/, which does not exist at first, so the first write must create that
// directory.
class ManifestCommand : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "out/story.json";

    // Prepends the subcommand and runs from the temp directory, so relative paths resolve inside
    // it.
    CapturedOutput run(std::vector<std::string> args) {
        args.insert(args.begin(), "manifest");
        SpawnOptions options;
        options.cwd = dir.path().string();
        return run_reelcut(args, options);
    }
    // A failed load is recorded as a test failure and yields an empty Manifest, so the caller
    // keeps going instead of throwing on a bad access.
    Manifest load() {
        auto m = load_manifest(path);
        EXPECT_TRUE(m) << m.error();
        return m ? *m : Manifest{};
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& clip : load().clips) {
            out.push_back(clip.id);
        }
        return out;
    }
};

TEST_F(ManifestCommand, AddCreatesTheFileAndReplacesClipsInPlace) {
    auto out = run({"add", path, "--id", "one", "--title", "First"});
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "OK: added clip one to " + path + "\n");
    // A manifest that add creates without a title gets the title "Untitled".
    EXPECT_EQ(load().title, "Untitled");

    ASSERT_EQ(run({"add", path, "--id", "two", "--title", "Second", "--description", "old",
                   "--narration", "spoken"})
                  .status.code,
              0);
    ASSERT_EQ(run({"add", path, "--id", "three", "--title", "Third"}).status.code, 0);
    // Give the old clip a poster, as the review page does; re-adding drops it with the rest.
    Manifest m = load();
    // The poster is set straight on the file, since add has no poster flag.
    m.clips[1].poster_path = "poster.jpg";
    ASSERT_TRUE(save_manifest(m, path));

    ASSERT_EQ(run({"add", path, "--id", "two", "--title", "Second again"}).status.code, 0);
    // The re-added id keeps its place in the order instead of moving to the end.
    EXPECT_EQ(ids(), (std::vector<std::string>{"one", "two", "three"}));
    const Clip replaced = load().clips[1];
    EXPECT_EQ(replaced.title, "Second again");
    // Replacing swaps the whole clip: the description, poster and narration of the earlier clip
    // are gone, not merged.
    EXPECT_FALSE(replaced.description);
    EXPECT_FALSE(replaced.poster_path);
    EXPECT_FALSE(replaced.narration);
}

TEST_F(ManifestCommand, AddKeepsEveryValueInOrderAndNotesMissingPaths) {
    write_file(dir / "raw.webm", "");
    auto out = run({"add",           path,
                    "--id",          "c",
                    "--title",       "T",
                    "--raw",         "raw.webm",
                    "--fast",        "gone/fast.webm",
                    "--image",       "shot.png",
                    "--console-png", dir / "con.png",
                    "--speedup",     "20:Exporting",
                    "--speedup",     "+007:a:b",
                    "--speedup",     "3:",
                    "--action",      "a1",
                    "--action",      "a2",
                    "--warning",     "w1"});
    ASSERT_EQ(out.status.code, 0) << out.err;
    const Clip clip = load().clips.at(0);
    // raw.webm exists, so it draws no warning; the other three paths are missing.
    EXPECT_EQ(clip.raw_path, "raw.webm"); // stored as given, relative
    // A leading plus and leading zeros are accepted, and only the first colon splits, so "a:b"
    // stays one label. An empty label is allowed.
    EXPECT_EQ(format_speedup_events(clip.speedup_events),
              (std::vector<std::string>{"20x:Exporting", "7x:a:b", "3x:"}));
    EXPECT_EQ(clip.actions, (std::vector<std::string>{"a1", "a2"}));
    // The user's warning comes first, then one warning per missing path in the order fast, image,
    // console-png, each quoted as given.
    EXPECT_EQ(clip.warnings,
              (std::vector<std::string>{"w1", "fast path not found on disk: gone/fast.webm",
                                        "image path not found on disk: shot.png",
                                        "console-png path not found on disk: " + dir / "con.png"}));
}

TEST_F(ManifestCommand, ConcurrentAddsKeepEveryClipAndLeaveOnlyTheManifest) {
    // Demo scripts run in parallel; each add reads, changes and rewrites the whole file. Half of
    // them reach the directory through a link: the lock is the directory's, not its name's.
    fs::create_directories(dir / "out");
    fs::create_directory_symlink(dir / "out", dir / "link");
    // Each thread writes only its own slot of codes, so the vector needs no lock.
    std::vector<std::thread> writers;
    std::vector<int> codes(40, -1);
    for (std::size_t k = 0; k < codes.size(); ++k) {
        writers.emplace_back([&, k] {
            // Even indexes use the direct path, and odd ones go through the symlinked directory.
            const std::string file = k % 2 == 0 ? path : dir / "link/story.json";
            codes[k] =
                run({"add", file, "--id", "clip" + std::to_string(k), "--title", "t"}).status.code;
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(codes, std::vector<int>(codes.size(), 0));
    // There is one clip per writer, so a lost read-modify-write would show as fewer than 40 clips.
    EXPECT_EQ(load().clips.size(), codes.size());
    // No lock file or scratch file is left behind.
    EXPECT_EQ(testing::names_in(dir / "out"), std::vector<std::string>{"story.json"});
}

TEST_F(ManifestCommand, NoActionLeavesAFileBesideTheManifest) {
    Manifest m = new_manifest("t");
    m.clips.push_back(clip_of("a", "x"));
    ASSERT_TRUE(save_manifest(m, path));
    const std::string bytes = read_file(path);
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Each case is refused for a different reason: a raw path that is not UTF-8, an unknown id,
    // init over an existing file, and a speed below 2. inspect succeeds but has nothing to write.
    const std::vector<Case> refused = {
        {{"add", path, "--id", "b", "--title", "B", "--raw", "bad\xff.webm"}, 1},
        {{"remove", path, "--id", "zz"}, 1},
        {{"init", path}, 1},
        {{"add", path, "--id", "b", "--title", "B", "--speedup", "1:x"}, 1},
        {{"inspect", path}, 0},
    };
    for (const auto& c : refused) {
        auto out = run(c.args);
        EXPECT_EQ(out.status.code, c.status) << c.args[0] << ": " << out.err;
        // After each case, the directory holds only the manifest and its bytes are unchanged.
        EXPECT_EQ(testing::names_in(dir / "out"), std::vector<std::string>{"story.json"})
            << c.args[0];
        EXPECT_EQ(read_file(path), bytes) << c.args[0];
    }
    // The same actions do write when they succeed. After adding b and removing a, only b remains,
    // and init makes a second file.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"add", path, "--id", "b", "--title", "B"},
                                               {"remove", path, "--id", "a"},
                                               {"init", dir / "out/other.json"}}) {
        auto out = run(args);
        EXPECT_EQ(out.status.code, 0) << args[0] << ": " << out.err;
    }
    EXPECT_EQ(testing::names_in(dir / "out"),
              (std::vector<std::string>{"other.json", "story.json"}));
    EXPECT_EQ(ids(), std::vector<std::string>{"b"});

    // A refused add of a new manifest takes back the directories it made for the lock.
    auto out = run({"add", dir / "new/deeper/story.json", "--id", "b", "--title", "B", "--raw",
                    "bad\xff.webm"});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.err, "ERROR: serialize manifest: path contains invalid UTF-8 characters\n");
    // Neither new nor new/deeper existed before the add, and both are removed.
    EXPECT_FALSE(fs::exists(dir / "new"));
    // A made directory that holds the new manifest stays, with nothing else in it.
    ASSERT_EQ(run({"add", dir / "new/deeper/story.json", "--id", "b", "--title", "B"}).status.code,
              0);
    EXPECT_EQ(testing::names_in(dir / "new/deeper"), std::vector<std::string>{"story.json"});
}

TEST_F(ManifestCommand, ALockThatCannotBeTakenChangesNoOutcome) {
    // Where earlier versions kept their lock file, something else: the actions do not care.
    fs::create_directories(path + ".lock");
    auto out = run({"add", path, "--id", "a", "--title", "A"});
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(ids(), std::vector<std::string>{"a"});
    // Called in-process here: a directory occupying the lock's path blocks neither remove nor
    // init.
    EXPECT_EQ(manifest_remove({path, "zz"}).error(), "no clip with id zz in manifest " + path);
    ASSERT_TRUE(manifest_remove({path, "a"}));
    EXPECT_TRUE(ids().empty());
    const std::string other = dir / "out/other.json";
    fs::create_directories(other + ".lock");
    ASSERT_TRUE(manifest_init({other, "t"}));
    EXPECT_EQ(load_manifest(other)->title, "t");
}

TEST_F(ManifestCommand, SpeedupValuesAreCheckedBeforeAnythingIsWritten) {
    struct Case {
        std::string value;
        std::string error;
    };
    // The range message carries this hint, and the command prints it again on its own line.
    const std::string range = ". Hint: anything above 100x looks like a glitch";
    // A value with no colon gets a format hint. Text before the first colon must be bare digits
    // with at most one leading plus, so a space, a minus, a second plus, a lone plus or a suffix
    // all count as not an integer.
    const std::vector<Case> cases = {
        {"20", "--speedup must be formatted as 'SPEED:LABEL', got 20. Hint: try '20:Exporting "
               "gerbers'"},
        {":label", "--speedup speed must be an integer, got "},
        {" 20:x", "--speedup speed must be an integer, got  20"},
        {"-5:x", "--speedup speed must be an integer, got -5"},
        {"++5:x", "--speedup speed must be an integer, got ++5"},
        {"+:x", "--speedup speed must be an integer, got +"},
        {"2x:x", "--speedup speed must be an integer, got 2x"},
        {"4294967296:x", "--speedup speed must be an integer, got 4294967296"},
        {"1:x", "--speedup speed must be in [2, 100], got 1" + range},
        {"101:x", "--speedup speed must be in [2, 100], got 101" + range},
        {"4294967295:x", "--speedup speed must be in [2, 100], got 4294967295" + range},
    };
    // 4294967295 is the largest std::uint32_t, so it parses and is then out of range. 4294967296
    // does not fit and is reported as not an integer.
    for (const auto& c : cases) {
        auto parsed = parse_speedup_arg(c.value);
        EXPECT_FALSE(parsed) << c.value;
        if (!parsed) {
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
    // Both bounds, 2 and 100, are inclusive, and leading zeros are read as decimal.
    for (const auto& [value, speed] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"2:x", 2}, {"100:x", 100}, {"0020:x", 20}}) {
        EXPECT_EQ(parse_speedup_arg(value).value().speed, speed) << value;
    }

    auto out = run(
        {"add", path, "--id", "c", "--title", "T", "--speedup", "5:ok", "--speedup", "500:bad"});
    // The first speedup is valid and the second is not, and the whole add is refused.
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.err, "ERROR: --speedup speed must be in [2, 100], got 500" + range +
                           "\nHint: anything above 100x looks like a glitch\n");
    EXPECT_FALSE(fs::exists(dir / "out")); // not even the directory or a lock file

    // A manifest that cannot be read is reported before a bad value, and stays as it was.
    fs::create_directory(dir / "out");
    write_file(path, "{");
    out = run({"add", path, "--id", "c", "--title", "T", "--speedup", "500:bad"});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.err,
              "ERROR: parse " + path + ": EOF while parsing an object at line 1 column 1\n");
    EXPECT_EQ(read_file(path), "{");
    // The failed read leaves no lock file beside the manifest.
    EXPECT_FALSE(fs::exists(path + ".lock"));
}

TEST_F(ManifestCommand, InitAndItsRefusals) {
    auto out = run({"init", path, "--title", "My demo"});
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "OK: manifest initialized at " + path + " (title: My demo)\n");
    // The file has two-space indentation, an empty clips array and no trailing newline.
    EXPECT_EQ(read_file(path), "{\n  \"title\": \"My demo\",\n  \"clips\": []\n}");

    const std::string refusal = ". Hint: delete it first, or use `manifest add` to append.";
    out = run({"init", path});
    EXPECT_EQ(out.status.code, 1);
    // The hint sits inside the message and is printed again on its own line.
    EXPECT_EQ(out.err, "ERROR: manifest already exists at " + path + refusal +
                           "\nHint: delete it first, or use `manifest add` to append.\n");
    fs::create_directory(dir / "adir");
    // A directory at the path counts as an existing manifest, and the refusal makes no lock file
    // beside it.
    EXPECT_EQ(manifest_init({dir / "adir", "t"}).error(),
              "manifest already exists at " + dir / "adir" + refusal);
    EXPECT_FALSE(fs::exists(dir / "adir.lock"));

    // Without --title the title is "Untitled", and the relative path lands in the working
    // directory.
    ASSERT_EQ(run({"init", "plain.json"}).status.code, 0);
    EXPECT_EQ(load_manifest(dir / "plain.json")->title, "Untitled");
}

TEST_F(ManifestCommand, RemoveDropsEveryClipWithTheIdAndOtherwiseTouchesNothing) {
    Manifest m = new_manifest("t");
    // The id a appears twice, and remove drops both copies.
    for (const char* id : {"a", "b", "a", "c"}) {
        m.clips.push_back(clip_of(id, "x"));
    }
    ASSERT_TRUE(save_manifest(m, path));

    auto out = run({"remove", path, "--id", "a"});
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "OK: removed clip a from " + path + "\n");
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c"}));

    const std::string before = read_file(path);
    // Stat before and after: the same bytes, the same modification time to the nanosecond and the
    // same inode show the file was neither rewritten nor replaced.
    struct stat st_before {};
    ::stat(path.c_str(), &st_before);
    EXPECT_EQ(manifest_remove({path, "zz"}).error(), "no clip with id zz in manifest " + path);
    struct stat st_after {};
    ::stat(path.c_str(), &st_after);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(st_before.st_mtim.tv_nsec, st_after.st_mtim.tv_nsec);
    EXPECT_EQ(st_before.st_ino, st_after.st_ino);

    const std::string missing = dir / "nowhere/story.json";
    EXPECT_EQ(manifest_remove({missing, "a"}).error(),
              "read " + missing + ": No such file or directory (os error 2)");
    // A missing manifest is reported with the OS error, and its directory is not created.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(ManifestCommand, InspectPrintsEveryKindOfLine) {
    write_file(dir / "raw.webm", "");
    Manifest m = new_manifest("Demo");
    Clip full = clip_of("intro", "Opening");
    // raw is absolute and exists, while fast is relative and missing, so inspect marks them ✓ and
    // ✗ missing.
    full.raw_path = dir / "raw.webm";
    full.fast_path = "missing.webm";
    full.speedup_events = {{20, "Exporting"}, {5, "Build"}};
    full.warnings = {"first", "second"};
    // The description, narration, actions, image and the second publish field are absent from the
    // expected output.
    full.description = "not shown";
    full.narration = "not shown";
    full.actions = {"not shown"};
    full.image_path = "not/shown.png";
    m.clips = {full, clip_of("plain", "Nothing else")};
    m.final_raw_path = "final-raw.webm";
    m.final_fast_path = "final-fast.webm";
    m.publish = PublishTarget{"eng/demo-page", "not shown"};
    ASSERT_TRUE(save_manifest(m, path));

    auto out = run({"inspect", path});
    ASSERT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "title: Demo\n"
                       "clips: 2\n"
                       "  [1] intro — Opening\n"
                       "        raw:  " +
                           dir / "raw.webm" +
                           " (✓)\n"
                           "        fast: missing.webm (✗ missing)\n"
                           "        speedup: 20x:Exporting, 5x:Build\n"
                           "        ⚠ first\n"
                           "        ⚠ second\n"
                           "  [2] plain — Nothing else\n"
                           "final raw:  final-raw.webm\n"
                           "final fast: final-fast.webm\n"
                           "publish → eng/demo-page\n");
    // A manifest with no clips prints only the two header lines.
    EXPECT_EQ(render_manifest_summary(new_manifest("Empty")), "title: Empty\nclips: 0\n");

    write_file(path, "{");
    // A parse failure exits 1 with nothing on stdout.
    out = run({"inspect", path});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err,
              "ERROR: parse " + path + ": EOF while parsing an object at line 1 column 1\n");
}

// The manifest is often a link into a shared folder, and may be private to its owner: a save
// writes the file the link names, and the new file has the old one's permission bits, not the
// umask's.
TEST_F(ManifestCommand, AddThroughLinksKeepsTheLinksAndThePermissionBits) {
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "real");
    const std::string real = dir / "real/story.json";
    // Two hops, each relative to its own directory: out/story.json -> hop.json -> the file.
    fs::create_symlink("hop.json", path);
    // path links to hop.json in out/, which links on to ../real/story.json. Each target resolves
    // against its own link's directory, ending at real/story.json.
    fs::create_symlink("../real/story.json", dir / "out/hop.json");
    const std::string plain = dir / "plain/story.json";
    struct Case {
        std::string manifest; // the path given to `manifest add`
        std::string file;     // the file it names
        fs::perms mode;
    };
    // Two modes are tried through the links, with one plain file as a control.
    const std::vector<Case> cases = {
        {path, real, fs::perms(0600)},
        {path, real, fs::perms(0660)},
        {plain, plain, fs::perms(0600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {:o}", c.manifest, static_cast<int>(c.mode)));
        Manifest m = new_manifest("t");
        m.clips.push_back(clip_of("first", "x"));
        ASSERT_TRUE(save_manifest(m, c.file));
        // The mode is set after the save, so the mode the add must keep is this one, not whatever
        // the first save produced.
        fs::permissions(c.file, c.mode);

        auto out = run({"add", c.manifest, "--id", "second", "--title", "T"});
        ASSERT_EQ(out.status.code, 0) << out.err;
        const auto saved = load_manifest(c.file);
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_EQ(saved->clips.size(), 2u);
        EXPECT_EQ(saved->clips[1].id, "second");
        // The rewritten file carries the old permission bits.
        EXPECT_EQ(fs::status(c.file).permissions(), c.mode);
    }
    // The links are still links with their original targets: the save wrote through them instead
    // of replacing them with a regular file.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), "hop.json");
    EXPECT_TRUE(fs::is_symlink(dir / "out/hop.json"));
    EXPECT_EQ(fs::read_symlink(dir / "out/hop.json"), "../real/story.json");
    EXPECT_EQ(testing::names_in(dir / "out"), (std::vector<std::string>{"hop.json", "story.json"}));
    EXPECT_EQ(testing::names_in(dir / "real"), std::vector<std::string>{"story.json"});
    EXPECT_EQ(testing::names_in(dir / "plain"), std::vector<std::string>{"story.json"});
    for (const char* sub : {"out", "real", "plain"}) {
        // No temporary files remain in any of the three directories.
        EXPECT_EQ(testing::scratch_files_in(dir.path() / sub), std::vector<std::string>{}) << sub;
    }
}

} // namespace
} // namespace reelcut
