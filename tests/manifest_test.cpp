// The manifest file: strict reading with exact messages, the exact saved layout, atomic saves and
// the cross-process lock that keeps concurrent writers from losing clips.
#include "storyboard/manifest.hpp"
#include "support/clip_of.hpp"
#include "support/test_support.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace reelcut {
namespace {

using testing::clip_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Turns a parse result into one comparable string. On failure it is the reader's error text, and
// on success it is the marker "(loaded)", so a case that unexpectedly parses shows up as a plain
// mismatch.
std::string parse_error(const std::string& text) {
    auto parsed = parse_manifest(text);
    return parsed ? std::string("(loaded)") : parsed.error();
}

TEST(ManifestRead, ErrorsNameTheRuleAndThePosition) {
    // Opens a speedup event up to where its speed value goes. The prefix is 71 characters, so in
    // each speed case the reported column is 71 plus the value's length: 20.0 ends at column 75
    // and 4294967296 at column 81.
    const std::string speed =
        R"({"title":"t","clips":[{"id":"a","title":"b","speedup_events":[{"speed":)";
    // Pairs an input with its whole expected message, position suffix included, so a change to
    // either the wording or the column counting fails here.
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns are 1-based: in {"title":"a","title" the second key ends at column 20, and a missing
    // field is reported at its object's closing brace, column 12 in {"clips":[]}. The array form
    // fixes the field count at five for a manifest and twelve for a clip, so a sixth manifest
    // element, even just its comma at column 23, is reported as trailing characters. A record
    // shorter than its required leading fields fails with the count it had, e.g. a clip or speedup
    // event of one element.
    const std::vector<Case> cases = {
        // derived-record rules
        {R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 20"},
        {R"({"title":"t","final_raw_path":null,"final_raw_path":"x"})",
         "duplicate field `final_raw_path` at line 1 column 51"},
        {"{\n  \"title\": \"t\",\n  \"title\": \"u\"\n}",
         "duplicate field `title` at line 3 column 9"},
        {R"({"clips":[]})", "missing field `title` at line 1 column 12"},
        {R"({"title":"a","title"})", "duplicate field `title` at line 1 column 21"},
        {R"({"title":"t","clips":[{"title":"x"}]})", "missing field `id` at line 1 column 35"},
        {R"({"title":"t","clips":[{}]})", "missing field `id` at line 1 column 24"},
        {R"({"title":"t","publish":{"caption":"c"}})", "missing field `page` at line 1 column 38"},
        {R"({"title":null})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"title":"t","clips":null})",
         "invalid type: null, expected a sequence at line 1 column 25"},
        {R"({"title":"t","clips":{}})",
         "invalid type: map, expected a sequence at line 1 column 21"},
        {R"({"title":"t","final_raw_path":5})",
         "invalid type: integer `5`, expected path string at line 1 column 31"},
        {R"({"title":"t","clips":["x"]})",
         "invalid type: string \"x\", expected struct Clip at line 1 column 25"},
        {R"("x")", "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
        {"5", "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
        // positional form
        {"[]", "invalid length 0, expected struct Manifest with 5 elements at line 1 column 2"},
        {R"(["t",[["a"]]])",
         "invalid length 1, expected struct Clip with 12 elements at line 1 column 11"},
        {R"(["t",[],null,null,null,1])", "trailing characters at line 1 column 24"},
        {R"(["t",[],null,null,null,)", "trailing characters at line 1 column 23"},
        {R"(["t",[["a","b",null,null,null,null,null,null,[[20]]]]])",
         "invalid length 1, expected struct SpeedupEvent with 2 elements at line 1 column 50"},
        // speeds: integers from 0 to 4294967295 only
        {speed + "20.0}]}]}",
         "invalid type: floating point `20.0`, expected u32 at line 1 column 75"},
        {speed + "2e1}]}]}",
         "invalid type: floating point `20.0`, expected u32 at line 1 column 74"},
        {speed + "-1}]}]}", "invalid value: integer `-1`, expected u32 at line 1 column 73"},
        {speed + "4294967296}]}]}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 81"},
        {speed + "\"20\"}]}]}", "invalid type: string \"20\", expected u32 at line 1 column 75"},
        {speed + "null}]}]}", "invalid type: null, expected u32 at line 1 column 75"},
        // syntax
        {R"({"title":"t"} x)", "trailing characters at line 1 column 15"},
        {R"({"title":"t",)", "EOF while parsing a value at line 1 column 13"},
        {"{\"title\":\"t\",\n", "EOF while parsing a value at line 2 column 0"},
        {R"({"title":"t",})", "trailing comma at line 1 column 14"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"title\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string "
                                 "at line 2 column 0"},
        // escapes in kept strings
        {R"({"title":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
        {R"({"title":"\ud800\x"})", "unexpected end of hex escape at line 1 column 18"},
        {R"({"title":"\u1"})", "EOF while parsing a string at line 1 column 15"},
        // values under unknown keys are skipped by rules of their own
        {R"({"x":[1,],"title":"t"})", "expected value at line 1 column 9"},
        {R"({"x":{"a":1,},"title":"t"})", "key must be a string at line 1 column 13"},
        {R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"},
        {R"({"x":1.)", "invalid number at line 1 column 7"},
        {"{\"x\":\"a\tb\",\"title\":\"t\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"{\"title\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
    };
    // The input is streamed after a failed expectation so the failing case can be found among the
    // many.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text), c.error) << c.text;
    }
}

TEST(ManifestRead, LenientWhereTheRulesAllow) {
    // Unknown keys, whatever their value, are skipped; null optionals are absent.
    auto m = parse_manifest(R"({"extra":{"deep":[1,2e400,"\udc00",{"x":null}]},"title":"t",
        "final_raw_path":null,"clips":[{"id":"a","title":"b","raw_mtime_ms":123,
        "speedup_events":[{"label":"l","speed":0}],"description":null}]})");
    // Under the unknown key extra, the out-of-range 2e400 and the lone surrogate are both
    // accepted, though that surrogate fails as a title above. Skipped values are checked for
    // syntax but not converted, and raw_mtime_ms inside the clip is skipped the same way.
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->title, "t");
    // A null final_raw_path reads as absent, the same as a missing key.
    EXPECT_FALSE(m->final_raw_path);
    ASSERT_EQ(m->clips.size(), 1u);
    EXPECT_FALSE(m->clips[0].description);
    ASSERT_EQ(m->clips[0].speedup_events.size(), 1u);
    // Zero is accepted as the lower end of the u32 range.
    EXPECT_EQ(m->clips[0].speedup_events[0].speed, 0u);

    // Positional records at any level, their optional tail left out.
    m = parse_manifest(R"(["t",[["a","b",null,"raw.webm"]],null,"fast.webm",["page"]])");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->clips[0].raw_path, "raw.webm");
    EXPECT_EQ(m->final_fast_path, "fast.webm");
    ASSERT_TRUE(m->publish);
    EXPECT_EQ(m->publish->page, "page");

    // Skipped values may nest to any depth.
    const std::size_t depth = 100000;
    m = parse_manifest(R"({"deep":)" + std::string(depth, '[') + std::string(depth, ']') +
                       R"(,"title":"t"})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->title, "t");

    // A one-element array is a whole manifest: every field but the title may be left off, and
    // clips then reads as empty.
    m = parse_manifest(R"(["only a title"])");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->title, "only a title");
    EXPECT_TRUE(m->clips.empty());

    m = parse_manifest(" {\"title\":\"\\u00e9\\ud83d\\ude00\",\"clips\":[]} \n");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->title, "é😀");
}

// Every field, with the texts that need escaping, in the saved layout.
Manifest full_manifest() {
    // Filled so one save covers every field, optionals both set and unset, and strings that need
    // escaping.
    Manifest m = new_manifest("Démo \"quotes\" \\ back/slash");
    Clip first;
    first.id = "intro";
    first.title = "Tab\there, line\nbreak, bell\x07, unit\x1f, del\x7f";
    first.description = "what it shows ✓";
    first.raw_path = "raw/intro.webm";
    first.fast_path = "fast/intro.webm";
    first.poster_path = "posters/intro.jpg";
    first.image_path = "shots/intro.png";
    first.console_png_path = "shots/console.png";
    // Speed 20, then speed 4 with an empty label, which is still written.
    first.speedup_events = {{20, "Exporting"}, {4, ""}};
    first.actions = {"clicked \"Export\""};
    // Carriage return, newline, backspace and form feed each take their two-character escape in
    // the saved text.
    first.warnings = {"slow\r\n", "\b\f"};
    first.narration = "Here we go.";
    // The second clip sets only id and an empty title, and its saved form shows just those two
    // keys. Unset optionals and empty lists are left out, but an empty string is kept.
    Clip second;
    second.id = "bare";
    second.title = "";
    m.clips = {first, second};
    m.final_raw_path = "final/raw.webm";
    m.final_fast_path = "final/fast.webm";
    // Page comes before caption, matching the saved key order.
    m.publish = PublishTarget{"eng/demos", "Caption"};
    return m;
}

// The exact bytes save_manifest must write: two-space indent, keys in field order rather than
// sorted, '/' unescaped, and no newline after the last brace. The literal is split around "\x7f"
// so the DEL byte sits in the text unescaped.
constexpr const char* kFullManifestText = R"({
  "title": "Démo \"quotes\" \\ back/slash",
  "clips": [
    {
      "id": "intro",
      "title": "Tab\there, line\nbreak, bell\u0007, unit\u001f, del)"
                                          "\x7f"
                                          R"(",
      "description": "what it shows ✓",
      "raw_path": "raw/intro.webm",
      "fast_path": "fast/intro.webm",
      "poster_path": "posters/intro.jpg",
      "image_path": "shots/intro.png",
      "console_png_path": "shots/console.png",
      "speedup_events": [
        {
          "speed": 20,
          "label": "Exporting"
        },
        {
          "speed": 4,
          "label": ""
        }
      ],
      "actions": [
        "clicked \"Export\""
      ],
      "warnings": [
        "slow\r\n",
        "\b\f"
      ],
      "narration": "Here we go."
    },
    {
      "id": "bare",
      "title": ""
    }
  ],
  "final_raw_path": "final/raw.webm",
  "final_fast_path": "final/fast.webm",
  "publish": {
    "page": "eng/demos",
    "caption": "Caption"
  }
})";

TEST(ManifestSave, WritesTheExactLayoutAndReadsItBack) {
    TempDir dir;
    const std::string path = dir / "story.json";
    // The file is compared byte for byte, then loaded and saved again, and the second save must
    // give identical bytes, so reading keeps everything the layout holds.
    ASSERT_TRUE(save_manifest(full_manifest(), path));
    const std::string saved = read_file(path);
    EXPECT_EQ(saved, kFullManifestText);

    auto loaded = load_manifest(path);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(save_manifest(*loaded, path));
    EXPECT_EQ(read_file(path), saved);

    // A title-only file gains its empty clip list and nothing else.
    write_file(path, R"({"title":"x","raw_mtime_ms":5,"final_raw_path":null})");
    // The unknown raw_mtime_ms is dropped and the null final_raw_path is omitted. Clips, absent
    // from the file, is written back as an empty list.
    loaded = load_manifest(path);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(save_manifest(*loaded, path));
    EXPECT_EQ(read_file(path), "{\n  \"title\": \"x\",\n  \"clips\": []\n}");
}

TEST(ManifestSave, CreatesDirectoriesAndLeavesNoTemporaryFile) {
    TempDir dir;
    // Two missing directory levels must be created.
    const std::string path = dir / "out/deeper/story.json";
    ASSERT_TRUE(save_manifest(new_manifest("t"), path));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "out/deeper")) {
        names.push_back(entry.path().filename().string());
    }
    // Only story.json remains, so any scratch file used by the save has been renamed or removed.
    EXPECT_EQ(names, std::vector<std::string>{"story.json"});
}

// A file-size limit with SIGXFSZ ignored: a write past `bytes` fails as on a full disk.
class FileSizeLimit {
  public:
    // Saves the current limit and SIGXFSZ handler, then lowers only the soft limit. Ignoring the
    // signal matters because its default action ends the process; ignored, the write fails with
    // EFBIG instead.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = old_limit_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Restores the saved limit and handler, so later tests in this process write without the
    // limit.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // Copying is deleted so the saved state is restored exactly once.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    // The limit in force before construction, soft and hard values both put back by the
    // destructor.
    rlimit old_limit_{};
    // The handler std::signal returned, reinstalled by the destructor.
    void (*old_handler_)(int) = nullptr;
};

TEST(ManifestSave, FailuresLeaveTheTargetUnchanged) {
    TempDir dir;
    const std::string path = dir / "story.json";

    Manifest bad = new_manifest("t");
    bad.clips.push_back(clip_of("a", "b"));
    // Byte 0xff makes the path invalid UTF-8. Serialization fails before anything is written, so
    // the sub directory is never created.
    bad.clips[0].raw_path = "raw\xff.webm";
    EXPECT_EQ(save_manifest(bad, dir / "sub/story.json").error(),
              "serialize manifest: path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(dir / "sub"));
    // manifest_to_value reports the same cause without the "serialize manifest: " prefix that save
    // adds.
    EXPECT_EQ(manifest_to_value(bad).error(), "path contains invalid UTF-8 characters");

    // An empty regular file sits where a parent directory is needed, so mkdir fails with EEXIST,
    // error 17, naming that file.
    write_file(dir / "file", "");
    EXPECT_EQ(save_manifest(new_manifest("t"), dir / "file/story.json").error(),
              "mkdir " + (dir / "file") + ": File exists (os error 17)");

    // A full disk while the new text is written: the old file stays, and nothing beside it.
    Manifest big = new_manifest(std::string(8192, 't'));
    write_file(path, "old");
    {
        // The limit lasts only for this block and is lifted before the target is checked and
        // before the retry.
        const FileSizeLimit full(4096);
        // The error names the target path, not a scratch file, with EFBIG, error 27.
        EXPECT_EQ(save_manifest(big, path).error(),
                  "write " + path + ": File too large (os error 27)");
    }
    // The old content survives and no scratch file is left beside it.
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(testing::scratch_files_in(dir.path()), std::vector<std::string>{});
    // With the limit lifted, the same save succeeds and reads back.
    ASSERT_TRUE(save_manifest(big, path));
    EXPECT_EQ(load_manifest(path)->title, big.title);

    // The target is a non-empty directory: the save fails with EISDIR, error 21, and leaves
    // neither a changed directory nor a scratch file.
    const std::string target_dir = dir / "target.json";
    fs::create_directories(target_dir + "/inside");
    EXPECT_EQ(save_manifest(new_manifest("t"), target_dir).error(),
              "write " + target_dir + ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(target_dir + "/inside"));
    EXPECT_EQ(testing::scratch_files_in(dir.path()), std::vector<std::string>{});
}

TEST(ManifestLoad, ReadAndParseFailuresNameThePath) {
    TempDir dir;
    const std::string path = dir / "story.json";
    // I/O failures carry the "read " prefix with the path and the OS error number.
    EXPECT_EQ(load_manifest(path).error(),
              "read " + path + ": No such file or directory (os error 2)");
    EXPECT_EQ(load_manifest(dir.path().string()).error(),
              "read " + dir.path().string() + ": Is a directory (os error 21)");
    // Invalid UTF-8 inside a JSON string is caught while reading, before parsing, hence "read"
    // rather than "parse".
    write_file(path, "{\"title\":\"\xff\"}");
    EXPECT_EQ(load_manifest(path).error(), "read " + path + ": stream did not contain valid UTF-8");
    // A number for title gives the parser's message under "parse ". Column 10 is the 1 after
    // {"title":.
    write_file(path, "{\"title\":1}");
    EXPECT_EQ(load_manifest(path).error(),
              "parse " + path +
                  ": invalid type: integer `1`, expected a string at line 1 column 10");
}

TEST(ManifestValue, SortedKeysAndTheFilesOmissions) {
    Manifest m = full_manifest();
    m.clips[1].warnings.clear();
    auto value = manifest_to_value(m);
    ASSERT_TRUE(value) << value.error();
    // The dump sorts keys alphabetically, unlike the file's field order, and omits what the file
    // omits: the bare clip has only id and title.
    EXPECT_EQ(
        value->dump(),
        R"({"clips":[{"actions":["clicked \"Export\""],"console_png_path":"shots/console.png",)"
        R"("description":"what it shows ✓","fast_path":"fast/intro.webm","id":"intro",)"
        R"("image_path":"shots/intro.png","narration":"Here we go.",)"
        R"("poster_path":"posters/intro.jpg","raw_path":"raw/intro.webm",)"
        R"("speedup_events":[{"label":"Exporting","speed":20},{"label":"","speed":4}],)"
        R"("title":"Tab\there, line\nbreak, bell\u0007, unit\u001f, del)"
        "\x7f"
        R"(","warnings":["slow\r\n","\b\f"]},{"id":"bare","title":""}],)"
        R"("final_fast_path":"final/fast.webm","final_raw_path":"final/raw.webm",)"
        R"("publish":{"caption":"Caption","page":"eng/demos"},)"
        R"("title":"Démo \"quotes\" \\ back/slash"})");
    // Speed is held as an unsigned JSON number, not a signed or floating one.
    EXPECT_TRUE((*value)["clips"][0]["speedup_events"][0]["speed"].is_number_unsigned());
    // A fresh manifest's value holds only title and clips, the latter as an empty array.
    EXPECT_EQ(manifest_to_value(new_manifest("t"))->dump(), R"({"clips":[],"title":"t"})");
}

TEST(ManifestLock, ConcurrentUpdatesLoseNothing) {
    TempDir dir;
    const std::string path = dir / "story.json";
    // The file must exist first, since an update of a missing manifest fails.
    ASSERT_TRUE(save_manifest(new_manifest("t"), path));
    // Separate processes, as demo scripts run; each adds clips one read-modify-write at a time.
    constexpr int kWriters = 6;
    constexpr int kEach = 15;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t child = ::fork();
        // Each child leaves through _exit, which skips exit handlers and static destructors of the
        // copied test process. Status 1 marks a failed update.
        if (child == 0) {
            for (int k = 0; k < kEach; ++k) {
                auto done = update_manifest(path, [&](Manifest& m) -> Status {
                    // Ids of the form w-k, e.g. 3-14, are distinct across all writers.
                    m.clips.push_back(clip_of(std::to_string(w) + "-" + std::to_string(k), "c"));
                    return {};
                });
                if (!done) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    // Each child is reaped and must have exited normally with status 0.
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto loaded = load_manifest(path);
    ASSERT_TRUE(loaded) << loaded.error();
    // kWriters * kEach is 90 clips.
    EXPECT_EQ(loaded->clips.size(), std::size_t{kWriters * kEach});
}

TEST(ManifestLock, UpdateOfAMissingManifestFailsAsItsLoadAndCreatesNothing) {
    TempDir dir;
    const std::string path = dir / "none/story.json";
    bool called = false;
    // The callback records whether it ran; it must not, since the load fails first.
    auto outcome = update_manifest(path, [&](Manifest&) -> Status {
        called = true;
        return {};
    });
    // The error is exactly load_manifest's read error for the path.
    EXPECT_EQ(outcome.error(), "read " + path + ": No such file or directory (os error 2)");
    EXPECT_FALSE(called);
    // The missing parent is not created, so nothing is left under it.
    EXPECT_FALSE(fs::exists(dir / "none"));
}

} // namespace
} // namespace reelcut
