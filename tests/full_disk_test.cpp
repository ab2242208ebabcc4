// Every writer on a full disk, with the real ffmpeg: the program runs with a file-size limit and
// SIGXFSZ at its default action, as a shell's `ulimit -f` leaves it. The program's own writes past
// the limit must then fail with EFBIG as they would with ENOSPC, and its ffmpeg, which gets the
// caller's setting, dies by SIGXFSZ. The run must fail, keep the earlier file and the manifest to
// the byte and leave no scratch file; a run with room then writes the whole file. Only the
// program under test runs under the limit.
#include "assets.hpp"
#include "storyboard/manifest.hpp"
#include "support/clip_of.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"
#include "support/webapp_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::clip_of;
using testing::ClipSpec;
using testing::FixtureSettings;
using testing::HttpReply;
using testing::lines_of;
using testing::probed_seconds;
using testing::read_file;
using testing::run_reelcut;
using testing::scratch_files_in;
using testing::TempDir;
using testing::under_file_limit;
using testing::WebappFixture;
using testing::write_file;

constexpr double kFrame = 1.0 / 30.0;

// Whether the file holds `earlier` byte for byte; its size against the earlier one when not (a
// video's bytes say nothing in a test log).
::testing::AssertionResult holds(const fs::path& path, const std::string& earlier) {
    const std::string now = read_file(path);
    if (now == earlier) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << path << " holds " << now.size() << " other bytes (earlier: " << earlier.size() << ")";
}

// The program's own write refused (EFBIG), or its ffmpeg, given the caller's SIGXFSZ, killed by it.
bool names_the_limit(const std::string& err) {
    return err.find("File too large") != std::string::npos ||
           err.find("signal 25") != std::string::npos;
}

bool has_error_line(const std::string& err) {
    const auto lines = lines_of(err);
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.starts_with("ERROR: "); });
}

// Clips shared by every case: rendering them is the slow part.
class FullDisk : public ::testing::Test {
  public:
    static fs::path media() { return media_->path(); }

    static void SetUpTestSuite() {
        media_ = new TempDir;
        ASSERT_TRUE(testing::make_clip(*media_ / "rec.webm", ClipSpec{.seconds = 4}));
        ASSERT_TRUE(testing::make_clip(*media_ / "clip.webm", ClipSpec{.seconds = 2}));
        ASSERT_TRUE(testing::make_image(*media_ / "card.png", 160, 90));
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }

  protected:
    TempDir dir;

  private:
    static inline TempDir* media_ = nullptr;
};

void copy_media(const std::string& name, const fs::path& to) {
    fs::copy_file(FullDisk::media() / name, to, fs::copy_options::overwrite_existing);
}

// A markers file of closed segments, exactly `size` bytes long.
std::string markers_of_size(std::size_t size) {
    const auto pair = [](int n, const std::string& label) {
        return fmt::format("{{\"action\":\"speedup_start\",\"epoch\":{}.0,\"speed\":4,\"label\":"
                           "\"{}\"}}\n{{\"action\":\"speedup_end\",\"epoch\":{}.5}}\n",
                           1001 + n, label, 1001 + n);
    };
    std::string text = "{\"action\":\"recording_start\",\"epoch\":1000.0}\n";
    int n = 0;
    for (; text.size() + 2 * pair(n, "").size() < size; ++n) {
        text += pair(n, fmt::format("Step {}", n));
    }
    return text + pair(n, std::string(size - text.size() - pair(n, "").size(), 'x'));
}

constexpr int kMarkersLimitKib = 4;
// Less room than the new line takes, so that part of it gets written before the write fails.
const std::size_t kMarkersSize = kMarkersLimitKib * 1024 - 40;

// One writer: what it replaces and how to tell that a run with room wrote it whole. Paths are
// relative to the test's directory, where the program runs with HOME set to it.
struct Writer {
    std::string name;
    int limit_kib; // well below the size it writes, so that the failure lands mid-write
    // Makes the inputs and the earlier file; returns the command line.
    std::function<std::vector<std::string>(const fs::path& dir)> prepare;
    std::string target;                 // the earlier file
    std::string manifest;               // "" when no other manifest is involved
    std::vector<std::string> read_back; // a command that must still read what was kept
    std::function<void(const fs::path& dir)> expect_whole;
};

void PrintTo(const Writer& writer, std::ostream* out) {
    *out << writer.name;
}

Manifest demo_manifest(std::vector<std::string> fast_paths) {
    Manifest manifest = new_manifest("Demo");
    for (std::size_t i = 0; i < fast_paths.size(); ++i) {
        Clip clip = clip_of(fmt::format("step{}", i + 1), fmt::format("Step {}", i + 1));
        clip.fast_path = fast_paths[i];
        manifest.clips.push_back(clip);
    }
    return manifest;
}

void save(const Manifest& manifest, const fs::path& path) {
    const Status saved = save_manifest(manifest, path.string());
    ASSERT_TRUE(saved) << saved.error();
}

Manifest load(const fs::path& path) {
    auto manifest = load_manifest(path.string());
    EXPECT_TRUE(manifest) << manifest.error();
    return manifest ? *manifest : Manifest{};
}

std::vector<Writer> writers() {
    return {
        {"Process",
         100,
         [](const fs::path& dir) -> std::vector<std::string> {
             copy_media("rec.webm", dir / "rec.webm");
             write_file(dir / "markers.jsonl",
                        "{\"action\":\"recording_start\",\"epoch\":1000.0}\n"
                        "{\"action\":\"speedup_start\",\"epoch\":1001.0,\"speed\":4,\"label\":"
                        "\"Build\"}\n"
                        "{\"action\":\"speedup_end\",\"epoch\":1003.0}\n");
             copy_media("clip.webm", dir / "rec-fast.webm");
             return {"process",       "--input",  "rec.webm",     "--markers",
                     "markers.jsonl", "--output", "rec-fast.webm"};
         },
         "rec-fast.webm",
         "",
         {},
         [](const fs::path& dir) {
             // 1 s + 2 s at 4x + 1 s; each of the three pieces may end a frame late.
             EXPECT_NEAR(probed_seconds(dir / "rec-fast.webm"), 2.5, 3 * kFrame);
         }},
        {"Concat",
         40,
         [](const fs::path& dir) -> std::vector<std::string> {
             copy_media("clip.webm", dir / "a.webm");
             copy_media("clip.webm", dir / "b.webm");
             copy_media("clip.webm", dir / "final.webm");
             Manifest manifest = demo_manifest({"a.webm", "b.webm"});
             manifest.final_fast_path = "first-cut.webm";
             save(manifest, dir / "story.json");
             return {"concat", "--manifest", "story.json", "--kind",
                     "fast",   "--output",   "final.webm"};
         },
         "final.webm",
         "story.json",
         {"manifest", "inspect", "story.json"},
         [](const fs::path& dir) {
             EXPECT_NEAR(probed_seconds(dir / "final.webm"), 4.0, kFrame);
             EXPECT_EQ(load(dir / "story.json").final_fast_path, "final.webm");
         }},
        {"AppendStill",
         24,
         [](const fs::path& dir) -> std::vector<std::string> {
             copy_media("clip.webm", dir / "talk.webm");
             copy_media("card.png", dir / "card.png");
             copy_media("clip.webm", dir / "carded.webm");
             return {"append-still", "--video", "talk.webm", "--image",    "card.png",
                     "--duration",   "1",       "--output",  "carded.webm"};
         },
         "carded.webm",
         "",
         {},
         [](const fs::path& dir) {
             EXPECT_NEAR(probed_seconds(dir / "carded.webm"), 3.0, 2 * kFrame);
         }},
        {"Install",
         8,
         [](const fs::path& dir) -> std::vector<std::string> {
             fs::create_directories(dir / ".claude/skills/tevo-reelcut");
             write_file(dir / ".claude/skills/tevo-reelcut/SKILL.md", "an earlier skill\n");
             return {"install"};
         },
         ".claude/skills/tevo-reelcut/SKILL.md",
         "",
         {},
         [](const fs::path& dir) {
             EXPECT_EQ(read_file(dir / ".claude/skills/tevo-reelcut/SKILL.md"), assets::skill_md());
         }},
        {"MarkStart",
         kMarkersLimitKib,
         [](const fs::path& dir) -> std::vector<std::string> {
             write_file(dir / "markers.jsonl", markers_of_size(kMarkersSize));
             return {"mark",    "start", "--speed", "20",
                     "--label", "Late",  "--file",  "markers.jsonl"};
         },
         "markers.jsonl",
         "",
         {"inspect", "--file", "markers.jsonl"},
         [](const fs::path& dir) {
             const std::string text = read_file(dir / "markers.jsonl");
             ASSERT_TRUE(text.starts_with(markers_of_size(kMarkersSize)));
             const auto added = lines_of(text.substr(kMarkersSize));
             ASSERT_EQ(added.size(), 1u) << text.substr(kMarkersSize);
             const json line = json::parse(added[0], nullptr, false);
             ASSERT_TRUE(line.is_object()) << added[0];
             EXPECT_EQ(line.value("label", ""), "Late");

             SpawnOptions in_dir;
             in_dir.cwd = dir.string();
             const auto ended = run_reelcut({"mark", "end", "--file", "markers.jsonl"}, in_dir);
             ASSERT_EQ(ended.status.code, 0) << ended.err;
             const auto inspected = run_reelcut({"inspect", "--file", "markers.jsonl"}, in_dir);
             ASSERT_EQ(inspected.status.code, 0) << inspected.err;
             EXPECT_NE((inspected.out + inspected.err).find("\"Late\""), std::string::npos)
                 << inspected.out << inspected.err;
         }},
        {"ManifestAdd",
         8,
         [](const fs::path& dir) -> std::vector<std::string> {
             // About 10 KB: its save passes the 8 KiB limit before the end.
             std::vector<std::string> paths;
             for (int i = 1; i <= 100; ++i) {
                 paths.push_back(fmt::format("clips/step-{:03}-fast.webm", i));
             }
             save(demo_manifest(paths), dir / "story.json");
             return {"manifest", "add", "story.json", "--id", "late", "--title", "Late"};
         },
         "story.json",
         "",
         {"manifest", "inspect", "story.json"},
         [](const fs::path& dir) {
             const Manifest manifest = load(dir / "story.json");
             ASSERT_EQ(manifest.clips.size(), 101u);
             EXPECT_EQ(manifest.clips.front().id, "step1");
             EXPECT_EQ(manifest.clips.back().id, "late");
         }},
    };
}

class FullDiskWriter : public FullDisk, public ::testing::WithParamInterface<Writer> {};

TEST_P(FullDiskWriter, FailsKeepingTheEarlierFileThenWritesItWholeWithRoom) {
    const Writer& writer = GetParam();
    const std::vector<std::string> args = writer.prepare(dir.path());
    ASSERT_FALSE(HasFatalFailure());
    const fs::path target = dir.path() / writer.target;
    const std::string earlier = read_file(target);
    const std::string earlier_manifest =
        writer.manifest.empty() ? "" : read_file(dir.path() / writer.manifest);
    ASSERT_FALSE(earlier.empty());

    const auto options_with = [&](const TempDir& tmp) {
        SpawnOptions options;
        options.cwd = dir.path().string();
        options.set_env = {{"HOME", dir.path().string()},
                           {"TMPDIR", tmp.path().string()},
                           {"PATH", testing::tools_path()}};
        return options;
    };

    {
        TempDir tmp;
        std::vector<std::string> limited = under_file_limit(writer.limit_kib);
        limited.insert(limited.end(), args.begin(), args.end());
        auto run = run_captured("/bin/bash", limited, options_with(tmp));
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->status.code, 1) << run->out << run->err;
        EXPECT_TRUE(has_error_line(run->err)) << run->err;
        // The limit, not something else, made it fail.
        EXPECT_TRUE(names_the_limit(run->err)) << run->err;
        EXPECT_TRUE(holds(target, earlier));
        if (!writer.manifest.empty()) {
            EXPECT_TRUE(holds(dir.path() / writer.manifest, earlier_manifest));
        }
        EXPECT_EQ(scratch_files_in(target.parent_path()), std::vector<std::string>{});
        EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{});
    }
    if (!writer.read_back.empty()) {
        const auto read = run_reelcut(writer.read_back, options_with(TempDir()));
        EXPECT_EQ(read.status.code, 0) << read.err;
        EXPECT_FALSE(has_error_line(read.err)) << read.err;
    }

    TempDir tmp;
    const auto rerun = run_reelcut(args, options_with(tmp));
    ASSERT_EQ(rerun.status.code, 0) << rerun.out << rerun.err;
    EXPECT_FALSE(holds(target, earlier));
    writer.expect_whole(dir.path());
    EXPECT_EQ(scratch_files_in(target.parent_path()), std::vector<std::string>{});
    EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(OnAFullDisk, FullDiskWriter, ::testing::ValuesIn(writers()),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                             return info.param.name;
                         });

// The storyboard's join runs in a server: the limit is on the server, as a full disk would be.
TEST_F(FullDisk, StoryboardJoinKeepsTheEarlierFinalCutThenJoinsWithRoom) {
    copy_media("clip.webm", dir / "a.webm");
    copy_media("clip.webm", dir / "b.webm");
    const std::string final_cut = dir / "demo-final-fast.webm";
    copy_media("clip.webm", final_cut);
    const std::string manifest_path = dir / "story.json";
    Manifest manifest = demo_manifest({dir / "a.webm", dir / "b.webm"});
    manifest.final_fast_path = dir / "first-cut.webm";
    save(manifest, manifest_path);
    const std::string earlier = read_file(final_cut);
    const std::string earlier_manifest = read_file(manifest_path);

    {
        TempDir tmp;
        FixtureSettings settings;
        settings.program = "/bin/bash";
        settings.leading_args = under_file_limit(40);
        settings.leading_args.insert(settings.leading_args.end(), {"storyboard", manifest_path});
        settings.env = {{"TMPDIR", tmp.path().string()}};
        WebappFixture server({"--no-open"}, settings);
        ASSERT_TRUE(server.ready()) << server.err();

        const HttpReply reply = server.request("POST", "/concat");
        EXPECT_EQ(reply.status, 500) << reply.body;
        const json body = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply.body;
        EXPECT_EQ(body["ok"], false);
        EXPECT_TRUE(names_the_limit(body.value("error", ""))) << reply.body;
        EXPECT_TRUE(holds(final_cut, earlier));
        EXPECT_TRUE(holds(manifest_path, earlier_manifest));
        EXPECT_EQ(json::parse(server.request("GET", "/manifest").body)["final_fast_path"],
                  dir / "first-cut.webm");
        EXPECT_EQ(scratch_files_in(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{});
    }

    TempDir tmp;
    FixtureSettings settings;
    settings.env = {{"TMPDIR", tmp.path().string()}};
    auto server = testing::storyboard_server(manifest_path, {}, settings);
    ASSERT_TRUE(server->ready()) << server->err();
    const HttpReply reply = server->request("POST", "/concat");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["path"], final_cut);
    EXPECT_NEAR(probed_seconds(final_cut), 4.0, kFrame);
    EXPECT_EQ(load(manifest_path).final_fast_path, final_cut);
    EXPECT_EQ(scratch_files_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{});
}

} // namespace
} // namespace reelcut
