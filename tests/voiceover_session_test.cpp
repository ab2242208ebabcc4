// Whole narration sessions against `tevo-reelcut voiceover` and the workspace stand-in: driven with
// curl as an agent would, the loudness of levelled espeak-ng narrations, and the server under
// overlapping long requests.
#include "support/fake_tools.hpp"
#include "support/media_fixture.hpp"
#include "support/webapp_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ClipSpec;
using testing::eventually;
using testing::FakeTools;
using testing::FixtureSettings;
using testing::HttpReply;
using testing::make_clip;
using testing::read_file;
using testing::TempDir;
using testing::voiceover_server;
using testing::WebappFixture;

// What one curl run returned: the status parsed from curl's trailer and the body as JSON. When
// curl cannot run at all, the reply keeps status 0 and a null body, so any status or field check
// that follows fails.
struct CurlReply {
    int status = 0;
    json body;
};

// One request with curl, as an agent drives the session.
CurlReply curl(const WebappFixture& server, const std::string& method, const std::string& route,
               const std::string& body = "") {
    // -s silences curl's progress output. -w appends a newline and the HTTP status code after the
    // body, so stdout ends with "\n200" and the code can be split off the body. -X sets the method
    // even when --data is given.
    std::vector<std::string> args = {"-s", "-X", method, "-w", "\n%{http_code}"};
    // Only a request with a body gets the JSON content type and --data. The GET and body-less POST
    // routes send nothing.
    if (!body.empty()) {
        args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body});
    }
    args.push_back(server.url(route));
    auto ran = run_captured("curl", args);
    // This is EXPECT rather than ASSERT because the helper returns a value. A failed run is
    // recorded with its route, and the test goes on with the empty reply.
    EXPECT_TRUE(ran && ran->status.success()) << route;
    if (!ran) {
        return {};
    }
    // rfind takes the last newline, the one -w wrote, so a body with newlines of its own stays
    // whole. For example, "{\"ok\":true}\n200" splits at index 11 into the body "{\"ok\":true}"
    // and the status 200.
    const auto newline = ran->out.rfind('\n');
    CurlReply reply;
    reply.status = std::atoi(ran->out.c_str() + newline + 1);
    // Parsing with exceptions off turns a non-JSON or empty body into a discarded value instead of
    // throwing. The comparisons against it then fail rather than abort the test.
    reply.body = json::parse(ran->out.substr(0, newline), nullptr, false);
    return reply;
}

// Returns the codec_name of the first stream whose codec_type matches type, such as "audio" or
// "video". Returns an empty string when there is no such stream.
std::string codec_of(const std::string& path, const std::string& type) {
    const json probed = testing::probe_json(path);
    if (!probed.is_object() || !probed.contains("streams")) {
        return ""; // no such file, or none ffprobe reads
    }
    for (const json& stream : probed["streams"]) {
        if (stream["codec_type"] == type) {
            return stream["codec_name"];
        }
    }
    return "";
}

// The first video packet's bytes, to tell a stream copy from a re-encode.
std::string first_video_packet(const std::string& path) {
    // The stream is copied with -c copy, limited to one frame and written with the raw data muxer
    // to stdout. The result is the first video packet's bytes exactly as stored, so equal bytes in
    // a take and its input mean the picture was not re-encoded.
    auto ran = run_captured("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-c", "copy",
                                       "-frames:v", "1", "-f", "data", "-"});
    // Failure yields an empty string, so callers assert the input's packet is non-empty before
    // comparing. Otherwise two failures would compare equal.
    return ran && ran->status.success() ? ran->out : std::string();
}

// Collects the labels of every take that GET /takes marks selected. Comparing the result with a
// one-element vector also checks that exactly one take is selected.
std::vector<std::string> selected_labels(const WebappFixture& server) {
    std::vector<std::string> labels;
    const json takes = curl(server, "GET", "/takes").body;
    for (const json& take : takes["takes"]) {
        if (take["selected"] == true) {
            labels.push_back(take["label"]);
        }
    }
    return labels;
}

// Each test gets a fresh temporary directory for its clips, takes and outputs.
class VoiceoverSession : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(VoiceoverSession, AWholeSessionWithCurl) {
    const std::string input = dir / "demo-fast.webm";
    ASSERT_TRUE(make_clip(input, ClipSpec{.seconds = 3}));
    auto server = voiceover_server(input);
    ASSERT_TRUE(server->ready()) << server->err();

    // The countdown must run inside the start-recording request. The reply comes no sooner than
    // 3.4 s after the call, and all four captions are already logged when it returns.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(curl(*server, "POST", "/start-recording").body, (json{{"ok", true}}));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3400));
    std::vector<std::string> captions;
    // Each logged call is one tool invocation's arguments. The size check keeps call[3] in range,
    // and only calls whose second argument is "caption" count, in the order they ran.
    for (const json& call : testing::logged_calls(server->state_dir())) {
        if (call.size() > 3 && call[1] == "caption") {
            captions.push_back(call[3]);
        }
    }
    EXPECT_EQ(captions, (std::vector<std::string>{"3", "2", "1", "GO"}));
    EXPECT_EQ(curl(*server, "GET", "/state").body["phase"], "recording");
    // Records for 1.5 s, so the narration is about half the 3 s clip and sets the take's length.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const CurlReply stopped = curl(*server, "POST", "/stop-recording");
    ASSERT_EQ(stopped.status, 200);
    // The recorded audio's path is kept so its length can bound the takes' length below.
    const std::string audio = stopped.body["path"];

    const CurlReply first = curl(*server, "POST", "/finalize");
    ASSERT_EQ(first.status, 200) << server->err();
    EXPECT_EQ(first.body["take"], 1);
    const std::string raw1 = first.body["rawPath"];
    const std::string norm1 = first.body["normalizedPath"];
    // Take names come from the input's stem plus "-narrated-take-N", with "-norm" before the
    // extension for the levelled copy: demo-fast.webm gives demo-fast-narrated-take-1.webm and
    // demo-fast-narrated-take-1-norm.webm.
    EXPECT_EQ(raw1, dir / "demo-fast-narrated-take-1.webm");
    EXPECT_EQ(norm1, dir / "demo-fast-narrated-take-1-norm.webm");
    const std::string packet = first_video_packet(input);
    ASSERT_FALSE(packet.empty());
    // A take lasts as long as the shorter of picture and narration. With a 3 s clip and about 1.5
    // s of audio, each take should probe at about 1.5 s, within 0.15 s.
    const double shorter = std::min(testing::probed_seconds(input), testing::probed_seconds(audio));
    for (const std::string& take : {raw1, norm1}) {
        SCOPED_TRACE(take);
        EXPECT_EQ(first_video_packet(take), packet); // the video stream is copied
        EXPECT_EQ(codec_of(take, "audio"), "opus");
        EXPECT_NEAR(testing::probed_seconds(take), shorter, 0.15);
    }

    // A second finalize with no new recording still makes a new take, numbered 2.
    const CurlReply second = curl(*server, "POST", "/finalize");
    EXPECT_EQ(second.body["take"], 2);
    const std::string raw2 = second.body["rawPath"];
    const std::string norm2 = second.body["normalizedPath"];
    std::vector<std::string> labels;
    const json takes = curl(*server, "GET", "/takes").body;
    for (const json& take : takes["takes"]) {
        labels.push_back(take["label"]);
    }
    // The list starts with the original video, then each take in number order, each followed by
    // its auto-leveled copy.
    EXPECT_EQ(labels, (std::vector<std::string>{"Original", "Take 1", "Take 1 (auto-leveled)",
                                                "Take 2", "Take 2 (auto-leveled)"}));
    // After a finalize, the newest take's levelled copy is the one selected.
    EXPECT_EQ(selected_labels(*server), std::vector<std::string>{"Take 2 (auto-leveled)"});

    // Takes are selected by path. Selecting raw1 moves the selection to the raw "Take 1".
    EXPECT_EQ(curl(*server, "POST", "/select-take", json{{"path", raw1}}.dump()).status, 200);
    EXPECT_EQ(selected_labels(*server), std::vector<std::string>{"Take 1"});
    // With "Take 1" selected, revert-to-raw leaves "Take 2" selected, the raw version of the
    // latest take.
    EXPECT_EQ(curl(*server, "POST", "/revert-to-raw").status, 200);
    EXPECT_EQ(selected_labels(*server), std::vector<std::string>{"Take 2"});
    EXPECT_EQ(curl(*server, "POST", "/select-take", json{{"path", norm1}}.dump()).status, 200);
    // save-final writes the selected take to the default output and reports the selected levelled
    // take under preservedSidecar.
    const CurlReply saved = curl(*server, "POST", "/save-final");
    EXPECT_EQ(saved.body["preservedSidecar"], norm1);
    const std::string output = dir / "demo-fast-narrated.webm";
    EXPECT_EQ(saved.body["path"], output);
    // The saved output must match the selected take byte for byte, so it is a copy, not a new mux.
    EXPECT_EQ(read_file(output), read_file(norm1));

    // Shutdown goes through the fixture's own request rather than curl. The exit code and stdout
    // are checked once the process ends.
    EXPECT_EQ(server->request("GET", "/shutdown").status, 200);
    const auto status = server->wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    // The runner reports the last finalize's raw take, whichever version was saved.
    EXPECT_NE(server->out().find("OK: narrated video saved to " + raw2 + "\n"), std::string::npos)
        << server->out();
}

// A QuickTime recording (H.264 and AAC in MOV): MOV holds no Opus, so the takes go into MP4 beside
// it by default, and a named .mov is refused before the server starts; the output its hint names
// works.
TEST_F(VoiceoverSession, AQuickTimeRecordingIsNarratedIntoTakesThatHoldIt) {
    // The recording is a 3 s QuickTime file, H.264 with AAC.
    const std::string input = dir / "rec.mov";
    ASSERT_TRUE(testing::make_quicktime_recording(input, 3));
    std::string hinted;
    {
        FakeTools tools;
        tools.add("ffmpeg", "exit 0");
        // Bounded: a server that took the output would serve until stopped.
        SpawnOptions bounded;
        bounded.time_limit = std::chrono::seconds(60);
        const auto refused = testing::run_reelcut(
            {"voiceover", "--input", input, "--output", dir / "told.mov", "--no-open"}, bounded);
        // A refusal exits 1 with nothing on stdout and exactly two stderr lines: the error, which
        // ends with the hint, and the hint again on its own.
        EXPECT_EQ(refused.status.code, 1);
        EXPECT_EQ(refused.out, "");
        const auto lines = testing::lines_of(refused.err);
        ASSERT_EQ(lines.size(), 2u) << refused.err;
        EXPECT_EQ(lines[0], "ERROR: " + (dir / "told.mov") +
                                ": the MOV container holds no opus audio, which every take holds; "
                                "nothing was written. Hint: give --output " +
                                (dir / "told.mp4"));
        EXPECT_TRUE(tools.calls("ffmpeg").empty());
        // The hinted path is cut from the second line after its fixed prefix. It is then used as
        // --output below, so the test proves the hint names an output that works.
        hinted = lines[1].substr(std::string("Hint: give --output ").size());
    }

    // Two sessions run: one with no --output, whose takes default to MP4 beside the recording, and
    // one with the hinted told.mp4.
    for (const std::optional<std::string>& output :
         {std::optional<std::string>(), std::optional<std::string>(hinted)}) {
        SCOPED_TRACE(output.value_or("the default output"));
        auto server = voiceover_server(input, output ? std::vector<std::string>{"--output", *output}
                                                     : std::vector<std::string>{});
        ASSERT_TRUE(server->ready()) << server->err();
        ASSERT_EQ(curl(*server, "POST", "/start-recording").status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const CurlReply stopped = curl(*server, "POST", "/stop-recording");
        ASSERT_EQ(stopped.status, 200);
        const CurlReply finalized = curl(*server, "POST", "/finalize");
        ASSERT_EQ(finalized.status, 200) << finalized.body.dump() << server->err();
        // The stem is "told" when the hinted told.mp4 is the output and "rec-narrated" by default.
        // Both give .mp4 takes.
        const std::string stem = output ? "told" : "rec-narrated";
        EXPECT_EQ(finalized.body["rawPath"], dir / (stem + "-take-1.mp4"));
        EXPECT_EQ(finalized.body["normalizedPath"], dir / (stem + "-take-1-norm.mp4"));
        EXPECT_EQ(finalized.body["normalizedOk"], true);
        const std::string packet = first_video_packet(input);
        ASSERT_FALSE(packet.empty());
        // Input length is taken from decoding rather than probing. The narration length comes from
        // the recorded file the stop reply names.
        const double shorter = std::min(testing::decoded_seconds(input),
                                        testing::probed_seconds(stopped.body["path"]));
        // Each path is copied out of the reply's JSON into a string, one take at a time.
        for (const std::string take :
             {finalized.body["rawPath"], finalized.body["normalizedPath"]}) {
            SCOPED_TRACE(take);
            EXPECT_EQ(first_video_packet(take), packet); // the picture is copied
            EXPECT_EQ(codec_of(take, "audio"), "opus");
            // The picture plays at least as long as the narration; a copy ends on a frame of
            // the recording, which holds none in its still second.
            const double played = testing::decoded_seconds(take);
            // The window is at least the shorter length less 0.15 s, and at most the recording's
            // own decoded length plus 0.05 s.
            EXPECT_GE(played, shorter - 0.15);
            EXPECT_LE(played, testing::decoded_seconds(input) + 0.05);
        }
        EXPECT_EQ(server->request("GET", "/shutdown").status, 200);
        const auto status = server->wait_exit(std::chrono::seconds(10));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
    }
}

// A narration in the workspace's audio directory, attached as the session's recording.
void adopt_narration(const WebappFixture& server, double seconds) {
    // Puts a generated narration of the given length into the fixture home's project/audio
    // directory. It then has the server adopt it, skipping the live recording step. An ASSERT
    // failing here returns only from this helper; the calling test goes on.
    const fs::path audio_dir = server.home() / "project/audio";
    fs::create_directories(audio_dir);
    ASSERT_TRUE(testing::make_audio(audio_dir / "narration.webm", seconds));
    ASSERT_EQ(curl(server, "POST", "/adopt-latest-audio").status, 200);
}

// Takes over recordings as streaming software writes them: MPEG-TS and Ogg hold their picture
// and Opus, so the takes keep their extension; FLV holds no Opus, so they go into MP4 by default,
// and a named .flv is refused before the server starts, with an output that works. Every take
// carries the recording's picture, copied, and plays for the narration's length.
TEST_F(VoiceoverSession, StreamingRecordingsAreNarratedIntoTakesThatHoldThem) {
    // ext is the recording's extension. The case runs in its own subdirectory, so the identical
    // stems "rec" and "told" of different cases never collide.
    struct Case {
        std::string ext;
        std::string picture; // its codec, as ffprobe names it
        std::string takes;   // the takes' extension by default
    };
    // MPEG-TS, Ogg video and Ogg keep their extension for the takes. Only FLV moves to MP4, so
    // only FLV reaches the refusal check below.
    const std::vector<Case> cases = {
        {"ts", "h264", "ts"},
        {"flv", "h264", "mp4"},
        {"ogv", "theora", "ogv"},
        {"ogg", "vp8", "ogg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        const fs::path case_dir = dir.path() / c.ext;
        fs::create_directory(case_dir);
        const std::string input = case_dir / ("rec." + c.ext);
        ASSERT_TRUE(testing::make_streaming_recording(input, 3));
        // Runs one full session for the default output (nullopt) or a named one. ASSERTs inside
        // the lambda end only that call, not the loop.
        const auto narrate = [&](const std::optional<std::string>& output) {
            SCOPED_TRACE(output.value_or("the default output"));
            auto server =
                voiceover_server(input, output ? std::vector<std::string>{"--output", *output}
                                               : std::vector<std::string>{});
            ASSERT_TRUE(server->ready()) << server->err();
            adopt_narration(*server, 2);
            const CurlReply finalized = curl(*server, "POST", "/finalize");
            ASSERT_EQ(finalized.status, 200) << finalized.body.dump() << server->err();
            const std::string stem = output ? "told" : "rec-narrated";
            // A named output reaches this lambda only as the hinted .mp4 path, so named takes are
            // always MP4.
            const std::string ext = output ? "mp4" : c.takes;
            EXPECT_EQ(finalized.body["rawPath"],
                      (case_dir / fmt::format("{}-take-1.{}", stem, ext)).string());
            EXPECT_EQ(finalized.body["normalizedPath"],
                      (case_dir / fmt::format("{}-take-1-norm.{}", stem, ext)).string());
            EXPECT_EQ(finalized.body["normalizedOk"], true);
            const std::string packet = first_video_packet(input);
            ASSERT_FALSE(packet.empty());
            for (const std::string take :
                 {finalized.body["rawPath"], finalized.body["normalizedPath"]}) {
                SCOPED_TRACE(take);
                EXPECT_EQ(codec_of(take, "video"), c.picture);
                EXPECT_EQ(first_video_packet(take), packet); // the picture is copied
                EXPECT_EQ(codec_of(take, "audio"), "opus");
                // Every frame up to the narration's end decodes, from the clock's start (which
                // MPEG-TS puts late).
                const double start =
                    std::stod(testing::probe_json(take)["format"]["start_time"].get<std::string>());
                EXPECT_NEAR(testing::decoded_seconds(take) - start, 2.0, 0.15);
            }
            EXPECT_EQ(server->request("GET", "/shutdown").status, 200);
            const auto status = server->wait_exit(std::chrono::seconds(10));
            ASSERT_TRUE(status);
            EXPECT_EQ(status->code, 0);
        };
        // The default output is narrated first for every format.
        narrate(std::nullopt);
        // Containers whose takes keep the recording's extension have no refusal to test, so the
        // case ends here.
        if (c.takes == c.ext) {
            continue;
        }
        std::string hinted;
        {
            FakeTools tools;
            tools.add("ffmpeg", "exit 0");
            SpawnOptions bounded; // a server that took the output would serve until stopped
            bounded.time_limit = std::chrono::seconds(60);
            const std::string told = case_dir / ("told." + c.ext);
            const auto refused = testing::run_reelcut(
                {"voiceover", "--input", input, "--output", told, "--no-open"}, bounded);
            EXPECT_EQ(refused.status.code, 1);
            EXPECT_EQ(refused.out, "");
            const auto lines = testing::lines_of(refused.err);
            ASSERT_EQ(lines.size(), 2u) << refused.err;
            EXPECT_EQ(lines[0], "ERROR: " + told +
                                    ": the FLV container holds no opus audio, which "
                                    "every take holds; nothing was written. Hint: "
                                    "give --output " +
                                    (case_dir / "told.mp4").string());
            EXPECT_TRUE(tools.calls("ffmpeg").empty());
            hinted = lines[1].substr(std::string("Hint: give --output ").size());
        }
        // The hinted MP4 output must then narrate like the default one.
        narrate(hinted);
    }
}

// Lossless recordings, whose picture the takes copy into Matroska (neither AVI nor MOV holds
// Opus, nor MP4 these codecs): UT Video with PCM in AVI, as a streaming recorder's lossless preset
// writes it, plays there; QuickTime Animation does not, as Matroska loses its bit depth, and no
// container holds it with Opus. Every take listed plays the recording's picture; a take that does
// not read back is refused, saying why, and nothing is listed, saved or reported OK.
TEST_F(VoiceoverSession, EveryListedTakeOfALosslessRecordingPlaysOrTheFinalizeSaysWhy) {
    // plays says whether a finalize over this encoding succeeds and lists its takes.
    struct Case {
        std::string file;
        std::string encoder;
        bool plays;
    };
    const std::vector<Case> cases = {
        {"rec.avi", "utvideo", true},
        {"rec.mov", "qtrle", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path case_dir = dir.path() / c.encoder;
        fs::create_directory(case_dir);
        const std::string input = case_dir / c.file;
        // Makes a 3 s, 160x90, 30 fps test pattern with a sine tone: the picture in the case's
        // encoder and the sound as 16-bit PCM, in the container the file name implies.
        auto made = run_captured("ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                                            "testsrc=size=160x90:rate=30:duration=3", "-f", "lavfi",
                                            "-i", "sine=duration=3", "-c:v", c.encoder, "-c:a",
                                            "pcm_s16le", input});
        // On failure, the message shows ffmpeg's stderr, or the spawn error when ffmpeg never ran.
        ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
        auto server = voiceover_server(input);
        ASSERT_TRUE(server->ready()) << server->err();
        adopt_narration(*server, 2);
        const CurlReply finalized = curl(*server, "POST", "/finalize");
        // Both encodings would get Matroska takes beside the recording, named after its stem.
        const std::string raw = case_dir / "rec-narrated-take-1.mkv";
        if (c.plays) {
            ASSERT_EQ(finalized.status, 200) << finalized.body.dump() << server->err();
            EXPECT_EQ(finalized.body["rawPath"], raw);
        } else {
            // The failed finalize answers 500. Its error has three parts: a fixed prefix naming
            // the take and the ffprobe failure, ffprobe's own reason, and a fixed suffix saying
            // the take is not written, with a hint.
            EXPECT_EQ(finalized.status, 500);
            const std::string error = finalized.body.value("error", "");
            EXPECT_TRUE(error.starts_with("take 1 does not read back: measure " + raw +
                                          ": ffprobe failed: "))
                << error;
            EXPECT_NE(error.find("Unsupported colorspace"), std::string::npos) << error;
            EXPECT_TRUE(error.ends_with(
                "; " + raw +
                " is not written. Hint: remake the recording in a codec that WebM holds with "
                "Opus, such as VP9 (`tevo-reelcut process` writes it), and narrate that"))
                << error;
            // Nothing named after the narrated stem and no scratch files remain, so the failed
            // take left no partial files.
            EXPECT_EQ(testing::files_starting_with(case_dir, "rec-narrated"),
                      std::vector<std::string>{});
            EXPECT_EQ(testing::scratch_files_in(case_dir), std::vector<std::string>{});
            const CurlReply saved = curl(*server, "POST", "/save-final");
            // With no take made, save-final has nothing to save and answers 400.
            EXPECT_EQ(saved.status, 400) << saved.body.dump();
        }
        std::vector<std::string> listed;
        const json takes = curl(*server, "GET", "/takes").body;
        for (const json& take : takes["takes"]) {
            listed.push_back(take["path"]);
        }
        // The list holds the original plus a raw and a levelled take (3) when the take plays, or
        // only the original (1) when the finalize failed.
        ASSERT_EQ(listed.size(), c.plays ? 3u : 1u) << fmt::format("{}", fmt::join(listed, " "));
        const std::vector<int> source = testing::frame_levels(input);
        // Index 0 is the original recording itself, so the check starts at the first take.
        for (std::size_t i = 1; i < listed.size(); ++i) {
            SCOPED_TRACE(listed[i]);
            // The recording's picture, frame by frame, for the narration's length.
            const std::vector<int> shown = testing::frame_levels(listed[i]);
            // A 2 s narration at 30 fps gives about 60 frames. Three frames of slack allow for
            // where the copy ends.
            ASSERT_NEAR(static_cast<double>(shown.size()), 60.0, 3.0);
            // The take's frame levels must equal the recording's first frames in order, so the
            // picture is the recording's own, from its start.
            EXPECT_EQ(shown, std::vector<int>(source.begin(), source.begin() + shown.size()));
            EXPECT_EQ(codec_of(listed[i], "audio"), "opus");
        }
        EXPECT_EQ(server->request("GET", "/shutdown").status, 200);
        const auto status = server->wait_exit(std::chrono::seconds(10));
        ASSERT_TRUE(status);
        // The session exits 0 only when a take was made. The failed case exits 1 and never prints
        // the saved line.
        EXPECT_EQ(status->code, c.plays ? 0 : 1);
        EXPECT_EQ(server->out().find("OK: narrated video saved") != std::string::npos, c.plays)
            << server->out();
    }
}

// An output that leads to no file in a directory (a device, a pipe, a FIFO, a name in /dev) has
// nothing beside it to hold the takes: the voiceover refuses it before any tool runs, and nothing
// appears in /dev.
TEST_F(VoiceoverSession, AnOutputThatIsNoFileInADirectoryIsRefusedAtStart) {
    ASSERT_TRUE(make_clip(dir / "rec.webm", ClipSpec{.seconds = 1}));
    // A FIFO in the test directory serves as an output that is no regular file. mkfifo must
    // succeed for the case to mean anything.
    ASSERT_EQ(::mkfifo((dir / "fifo.webm").c_str(), 0600), 0);
    const std::string hint = "give --output, the path of the file to write";
    // Builds the exact stderr expected: the error line ending with the hint, then the hint again
    // on its own line.
    const auto refusal = [&](const std::string& what) {
        return "ERROR: " + what + "; nothing was written. Hint: " + hint + "\nHint: " + hint + "\n";
    };
    struct Case {
        std::string output;
        std::string redirect;
        // err is matched as a regular expression, so the pipe case can accept any inode number
        // inside pipe:[...].
        std::string err; // a regular expression
    };
    const std::string device_text =
        ", not a file in a directory, and the takes would be written beside it";
    // The cases: /dev/stdout sent to /dev/null resolves to a character device; /dev/stdout left
    // alone resolves to the capture pipe; /dev/null is named directly; the FIFO; a new name inside
    // /dev.
    const std::vector<Case> cases = {
        {"/dev/stdout", "> /dev/null",
         refusal("/dev/stdout leads to /dev/null, which is a character device" + device_text)},
        {"/dev/stdout", "", // the pipe the test reads
         refusal("/dev/stdout leads to pipe:\\[[0-9]+\\], which has no name on a path to put "
                 "the takes beside")},
        {"/dev/null", "", refusal("/dev/null is a character device" + device_text)},
        {"fifo.webm", "", refusal("fifo.webm is a FIFO" + device_text)},
        {"/dev/narrated.webm", "",
         refusal("/dev/narrated.webm is in /dev, which holds the system's devices or the kernel's "
                 "files, not files, and the takes would be written there")},
    };
    // A listing of /dev taken before any run, so each case can check that no file was created
    // there.
    const std::vector<std::string> dev_before = testing::names_in("/dev");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output + " " + c.redirect);
        FakeTools tools;
        tools.add("ffmpeg", "exit 0");
        tools.add("ffprobe", "exit 0");
        SpawnOptions options;
        options.cwd = dir.path().string();
        options.set_env.emplace_back("PATH", testing::tools_path());
        options.time_limit = std::chrono::seconds(60); // a server that started would serve on
        // The shell execs the binary, which sh passes as $0, with the remaining arguments as "$@".
        // The redirect applies to the binary itself, so /dev/stdout leads wherever the case sends
        // it.
        const auto refused =
            run_captured("/bin/sh",
                         {"-c", "exec \"$0\" \"$@\" " + c.redirect, REELCUT_BIN, "voiceover",
                          "--input", "rec.webm", "--output", c.output, "--no-open"},
                         options);
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_EQ(refused->status.code, 1);
        // regex_match must cover all of stderr, including the final newline.
        EXPECT_TRUE(std::regex_match(refused->err, std::regex(c.err))) << refused->err;
        EXPECT_TRUE(tools.calls("ffmpeg").empty());
        EXPECT_TRUE(tools.calls("ffprobe").empty());
        EXPECT_EQ(testing::names_in("/dev"), dev_before);
    }
    // Only the FIFO and the input remain in the directory: no take, output or scratch file was
    // written.
    EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"fifo.webm", "rec.webm"}));
}

// A video named by a descriptor the shell opened: the default output and the takes go beside the
// file it leads to, and so do the takes of an output named that way; nothing is written into
// /dev. An input that leads to no file with a name (deleted since) asks for --output before
// anything runs.
TEST_F(VoiceoverSession, TakesGoBesideTheFileADescriptorLeadsTo) {
    ASSERT_TRUE(make_clip(dir / "rec.webm", ClipSpec{.seconds = 3}));
    // Expected paths use the canonical directory, since the take paths are checked against the
    // file a descriptor resolves to.
    const std::string here = fs::canonical(dir.path()).string();
    struct Case {
        std::string redirects;
        std::vector<std::string> args;
        std::string raw_take;
        // in_dev is the path inside /dev that a take would get if /dev/stdin or /dev/fd/3 were
        // taken as a plain path.
        std::string in_dev; // where the take would have gone
    };
    // In the first case, stdin is opened on rec.webm and the input is /dev/stdin, so the takes use
    // the stem rec. In the second, fd 3 is opened for writing on final.webm and named as --output,
    // so the takes use the stem final.
    const std::vector<Case> cases = {
        {"< rec.webm",
         {"--input", "/dev/stdin"},
         here + "/rec-narrated-take-1.webm",
         "/dev/stdin-narrated-take-1.webm"},
        {"3> final.webm",
         {"--input", "rec.webm", "--output", "/dev/fd/3"},
         here + "/final-take-1.webm",
         "/dev/fd/3-take-1.webm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redirects);
        // The /dev path is checked and cleaned up only if it did not exist before, so a file that
        // was already there is never touched.
        const bool was_there = fs::exists(c.in_dev);
        FixtureSettings settings;
        settings.cwd = dir.path();
        settings.program = "/bin/sh";
        // The same exec trick as above, run as the fixture's program, so the server itself
        // inherits the redirected descriptors.
        settings.leading_args = {"-c", "exec \"$0\" \"$@\" " + c.redirects, REELCUT_BIN,
                                 "voiceover"};
        settings.leading_args.insert(settings.leading_args.end(), c.args.begin(), c.args.end());
        WebappFixture server({"--no-open"}, settings);
        ASSERT_TRUE(server.ready()) << server.err();
        adopt_narration(server, 2);
        const CurlReply finalized = curl(server, "POST", "/finalize");
        ASSERT_EQ(finalized.status, 200) << finalized.body.dump() << server.err();
        EXPECT_EQ(finalized.body["rawPath"], c.raw_take);
        // The take holds a VP9 picture and decodes for the 2 s of narration.
        EXPECT_EQ(codec_of(c.raw_take, "video"), "vp9");
        EXPECT_NEAR(testing::decoded_seconds(c.raw_take), 2.0, 0.15);
        EXPECT_EQ(server.request("GET", "/shutdown").status, 200);
        const auto status = server.wait_exit(std::chrono::seconds(10));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0) << server.err();
        EXPECT_NE(server.out().find("OK: narrated video saved to " + c.raw_take + "\n"),
                  std::string::npos)
            << server.out();
        if (!was_there) {
            EXPECT_FALSE(fs::exists(c.in_dev));
            // What a faulty build left there: the take and its levelled copy.
            std::string levelled = c.in_dev;
            // Swaps the last ".webm" (5 characters) for "-norm.webm": "/dev/fd/3-take-1.webm"
            // becomes "/dev/fd/3-take-1-norm.webm".
            levelled.replace(levelled.rfind(".webm"), 5, "-norm.webm");
            for (const std::string& left : {c.in_dev, levelled}) {
                // The error_code overload lets a path that does not exist pass without throwing.
                std::error_code ignored;
                fs::remove(left, ignored);
            }
        }
    }

    // A copy that the shell below opens and then deletes.
    fs::copy_file(dir / "rec.webm", dir / "gone.webm");
    FakeTools tools;
    tools.add("ffmpeg", "exit 0");
    tools.add("ffprobe", "exit 0");
    SpawnOptions options;
    options.cwd = dir.path().string();
    options.set_env.emplace_back("PATH", testing::tools_path());
    options.time_limit = std::chrono::seconds(60); // a server that started would serve on
    // The shell opens gone.webm on fd 3, removes the file, then execs the binary with stdin taken
    // from fd 3 and fd 3 closed. /dev/stdin then leads to a file with no name left, which Linux
    // shows with a " (deleted)" suffix.
    const auto deleted =
        run_captured("/bin/sh",
                     {"-c", "exec 3< gone.webm && rm gone.webm && exec \"$0\" \"$@\" <&3 3<&-",
                      REELCUT_BIN, "voiceover", "--input", "/dev/stdin", "--no-open"},
                     options);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted->status.code, 1);
    EXPECT_EQ(deleted->out, "");
    const std::string hint = "give --output, the path of the file to write";
    // The refusal names where /dev/stdin leads and asks for --output before any tool runs, with
    // the hint repeated.
    EXPECT_EQ(deleted->err, "ERROR: /dev/stdin leads to " + here +
                                "/gone.webm (deleted), which has no name on a path to put the "
                                "default output beside; nothing was written. Hint: " +
                                hint + "\nHint: " + hint + "\n");
    EXPECT_TRUE(tools.calls("ffmpeg").empty());
    EXPECT_TRUE(tools.calls("ffprobe").empty());
}

TEST_F(VoiceoverSession, EndingWithoutAFinalizeFailsAndAMissingInputStartsNothing) {
    const std::string input = dir / "step-fast.webm";
    ASSERT_TRUE(make_clip(input, ClipSpec{.seconds = 1}));
    auto server = voiceover_server(input);
    ASSERT_TRUE(server->ready()) << server->err();
    // The instance registry records the input's file name as title and the subcommand.
    const json registry = json::parse(read_file(server->registry_file()));
    EXPECT_EQ(registry["title"], "step-fast.webm");
    EXPECT_EQ(registry["subcommand"], "voiceover");
    EXPECT_NE(
        server->out().find("starting voiceover server on port " + std::to_string(server->port())),
        std::string::npos);
    // Shutting down without a finalize ends the session with exit 1 and an error that no final
    // video was produced.
    server->request("GET", "/shutdown");
    const auto status = server->wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(
        server->err().find("ERROR: voiceover session ended without producing a final video\n"),
        std::string::npos);

    // A missing input is refused before any server starts, with nothing on stdout and the hint
    // repeated.
    const auto missing = testing::run_reelcut({"voiceover", "--input", dir / "gone.webm"});
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "ERROR: input video not found: " + (dir / "gone.webm") +
                               ". Hint: produce it with `tevo-reelcut process` first.\n"
                               "Hint: produce it with `tevo-reelcut process` first.\n");
}

// NaN defaults make a failed measurement fail EXPECT_NEAR and the comparisons below, rather than
// pass as zero.
struct Loudness {
    double integrated = NAN; // LUFS
    double true_peak = NAN;  // dBTP
};

// ffmpeg's EBU R128 meter over the whole file: the summary's integrated loudness and true peak.
Loudness measure(const std::string& path) {
    // Only the audio is mapped. The ebur128 filter with true-peak metering writes its report to
    // stderr, while the null muxer discards the decoded output.
    auto ran = run_captured("ffmpeg", {"-nostats", "-hide_banner", "-i", path, "-map", "0:a", "-af",
                                       "ebur128=peak=true", "-f", "null", "-"});
    Loudness loudness;
    if (!ran) {
        return loudness;
    }
    const std::string& err = ran->err;
    // rfind finds the last "Summary:", and only the text after it is searched. That way the
    // per-frame "I:" readings logged before it are never matched.
    const auto summary = err.rfind("Summary:");
    if (summary == std::string::npos) {
        return loudness;
    }
    std::smatch m;
    const std::string tail = err.substr(summary);
    if (std::regex_search(tail, m, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) {
        loudness.integrated = std::stod(m[1]);
    }
    // A silent file reports "-inf" true peak, which is mapped to -INFINITY explicitly.
    if (std::regex_search(tail, m, std::regex(R"(True peak:\s+Peak:\s+(-?[0-9.]+|-inf) dBFS)"))) {
        loudness.true_peak = m[1] == "-inf" ? -INFINITY : std::stod(m[1]);
    }
    return loudness;
}

TEST_F(VoiceoverSession, AutoLevellingBringsQuietAndLoudNarrationsToBroadcastLoudness) {
    const std::string input = dir / "long-fast.webm";
    // A small 10 fps picture keeps the 17 s clip cheap to mux, while it stays longer than the 16 s
    // narration.
    ASSERT_TRUE(make_clip(input, ClipSpec{.seconds = 17, .width = 64, .height = 36, .fps = 10}));
    // The test needs espeak-ng on PATH and fails at once without it.
    ASSERT_TRUE(run_captured("espeak-ng", {"--version"})) << "espeak-ng is needed for speech";
    struct Case {
        const char* name;
        // Gains of -8 and 8 dB put the narrations well below and above the target.
        const char* gain_db; // espeak-ng speaks at about -20 LUFS
    };
    for (const Case& c : {Case{"quiet", "-8"}, Case{"loud", "8"}}) {
        SCOPED_TRACE(c.name);
        FixtureSettings settings;
        // Each case sets TEVO_CLI_AUDIO_GAIN_DB to its gain and TEVO_CLI_AUDIO_SECONDS to 16 in
        // the server's environment. The raw take must then last at least 15 s.
        settings.env = {{"TEVO_CLI_AUDIO_GAIN_DB", c.gain_db}, {"TEVO_CLI_AUDIO_SECONDS", "16"}};
        auto server =
            voiceover_server(input, {"--output", dir / (std::string(c.name) + ".webm")}, settings);
        ASSERT_TRUE(server->ready()) << server->err();
        // Stop follows start at once here, with no sleep between them.
        ASSERT_EQ(server->request("POST", "/start-recording").status, 200);
        ASSERT_EQ(server->request("POST", "/stop-recording").status, 200) << server->err();
        const HttpReply reply = server->request("POST", "/finalize");
        ASSERT_EQ(reply.status, 200) << server->err();
        const json take = json::parse(reply.body);
        ASSERT_EQ(take["normalizedOk"], true);
        EXPECT_GE(testing::probed_seconds(take["rawPath"]), 15.0);

        const Loudness raw = measure(take["rawPath"]);
        const Loudness levelled = measure(take["normalizedPath"]);
        // Prints both measurements so the test log shows how far levelling moved each narration.
        std::printf(
            "[ loudness ] %-5s raw %6.1f LUFS %5.1f dBTP -> levelled %6.1f LUFS %5.1f dBTP\n",
            c.name, raw.integrated, raw.true_peak, levelled.integrated, levelled.true_peak);
        // Levelled takes must land within 2 LU of -16 LUFS, closer to it than the raw take, with a
        // true peak at or below -1 dBTP. For example, a quiet raw take at -28 LUFS is 12 LU off,
        // so a levelled -16.5 (0.5 off) passes.
        EXPECT_NEAR(levelled.integrated, -16.0, 2.0);
        EXPECT_LT(std::abs(levelled.integrated + 16), std::abs(raw.integrated + 16));
        EXPECT_LE(levelled.true_peak, -1.0);
    }
}

// Long requests run on threads of their own and never hold the session: with a countdown's
// capture, finalizes and waveform renders all held at their tools, GET "/state" still answers.
TEST_F(VoiceoverSession, StateAnswersWhileLongRequestsRunAndFinalizesGetTheirOwnTakes) {
    const std::string input = dir / "demo-fast.webm";
    ASSERT_TRUE(make_clip(input, ClipSpec{.seconds = 4}));
    FakeTools tools;
    FixtureSettings settings;
    // The fake tools' directory comes first on the server's PATH, so its ffmpeg and tevo-cli
    // wrappers shadow the real ones.
    settings.path = tools.dir().string() + ":" + testing::tools_path();
    auto server = voiceover_server(input, {}, settings);
    ASSERT_TRUE(server->ready()) << server->err();
    const fs::path audio_dir = server->home() / "project/audio";
    fs::create_directories(audio_dir);
    ASSERT_TRUE(testing::make_audio(audio_dir / "narration.webm", 4));
    ASSERT_EQ(server->request("POST", "/adopt-latest-audio").status, 200);
    // Take 1 is made before any hold, so the waveforms have a take to draw and the held finalizes
    // become takes 2 and 3.
    ASSERT_EQ(server->request("POST", "/finalize").status, 200); // a take for the waveforms

    // From here every media run, and the capture's start after the countdown, waits for the test.
    const std::string hold = tools.hold("long");
    // The ffmpeg wrapper waits on the hold, then runs the real ffmpeg with the same arguments.
    tools.add("ffmpeg", hold + "\nexec /usr/bin/ffmpeg \"$@\"");
    // The tevo-cli wrapper pads its arguments with spaces and holds only when they contain " audio
    // start ". Every other call goes straight to the real tevo-cli in REELCUT_TOOLS_DIR.
    tools.add("tevo-cli", fmt::format("case \" $* \" in *\" audio start \"*)\n{}\n;;\nesac\n"
                                      "exec '{}/tevo-cli' \"$@\"",
                                      hold, REELCUT_TOOLS_DIR));
    // Held for as long as the test needs: they may take minutes on a loaded machine.
    const auto held_request = [&](const std::string& method, const std::string& target) {
        return testing::http_request(server->port(), method, target, "", {},
                                     std::chrono::minutes(5));
    };
    HttpReply started;
    // Every slot is sized up front, so each thread writes its own element and no thread's write
    // moves another's.
    std::vector<HttpReply> finals(2);
    std::vector<HttpReply> waves(2);
    std::vector<std::thread> long_requests;
    // One start-recording, two finalizes, one raw waveform and one levelled waveform, each on its
    // own thread, all blocking at a held tool.
    long_requests.emplace_back([&] { started = held_request("POST", "/start-recording"); });
    for (int i = 0; i < 2; ++i) {
        long_requests.emplace_back([&, i] { finals[i] = held_request("POST", "/finalize"); });
        long_requests.emplace_back(
            [&, i] { waves[i] = held_request("GET", i == 0 ? "/waveform-raw" : "/waveform"); });
    }
    // The logged arguments of the capture's start, with the program name first as the fake tool
    // records it.
    const std::vector<std::string> capture_start = {"nimbrel", "audio", "start"};
    const auto all_held = [&] {
        const auto calls = tools.calls("tevo-cli");
        // Holding is complete once four ffmpeg runs are waiting and the capture start has been
        // logged.
        return tools.calls("ffmpeg").size() == 4 &&
               std::find(calls.begin(), calls.end(), capture_start) != calls.end();
    };
    EXPECT_TRUE(eventually(all_held, std::chrono::minutes(2)));
    // Far below the hold: a state that waited for any of them fails here.
    for (int i = 0; i < 5; ++i) {
        const HttpReply state = testing::http_request(server->port(), "GET", "/state", "", {},
                                                      std::chrono::seconds(10));
        EXPECT_EQ(state.status, 200) << state.error;
        EXPECT_NE(state.body.find(R"("recording":false)"), std::string::npos) << state.body;
    }
    // Releasing the hold lets every tool finish. Joining makes the replies safe to read.
    tools.release("long");
    for (auto& t : long_requests) {
        t.join();
    }
    EXPECT_EQ(started.status, 200) << started.body;

    // Concurrent finalizes must get distinct numbers, 2 and 3, and each take file must hold
    // exactly one audio stream.
    std::set<int> numbers;
    for (const HttpReply& reply : finals) {
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json take = json::parse(reply.body);
        numbers.insert(take["take"].get<int>());
        EXPECT_EQ(testing::stream_count(take["rawPath"], "audio"), 1);
        EXPECT_EQ(testing::stream_count(take["normalizedPath"], "audio"), 1);
    }
    EXPECT_EQ(numbers, (std::set<int>{2, 3}));
    for (const HttpReply& wave : waves) {
        ASSERT_EQ(wave.status, 200) << wave.body;
        EXPECT_EQ(wave.header("Content-Type"), "image/png");
        // A waveform reply is a PNG: the header says so and the body starts with the PNG
        // signature.
        EXPECT_TRUE(wave.body.starts_with("\x89PNG"));
    }
}

// Saving a take onto the input would replace the video it narrates, and later takes would be
// muxed over narration: the command refuses before it serves, whatever path text names the input.
TEST_F(VoiceoverSession, AnOutputThatIsTheInputStartsNoServer) {
    ASSERT_TRUE(make_clip(dir / "demo.webm", ClipSpec{.seconds = 1}));
    // The symlink target is relative, so it resolves to demo.webm in the same directory.
    fs::create_symlink("demo.webm", dir / "link.webm");
    fs::create_directory(dir / "sub");
    struct Case {
        std::string input;
        std::string output;
    };
    // The same file is named many ways on either side: absolute, relative, with "./", through
    // "sub/..", and through the symlink.
    const std::vector<Case> cases = {
        {dir / "demo.webm", dir / "demo.webm"},
        {"demo.webm", "demo.webm"},
        {"demo.webm", "./demo.webm"},
        {"./demo.webm", "sub/../demo.webm"},
        {"demo.webm", dir / "demo.webm"},
        {dir / "demo.webm", "demo.webm"},
        {"demo.webm", "link.webm"},
        {"link.webm", dir / "demo.webm"},
    };
    // The input's bytes are saved, so the test can check at the end that no case changed the file.
    const std::string bytes = read_file(dir / "demo.webm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " / " + c.output);
        FixtureSettings settings;
        // Running in the test directory makes the relative names resolve to the clip.
        settings.cwd = dir.path();
        auto server = voiceover_server(c.input, {"--output", c.output}, settings);
        // The fixture never becomes ready, because the command exits before serving.
        EXPECT_FALSE(server->ready());
        const auto status = server->wait_exit(std::chrono::seconds(60));
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 1);
        EXPECT_EQ(server->out(), "");
        // The error quotes both paths exactly as given, not resolved, with the hint repeated.
        EXPECT_EQ(server->err(),
                  fmt::format("ERROR: --output {} is the same file as --input {}: saving a take "
                              "would replace the video it narrates. Hint: choose another --output "
                              "path\nHint: choose another --output path\n",
                              c.output, c.input));
        // No instance directory appears in the fixture's home, so the refusal registered no
        // server.
        EXPECT_FALSE(fs::exists(server->home() / ".tevo/tevo-reelcut/instances"));
    }
    EXPECT_EQ(read_file(dir / "demo.webm"), bytes);
    // The link itself survives as a symlink: it was neither replaced nor followed by a write.
    EXPECT_TRUE(fs::is_symlink(dir / "link.webm"));
}

} // namespace
} // namespace reelcut
