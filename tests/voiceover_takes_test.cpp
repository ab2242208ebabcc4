// The voiceover's naming and listing of takes, its timeline arithmetic and its JSON escaping,
// on directories of empty files and hand-made segments.
#include "ffmpeg/media_tools.hpp"
#include "support/test_support.hpp"
#include "voiceover/routes.hpp"
#include "voiceover/voiceover_app.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::write_file;

// take_names derives every file name from the output path. A raw take inserts "-take-N" before the
// extension, an auto-leveled take "-take-N-norm" and a legacy preview "-norm-N". A bare file name
// gains a "./" directory, and an output with no extension gets ".webm", so "/v/take" gives
// "/v/take-take-3.webm".
TEST(VoiceoverTakeNames, FromTheOutputPath) {
    struct Case {
        std::string output;
        std::string raw, normalized, preview;
    };
    const std::vector<Case> cases = {
        {"/v/demo-narrated.webm", "/v/demo-narrated-take-3.webm",
         "/v/demo-narrated-take-3-norm.webm", "/v/demo-narrated-norm-99.webm"},
        {"clip-narrated.webm", "./clip-narrated-take-3.webm", "./clip-narrated-take-3-norm.webm",
         "./clip-narrated-norm-99.webm"},
        {"/v/take", "/v/take-take-3.webm", "/v/take-take-3-norm.webm", "/v/take-norm-99.webm"},
        {"out/final.mp4", "out/final-take-3.mp4", "out/final-take-3-norm.mp4",
         "out/final-norm-99.mp4"},
        {"/in-root.webm", "/in-root-take-3.webm", "/in-root-take-3-norm.webm",
         "/in-root-norm-99.webm"},
    };
    for (const Case& c : cases) {
        const TakeNames names = take_names(c.output);
        EXPECT_EQ(names.raw_take(3), c.raw) << c.output;
        EXPECT_EQ(names.normalized_take(3), c.normalized) << c.output;
        EXPECT_EQ(names.preview(99), c.preview) << c.output;
    }
}

// The takes copy the input's picture and carry Opus: the default output keeps the input's
// extension only where that container holds both.
TEST(VoiceoverTakeNames, TheDefaultOutputHoldsWhatTheTakesHold) {
    struct Case {
        std::string input;
        std::optional<WrittenCodecs> codecs;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"/v/rec-fast.webm", WrittenCodecs{"vp9", "opus"}, "/v/rec-fast-narrated.webm"},
        {"/v/rec.mp4", WrittenCodecs{"h264", "opus"}, "/v/rec-narrated.mp4"},
        {"/v/rec.mov", WrittenCodecs{"h264", "opus"}, "/v/rec-narrated.mp4"},
        {"rec.MOV", WrittenCodecs{"hevc", "opus"}, "rec-narrated.mp4"},
        {"/v/rec.mov", WrittenCodecs{"prores", "opus"}, "/v/rec-narrated.mkv"},
        {"/v/rec.mkv", WrittenCodecs{"prores", "opus"}, "/v/rec-narrated.mkv"},
        {"/v/take", WrittenCodecs{"h264", "opus"}, "/v/take-narrated.mp4"},
        {"/v/take", WrittenCodecs{"vp8", "opus"}, "/v/take-narrated.webm"},
        // Streaming recorders' containers: MPEG-TS and Ogg hold their picture with Opus, FLV
        // holds no Opus, and VP9 would be data in MPEG-TS.
        {"/v/rec.ts", WrittenCodecs{"h264", "opus"}, "/v/rec-narrated.ts"},
        {"/v/rec.mts", WrittenCodecs{"hevc", "opus"}, "/v/rec-narrated.mts"},
        {"/v/rec.ts", WrittenCodecs{"vp9", "opus"}, "/v/rec-narrated.mp4"},
        {"/v/rec.flv", WrittenCodecs{"h264", "opus"}, "/v/rec-narrated.mp4"},
        {"/v/rec.ogv", WrittenCodecs{"theora", "opus"}, "/v/rec-narrated.ogv"},
        {"/v/rec.ogg", WrittenCodecs{"vp8", "opus"}, "/v/rec-narrated.ogg"},
        {"/v/rec.ogv", WrittenCodecs{"vp9", "opus"}, "/v/rec-narrated.mp4"},
        {"/v/rec.xyz", WrittenCodecs{"theora", "opus"}, "/v/rec-narrated.mkv"},
        {"/v/rec.gif", WrittenCodecs{"gif", "opus"}, "/v/rec-narrated.mkv"},
        // A picture that could not be read: the input's extension, as it always was.
        {"/v/rec.mov", std::nullopt, "/v/rec-narrated.mov"},
    };
    // Each expected output is the input's path with "-narrated" after its stem, and only the
    // extension depends on the codecs. "/v/rec.mov" becomes .mp4 with h264 but .mkv with prores,
    // "rec.MOV" is treated like ".mov", an unknown extension such as ".xyz" gives .mkv, and with
    // no codecs ".mov" is kept.
    for (const Case& c : cases) {
        EXPECT_EQ(default_narrated_output(c.input, c.codecs), c.output) << c.input;
    }
}

TEST(VoiceoverTakeNames, HighestTakeCountsEverySuffixAndExtension) {
    TempDir dir;
    // The directory starts empty, so no take is found before any file is written.
    const TakeNames names = take_names(dir / "demo-narrated.webm");
    EXPECT_EQ(highest_take_on_disk(names), std::nullopt);
    // Of these five names only the first two are takes of this output: "-take-7-norm" counts as
    // take 7, and "-take-3.mp4" counts as take 3 despite its extension. "take-x" has no number and
    // "other-take-40" has another stem. The eleven-digit take is left out, since the highest
    // expected is 7.
    for (const char* name :
         {"demo-narrated-take-7-norm.webm", "demo-narrated-take-3.mp4", "demo-narrated-take-x.webm",
          "other-take-40.webm", "demo-narrated-take-99999999999.webm"}) {
        write_file(dir.path() / name, "");
    }
    EXPECT_EQ(highest_take_on_disk(names), 7u);
    // A directory that does not exist gives no take rather than an error.
    EXPECT_EQ(highest_take_on_disk(take_names("/nonexistent/dir/x.webm")), std::nullopt);
}

// Parses a takes_json reply and collects each take's "label" in listed order; json::parse throws
// if the body is not valid JSON, which fails the test.
std::vector<std::string> labels_of(const std::string& body) {
    std::vector<std::string> labels;
    const json parsed = json::parse(body);
    for (const json& take : parsed["takes"]) {
        labels.push_back(take["label"]);
    }
    return labels;
}

TEST(VoiceoverTakeListing, KindsOrderAndSkippedNames) {
    TempDir dir;
    write_file(dir.path() / "input.webm", "12345");
    // Listed in the directory's order: legacy previews are ordered by time, not by name.
    const auto now = fs::file_time_type::clock::now();
    // Every file gets two bytes and is aged by the given seconds: norm-100 is 20 s old and
    // norm-200 is 10 s old, so Legacy #1 is the older preview. Of the ten names, take-x,
    // take-3-extra, take-4.mp4 (an .mp4 for a .webm output) and other-take-1 are not listed.
    for (const auto& [name, age] :
         std::vector<std::pair<const char*, int>>{{"demo-narrated-take-2.webm", 0},
                                                  {"demo-narrated-take-10.webm", 0},
                                                  {"demo-narrated-take-2-norm.webm", 0},
                                                  {"demo-narrated.webm", 0},
                                                  {"demo-narrated-norm-200.webm", 10},
                                                  {"demo-narrated-norm-100.webm", 20},
                                                  {"demo-narrated-take-x.webm", 0},
                                                  {"demo-narrated-take-3-extra.webm", 0},
                                                  {"demo-narrated-take-4.mp4", 0},
                                                  {"other-take-1.webm", 0}}) {
        write_file(dir.path() / name, "ab");
        fs::last_write_time(dir.path() / name, now - std::chrono::seconds(age));
    }
    // The auto-leveled take 2 is passed as the current choice, so it alone must come back with
    // "selected" true.
    const std::string current = dir / "demo-narrated-take-2-norm.webm";
    const std::string body =
        takes_json(dir / "input.webm", take_names(dir / "demo-narrated.webm"), current);
    const json takes = json::parse(body)["takes"];
    // Expected order: the input first, then takes by number (2 before 10, each raw take before its
    // auto-leveled one), then the output itself as "Recovered mux", then the legacy previews.
    EXPECT_EQ(labels_of(body),
              (std::vector<std::string>{"Original", "Take 2", "Take 2 (auto-leveled)", "Take 10",
                                        "Recovered mux", "Legacy #1", "Legacy #2"}));
    // The whole object is compared, so the Original entry has exactly these five keys and no
    // "take" or "mtime"; its size 5 is the byte length of "12345".
    EXPECT_EQ(takes[0], (json{{"label", "Original"},
                              {"kind", "original"},
                              {"path", dir / "input.webm"},
                              {"size", 5},
                              {"selected", false}}));
    EXPECT_EQ(takes[2]["kind"], "normalized");
    EXPECT_EQ(takes[2]["take"], 2);
    EXPECT_EQ(takes[2]["selected"], true);
    EXPECT_EQ(takes[2]["size"], 2);
    // Only a lower bound is checked, because the stamp of a file just written depends on the
    // clock.
    EXPECT_GT(takes[2]["mtime"].get<std::int64_t>(), 1'600'000'000);
    EXPECT_EQ(takes[4]["kind"], "committed");
    EXPECT_EQ(takes[5]["path"], dir / "demo-narrated-norm-100.webm"); // the older one
    // Index 0 is checked above; every later entry is unselected except index 2.
    for (std::size_t i = 1; i < takes.size(); ++i) {
        EXPECT_EQ(takes[i]["selected"], i == 2) << i;
    }

    // An mp4 output's takes end in .mp4: those are listed, and WebM files of the same stem are
    // no versions of it.
    write_file(dir.path() / "final-take-1.mp4", "");
    // final-take-2.webm is not a take of final.mp4 and is skipped, while final.mp4 itself is
    // listed as the "Recovered mux".
    write_file(dir.path() / "final-take-1-norm.mp4", "");
    write_file(dir.path() / "final-take-2.webm", "");
    write_file(dir.path() / "final.mp4", "");
    EXPECT_EQ(
        labels_of(takes_json(dir / "input.webm", take_names(dir / "final.mp4"), {})),
        (std::vector<std::string>{"Original", "Take 1", "Take 1 (auto-leveled)", "Recovered mux"}));
    // Nothing to list in a directory that cannot be read, and a missing input has size 0.
    const json lonely =
        json::parse(takes_json("/nonexistent/in.webm", take_names("/nonexistent/x.webm"), {}));
    // Only the Original entry remains, and its size is 0 because /nonexistent/in.webm does not
    // exist.
    EXPECT_EQ(lonely["takes"].size(), 1u);
    EXPECT_EQ(lonely["takes"][0]["size"], 0);
}

TEST(VoiceoverTakeListing, SelectionComparesComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Doubled slashes, a "." inside the path and a trailing slash make no difference. A leading
    // "./" is kept, though, so "./a.webm" differs from "a.webm". An absolute path never equals a
    // relative one, and ".." is not resolved against the directory before it.
    for (const Case& c : std::vector<Case>{{"/v/a.webm", "/v//a.webm", true},
                                           {"/v/./a.webm", "/v/a.webm", true},
                                           {"/v/a.webm/", "/v/a.webm", true},
                                           {"./a.webm", "./a.webm", true},
                                           {"./a.webm", "a.webm", false},
                                           {"/v/a.webm", "v/a.webm", false},
                                           {"/v/../v/a.webm", "/v/a.webm", false}}) {
        EXPECT_EQ(same_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

// Builds a Segment with its fields in the order label, start, end, speed; speed 0 is accepted, as
// the markers file allows it.
Segment segment(double start, double end, std::uint32_t speed, std::string label = "work") {
    return Segment{std::move(label), start, end, speed};
}

TEST(VoiceoverTimeline, ArithmeticAndItems) {
    struct Case {
        std::string name;
        std::vector<Segment> segments;
        double probed;
        json expected; // everything but "segments"
        std::vector<std::string> kinds;
    };
    // The probed length is the output's. In "one segment at 4x", the 10 s from 10 to 20 play in 10
    // / 4 = 2.5 s, saving 7.5 s. The input therefore lasts 32.5 + 7.5 = 40 s, the reduction is 7.5
    // / 40 = 18.75 %, and the items are normal 0 to 10, speedup 10 to 20 and normal 20 to 40.
    const std::vector<Case> cases = {
        {"one segment at 4x",
         {segment(10, 20, 4)},
         32.5,
         {{"inputDuration", 40.0},
          {"outputDuration", 32.5},
          {"savedSeconds", 7.5},
          {"reductionPct", 18.75},
          {"speedupSegmentCount", 1}},
         {"normal", "speedup", "normal"}},
        {"a start within a millisecond of 0",
         {segment(0.0005, 1, 2)},
         5,
         {{"speedupSegmentCount", 1}},
         {"speedup", "normal"}},
        {"a start 2 ms in",
         {segment(0.002, 1, 2)},
         5,
         {{"speedupSegmentCount", 1}},
         {"normal", "speedup", "normal"}},
        {"no segments",
         {},
         12.25,
         {{"inputDuration", 12.25},
          {"outputDuration", 12.25},
          {"savedSeconds", 0.0},
          {"reductionPct", 0.0},
          {"speedupSegmentCount", 0}},
         {"normal"}},
        {"nothing probed", {}, 0, {{"reductionPct", 0.0}}, {}},
        {"overlapping segments",
         {segment(0, 10, 2), segment(5, 8, 3)},
         10,
         {{"speedupSegmentCount", 2}},
         {"speedup", "speedup", "normal"}},
        // The markers file allows speed 0; dividing by it would put infinities in the reply.
        {"a segment at speed 0 plays at speed 1",
         {segment(2, 6, 0)},
         10,
         {{"inputDuration", 10.0},
          {"outputDuration", 10.0},
          {"savedSeconds", 0.0},
          {"reductionPct", 0.0},
          {"speedupSegmentCount", 1}},
         {"normal", "speedup", "normal"}},
    };
    // A start within 1 ms of zero (0.0005) opens with the speedup, while one 2 ms in keeps a
    // leading normal gap. Overlapping segments give two speedups with no normal item between them.
    // Nothing probed gives no items and a reduction of 0 rather than a division by zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With allow_exceptions false, parse returns a discarded value on invalid JSON instead of
        // throwing, so the ASSERT below can print the raw reply.
        const json body = json::parse(timeline_json(c.segments, c.probed), nullptr, false);
        ASSERT_TRUE(body.is_object()) << timeline_json(c.segments, c.probed);
        EXPECT_EQ(body["ok"], true);
        EXPECT_EQ(body["available"], true);
        // Only the keys each case lists are compared; "segments" is checked through its kinds
        // alone.
        for (const auto& [key, value] : c.expected.items()) {
            EXPECT_EQ(body[key], value) << key;
        }
        std::vector<std::string> kinds;
        for (const json& item : body["segments"]) {
            kinds.push_back(item["kind"]);
        }
        EXPECT_EQ(kinds, c.kinds);
    }

    // The worked example, to the character.
    EXPECT_EQ(timeline_json({segment(10, 20, 4, "Exporting")}, 32.5),
              R"({"ok":true,"available":true,"inputDuration":40.000,"outputDuration":32.500,)"
              R"("savedSeconds":7.500,"reductionPct":18.75,"speedupSegmentCount":1,"segments":[)"
              R"({"kind":"normal","start":0.000,"end":10.000,"duration":10.000},)"
              R"({"kind":"speedup","start":10.000,"end":20.000,"duration":10.000,"speed":4,)"
              R"("label":"Exporting","compressedDuration":2.500},)"
              R"({"kind":"normal","start":20.000,"end":40.000,"duration":20.000}]})");
    // A label with quotes, a backslash and a newline must come back unchanged after parsing, so
    // timeline_json has to escape it.
    const json quoted = json::parse(timeline_json({segment(1, 2, 2, "say \"hi\"\\\n")}, 3));
    EXPECT_EQ(quoted["segments"][1]["label"], "say \"hi\"\\\n");
}

TEST(VoiceoverText, EscapingAndErrorTails) {
    EXPECT_EQ(escape_json_text("/plain/path-1.webm"), "/plain/path-1.webm");
    EXPECT_EQ(escape_json_text("a\"b\\c\nd\re\tf\x01"), "a\\\"b\\\\c\\nd\\re\\tf\\u0001");
    // A byte that is not valid UTF-8 is replaced by U+FFFD, written as its three UTF-8 bytes EF BF
    // BD.
    EXPECT_EQ(escape_json_text("bad \xff byte"), "bad \xef\xbf\xbd byte");

    std::string err;
    // Builds 25 lines, odd ones ending in CRLF and even ones in LF, so the tail must drop the
    // carriage returns.
    for (int i = 1; i <= 25; ++i) {
        err += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    }
    const std::string tail = last_error_lines(err, 20, "\n");
    EXPECT_TRUE(tail.starts_with("line 6\nline 7\n")) << tail;
    EXPECT_TRUE(tail.ends_with("line 24\nline 25")) << tail;
    // The final newline adds no empty line, and the separator is inserted literally, here as the
    // two characters backslash and n.
    EXPECT_EQ(last_error_lines("only\n", 10, "\\n"), "only");
    // An empty line in the middle is kept, which puts two separators in a row.
    EXPECT_EQ(last_error_lines("a\n\nb", 10, "|"), "a||b");
    // The head takes the first two lines without their carriage return and joins them with "; ";
    // "c" is beyond the count.
    EXPECT_EQ(first_error_lines("a\r\nb\nc", 2), "a; b");
}

} // namespace
} // namespace reelcut
