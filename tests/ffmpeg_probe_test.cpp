// ffprobe queries, the duration fallbacks (container, stream, packets), frame sizes and the tool
// check, against real ffprobe and against stand-in scripts first on PATH.
#include "ffmpeg/media_tools.hpp"
#include "ffmpeg/probe.hpp"
#include "number_syntax.hpp"
#include "support/fake_tools.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace reelcut {
namespace {

using testing::ClipSpec;
using testing::EnvGuard;
using testing::FakeTools;
using testing::files_starting_with;
using testing::make_clip;
using testing::TempDir;
using testing::write_file;

constexpr double kFrame = 1.0 / 30.0;
constexpr const char* kNoFile = "No such file or directory (os error 2)";

// An ffprobe that answers the container query with `format`, the stream query with `stream`,
// and the packet read with the lines of `packets` (compact output).
std::string ffprobe_answering(const std::string& format, const std::string& stream,
                              const std::string& packets = "") {
    return fmt::format("case \"$*\" in *packet=*) printf '%s' '{2}';; "
                       "*format=duration*) printf '%s\\n' '{0}';; "
                       "*stream=duration*) printf '%s\\n' '{1}';; esac",
                       format, stream, packets);
}

// An ffmpeg that creates its output file (so its removal shows) and ends with `tail`.
std::string ffmpeg_writing_output(const std::string& tail = "exit 0") {
    return "for last; do :; done\n: > \"${last#file:}\"\n" + tail;
}

// version_word takes the third whitespace-separated word of the first line and gives "?" when that
// line has fewer than three words. A tab, runs of spaces and the \r of a CRLF ending all count as
// separators, so "ffmpeg \t version   7.0\r\n" still yields "7.0".
TEST(ProbeVersionWord, ThirdWordOfTheFirstLine) {
    struct Case {
        std::string output, word;
    };
    for (const auto& c : std::vector<Case>{
             {"ffmpeg version 6.1.1 Copyright (c) 2000-2023 the FFmpeg developers\nbuilt with gcc",
              "6.1.1"},
             {"ffprobe version 5.1.9-0+deb12u1\r\nlibavutil 57", "5.1.9-0+deb12u1"},
             {"ffmpeg \t version   7.0\r\n", "7.0"},
             {"", "?"},
             {"a b", "?"},
             // Only the first line counts, however many words follow it.
             {"a b\nc d e", "?"},
         }) {
        EXPECT_EQ(version_word(c.output), c.word) << c.output;
    }
}

// ffprobe_query wraps the caller's query in fixed arguments: "-v error" before it, and after it an
// output format that prints bare values with no keys. The input arguments from media_input_args
// come last. Surrounding spaces and blank lines are trimmed from standard output, so "  42.5 \n\n"
// becomes "42.5".
TEST(ProbeQuery, PassesTheQueryAndTrimsTheAnswer) {
    FakeTools tools;
    tools.add("ffprobe", "printf '  42.5 \\n\\n'");
    // The path with a space reaches ffprobe as one argument, because the tool is started with an
    // argument vector and no shell.
    auto answer = ffprobe_query("/videos/a b.webm", {"-show_entries", "format=duration"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "42.5");
    std::vector<std::string> expected = {"-v",
                                         "error",
                                         "-show_entries",
                                         "format=duration",
                                         "-of",
                                         "default=noprint_wrappers=1:nokey=1"};
    // The expected input arguments are built by the same media_input_args call, so this test does
    // not depend on how a path is spelled to ffprobe.
    const auto input = media_input_args("/videos/a b.webm");
    expected.insert(expected.end(), input.begin(), input.end());
    // Exactly one ffprobe call is expected: the query is not retried or split.
    EXPECT_EQ(tools.calls("ffprobe"), std::vector<std::vector<std::string>>{expected});
}

// ffprobe_query and probe_dimensions report a tool that fails or cannot start the same way.
TEST(ProbeQuery, FailuresQuoteTheWholeErrorOutput) {
    struct Case {
        std::string body; // empty: no ffprobe on PATH
        std::string error;
    };
    // Unlike standard output, standard error is quoted whole and untrimmed, leading spaces and
    // trailing blank lines included. A failing tool with no error output leaves only the "ffprobe
    // failed: " prefix. A missing tool gives the spawn error instead.
    const std::vector<Case> cases = {
        {"printf '  first line\\nsecond  \\n\\n' >&2; exit 2",
         "ffprobe failed:   first line\nsecond  \n\n"},
        {"exit 1", "ffprobe failed: "},
        {"", std::string("ffprobe spawn failed: ") + kNoFile},
    };
    for (const auto& c : cases) {
        FakeTools tools;
        // An empty body marks the case with no ffprobe at all, so only() is called without adding
        // any ffprobe script.
        if (c.body.empty()) {
            tools.only();
        } else {
            tools.add("ffprobe", c.body);
        }
        // Both functions run against the same tool in each case and must produce identical error
        // text.
        auto query = ffprobe_query("in.webm", {"-show_entries", "format=duration"});
        ASSERT_FALSE(query) << c.error;
        EXPECT_EQ(query.error(), c.error);
        auto size = probe_dimensions("in.webm");
        ASSERT_FALSE(size) << c.error;
        EXPECT_EQ(size.error(), c.error);
    }
}

// Real ffprobe on a clip made by make_clip: the size it was encoded at must come back unchanged.
TEST(ProbeDimensions, RealClip) {
    TempDir dir;
    ASSERT_TRUE(make_clip(dir / "clip.webm", ClipSpec{.seconds = 1, .width = 320, .height = 180}));
    auto size = probe_dimensions(dir / "clip.webm");
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, 320u);
    EXPECT_EQ(size->height, 180u);
}

TEST(ProbeDimensions, ParsesWidthXHeight) {
    struct Case {
        std::string printed;
        std::uint32_t width = 0, height = 0;
        std::string error; // empty: parsed
    };
    // Standard output is trimmed, then split on 'x': width from the text before the first x,
    // height from the text after it. An extra trailing x is accepted. Errors quote the trimmed
    // text, so "\n" is reported as ''. "N/Ax720" fails on the width before the height is looked
    // at.
    const std::vector<Case> cases = {
        {"1920x1080\n", 1920, 1080, ""},
        {"  640x360 \n", 640, 360, ""},
        // Some streams print a trailing separator.
        {"1920x1080x\n", 1920, 1080, ""},
        {"1920x\n", 0, 0, "could not parse height from '1920x'"},
        {"1920\n", 0, 0, "could not parse height from '1920'"},
        {"\n", 0, 0, "could not parse width from ''"},
        {"N/Ax720\n", 0, 0, "could not parse width from 'N/Ax720'"},
    };
    for (const auto& c : cases) {
        FakeTools tools;
        // The printed text sits inside printf's single quotes; its newline reaches the script as a
        // real newline character.
        tools.add("ffprobe", fmt::format("printf '{}'", c.printed));
        auto size = probe_dimensions("/v/in.webm");
        if (c.error.empty()) {
            ASSERT_TRUE(size) << c.printed << ": " << size.error();
            EXPECT_EQ(size->width, c.width) << c.printed;
            EXPECT_EQ(size->height, c.height) << c.printed;
        } else {
            ASSERT_FALSE(size) << c.printed;
            EXPECT_EQ(size.error(), c.error);
        }
        // "V:0" selects the first video stream (capital V leaves out attached pictures).
        // "csv=p=0:s=x" prints width and height with no section name, joined by 'x', which is the
        // form the cases above print.
        std::vector<std::string> expected = {"-v",  "error",         "-select_streams",
                                             "V:0", "-show_entries", "stream=width,height",
                                             "-of", "csv=p=0:s=x"};
        const auto input = media_input_args("/v/in.webm");
        expected.insert(expected.end(), input.begin(), input.end());
        EXPECT_EQ(tools.calls("ffprobe"), std::vector<std::vector<std::string>>{expected})
            << c.printed;
    }
}

// dir holds the inputs. tmp becomes TMPDIR, so scratch files probe_duration leaves there can be
// found by their prefix. tmpdir_guard is a member, so it is constructed before SetUp replaces
// TMPDIR.
class ProbeDuration : public ::testing::Test {
  protected:
    TempDir dir;
    TempDir tmp;
    EnvGuard tmpdir_guard{"TMPDIR"};

    // The overwrite flag 1 replaces any TMPDIR already set for the process.
    void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
    // Every duration test expects this list to be empty once probe_duration returns, whether it
    // succeeded or failed.
    std::vector<std::string> leftovers() const {
        return files_starting_with(tmp.path(), "tevo-reelcut-probe-");
    }
};

// With a normal 2-second clip, the first (container) answer must be within one frame of 2 s.
TEST_F(ProbeDuration, RealClipReadsTheContainer) {
    ASSERT_TRUE(make_clip(dir / "clip.webm", ClipSpec{.seconds = 2}));
    auto seconds = probe_duration(dir / "clip.webm");
    ASSERT_TRUE(seconds) << seconds.error();
    EXPECT_NEAR(*seconds, 2.0, kFrame);
}

// A recording written to a pipe cannot be sought back to fill in its duration, as live recorders
// write them: ffprobe reports N/A for the container and the stream, and the packets tell the
// length. H.264 in Matroska is what browsers write for video/x-matroska, which no WebM copy takes.
TEST_F(ProbeDuration, RealPipedRecordingsAreMeasuredByTheirPackets) {
    struct Case {
        std::string name, codec, format;
    };
    for (const auto& c : std::vector<Case>{
             {"piped.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8", "webm"},
             {"piped.mkv", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "matroska"}}) {
        // The recording goes through sh so that ffmpeg writes to "pipe:1", a non-seekable stdout
        // redirected into the file. The muxer therefore cannot go back and fill in the duration.
        const std::string piped = dir / c.name;
        auto made = run_captured(
            "sh", {"-c", "ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=30:duration=2 " +
                             c.codec + " -f " + c.format + " pipe:1 > '" + piped + "'"});
        ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
        // Precondition: the container really reports N/A, otherwise the packet fallback would not
        // be exercised.
        auto format = ffprobe_query(piped, {"-show_entries", "format=duration"});
        ASSERT_TRUE(format) << format.error();
        ASSERT_EQ(*format, "N/A") << c.name << ": the fixture should lack a container duration";

        FakeTools tools; // ffprobe stays the real one; a remux would show as an ffmpeg call
        tools.add("ffmpeg", ffmpeg_writing_output());
        auto seconds = probe_duration(piped);
        ASSERT_TRUE(seconds) << c.name << ": " << seconds.error();
        EXPECT_NEAR(*seconds, 2.0, kFrame) << c.name;
        // No ffmpeg call means the length came from ffprobe reading packets, not from a remux.
        EXPECT_TRUE(tools.calls("ffmpeg").empty()) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name;
    }
}

TEST_F(ProbeDuration, FallsBackFromContainerToStreamToPackets) {
    // Packets of a video that starts late and whose sound runs on: its span counts from the
    // earliest packet of any stream to the latest end.
    const std::string packets = "packet|stream_index=1|pts_time=-0.007000|duration_time=0.020000\n"
                                "packet|stream_index=0|pts_time=0.600000|duration_time=N/A\n"
                                "packet|stream_index=0|pts_time=5.000000|duration_time=0.033000\n"
                                "packet|stream_index=1|pts_time=7.230000|duration_time=0.020000|"
                                "side_data|\n"
                                "stream|index=0|codec_type=video|codec_name=h264\n"
                                "stream|index=1|codec_type=audio|codec_name=opus\n";
    struct Case {
        std::string format, stream;
        double seconds;
        int ffprobe_calls; // 3: the packets were read
    };
    // A container answer is used only if it is a positive finite number: "2.5" ends after one
    // call. Empty, 0, -1.5 and nan move on to the stream query (2 calls). A stream answer of N/A,
    // 0, -2 or NaN moves on to the packet read (3 calls). The span then runs from the audio packet
    // at -0.007 to 7.23 + 0.020 = 7.25, giving 7.257. The video packets (0.6 with no duration, and
    // 5.0 + 0.033) end earlier and change nothing.
    const std::vector<Case> cases = {
        {"2.5", "9", 2.5, 1},     {"N/A", "12.5", 12.5, 2}, {"", "3", 3.0, 2},
        {"0", "4", 4.0, 2},       {"-1.5", "5", 5.0, 2},    {"nan", "6", 6.0, 2},
        {"N/A", "N/A", 7.257, 3}, {"N/A", "0", 7.257, 3},   {"0", "-2", 7.257, 3},
        {"N/A", "NaN", 7.257, 3},
    };
    for (const auto& c : cases) {
        const std::string label = fmt::format("format '{}', stream '{}'", c.format, c.stream);
        FakeTools tools;
        tools.add("ffprobe", ffprobe_answering(c.format, c.stream, packets));
        tools.add("ffmpeg", ffmpeg_writing_output());
        // The input must exist, because probe_duration opens the file itself before any query.
        write_file(dir / "in.mkv", "");
        auto seconds = probe_duration(dir / "in.mkv");
        ASSERT_TRUE(seconds) << label << ": " << seconds.error();
        EXPECT_NEAR(*seconds, c.seconds, 1e-9) << label;
        const auto probes = tools.calls("ffprobe");
        EXPECT_EQ(probes.size(), static_cast<std::size_t>(c.ffprobe_calls)) << label;
        EXPECT_TRUE(tools.calls("ffmpeg").empty()) << label;
        if (probes.size() >= 2) {
            std::vector<std::string> stream_query = {"-v",
                                                     "error",
                                                     "-select_streams",
                                                     "V:0",
                                                     "-show_entries",
                                                     "stream=duration",
                                                     "-of",
                                                     "default=noprint_wrappers=1:nokey=1"};
            // The first call's last argument is "file:" followed by a /dev/fd path. substr(5)
            // drops the "file:" prefix, so the expected stream query is rebuilt from the same
            // input media_input_args would receive.
            const auto input = media_input_args(probes[0].back().substr(5));
            stream_query.insert(stream_query.end(), input.begin(), input.end());
            EXPECT_EQ(probes[1], stream_query) << label;
        }
        // Every reading is of the file as it was opened.
        for (const auto& probe : probes) {
            // ffprobe is given a descriptor path held by probe_duration, not the original path.
            // Comparing each call with the first shows that all queries of one probe share that
            // descriptor.
            EXPECT_TRUE(probe.back().starts_with("file:/dev/fd/")) << label << ": " << probe.back();
            EXPECT_EQ(probe.back(), probes[0].back()) << label;
        }
        EXPECT_TRUE(leftovers().empty()) << label;
    }
}

// The error quotes both earlier answers, then why the packets gave nothing. In the first case, the
// packet read fails and its standard error is quoted whole. In the second case, one packet has
// only N/A times and the other belongs to a subtitle stream, so nothing is measured. The message
// names the path as given.
TEST_F(ProbeDuration, PacketFailuresNameWhatWasSeen) {
    struct Case {
        std::string format, stream, ffprobe, error;
    };
    const std::vector<Case> cases = {
        {"N/A", "", "case \"$*\" in *packet=*) printf 'bad data\\n' >&2; exit 1;; esac",
         "ffprobe could not determine duration (format='N/A', stream='') and its packets tell "
         "none either: ffprobe failed: bad data\n"},
        // Packets without a time, and a subtitle track's times, measure nothing.
        {"N/A", "N/A",
         "case \"$*\" in *packet=*) printf 'packet|stream_index=0|pts_time=N/A|dts_time=N/A\\n"
         "packet|stream_index=1|pts_time=3.0\\nstream|index=0|codec_type=video\\n"
         "stream|index=1|codec_type=subtitle\\n';; esac",
         "ffprobe could not determine duration (format='N/A', stream='N/A') and its packets tell "
         "none either: no packet with a time in " +
             (dir / "in.webm")},
    };
    // One empty input serves both cases; each case only changes the tool's answers.
    write_file(dir / "in.webm", "");
    for (const auto& c : cases) {
        FakeTools tools;
        // The case-specific script runs first and only reacts to the packet query, by exiting or
        // printing. Every other query falls through to ffprobe_answering, which answers the format
        // and stream queries. In the second case, that second script's packet branch then prints
        // an empty string.
        tools.add("ffprobe", c.ffprobe + "\n" + ffprobe_answering(c.format, c.stream));
        auto seconds = probe_duration(dir / "in.webm");
        ASSERT_FALSE(seconds) << c.error;
        EXPECT_EQ(seconds.error(), c.error);
        EXPECT_TRUE(leftovers().empty()) << c.error;
    }
}

TEST_F(ProbeDuration, AFailedQueryEndsWithoutReadingPackets) {
    struct Case {
        std::string ffprobe;
        std::size_t ffprobe_calls;
    };
    // In the first case the container query fails (1 call). In the second, the container answers
    // N/A and the stream query fails (2 calls). Either way the packets are never read, and the
    // error is the bare ffprobe failure, without the "could not determine duration" wording.
    const std::vector<Case> cases = {
        {"printf 'boom\\n  detail\\n' >&2; exit 1", 1},
        {"case \"$*\" in *format=duration*) printf 'N/A\\n';; "
         "*) printf 'boom\\n  detail\\n' >&2; exit 1;; esac",
         2},
    };
    write_file(dir / "in.webm", "");
    for (const auto& c : cases) {
        FakeTools tools;
        tools.add("ffprobe", c.ffprobe);
        tools.add("ffmpeg", ffmpeg_writing_output());
        auto seconds = probe_duration(dir / "in.webm");
        ASSERT_FALSE(seconds) << c.ffprobe;
        EXPECT_EQ(seconds.error(), "ffprobe failed: boom\n  detail\n");
        EXPECT_EQ(tools.calls("ffprobe").size(), c.ffprobe_calls) << c.ffprobe;
        EXPECT_TRUE(tools.calls("ffmpeg").empty()) << c.ffprobe;
    }
}

TEST_F(ProbeDuration, RealUnreadableInputFailsAtTheFirstQuery) {
    write_file(dir / "notes.webm", "not a video\n");
    // A file that is not there fails as it is opened; one that is no video at the first query,
    // which names it as it was given.
    struct Case {
        std::string path, starts;
    };
    for (const auto& c : std::vector<Case>{{dir / "missing.webm", "open "},
                                           {dir / "notes.webm", "ffprobe failed: "}}) {
        FakeTools tools; // ffprobe stays the real one; a remux would show as an ffmpeg call
        tools.add("ffmpeg", ffmpeg_writing_output());
        auto seconds = probe_duration(c.path);
        ASSERT_FALSE(seconds) << c.path;
        // rfind(prefix, 0) == 0 is a starts-with check.
        EXPECT_EQ(seconds.error().rfind(c.starts, 0), 0u) << seconds.error();
        EXPECT_NE(seconds.error().find(c.path), std::string::npos) << seconds.error();
        // The message must name the path the caller gave, never the descriptor path ffprobe was
        // actually handed.
        EXPECT_EQ(seconds.error().find("/dev/fd/"), std::string::npos) << seconds.error();
        EXPECT_TRUE(tools.calls("ffmpeg").empty()) << c.path;
    }
}

TEST(FfmpegHealth, RealToolsReportTheirVersions) {
    auto versions = health();
    ASSERT_TRUE(versions) << versions.error();
    for (const std::string& word : {versions->ffmpeg, versions->ffprobe}) {
        EXPECT_FALSE(word.empty());
        EXPECT_NE(word, "?");
    }
    auto own = run_captured("ffmpeg", {"-version"});
    ASSERT_TRUE(own) << own.error();
    // health must read the version with the same version_word parsing, applied to the real "ffmpeg
    // -version" output.
    EXPECT_EQ(versions->ffmpeg, version_word(own->out));
}

// Exit statuses 3 and 1, and text on standard error, do not fail health: only the first line of
// standard output is parsed, and its \r\n ending is handled. Each tool is run exactly once, with
// only "-version".
TEST(FfmpegHealth, ExitStatusIsIgnored) {
    FakeTools tools;
    tools.add("ffmpeg", "printf 'ffmpeg version 6.1.1 x\\nmore\\n'; exit 3");
    tools.add("ffprobe", "printf 'ffprobe version 6.1.2-3 y\\r\\n'; printf 'odd\\n' >&2; exit 1");
    auto versions = health();
    ASSERT_TRUE(versions) << versions.error();
    EXPECT_EQ(versions->ffmpeg, "6.1.1");
    EXPECT_EQ(versions->ffprobe, "6.1.2-3");
    EXPECT_EQ(tools.calls("ffmpeg"), std::vector<std::vector<std::string>>{{"-version"}});
    EXPECT_EQ(tools.calls("ffprobe"), std::vector<std::vector<std::string>>{{"-version"}});
}

// In both blocks only one tool script is added before only(), so the other tool is missing. The
// first block also shows the check order: ffmpeg is tried first, and its absence stops health
// before ffprobe is started.
TEST(FfmpegHealth, AMissingToolIsNamedWithTheInstallHint) {
    {
        FakeTools tools;
        tools.add("ffprobe", "printf 'ffprobe version 6.1.1\\n'");
        tools.only();
        auto versions = health();
        ASSERT_FALSE(versions);
        const std::string expected = std::string("ffmpeg not found in PATH: ") + kNoFile +
                                     ". Hint: sudo apt-get install ffmpeg";
        EXPECT_EQ(versions.error(), expected);
        EXPECT_TRUE(tools.calls("ffprobe").empty()) << "ffprobe started after ffmpeg was missing";
    }
    {
        FakeTools tools;
        tools.add("ffmpeg", "printf 'ffmpeg version 6.1.1\\n'");
        tools.only();
        auto versions = health();
        ASSERT_FALSE(versions);
        const std::string expected = std::string("ffprobe not found in PATH: ") + kNoFile +
                                     ". Hint: sudo apt-get install ffmpeg";
        EXPECT_EQ(versions.error(), expected);
    }
}

// The subcommand: the OK line on standard output, or the error tail with the hint repeated.
TEST(FfmpegHealth, SubcommandLines) {
    // With the real tools on PATH, the subcommand must exit 0 and print exactly the versions
    // health() reports.
    auto ready = testing::run_reelcut({"health"});
    EXPECT_EQ(ready.status.code, 0) << ready.err;
    auto versions = health();
    ASSERT_TRUE(versions) << versions.error();
    EXPECT_EQ(ready.out, fmt::format("OK: ffmpeg {} + ffprobe {} ready.\n", versions->ffmpeg,
                                     versions->ffprobe));

    TempDir empty;
    SpawnOptions no_tools;
    // PATH points at an empty directory, so neither tool can be found. The expected standard error
    // holds the hint twice: once inside the error text and once as its own line.
    no_tools.set_env.emplace_back("PATH", empty.path().string());
    auto missing = testing::run_reelcut({"health"}, no_tools);
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, std::string("ERROR: ffmpeg not found in PATH: ") + kNoFile +
                               ". Hint: sudo apt-get install ffmpeg\nHint: sudo apt-get install "
                               "ffmpeg\n");
}

} // namespace
} // namespace reelcut
