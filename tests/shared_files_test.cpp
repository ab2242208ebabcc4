// Files on shared and multi-user machines and after a crash, through the built binary: what a
// replacement flushes and in which order, whose file it stays, which links it follows in shared
// directories (also behind the links the kernel makes), what an output named through standard
// output becomes, and which scratch files a sweep may take.
#include "ffmpeg/finishing.hpp"
#include "file_io.hpp"
#include "storyboard/manifest.hpp"
#include "support/clip_of.hpp"
#include "support/fake_tools.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"
#include "support/webapp_fixture.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using testing::clip_of;
using testing::eventually;
using testing::lines_of;
using testing::read_file;
using testing::run_reelcut;
using testing::scratch_files_in;
using testing::TempDir;
using testing::write_file;

constexpr uid_t kNobody = 65534;
constexpr uid_t kStranger = 12345; // a user without a name here
const std::string kMarkersLine = "{\"action\":\"recording_start\",\"epoch\":1000.0}\n";

bool is_root() {
    return ::geteuid() == 0;
}

// A sanitizer build's leak checker stops the program's threads with ptrace: it cannot under a
// tracer, nor in a PID namespace that sees the host's /proc. Every other check still runs.
void without_leak_check(SpawnOptions& options) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string earlier = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    options.set_env.emplace_back("ASAN_OPTIONS", earlier + "detect_leaks=0");
}

SpawnOptions in_dir(const fs::path& dir, const fs::path& tmp) {
    SpawnOptions options;
    options.cwd = dir.string();
    options.set_env = {{"HOME", dir.string()}, {"TMPDIR", tmp.string()}};
    options.unset_env = {"VIDEO_SPEEDUP_MARKERS"};
    return options;
}

// One system call of a trace: its name and the paths it names (descriptors shown with theirs).
struct TracedCall {
    std::string name;
    std::vector<std::string> paths;
};

// Lines of `strace -f -y -s 4096 -o FILE`: the leading pid dropped, quoted strings and the
// "<path>" of descriptors collected in order; a relative name that follows a directory's
// descriptor (renameat(3</d>, "a", 3</d>, "b")) joined to it as one path.
std::vector<TracedCall> parse_trace(const std::string& text) {
    std::vector<TracedCall> calls;
    for (std::string line : lines_of(text)) {
        line.erase(0, std::min(line.size(), line.find_first_not_of("0123456789 ")));
        const auto open = line.find('(');
        if (open == std::string::npos) {
            continue;
        }
        TracedCall call{line.substr(0, open), {}};
        for (std::size_t at = open; at < line.size();) {
            const char c = line[at];
            const char close = c == '"' ? '"' : c == '<' ? '>' : '\0';
            if (close == '\0') {
                ++at;
                continue;
            }
            const auto end = line.find(close, at + 1);
            if (end == std::string::npos) {
                break;
            }
            std::string path = line.substr(at + 1, end - at - 1);
            const bool at_call = call.name.ends_with("at") || call.name.ends_with("at2");
            if (at_call && c == '"' && !path.starts_with('/') && at >= 3 &&
                line.compare(at - 3, 3, ">, ") == 0 && !call.paths.empty()) {
                path = call.paths.back() + "/" + path;
                call.paths.pop_back();
            }
            call.paths.push_back(std::move(path));
            at = end + 1;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

bool strace_runs() {
    auto run = run_captured("strace", {"-qq", "-o", "/dev/null", "true"});
    return run && run->status.success();
}

// A recording and its markers, rendered once: the slow part.
class Writers : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        media_ = new TempDir;
        ASSERT_TRUE(testing::make_clip(*media_ / "rec.webm", testing::ClipSpec{.seconds = 2}));
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }
    static fs::path media() { return media_->path(); }

  protected:
    // Runs tevo-reelcut in `cwd` under strace, its children followed, logging `calls`; the run
    // must succeed. The calls traced, in order.
    std::vector<TracedCall> traced(const std::string& calls, const fs::path& cwd,
                                   const std::vector<std::string>& args) {
        std::vector<std::string> line = {
            "-f",          "-qq", "-y",          "-s", "4096",           "-o",
            tmp / "trace", "-e",  "signal=none", "-e", "trace=" + calls, REELCUT_BIN};
        line.insert(line.end(), args.begin(), args.end());
        SpawnOptions options = in_dir(cwd, tmp.path());
        options.set_env.emplace_back("PATH", testing::tools_path());
        without_leak_check(options);
        auto run = run_captured("strace", line, options);
        EXPECT_TRUE(run) << run.error();
        EXPECT_EQ(run ? run->status.code : -1, 0) << (run ? run->out + run->err : "");
        trace = read_file(tmp / "trace");
        return parse_trace(trace);
    }

    TempDir dir;
    TempDir tmp;
    std::string trace; // the last one, for failure messages

  private:
    static inline TempDir* media_ = nullptr;
};

// One writer that replaces a file: its earlier file, and its command line.
struct Replacement {
    std::string name;
    std::string target;
    std::function<std::vector<std::string>(const fs::path& dir)> prepare;
};

void PrintTo(const Replacement& replacement, std::ostream* out) {
    *out << replacement.name;
}

std::vector<Replacement> replacements() {
    return {
        {"MarkInit", "markers.jsonl",
         [](const fs::path& dir) -> std::vector<std::string> {
             write_file(dir / "markers.jsonl", kMarkersLine);
             return {"mark", "init", "--file", (dir / "markers.jsonl").string()};
         }},
        {"ManifestAdd", "story.json",
         [](const fs::path& dir) -> std::vector<std::string> {
             Manifest manifest = new_manifest("Demo");
             manifest.clips.push_back(clip_of("first", "First"));
             EXPECT_TRUE(save_manifest(manifest, (dir / "story.json").string()));
             return {"manifest", "add", (dir / "story.json").string(), "--id", "late",
                     "--title",  "Late"};
         }},
        {"Process", "rec-fast.webm",
         [](const fs::path& dir) -> std::vector<std::string> {
             fs::copy_file(Writers::media() / "rec.webm", dir / "rec.webm");
             write_file(
                 dir / "markers.jsonl",
                 kMarkersLine +
                     "{\"action\":\"speedup_start\",\"epoch\":1000.5,\"speed\":4,"
                     "\"label\":\"Build\"}\n{\"action\":\"speedup_end\",\"epoch\":1001.5}\n");
             write_file(dir / "rec-fast.webm", "an earlier cut");
             return {"process",
                     "--input",
                     (dir / "rec.webm").string(),
                     "--markers",
                     (dir / "markers.jsonl").string(),
                     "--output",
                     (dir / "rec-fast.webm").string()};
         }},
    };
}

class ReplacedFile : public Writers, public ::testing::WithParamInterface<Replacement> {};

// The order a power loss cannot undo: the new file flushed, renamed onto the target, the
// directory flushed after the rename.
TEST_P(ReplacedFile, IsFlushedThenRenamedThenItsDirectoryFlushed) {
    if (!strace_runs()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    const Replacement& writer = GetParam();
    const fs::path real_dir = fs::canonical(dir.path());
    const auto calls =
        traced("fsync,fdatasync,rename,renameat,renameat2", real_dir, writer.prepare(real_dir));
    ASSERT_FALSE(HasFailure());
    const std::string target = (real_dir / writer.target).string();
    const auto is_sync = [](const TracedCall& call) {
        return (call.name == "fsync" || call.name == "fdatasync") && call.paths.size() == 1;
    };
    const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const TracedCall& call) {
        return call.name.starts_with("rename") && call.paths.size() == 2 && call.paths[1] == target;
    });
    ASSERT_NE(renamed, calls.end()) << trace;
    const std::string partial = renamed->paths[0];
    EXPECT_TRUE(fs::path(partial).filename().string().find(".partial-") != std::string::npos)
        << partial;
    EXPECT_TRUE(std::any_of(
        calls.begin(), renamed,
        [&](const TracedCall& call) { return is_sync(call) && call.paths[0] == partial; }))
        << "no flush of " << partial << " before its rename\n"
        << trace;
    EXPECT_TRUE(std::any_of(renamed + 1, calls.end(),
                            [&](const TracedCall& call) {
                                return is_sync(call) && call.paths[0] == real_dir.string();
                            }))
        << "no flush of " << real_dir << " after the rename\n"
        << trace;
}

// Root replacing another user's file keeps it theirs: otherwise its owner could no longer read
// their own manifest.
TEST_P(ReplacedFile, StaysItsOwnersWithItsMode) {
    if (!is_root()) {
        GTEST_SKIP() << "giving a file away needs root";
    }
    const Replacement& writer = GetParam();
    const auto args = writer.prepare(dir.path());
    const std::string target = dir / writer.target;
    const std::string earlier = read_file(target);
    ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);

    const auto run = run_reelcut(args, in_dir(dir.path(), tmp.path()));
    ASSERT_EQ(run.status.code, 0) << run.out << run.err;
    EXPECT_NE(read_file(target), earlier);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(scratch_files_in(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Writers, ReplacedFile, ::testing::ValuesIn(replacements()),
                         [](const ::testing::TestParamInfo<Replacement>& info) {
                             return info.param.name;
                         });

// A markers append is on disk before the command says it is.
TEST_F(Writers, AMarkIsFlushedBeforeItIsReported) {
    if (!strace_runs()) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    const fs::path real_dir = fs::canonical(dir.path());
    const std::string markers = (real_dir / "markers.jsonl").string();
    write_file(markers, kMarkersLine);
    const auto calls =
        traced("fsync,fdatasync,write", real_dir,
               {"mark", "start", "--speed", "4", "--label", "Build", "--file", markers});
    ASSERT_FALSE(HasFailure());
    const auto step = [&](const std::function<bool(const TracedCall&)>& what) {
        return std::find_if(calls.begin(), calls.end(), what) - calls.begin();
    };
    const auto line = step([&](const TracedCall& c) {
        return c.name == "write" && !c.paths.empty() && c.paths[0] == markers;
    });
    const auto flushed = step([&](const TracedCall& c) {
        return (c.name == "fdatasync" || c.name == "fsync") && c.paths == std::vector{markers};
    });
    const auto reported = step([&](const TracedCall& c) {
        return c.name == "write" && c.paths.size() == 2 && c.paths[1].starts_with("OK: dropped");
    });
    const auto size = static_cast<std::ptrdiff_t>(calls.size());
    ASSERT_LT(reported, size) << trace;
    EXPECT_LT(line, flushed) << trace;
    EXPECT_LT(flushed, reported) << trace;
}

// A path through a descriptor the shell opened leads to what it opened. `--output /dev/stdout`
// names the file there: the cut is written beside it and renamed onto it, whole, while what the
// program printed to standard output before went to the file replaced. A pipe there is no file to
// rename onto: refused before ffmpeg runs (in whose process /proc/self/fd/1 is its own progress
// pipe), and nothing is left behind. A pipe to read from is the kernel's to open, and so is one to
// send a markers line down. A join's manifest names the file the join went to, which /dev/stdout
// names for no one else.
TEST_F(Writers, PathsThroughTheShellsDescriptorsLeadToWhatItOpened) {
    fs::copy_file(media() / "rec.webm", dir.path() / "rec.webm");
    write_file(dir.path() / "markers.jsonl",
               kMarkersLine +
                   "{\"action\":\"speedup_start\",\"epoch\":1000.5,\"speed\":4,\"label\":"
                   "\"Build\"}\n{\"action\":\"speedup_end\",\"epoch\":1001.5}\n");
    const std::vector<std::string> process = {
        "process", "--input", "rec.webm", "--markers", "markers.jsonl", "--output", "/dev/stdout"};
    const std::vector<std::string> files = {"cut.webm", "markers.jsonl", "rec.webm"};

    std::vector<std::string> line = {"-c", "exec \"$0\" \"$@\" > cut.webm", REELCUT_BIN};
    line.insert(line.end(), process.begin(), process.end());
    SpawnOptions options = in_dir(dir.path(), tmp.path());
    options.set_env.emplace_back("PATH", testing::tools_path());
    const auto into_file = run_captured("/bin/sh", line, options);
    ASSERT_TRUE(into_file) << into_file.error();
    EXPECT_EQ(into_file->status.code, 0) << into_file->err;
    // 0.5 s, then 1 s at 4x, then 0.5 s.
    EXPECT_NEAR(testing::decoded_seconds(dir / "cut.webm"), 1.25, 0.1);
    EXPECT_EQ(testing::names_in(dir.path()), files);

    // Standard output a pipe, the capture's, as `| cat` leaves it.
    const auto piped = run_reelcut(process, in_dir(dir.path(), tmp.path()));
    EXPECT_EQ(piped.status.code, 1);
    const std::string error = piped.err.substr(std::min(piped.err.size(), piped.err.find("ERROR")));
    const std::string message =
        "write /dev/stdout: it leads to pipe:[N], which is no file on a path: the output is "
        "written beside the file it replaces and renamed onto it, so nothing was written. Hint: "
        "give the path of a file, or redirect to a file rather than a pipe";
    EXPECT_EQ(std::regex_replace(error, std::regex(R"(pipe:\[[0-9]+\])"), "pipe:[N]"),
              "ERROR: " + message + "\nHint: " + message.substr(message.find("Hint: ") + 6) + "\n");
    EXPECT_EQ(piped.out.find("\x1a\x45\xdf\xa3"), std::string::npos); // no WebM went down the pipe
    EXPECT_EQ(testing::names_in(dir.path()), files);
    EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{});

    const auto substituted = run_captured(
        "/bin/bash", {"-c", "exec \"$0\" inspect --file <(cat markers.jsonl)", REELCUT_BIN},
        options);
    ASSERT_TRUE(substituted) << substituted.error();
    EXPECT_EQ(substituted->status.code, 0) << substituted->err;
    EXPECT_NE(substituted->out.find(", 1 speedup segments, "), std::string::npos)
        << substituted->out;

    // The line goes down the pipe whole; the report after it is standard output's, wherever that
    // leads. The shell waits for the substitution's reader.
    struct Piped {
        std::string script;
        bool only_the_line; // nothing but the line goes down the pipe
    };
    for (const Piped& c : {Piped{"set -o pipefail; \"$0\" mark init --file /dev/stdout | sed "
                                 "'s/^/piped: /'",
                                 false},
                           Piped{"\"$0\" mark init --file >(sed 's/^/piped: /'); s=$?; wait $!; "
                                 "exit $s",
                                 true}}) {
        SCOPED_TRACE(c.script);
        const auto marked = run_captured("/bin/bash", {"-c", c.script, REELCUT_BIN}, options);
        ASSERT_TRUE(marked) << marked.error();
        EXPECT_EQ(marked->status.code, 0) << marked->err;
        std::string piped;
        for (const std::string& out_line : lines_of(marked->out)) {
            if (out_line.starts_with("piped: ")) {
                piped += out_line.substr(7) + "\n";
            }
        }
        piped = std::regex_replace(piped, std::regex(R"("epoch":[0-9]+\.[0-9]+)"), "\"epoch\":T");
        const std::string line = "{\"action\":\"recording_start\",\"epoch\":T}\n";
        if (c.only_the_line) {
            EXPECT_EQ(piped, line) << marked->out;
        } else {
            EXPECT_TRUE(piped.starts_with(line)) << marked->out;
        }
        EXPECT_EQ(testing::names_in(dir.path()), files);
    }

    // Two joinable clips; each join is recorded in its own field.
    ASSERT_TRUE(testing::make_clip(dir / "intro.webm", testing::ClipSpec{.seconds = 1}));
    Manifest manifest = new_manifest("Demo");
    for (const char* id : {"intro", "rec"}) {
        Clip clip = clip_of(id, id);
        clip.fast_path = clip.raw_path = dir / (std::string(id) + ".webm");
        manifest.clips.push_back(clip);
    }
    ASSERT_TRUE(save_manifest(manifest, dir / "story.json"));
    struct Join {
        std::string redirect;
        std::string output;
        std::string kind;
    };
    const std::string joined = (fs::canonical(dir.path()) / "joined.webm").string();
    for (const Join& c : {Join{"> joined.webm", "/dev/stdout", "fast"},
                          Join{"3> joined.webm", "/proc/self/fd/3", "raw"}}) {
        SCOPED_TRACE(c.output);
        fs::remove(joined);
        const auto join =
            run_captured("/bin/bash",
                         {"-c", "exec \"$0\" \"$@\" " + c.redirect, REELCUT_BIN, "concat",
                          "--manifest", "story.json", "--kind", c.kind, "--output", c.output},
                         options);
        ASSERT_TRUE(join) << join.error();
        EXPECT_EQ(join->status.code, 0) << join->err;
        EXPECT_NEAR(testing::decoded_seconds(joined), 3.0, 0.1);
        const auto saved = load_manifest(dir / "story.json");
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(c.kind == "fast" ? saved->final_fast_path : saved->final_raw_path, joined);
        EXPECT_EQ(scratch_files_in(dir.path()), std::vector<std::string>{});
    }
}

// The message that refuses `link` in `dir`, as the ERROR and Hint lines show it.
std::string refused_link_output(const std::string& link, const std::string& owner,
                                const std::string& dir) {
    const std::string message = fmt::format(
        "follow link {}: it belongs to {}, who is neither you nor the owner of {}, a sticky "
        "directory everyone may write to, so another user may have planted it; it was not "
        "followed and nothing was written. Hint: remove the link if it is not yours, or give the "
        "path of the file it names",
        link, owner, dir);
    return "ERROR: " + message + "\nHint: " + message.substr(message.find("Hint: ") + 6) + "\n";
}

// The kernel's protected_symlinks rule, applied whatever its setting here: in a sticky directory
// everyone may write to, only a link of the directory's owner or of the caller is followed. So it
// is behind the links the kernel makes: the current directory's and a directory descriptor's.
TEST(SharedDirectoryLinks, AreFollowedOnlyWhenTheKernelsRuleWouldFollowThem) {
    if (!is_root()) {
        GTEST_SKIP() << "links of other users need root to make";
    }
    struct Case {
        std::string name;
        mode_t dir_mode;
        uid_t dir_owner;
        uid_t link_owner;
        std::string refused_owner; // "" when the link is followed
    };
    const std::vector<Case> cases = {
        {"a stranger's link in a shared sticky directory", 01777, 0, kNobody, "uid 65534 (nobody)"},
        {"a stranger's link in a stranger's sticky directory", 01777, kNobody, 65533, "uid 65533"},
        {"the directory owner's link", 01777, kNobody, kNobody, ""},
        {"the caller's own link", 01777, kNobody, 0, ""},
        {"a stranger's link without the sticky bit", 0777, 0, kNobody, ""},
        {"a stranger's link where nobody else may write", 01755, 0, kNobody, ""},
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"init", {"mark", "init", "--file"}},
        {"start", {"mark", "start", "--speed", "4", "--label", "Build", "--file"}},
    };
    // Run from the shared directory with descriptor 3 open on it; "" names the link itself.
    const std::vector<std::string> spellings = {"", "/proc/self/cwd/markers.jsonl",
                                                "/dev/fd/3/markers.jsonl"};
    for (const Case& c : cases) {
        for (const auto& [command, args] : commands) {
            for (const std::string& spelling : spellings) {
                SCOPED_TRACE(c.name + ", mark " + command + " " + spelling);
                TempDir temp;
                TempDir tmp;
                const fs::path dir = fs::canonical(temp.path());
                fs::create_directory(dir / "real");
                const std::string target = dir / "real/markers.jsonl";
                write_file(target, kMarkersLine);
                const std::string shared = dir / "shared";
                fs::create_directory(shared);
                ASSERT_EQ(::chmod(shared.c_str(), c.dir_mode), 0);
                ASSERT_EQ(::chown(shared.c_str(), c.dir_owner, c.dir_owner), 0);
                const std::string link = shared + "/markers.jsonl";
                fs::create_symlink(target, link);
                ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);

                std::vector<std::string> line = {"-c", "exec 3<. && exec \"$0\" \"$@\"",
                                                 REELCUT_BIN};
                line.insert(line.end(), args.begin(), args.end());
                line.push_back(spelling.empty() ? link : spelling);
                SpawnOptions options = in_dir(shared, tmp.path());
                options.set_env.emplace_back("PATH", testing::tools_path());
                const auto run = run_captured("/bin/sh", line, options);
                ASSERT_TRUE(run) << run.error();
                EXPECT_TRUE(fs::is_symlink(link));
                EXPECT_EQ(testing::names_in(shared), std::vector<std::string>{"markers.jsonl"});
                if (!c.refused_owner.empty()) {
                    EXPECT_EQ(run->status.code, 1);
                    EXPECT_EQ(run->err, refused_link_output(link, c.refused_owner, shared));
                    EXPECT_EQ(read_file(target), kMarkersLine);
                    continue;
                }
                EXPECT_EQ(run->status.code, 0) << run->err;
                const auto lines = lines_of(read_file(target));
                if (command == "init") {
                    ASSERT_EQ(lines.size(), 1u);
                    EXPECT_NE(lines[0] + "\n", kMarkersLine);
                } else {
                    EXPECT_EQ(lines.size(), 2u);
                }
            }
        }
    }
}

// The rule holds for every link on the path, not only the last: a stranger's link to a directory,
// with the caller naming a file inside it, is refused for reads and writes alike, also when the
// caller's own link leads there.
TEST(SharedDirectoryLinks, HoldForEveryLinkOnThePathDirectoriesIncluded) {
    if (!is_root()) {
        GTEST_SKIP() << "links of other users need root to make";
    }
    struct Case {
        std::string name;
        uid_t dir_owner;
        uid_t link_owner;
        bool through_own_link;
        std::string refused_owner; // "" when the link is followed
    };
    const std::vector<Case> cases = {
        {"a stranger's directory link", 0, kStranger, false, "uid 12345"},
        {"a stranger's directory link behind the caller's own", 0, kStranger, true, "uid 12345"},
        {"the caller's own directory link", kNobody, 0, false, ""},
        {"the directory owner's link", kNobody, kNobody, false, ""},
    };
    struct Command {
        std::string name;
        std::vector<std::string> args; // "{}" stands for the path
        std::string file;              // in the linked directory
    };
    const std::vector<Command> commands = {
        {"mark init", {"mark", "init", "--file", "{}"}, "markers.jsonl"},
        {"mark start",
         {"mark", "start", "--speed", "4", "--label", "Build", "--file", "{}"},
         "markers.jsonl"},
        {"inspect", {"inspect", "--file", "{}"}, "markers.jsonl"},
        {"manifest inspect", {"manifest", "inspect", "{}"}, "story.json"},
        {"manifest add",
         {"manifest", "add", "{}", "--id", "late", "--title", "Late"},
         "story.json"},
        {"manifest init in a new directory", {"manifest", "init", "{}"}, "new/story.json"},
    };
    for (const Case& c : cases) {
        for (const Command& command : commands) {
            SCOPED_TRACE(c.name + ", " + command.name);
            TempDir temp;
            TempDir tmp;
            const fs::path dir = fs::canonical(temp.path());
            const fs::path real = dir / "real";
            fs::create_directory(real);
            write_file(real / "markers.jsonl", kMarkersLine);
            Manifest manifest = new_manifest("Demo");
            ASSERT_TRUE(save_manifest(manifest, (real / "story.json").string()));
            const std::string markers_before = read_file(real / "markers.jsonl");
            const std::string story_before = read_file(real / "story.json");
            const fs::path shared = dir / "shared";
            fs::create_directory(shared);
            ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
            ASSERT_EQ(::chown(shared.c_str(), c.dir_owner, c.dir_owner), 0);
            const fs::path link = shared / "demo";
            fs::create_symlink(real, link);
            ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
            fs::path named = link;
            if (c.through_own_link) {
                named = dir / "mine";
                fs::create_symlink(link, named);
            }

            std::vector<std::string> args = command.args;
            std::replace(args.begin(), args.end(), std::string("{}"),
                         (named / command.file).string());
            const auto run = run_reelcut(args, in_dir(dir, tmp.path()));
            EXPECT_EQ(fs::read_symlink(link), real);
            if (!c.refused_owner.empty()) {
                EXPECT_EQ(run.status.code, 1);
                EXPECT_EQ(run.err, refused_link_output(link, c.refused_owner, shared));
                EXPECT_EQ(testing::names_in(real),
                          (std::vector<std::string>{"markers.jsonl", "story.json"}));
                EXPECT_EQ(read_file(real / "markers.jsonl"), markers_before);
                EXPECT_EQ(read_file(real / "story.json"), story_before);
                continue;
            }
            EXPECT_EQ(run.status.code, 0) << run.err;
            EXPECT_TRUE(fs::exists(real / command.file));
            if (command.name.starts_with("mark")) {
                EXPECT_NE(read_file(real / "markers.jsonl"), markers_before);
            }
        }
    }
}

// A stranger swaps their recording in a shared directory for a link of theirs to a private file
// of the caller after the check, before the first tool opens it: the tools read the recording that
// was checked, and the cut holds nothing of the private file.
TEST_F(Writers, ARecordingSwappedForALinkAfterItsCheckIsReadAsChecked) {
    if (!is_root()) {
        GTEST_SKIP() << "links of other users need root to make";
    }
    const std::string secret = dir / "private.webm"; // twice as long as the recording
    ASSERT_TRUE(testing::make_clip(secret, testing::ClipSpec{.seconds = 4}));
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string recording = shared / "rec.webm";
    fs::copy_file(media() / "rec.webm", recording);
    ASSERT_EQ(::chown(recording.c_str(), kNobody, kNobody), 0);
    write_file(dir / "markers.jsonl",
               kMarkersLine +
                   "{\"action\":\"speedup_start\",\"epoch\":1000.5,\"speed\":4,\"label\":"
                   "\"Build\"}\n{\"action\":\"speedup_end\",\"epoch\":1001.5}\n");
    // The survey is the first tool to run after the check: the swap comes before it starts.
    testing::FakeTools tools;
    tools.add("ffprobe",
              fmt::format("[ -L '{0}' ] || {{ ln -s '{1}' '{0}.new' && chown -h {2} '{0}.new' && "
                          "mv -T '{0}.new' '{0}'; }} || exit 99\nexec /usr/bin/ffprobe \"$@\"",
                          recording, secret, kNobody));

    const auto run = run_reelcut({"process", "--input", recording, "--markers",
                                  dir / "markers.jsonl", "--output", dir / "cut.webm"},
                                 in_dir(dir.path(), tmp.path()));
    EXPECT_EQ(fs::read_symlink(recording), secret);
    ASSERT_EQ(run.status.code, 0) << run.err;
    // 0.5 s, then 1 s at 4x, then 0.5 s; the private file would give 3.25 s.
    EXPECT_NEAR(testing::decoded_seconds(dir / "cut.webm"), 1.25, 0.1);
    EXPECT_EQ(testing::names_in(shared), std::vector<std::string>{"rec.webm"});
}

// The output's directory, swapped for a link to another after the check and before ffmpeg writes:
// the cut is written, and renamed into place, in the directory that was checked, and nothing of it
// lands where the link leads.
TEST_F(Writers, AnOutputDirectorySwappedAfterItsCheckGetsTheCutWhereItWasChecked) {
    const fs::path checked = dir.path() / "cuts";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(checked);
    fs::create_directory(elsewhere);
    write_file(dir / "markers.jsonl", kMarkersLine);
    testing::FakeTools tools;
    tools.add("ffmpeg", fmt::format("[ -L '{0}' ] || {{ mv -T '{0}' '{0}.checked' && ln -s '{1}' "
                                    "'{0}'; }} || exit 99\nexec /usr/bin/ffmpeg \"$@\"",
                                    checked.string(), elsewhere.string()));

    const auto run = run_reelcut({"process", "--input", media() / "rec.webm", "--markers",
                                  dir / "markers.jsonl", "--output", checked / "cut.webm"},
                                 in_dir(dir.path(), tmp.path()));
    EXPECT_TRUE(fs::is_symlink(checked));
    ASSERT_EQ(run.status.code, 0) << run.err;
    EXPECT_EQ(testing::names_in(elsewhere), std::vector<std::string>{});
    const fs::path moved = dir.path() / "cuts.checked";
    EXPECT_EQ(testing::names_in(moved), std::vector<std::string>{"cut.webm"});
    EXPECT_NEAR(testing::decoded_seconds(moved / "cut.webm"), 2.0, 0.1);
}

// A working directory whose absolute path is past PATH_MAX: neither its path nor the text of a
// descriptor's link into it can be read, so the relative names the user gave are all there is.
// The markers are written and the cut measured and renamed into place there, as anywhere else,
// and no scratch file stays.
TEST_F(Writers, RelativeNamesWorkFromAWorkingDirectoryDeeperThanPathMax) {
    const std::string level(200, 'd');
    constexpr int kDepth = 21;
    ASSERT_GT(dir.path().string().size() + kDepth * (level.size() + 1), std::size_t{PATH_MAX});
    std::string descend;
    for (int i = 0; i < kDepth; ++i) {
        descend += fmt::format("{{ [ -d {0} ] || mkdir {0}; }} && cd -P {0} && ", level);
    }
    // Removed by the shell, which walks down a step at a time, whatever the test's outcome.
    struct Tree {
        fs::path top;
        ~Tree() { (void)run_captured("rm", {"-rf", top.string()}); }
    } const tree{dir.path() / level};
    SpawnOptions options = in_dir(dir.path(), tmp.path());
    options.set_env.emplace_back("PATH", testing::tools_path());
    const auto deep = [&](const std::string& script, const std::vector<std::string>& args = {}) {
        std::vector<std::string> line = {"-c", descend + script, REELCUT_BIN};
        line.insert(line.end(), args.begin(), args.end());
        auto run = run_captured("/bin/sh", line, options);
        EXPECT_TRUE(run) << run.error();
        return run ? std::move(*run) : CapturedOutput{};
    };
    fs::copy_file(media() / "rec.webm", dir.path() / "rec.webm");
    write_file(dir.path() / "markers.jsonl",
               kMarkersLine +
                   "{\"action\":\"speedup_start\",\"epoch\":1000.5,\"speed\":4,\"label\":"
                   "\"Build\"}\n{\"action\":\"speedup_end\",\"epoch\":1001.5}\n");
    const auto moved = deep("mv \"$1\" \"$2\" .", {dir / "rec.webm", dir / "markers.jsonl"});
    ASSERT_EQ(moved.status.code, 0) << moved.err;

    const auto marked = deep("exec \"$0\" \"$@\"", {"mark", "init", "--file", "k.jsonl"});
    EXPECT_EQ(marked.status.code, 0) << marked.err;
    const auto processed =
        deep("exec \"$0\" \"$@\"", {"process", "--input", "rec.webm", "--markers", "markers.jsonl",
                                    "--output", "o.webm"});
    EXPECT_EQ(processed.status.code, 0) << processed.err;

    const auto written = deep("cat k.jsonl && cp o.webm \"$1\" && ls -A", {dir / "cut.webm"});
    EXPECT_EQ(written.status.code, 0) << written.err;
    const auto lines = lines_of(written.out);
    ASSERT_EQ(lines.size(), 5u) << written.out;
    EXPECT_TRUE(lines[0].starts_with("{\"action\":\"recording_start\",\"epoch\":")) << lines[0];
    EXPECT_EQ(std::vector(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"k.jsonl", "markers.jsonl", "o.webm", "rec.webm"}));
    // 0.5 s, then 1 s at 4x, then 0.5 s.
    EXPECT_NEAR(testing::decoded_seconds(dir / "cut.webm"), 1.25, 0.1);
}

// A recording, a clip, the video before a card or the one to narrate is read more than once
// (measured, then cut or joined), which a pipe cannot be: a FIFO that no one writes, or standard
// input from a device, is refused as it is opened, naming it, before any tool waits on it, and
// nothing is written. Standard input redirected from a file is that file, and is cut.
TEST_F(Writers, InputsReadMoreThanOnceThatArePipesAreRefusedAtOnce) {
    fs::copy_file(media() / "rec.webm", dir.path() / "rec.webm");
    const std::string fifo = dir / "rec.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(dir / "markers.jsonl", kMarkersLine);
    ASSERT_TRUE(testing::make_image(dir / "card.png", 64, 36));
    Manifest manifest = new_manifest("Demo");
    for (const std::string& path : {dir / "rec.webm", fifo}) {
        Clip clip = clip_of(fs::path(path).filename().string(), "Clip");
        clip.fast_path = path;
        manifest.clips.push_back(clip);
    }
    ASSERT_TRUE(save_manifest(manifest, dir / "story.json"));
    const std::vector<std::string> files = testing::names_in(dir.path());

    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{"process", "--input", "rec.fifo", "--markers", "markers.jsonl", "--output", "cut.webm"},
         "rec.fifo"},
        // Standard input is /dev/null here.
        {{"process", "--input", "/dev/stdin", "--markers", "markers.jsonl", "--output", "cut.webm"},
         "/dev/stdin"},
        {{"append-still", "--video", "rec.fifo", "--image", "card.png", "--output", "carded.webm"},
         "rec.fifo"},
        {{"concat", "--manifest", "story.json", "--output", "joined.webm"}, fifo},
        // Before its server starts: every take and the timeline read it anew.
        {{"voiceover", "--input", "rec.fifo", "--no-open"}, "rec.fifo"},
    };
    SpawnOptions options = in_dir(dir.path(), tmp.path());
    // Only so that a run waiting on the pipe, as one did, ends and fails here.
    options.time_limit = std::chrono::seconds(60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.named);
        const auto run = run_reelcut(c.args, options);
        EXPECT_FALSE(run.status.timed_out) << "waited on the pipe";
        EXPECT_EQ(run.status.code, 1);
        const std::string hint = "Hint: save it to a file and give that file's path";
        EXPECT_EQ(run.err.substr(std::min(run.err.size(), run.err.find("ERROR"))),
                  "ERROR: " + c.named +
                      " is not a regular file: it is read more than once, which a pipe or a "
                      "device cannot be. " +
                      hint + "\n" + hint + "\n");
        EXPECT_EQ(testing::names_in(dir.path()), files);
        EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{});
    }

    std::vector<std::string> line = {"-c",        "exec \"$0\" \"$@\" < rec.webm",
                                     REELCUT_BIN, "process",
                                     "--input",   "/dev/stdin",
                                     "--markers", "markers.jsonl",
                                     "--output",  "cut.webm"};
    options.set_env.emplace_back("PATH", testing::tools_path());
    const auto redirected = run_captured("/bin/sh", line, options);
    ASSERT_TRUE(redirected) << redirected.error();
    EXPECT_EQ(redirected->status.code, 0) << redirected->err;
    EXPECT_NEAR(testing::decoded_seconds(dir / "cut.webm"), 2.0, 0.1);
}

// What the tools read (a recording, a picture, a manifest's clip) is opened by the same rule: a
// stranger's link to it in a shared sticky directory is refused before any tool runs, and nothing
// is written.
TEST(SharedDirectoryLinks, HoldForWhatTheToolsRead) {
    if (!is_root()) {
        GTEST_SKIP() << "links of other users need root to make";
    }
    TempDir temp;
    TempDir tmp;
    const fs::path dir = fs::canonical(temp.path());
    ASSERT_TRUE(testing::make_clip(dir / "rec.webm", testing::ClipSpec{.seconds = 1}));
    ASSERT_TRUE(testing::make_image(dir / "end.png", 160, 90));
    write_file(dir / "markers.jsonl", kMarkersLine);
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    for (const char* name : {"rec.webm", "end.png"}) {
        fs::create_symlink(dir / name, shared / name);
        ASSERT_EQ(::lchown((shared / name).c_str(), kNobody, kNobody), 0);
    }
    Manifest manifest = new_manifest("Demo");
    for (const auto& [id, clip_path] :
         {std::pair{"own", dir / "rec.webm"}, std::pair{"planted", shared / "rec.webm"}}) {
        Clip clip = clip_of(id, id);
        clip.fast_path = clip_path.string();
        manifest.clips.push_back(clip);
    }
    const std::string story = dir / "story.json";
    ASSERT_TRUE(save_manifest(manifest, story));
    const std::string story_before = read_file(story);
    const fs::path out = dir / "out";
    fs::create_directory(out);
    const std::string result = out / "result.webm";
    write_file(result, "an earlier result");

    struct Command {
        std::string link; // in the shared directory
        std::vector<std::string> args;
    };
    const std::vector<Command> commands = {
        {"rec.webm",
         {"process", "--input", shared / "rec.webm", "--markers", dir / "markers.jsonl", "--output",
          result}},
        {"rec.webm",
         {"append-still", "--video", shared / "rec.webm", "--image", dir / "end.png", "--output",
          result}},
        {"end.png",
         {"append-still", "--video", dir / "rec.webm", "--image", shared / "end.png", "--output",
          result}},
        {"rec.webm", {"concat", "--manifest", story, "--output", result}},
    };
    for (const Command& command : commands) {
        SCOPED_TRACE(command.args[0] + " " + command.args[1]);
        const auto run = run_reelcut(command.args, in_dir(dir, tmp.path()));
        EXPECT_EQ(run.status.code, 1) << run.out;
        EXPECT_EQ(run.err,
                  refused_link_output(shared / command.link, "uid 65534 (nobody)", shared));
        EXPECT_EQ(testing::names_in(out), std::vector<std::string>{"result.webm"});
        EXPECT_TRUE(read_file(result) == "an earlier result") << "the result was replaced";
        EXPECT_EQ(read_file(story), story_before);
        EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{});
    }
}

// A directory descriptor whose text names no directory on a path (its file system unmounted, still
// open; as a directory of another mount namespace) is the kernel's to follow, and every link after
// it is checked as any other: a stranger's is refused, the caller's own followed, for reads and
// writes, and ".." from it stays with the kernel too.
TEST(SharedDirectoryLinks, HoldBehindADirectoryOnNoPath) {
    const auto unshared = run_captured("unshare", {"--mount", "true"});
    if (!is_root() || !unshared || !unshared->status.success()) {
        GTEST_SKIP() << "no mount namespaces here";
    }
    TempDir mount_point;
    TempDir tmp;
    const std::string script = R"(
mount -t tmpfs -o mode=1777 none "$1" && cd "$1" || exit 99
printf '%s\n' '{"action":"recording_start","epoch":1000.0}' > real.jsonl
ln -s real.jsonl mine.jsonl && ln -s real.jsonl theirs.jsonl && chown -h 65534 theirs.jsonl
exec 3<. && cd / && umount -l "$1" || exit 99
run() { "$0" "$@" 2>&1; echo "status $?"; }
run mark start --speed 4 --label Build --file /dev/fd/3/theirs.jsonl
run mark start --speed 4 --label Build --file /dev/fd/3/mine.jsonl
run mark init --file /dev/fd/3/../mine.jsonl
run mark start --speed 2 --label Wait --file /dev/fd/3/mine.jsonl
run inspect --file /dev/fd/3/theirs.jsonl
ls /dev/fd/3/ && grep -o '"label":"[A-Za-z]*"' /dev/fd/3/real.jsonl)";
    SpawnOptions options = in_dir(tmp.path(), tmp.path());
    options.set_env.emplace_back("PATH", testing::tools_path());
    const auto run = run_captured("unshare",
                                  {"--mount", "--propagation", "private", "/bin/bash", "-c", script,
                                   REELCUT_BIN, mount_point.path().string()},
                                  options);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->status.code, 0) << run->out << run->err;
    std::string out = std::regex_replace(run->out, std::regex("/proc/[0-9]+/"), "/proc/PID/");
    out = std::regex_replace(out, std::regex("epoch=[0-9.]+"), "epoch=T");
    const std::string refused =
        refused_link_output("/proc/PID/fd/3/theirs.jsonl", "uid 65534 (nobody)", "/proc/PID/fd/3");
    EXPECT_EQ(out, refused + "status 1\n" +
                       "OK: dropped speedup_start (speed=4x, label=Build)\nstatus 0\n" +
                       "OK: markers initialized at /dev/fd/3/../mine.jsonl (recording_start "
                       "epoch=T)\nstatus 0\n" +
                       "OK: dropped speedup_start (speed=2x, label=Wait)\nstatus 0\n" + refused +
                       "status 1\n" + "mine.jsonl\nreal.jsonl\ntheirs.jsonl\n\"label\":\"Wait\"\n");
}

// A name that a stranger planted in a shared sticky directory is replaced by a file of the caller:
// kept as the stranger's, what was written here would be theirs to change.
TEST(SharedDirectoryFiles, AStrangersFileThereIsReplacedByTheCallers) {
    if (!is_root()) {
        GTEST_SKIP() << "files of other users need root to make";
    }
    TempDir dir;
    TempDir tmp;
    const std::string shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string markers = shared + "/markers.jsonl";
    write_file(markers, kMarkersLine);
    ASSERT_EQ(::chown(markers.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(markers.c_str(), 0644), 0);

    const auto run =
        run_reelcut({"mark", "init", "--file", markers}, in_dir(dir.path(), tmp.path()));
    ASSERT_EQ(run.status.code, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(::stat(markers.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(read_file(markers), kMarkersLine);
}

// Draws the random part of scratch names from a list of its own for one scope.
class ScratchRandom {
  public:
    explicit ScratchRandom(std::function<std::uint32_t()> draw) {
        set_scratch_random_for_testing(std::move(draw));
    }
    ~ScratchRandom() { set_scratch_random_for_testing({}); }
    ScratchRandom(const ScratchRandom&) = delete;
    ScratchRandom& operator=(const ScratchRandom&) = delete;
};

// Another user who watches a shared TMPDIR learns a run's pid and counter from its first scratch
// file, and plants links under the names it will try next, at a file of the caller. A name that
// is taken is never opened: the run draws another, or fails having written nothing.
TEST(SharedTempDirectory, PlantedScratchNamesAreNeverWrittenThrough) {
    if (!is_root()) {
        GTEST_SKIP() << "links of other users need root to make";
    }
    constexpr std::uint32_t kPlanted = 0x0badcafe;
    struct Case {
        std::string name;
        bool every_name_taken;
    };
    for (const Case& c :
         {Case{"the first name of each file taken", false}, Case{"every name taken", true}}) {
        SCOPED_TRACE(c.name);
        TempDir media;
        TempDir out;
        TempDir tmp;
        testing::EnvGuard tmpdir("TMPDIR");
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
        ASSERT_TRUE(testing::make_clip(media / "rec.webm", testing::ClipSpec{.seconds = 1}));
        ASSERT_TRUE(testing::make_image(media / "end.png", 160, 90));
        const std::string victim = media / "root-only.txt";
        write_file(victim, "precious");
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);

        // The names this run will try: its pid, the counter it has reached, the planted token.
        const std::string tag = scratch_tag();
        const unsigned long next = std::stoul(tag.substr(tag.rfind('-') + 1)) + 1;
        std::vector<fs::path> planted;
        for (unsigned long n = next; n < next + 100; ++n) {
            const std::string tail = fmt::format("{}-{:08x}-{}", ::getpid(), kPlanted, n);
            for (const auto& [prefix, suffix] : std::vector<std::pair<std::string, std::string>>{
                     {"tevo-reelcut-still-", ".webm"},
                     {"tevo-reelcut-concat-", ".txt"},
                     {"tevo-reelcut-concat-list-", ".txt"},
                     {"tevo-reelcut-probe-", ".webm"}}) {
                planted.push_back(tmp.path() / (prefix + tail + suffix));
            }
            planted.push_back(out.path() / ("joined.partial-" + tail + ".webm"));
        }
        for (const fs::path& link : planted) {
            fs::create_symlink(victim, link);
            ASSERT_EQ(::lchown(link.c_str(), kStranger, kStranger), 0);
        }

        // Each file's first draw is the planted token; a retry draws a fresh one.
        std::uint32_t draws = 0;
        const ScratchRandom random([&]() -> std::uint32_t {
            ++draws;
            return c.every_name_taken || draws % 2 == 1 ? kPlanted : 0x10000000 + draws;
        });
        const Status appended =
            append_still(media / "rec.webm", media / "end.png", out / "joined.webm", 1.0);

        EXPECT_EQ(read_file(victim), "precious");
        for (const fs::path& link : planted) {
            EXPECT_EQ(fs::read_symlink(link), victim) << link;
        }
        EXPECT_EQ(testing::names_in(tmp.path()).size(), planted.size() * 4 / 5);
        if (c.every_name_taken) {
            EXPECT_EQ(appended.error(), "create scratch file in " + tmp.path().string() +
                                            ": File exists (os error 17)");
            EXPECT_FALSE(fs::exists(out / "joined.webm"));
            continue;
        }
        ASSERT_TRUE(appended) << appended.error();
        EXPECT_GT(draws, 4u);
        EXPECT_NEAR(testing::probed_seconds(out / "joined.webm"), 2.0, 0.1);
    }
}

// A scratch file whose writer is alive is the writer's, whatever its pid means here.
TEST_F(Writers, ASweepTakesOnlyScratchFilesWhoseLockIsFree) {
    const pid_t gone = testing::ended_pid();
    const std::string held = fmt::format("rec-fast.partial-{}-0badcafe-0.webm", gone);
    const std::string left = fmt::format("rec-fast.partial-{}-0badcafe-1.webm", gone);
    write_file(dir / held, "being written");
    write_file(dir / left, "left by a killed run");
    const UniqueFd writer = testing::hold_writer_lock(dir / held);

    const auto run = run_reelcut({"mark", "init", "--file", dir / "markers.jsonl"},
                                 in_dir(dir.path(), tmp.path()));
    ASSERT_EQ(run.status.code, 0) << run.err;
    EXPECT_EQ(scratch_files_in(dir.path()), std::vector<std::string>{held});
    EXPECT_EQ(read_file(dir / held), "being written");
}

// Two containers over one bind-mounted workspace: `process` in a PID namespace of its own, whose
// pid names no process on the host, and `mark init` from the host in the same directory while
// the encode runs. The host's sweep must leave the encode's partial file alone.
TEST_F(Writers, AWriterInAnotherPidNamespaceKeepsItsScratchFile) {
    const auto unshared = run_captured("unshare", {"--pid", "--fork", "true"});
    if (!is_root() || !unshared || !unshared->status.success()) {
        GTEST_SKIP() << "no PID namespaces here";
    }
    fs::copy_file(media() / "rec.webm", dir / "rec.webm");
    write_file(dir / "markers.jsonl", kMarkersLine);
    testing::FakeTools tools;
    // The encode waits, its partial file made, until the host has swept.
    tools.add("ffmpeg", "case \"$*\" in *libvpx-vp9*)\n" + tools.hold("encode") +
                            "\nesac\nexec /usr/bin/ffmpeg \"$@\"");
    // The namespace's next pid is one that no process on the host has.
    const pid_t pid = testing::ended_pid();
    const std::string script = fmt::format(
        "echo {} > /proc/sys/kernel/ns_last_pid && {{ \"$0\" \"$@\"; exit $?; }}", pid - 1);
    SpawnOptions options = in_dir(dir.path(), tmp.path());
    options.set_env.emplace_back("PATH", testing::tools_path());
    without_leak_check(options);
    Result<CapturedOutput> encode = fail("not run");
    std::thread container([&] {
        encode = run_captured("unshare",
                              {"--pid", "--fork", "/bin/bash", "-c", script, REELCUT_BIN, "process",
                               "--input", "rec.webm", "--markers", "markers.jsonl", "--output",
                               "rec-fast.webm"},
                              options);
    });
    const bool encoding =
        eventually([&] { return tools.calls("ffmpeg").size() == 1; }, std::chrono::minutes(2));
    const auto partial = scratch_files_in(dir.path());
    const auto marked =
        run_reelcut({"mark", "init", "--file", "markers.jsonl"}, in_dir(dir.path(), tmp.path()));
    const auto after_sweep = scratch_files_in(dir.path());
    tools.release("encode");
    container.join();

    ASSERT_TRUE(encoding);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_TRUE(partial[0].starts_with(fmt::format("rec-fast.partial-{}-", pid))) << partial[0];
    EXPECT_EQ(marked.status.code, 0) << marked.err;
    EXPECT_EQ(after_sweep, partial);
    ASSERT_TRUE(encode) << encode.error();
    EXPECT_EQ(encode->status.code, 0) << encode->out << encode->err;
    EXPECT_GT(testing::probed_seconds(dir / "rec-fast.webm"), 0.5);
    EXPECT_EQ(scratch_files_in(dir.path()), std::vector<std::string>{});
}

} // namespace
} // namespace reelcut
