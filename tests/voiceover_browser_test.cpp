// The voiceover page in real headless Chromium against a real `tevo-reelcut voiceover` with the
// workspace stand-in, driven through the page's eval channel the way an agent drives it.
#include "support/fake_tools.hpp"
#include "support/media_fixture.hpp"
#include "support/webapp_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BrowserPage;
using testing::ClipSpec;
using testing::eventually;
using testing::FakeTools;
using testing::FixtureSettings;
using testing::page_value;
using testing::read_file;
using testing::TempDir;
using testing::WebappFixture;
using testing::write_file;

// Names that break pages which build markup from text.
const std::string kMarkupDir = "Fish & <i>Chips</i> \"v2\" 'q'";
// Written into the markers file as the speed-up's label. Its bold tag, ampersand and both kinds of
// quote would turn into real elements or broken attributes wherever the page inserted it as
// markup, so the tests compare it as exact text and count `b` and `i` elements to be sure none
// appeared.
const std::string kMarkupLabel = "<b>Export</b> & \"wait\"";

// The workspace's webview plays media without a gesture: an agent's POST "/start-recording" must
// start the video in a page nobody clicked.
const std::vector<std::string> kAutoplay{"--autoplay-policy=no-user-gesture-required"};

// The exact idle text. Tests wait for it by strict equality to know that the page's first state
// poll has landed before they click, so a later poll cannot overwrite the status they check next.
const std::string kIdleStatus = "Click Record voiceover to start. Get a 3-2-1 countdown, then the "
                                "video plays from the top while Nimbrel captures your mic.";

// The page's steps here include ffmpeg runs, which a loaded machine slows down: a finalize
// (mux and loudness levelling) took over 15 s with every core busy.
bool page_shows_soon(const WebappFixture& server, const std::string& condition) {
    // Forwards to the shared helper with a 60 s limit instead of its own. It reports false rather
    // than failing, so each caller wraps it in an assertion and attaches its own diagnostics.
    return testing::page_shows(server, condition, std::chrono::seconds(60));
}

// Returns a two-element JSON array, [text, className]. The class is "" while idle and "success" or
// "error" once an action has answered, so tests compare the whole pair at once.
json status_box(const WebappFixture& server) {
    return page_value(server, "const s = document.getElementById('status'); "
                              "return [s.textContent, s.className]");
}

void click(const WebappFixture& server, const std::string& element) {
    // The snippet reaches `return 1` only if the element exists and its click handler did not
    // throw. Any other value fails the assertion and prints the id. Being an ASSERT in a void
    // function, a failure only returns from here.
    ASSERT_EQ(page_value(server, "document.getElementById('" + element + "').click(); return 1"), 1)
        << element;
}

// Clicks Record and waits until the page shows the recording under way.
void record_by_click(const WebappFixture& server) {
    // Record starts a countdown first, so the click alone does not mean recording has begun.
    click(server, "btnRecord");
    // Waits on the class the page puts on the Record button once capture is under way. On a
    // timeout the status box is printed, which usually says why.
    ASSERT_TRUE(page_shows_soon(server, "document.getElementById('btnRecord').classList"
                                        ".contains('recording')"))
        << status_box(server);
}

// Clicks the tab (or, with `row`, the history row) whose label is `label`.
void click_take(const WebappFixture& server, const std::string& label, bool row = false) {
    // The label goes through json(...).dump(), so it reaches the page as a quoted, escaped string
    // literal: "Take 1" becomes "\"Take 1\"", and labels with quotes still match exactly. Tab mode
    // searches `.vtab` elements by their `.label`; row mode searches `.take-row` elements by their
    // `.t-label`.
    const std::string code = fmt::format(
        "const item = [...document.querySelectorAll('{}')].find(e => e.querySelector('{}')"
        ".textContent === {}); if (!item) return 0; item.click(); return 1",
        row ? "#takesList .take-row" : "#videoTabs .vtab", row ? ".t-label" : ".label",
        json(label).dump());
    // The snippet returns 0 when no element carries the label, so a missing tab or row fails here
    // and names the label.
    ASSERT_EQ(page_value(server, code), 1) << label;
}

// [label, kind, active] per tab, in order.
json tabs(const WebappFixture& server) {
    // The kind is the first class that starts with "k-", for example "k-raw" or "k-normalized".
    // `active` marks the selected tab. The order is the document order of the strip.
    return page_value(server, "return [...document.querySelectorAll('#videoTabs .vtab')].map(t => "
                              "[t.querySelector('.label').textContent, "
                              "[...t.classList].find(c => c.startsWith('k-')), "
                              "t.classList.contains('active')])");
}

// Asks the server's /state directly, not the page, so it checks the server's phase even when the
// page lags. `eventually` repeats the check until it holds or gives up.
bool phase_is(const WebappFixture& server, const std::string& phase) {
    return eventually([&] {
        const auto reply = server.request("GET", "/state");
        // Parsing with exceptions off turns a partial or non-JSON body into a discarded value.
        // is_object() is then false and the poll simply tries again instead of throwing. value()
        // yields "" when "phase" is absent.
        const json state = json::parse(reply.body, nullptr, false);
        return state.is_object() && state.value("phase", "") == phase;
    });
}

// The player's source as the page set it, and whether it is playing.
const char* const kPlayer =
    "const v = document.getElementById('vid'); return [v.getAttribute('src'), !v.paused]";

// Page-side waits for the snippets that follow: the next frame, and a condition checked every
// frame until a generous deadline (whether it came to hold).
const std::string kPageWaits = R"(
    const frame = () => new Promise(r => requestAnimationFrame(r));
    const until = async (holds) => {
      const deadline = performance.now() + 10000;
      while (!holds()) { if (performance.now() > deadline) return false; await frame(); }
      return true;
    };
)";

// The full tooltip text of Save as final, compared whole in the two-takes test, so any wording
// change there must be made here too.
const std::string kSaveFinalTip =
    "Copy the currently selected tab (whichever version is playing) over the canonical output "
    "path. The tab files themselves stay on disk untouched so nothing is destroyed; this just "
    "sets the 'canonical final' slot to whichever version you picked.";

// Save as final has had its answer: the button is back and the status is no longer the wait.
const std::string kSaveAnswered =
    "!document.getElementById('btnSaveFinal').disabled && "
    "!document.getElementById('status').textContent.startsWith('Saving')";

// Puts a narration file where the server looks for the latest audio, under the fixture's home.
// Callers then POST /adopt-latest-audio to make it the current take's audio.
void put_narration(const WebappFixture& server, const std::string& audio) {
    const fs::path dir = server.home() / "project/audio";
    // create_directories does nothing when the path already exists. overwrite_existing keeps
    // copy_file from throwing when a narration is already there.
    fs::create_directories(dir);
    fs::copy_file(audio, dir / "narration.webm", fs::copy_options::overwrite_existing);
}

// A 6 s silent video in a directory whose name is markup, a markers file with one speed-up
// whose label is markup, and a short narration; one server and one page per test.
class VoiceoverPage : public ::testing::Test {
  protected:
    // Runs once per suite. The clip and narration are encoded once and then copied by each test.
    // The 1.5 s narration matches the TEVO_CLI_AUDIO_SECONDS value that open() sets.
    static void SetUpTestSuite() {
        media = new TempDir;
        ASSERT_TRUE(testing::make_clip(*media / "demo-fast.webm", ClipSpec{.seconds = 6}));
        ASSERT_TRUE(testing::make_audio(*media / "narration.webm", 1.5));
    }
    // Deletes the shared media directory after the last test. Resetting the pointer leaves no
    // dangling address for a later suite run in the same process.
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    // Each test gets its own copy of the clip inside a directory named with markup, so every path
    // the page shows (titles, tooltips, status lines) checks that text stays text.
    void SetUp() override {
        dir = root.path() / kMarkupDir;
        fs::create_directories(dir);
        input = (dir / "demo-fast.webm").string();
        output = (dir / "demo-fast-narrated.webm").string();
        markers = (dir / "markers.jsonl").string();
        fs::copy_file(*media / "demo-fast.webm", input);
        // With recording_start at 1000, the 4x speed-up runs from 1001 to 1003, that is 1.0 s to
        // 3.0 s of the source. Its 2.0 s play in 0.5 s, saving 1.5 s, which the timeline test
        // checks. The label is inserted through json(...).dump() so its quotes are escaped inside
        // the JSON line.
        write_file(markers, "{\"action\":\"recording_start\",\"epoch\":1000}\n"
                            "{\"action\":\"speedup_start\",\"epoch\":1001,\"speed\":4,\"label\":" +
                                json(kMarkupLabel).dump() +
                                "}\n"
                                "{\"action\":\"speedup_end\",\"epoch\":1003}\n");
    }

    // The server (with `args` after the input) and the page open on it.
    void open(std::vector<std::string> args = {}, FixtureSettings settings = {},
              std::optional<std::string> editor = {}) {
        // `settings` is the caller's copy taken by value, so appending keeps any env entries the
        // test passed and adds the audio length every server here is given.
        settings.env.emplace_back("TEVO_CLI_AUDIO_SECONDS", "1.5");
        server = testing::voiceover_server(input, std::move(args), std::move(settings), editor);
        // The fixture's stderr is printed on failure, since a server that never got ready usually
        // says why there.
        ASSERT_TRUE(server->ready()) << server->err();
        // The autoplay switch lets a start that arrives from outside the page play the video with
        // no click.
        page = std::make_unique<BrowserPage>(server->url("/"), kAutoplay);
        ASSERT_TRUE(page->ready())
            << "the page did not open (run scripts/setup for Chromium and playwright-core): "
            << page->log();
        // At least one tab (the Original) means the page has drawn its tab strip, so tests can
        // query the DOM from here on.
        ASSERT_TRUE(
            page_shows_soon(*server, "document.getElementById('videoTabs').children.length"))
            << page->log();
    }

    // Any "pageerror" line in the browser log fails the test, unless the test set
    // page_errors_expected because it throws in the page on purpose. The page is reset before the
    // server, so the browser goes away while its server still answers.
    void TearDown() override {
        if (page && !page_errors_expected) {
            EXPECT_EQ(page->log().find("pageerror"), std::string::npos) << page->log();
        }
        page.reset();
        server.reset();
    }

    // Shared by every test of the suite. It is set in SetUpTestSuite and must not be used before
    // it or after TearDownTestSuite.
    static TempDir* media;
    TempDir root;
    // root / kMarkupDir, holding the input, the output, the markers file and every take.
    fs::path dir;
    std::string input;
    // The canonical narrated output that Save as final writes and that shows as "Recovered mux"
    // when it exists at start.
    std::string output;
    std::string markers;
    std::unique_ptr<WebappFixture> server;
    std::unique_ptr<BrowserPage> page;
    // Set only by a test that raises page errors on purpose, which turns off the log check in
    // TearDown.
    bool page_errors_expected = false;
};
// The static member's single definition. It stays null until SetUpTestSuite runs.
TempDir* VoiceoverPage::media = nullptr;

TEST_F(VoiceoverPage, OpensIdleWithTheOriginalTabAndAProportionalTimeline) {
    open({"--markers", markers});
    EXPECT_EQ(status_box(*server), (json{kIdleStatus, ""}));
    // A fresh page shows only the Original tab, not yet active.
    EXPECT_EQ(tabs(*server), (json{{"Original", "k-original", false}}));
    // The takes card, the waveform card and the post-record controls stay hidden until there is a
    // take.
    EXPECT_EQ(page_value(*server, "return [document.title, document.getElementById('takesCard')"
                                  ".hidden, document.getElementById('wavCard').hidden, "
                                  "document.getElementById('postControls').hidden]"),
              (json{"Tevo Reelcut-Processing", true, true, true}));
    // The ids that agents' snippets rely on.
    EXPECT_EQ(page_value(*server, R"(
        return ['vid', 'videoTabs', 'wrapCountdown', 'wrapCountdownNum', 'btnRecord', 'timer',
          'btnDiscard', 'btnFinalize', 'postControls', 'btnReveal', 'btnSaveFinal', 'timelineCard',
          'timelineSummary', 'tlInputDur', 'tlOutputDur', 'tlSaved', 'tlCount', 'timelineSource',
          'timelineOutput', 'wavCard', 'wavOrigWrap', 'wavOrigMeta', 'takesCard', 'takesList',
          'status', 'app-info'].filter(id => !document.getElementById(id));)"),
              json::array());
    // The relative `src` "video" is the source as served by the server; later tests see "video?t="
    // or "final-video?t=" once the page reloads the player.
    EXPECT_EQ(page_value(*server, "const v = document.getElementById('vid'); "
                                  "return [v.getAttribute('src'), v.controls, v.preload]"),
              (json{"video", true, "auto"}));
    // Only Record is usable at idle; Discard and Finalize need a recording.
    EXPECT_EQ(page_value(*server, "return ['btnRecord', 'btnDiscard', 'btnFinalize'].map(id => "
                                  "[document.getElementById(id).textContent, "
                                  "document.getElementById(id).disabled])"),
              json::array({json{"Record voiceover", false}, json{"Discard & redo", true},
                           json{"Finalize & mux", true}}));

    // The summary and both bars follow the server's figures.
    const json timeline = json::parse(server->request("GET", "/timeline").body);
    // The expected figures come from the server's own /timeline, so this checks the page's
    // rendering, not the arithmetic.
    ASSERT_EQ(timeline.value("available", false), true) << timeline;
    // Both durations come from the server; the bar shares below are derived from them.
    const double in = timeline["inputDuration"], out = timeline["outputDuration"];
    ASSERT_TRUE(page_shows_soon(*server, "!document.getElementById('timelineCard').hidden"));
    // Whitespace is collapsed so line breaks in the markup do not matter. "Saved 1.5s" is fixed
    // because the markers fix it: 2.0 s at 4x play in 0.5 s.
    EXPECT_EQ(page_value(*server, "return document.getElementById('timelineSummary').textContent"
                                  ".replace(/\\s+/g, ' ').trim()"),
              fmt::format("Source {:.1f}s → After speedup {:.1f}s · Saved 1.5s ({:.1f}% shorter) · "
                          "Speedup segments 1",
                          in, out, timeline["reductionPct"].get<double>()));
    // For each segment of each bar the snippet returns [className, text, width as a share of the
    // bar, tooltip].
    const json bars = page_value(*server, R"(
        const bar = (id) => { const b = document.getElementById(id);
          return [...b.children].map(s => [s.className, s.textContent,
            s.getBoundingClientRect().width / b.clientWidth, s.dataset.tip]); };
        return [bar('timelineSource'), bar('timelineOutput')];)");
    // Three segments per bar: normal, speed-up, normal.
    ASSERT_EQ(bars.size(), 2u) << bars;
    ASSERT_EQ(bars[0].size(), 3u) << bars;
    ASSERT_EQ(bars[1].size(), 3u) << bars;
    // The segments are 0 to 1 s, 1 to 3 s, and 3 s to the end. For in = 6 the source shares are
    // about 0.167, 0.333 and 0.5.
    const double source_share[] = {1.0 / in, 2.0 / in, (in - 3.0) / in};
    // On the output bar the speed-up lasts 0.5 s. For in = 6 and out = 4.5 the shares are about
    // 0.222, 0.111 and 0.667.
    const double output_share[] = {1.0 / out, 0.5 / out, (in - 3.0) / out};
    const char* const classes[] = {"tl-seg normal", "tl-seg speedup", "tl-seg normal"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bars[0][i][0], classes[i]) << i;
        // 0.004 of the bar leaves room for the rounding of laid-out pixel widths.
        EXPECT_NEAR(bars[0][i][2].get<double>(), source_share[i], 0.004) << i;
        EXPECT_NEAR(bars[1][i][2].get<double>(), output_share[i], 0.004) << i;
    }
    EXPECT_EQ(bars[0][0][1], "1.0s");
    // The speed-up segment shows its factor, not its length.
    EXPECT_EQ(bars[0][1][1], "4x");
    // The tooltip quotes the label verbatim twice and lays out original, after and saved times in
    // padded columns.
    EXPECT_EQ(bars[0][1][3], kMarkupLabel +
                                 " (4x speedup)\n\nORIGINAL  2.0s (1.0s to 3.0s)\nAFTER     0.5s\n"
                                 "SAVED     1.5s\n\nThis stretch plays at 4x speed, under a red "
                                 "caption reading \"4x SPEEDUP: " +
                                 kMarkupLabel + "\".");
    // Tooltips are read from the output bar as well, so they are expected on both bars.
    EXPECT_EQ(bars[1][0][3], "Normal segment\n\nFROM   0.0s\nTO     1.0s\nDUR    1.0s\n\nThis "
                             "stretch of the source video is played back at normal speed with "
                             "no overlay caption.");
    // Everything the page loaded came from its own server: no fonts or scripts from elsewhere.
    EXPECT_EQ(page_value(*server, "return performance.getEntriesByType('resource').map(e => e.name)"
                                  ".filter(u => !u.startsWith(location.origin + '/'))"),
              json::array());
    // The label stays text everywhere.
    EXPECT_EQ(page_value(*server, "return document.querySelectorAll('main b:not(#tlInputDur):not("
                                  "#tlOutputDur):not(#tlCount):not(#wrapCountdownNum), main i')"
                                  ".length"),
              0);
}

// Without --markers the server has no timeline to offer, so the card must never be unhidden.
TEST_F(VoiceoverPage, WithoutAMarkersFileTheTimelineStaysHidden) {
    open();
    // The idle status shows the page has started, and with it the one-time timeline request.
    ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('status').textContent === " +
                                             json(kIdleStatus).dump()));
    // The timeline is asked for once at start; give its answer time to land.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Only a fixed wait can show that something did not happen; 500 ms lets the timeline reply
    // land first.
    EXPECT_EQ(page_value(*server, "return document.getElementById('timelineCard').hidden"), true);
}

// The file names alone decide each take's kind: -take-N is raw, -take-N-norm is auto-leveled, the
// output itself is the committed mux, and the remaining -norm-<number> name is legacy.
TEST_F(VoiceoverPage, RecoveredTakesShowAsTabsAndRowsWithTheirFacts) {
    const std::string raw = (dir / "demo-fast-narrated-take-1.webm").string();
    const std::string norm = (dir / "demo-fast-narrated-take-1-norm.webm").string();
    const std::string legacy = (dir / "demo-fast-narrated-norm-1700000000.webm").string();
    // 2048 bytes must read "2.0 KB"; the next file, at 3 MiB plus one byte, must read "3.00 MB".
    write_file(raw, std::string(2048, 'r'));
    write_file(norm, std::string(3 * 1024 * 1024 + 1, 'n'));
    // A one-byte output reads "1 B"; the empty legacy file reads "0 B".
    write_file(output, "c");
    write_file(legacy, "");
    // Keeps the access time (UTIME_OMIT) and sets the modification time to `seconds` before now.
    // The page's ages come from that time.
    const auto age = [](const std::string& path, long seconds) {
        const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    };
    // The files exist before open, so the first listing already holds them; their times are set
    // only afterwards, just before the forced redraw.
    open();
    // Aged just before a redraw, each near the start of its minute: a page slow to open must not
    // carry an age into the next one.
    age(raw, 3 * 3600 + 5);
    // 61 s reads "1m ago" until 120 s have passed, so a slow redraw still falls in the same
    // minute.
    age(norm, 61);
    age(output, 2 * 86400 + 60);
    age(legacy, 5 * 60 + 1);
    // Calls the page's own loader directly, so the new times are drawn at once instead of on a
    // later poll.
    ASSERT_EQ(page_value(*server, "await loadTakes(); return 1"), 1);

    // Tabs come in the order Original, raw, auto-leveled, committed, legacy. None is active, since
    // nothing has been selected.
    EXPECT_EQ(tabs(*server), (json{{"Original", "k-original", false},
                                   {"Take 1", "k-raw", false},
                                   {"Take 1 (auto-leveled)", "k-normalized", false},
                                   {"Recovered mux", "k-committed", false},
                                   {"Legacy #1", "k-legacy", false}}));
    const json rows = page_value(*server, R"(
        return [...document.querySelectorAll('#takesList .take-row')].map(r => [
          r.querySelector('.kind-pill').textContent, r.querySelector('.t-label').textContent,
          r.querySelector('.t-label').title, r.querySelector('.t-size').textContent,
          r.querySelector('.t-age').textContent, !!r.querySelector('.badge')]);)");
    // The label's title carries the full path. No row has the "selected" badge yet.
    EXPECT_EQ(rows,
              (json{{"raw", "Take 1", raw, "2.0 KB", "3h ago", false},
                    {"auto-leveled", "Take 1 (auto-leveled)", norm, "3.00 MB", "1m ago", false},
                    {"committed", "Recovered mux", output, "1 B", "2d ago", false},
                    {"legacy", "Legacy #1", legacy, "0 B", "5m ago", false}}))
        << rows;
    // The takes card appears as soon as there is at least one take.
    EXPECT_EQ(page_value(*server, "return document.getElementById('takesCard').hidden"), false);

    // Tooltips: the blurb, then the facts of the file.
    const json tips =
        page_value(*server, "return [...document.querySelectorAll('#videoTabs .vtab')]"
                            ".map(t => t.dataset.tip)");
    // One tip per tab, in the same order as the tabs.
    ASSERT_EQ(tips.size(), 5u);
    const std::string raw_tip = tips[1];
    EXPECT_TRUE(raw_tip.starts_with("Take 1 - RAW MUX.\n")) << raw_tip;
    // After the blurb comes a dashed rule and a column of facts: file, size, saved time.
    EXPECT_NE(raw_tip.find("\n----------\nFILE   " + raw + "\nSIZE   2.0 KB\nSAVED  "),
              std::string::npos)
        << raw_tip;
    EXPECT_TRUE(raw_tip.ends_with(" (3h ago)\nTAKE   #1 (raw mux)\nKIND   raw")) << raw_tip;
    const std::string norm_tip = tips[2];
    EXPECT_TRUE(norm_tip.starts_with("Take 1 - AUTO-LEVELED.\n")) << norm_tip;
    // The auto-leveled tip names its loudness target.
    EXPECT_NE(norm_tip.find("-16 LUFS"), std::string::npos);
    EXPECT_TRUE(norm_tip.ends_with("\nTAKE   #1 (auto-leveled)\nKIND   normalized")) << norm_tip;
    EXPECT_TRUE(tips[3].get<std::string>().starts_with("Canonical final file.\n"));
    EXPECT_TRUE(tips[4].get<std::string>().starts_with("Legacy auto-leveled pass.\n"));
    // An empty file shows no size; the Original has no time.
    EXPECT_EQ(tips[4].get<std::string>().find("SIZE"), std::string::npos);
    // The Original's expected size is computed by the page's own formatSize from the file's real
    // byte count, so the test does not hard-code the clip's encoded size. Its tip ends with KIND,
    // with no SAVED line.
    EXPECT_TRUE(tips[0].get<std::string>().ends_with(
        "\nFILE   " + input + "\nSIZE   " +
        page_value(*server, "return formatSize(" + std::to_string(fs::file_size(input)) + ")")
            .get<std::string>() +
        "\nKIND   original"))
        << tips[0];
    // The SAVED line is the local time of the file.
    EXPECT_EQ(page_value(*server, "return /SAVED  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(/"
                                  ".test(" +
                                      json(raw_tip).dump() + ")"),
              true);
    // The directory name contains an `<i>` element; zero `i` elements in the tabs and rows shows
    // that the paths were inserted as text.
    EXPECT_EQ(page_value(*server, "return document.querySelectorAll('#videoTabs i, #takesList i')"
                                  ".length"),
              0);
}

// Calls the page's formatters directly with edge values, not through the DOM.
TEST_F(VoiceoverPage, NumbersSizesAgesAndTheTimerFormat) {
    open();
    const json shown = page_value(*server, R"(
        const now = Math.floor(Date.now() / 1000);
        return {
          durations: [0, 0.04, 5.25, 59.94, 59.96, 60, 61.25, 3599.9, -1, NaN, Infinity]
            .map(formatDuration),
          sizes: [0, 1023, 1024, 1536, 1048575, 1048576, 5 * 1048576 + 1].map(formatSize),
          ages: [now, now - 59, now - 60, now - 3599, now - 3600, now - 86399, now - 86400,
                 now - 3 * 86400, now + 30].map(formatAge),
          timer: [0, 999, 1000, 59999, 60000, 754000, 6000000].map(formatTimer),
        };)");
    // 59.96 rounds to 60.0 and carries into "1m 0.0s" instead of "60.0s". 5.25 shows as "5.3s".
    // Negative, NaN and Infinity all show "--".
    EXPECT_EQ(shown["durations"], (json{"0.0s", "0.0s", "5.3s", "59.9s", "1m 0.0s", "1m 0.0s",
                                        "1m 1.3s", "59m 59.9s", "--", "--", "--"}));
    // 1048575 bytes is still below 1 MiB, so it shows "1024.0 KB"; 1048576 switches to "1.00 MB".
    EXPECT_EQ(shown["sizes"],
              (json{"0 B", "1023 B", "1.0 KB", "1.5 KB", "1024.0 KB", "1.00 MB", "5.00 MB"}));
    // A time 30 s in the future shows "0s ago". 86399 s shows "23h ago" and 86400 s shows "1d
    // ago".
    EXPECT_EQ(shown["ages"], (json{"0s ago", "59s ago", "1m ago", "59m ago", "1h ago", "23h ago",
                                   "1d ago", "3d ago", "0s ago"}));
    // The timer floors to whole seconds (999 ms shows "00:00") and does not wrap minutes: 6000000
    // ms is 100 minutes, shown "100:00".
    EXPECT_EQ(shown["timer"],
              (json{"00:00", "00:00", "00:01", "00:59", "01:00", "12:34", "100:00"}));
}

// The snippet records whether the popover is open at set moments. Closed at 380 ms and open at 640
// ms after pointerenter shows the opening delay; still open 120 ms after pointerleave and closed
// at 370 ms shows the closing delay; the two clicks toggle it open and shut.
TEST_F(VoiceoverPage, PopoverAndHelpTooltipsWaitForAResting) {
    open();
    const json popover = page_value(*server, R"(
        const wait = (ms) => new Promise(r => setTimeout(r, ms));
        const brand = document.getElementById('brand');
        const pop = document.getElementById('app-info');
        const open = () => pop.classList.contains('show');
        const seen = [];
        brand.dispatchEvent(new PointerEvent('pointerenter'));
        await wait(380); seen.push(open());
        await wait(260); seen.push(open());
        brand.dispatchEvent(new PointerEvent('pointerleave'));
        await wait(120); seen.push(open());
        await wait(250); seen.push(open());
        brand.click(); seen.push(open());
        brand.click(); seen.push(open());
        return [seen, pop.querySelector('h3').textContent, pop.textContent.includes('v0.3.0')];)");
    // The last value checks that the popover's text includes the version string.
    EXPECT_EQ(popover,
              (json{{false, true, true, false, true, false}, "tevo-reelcut · voiceover", true}));

    // Same timing for the shared help tooltip: shown between 380 ms and 640 ms after pointerover,
    // hidden at once on pointerout.
    const json tip = page_value(*server, R"(
        const wait = (ms) => new Promise(r => setTimeout(r, ms));
        const box = document.getElementById('tooltip');
        const record = document.getElementById('btnRecord');
        const seen = [];
        record.dispatchEvent(new PointerEvent('pointerover', {bubbles: true}));
        await wait(380); seen.push(box.classList.contains('show'));
        await wait(260); seen.push(box.classList.contains('show'));
        const text = box.textContent;
        record.dispatchEvent(new PointerEvent('pointerout', {bubbles: true}));
        seen.push(box.classList.contains('show'));
        return [seen, text];)");
    ASSERT_EQ(tip.size(), 2u) << tip;
    EXPECT_EQ(tip[0], (json{false, true, false}));
    // Only the start of the text is fixed here; the scroll test compares it in full.
    EXPECT_TRUE(
        tip[1].get<std::string>().starts_with("Start a fresh voiceover take. You will get a "
                                              "3-2-1 caption countdown"))
        << tip[1];
}

// The real pointer rests on a button the viewport cuts in half; the view scrolls a little, as
// a page does when its content grows, and the button stays under the pointer.
TEST_F(VoiceoverPage, AScrollLetsAWaitingTipAppearAndHidesAShownOne) {
    // Runs the scenario inside one snippet, so event order is logged in the page, not guessed from
    // round trips.
    open();
    // The player's size is known: no scroll anchoring moves the view on its own from here.
    ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('vid').readyState >= 1"));
    // The view is cut to 400 px high, then scrolled so the button's top sits 16 px above the
    // bottom edge. The pointer goes 6 px above the bottom, inside that visible strip, and the 4 px
    // scroll keeps the button under it. A try counts only if the scroll was logged before the tip;
    // after five tries the loop goes on with whatever it has.
    const json seen = page_value(*server, kPageWaits + R"(
        await harnessViewport(1280, 400);
        const b = document.getElementById('btnRecord');
        const box = document.getElementById('tooltip');
        // What happens, in order: scroll events and the tip's showing and hiding. The page's
        // scroll listener came first, so a hide it makes is logged before the scroll.
        const log = [];
        let scrolls = 0;
        addEventListener('scroll', () => { scrolls++; log.push('scroll'); }, {capture: true});
        let shown = false;
        new MutationObserver(() => {
          if (box.classList.contains('show') === shown) return;
          shown = !shown;
          log.push(shown ? 'shown: ' + box.textContent : 'hidden');
        }).observe(box, {attributes: true, attributeFilter: ['class']});
        const scrollBy = async (dy) => {
          const before = scrolls;
          window.scrollBy(0, dy);
          await until(() => scrolls > before);
        };

        await scrollBy(b.getBoundingClientRect().top - innerHeight + 16);
        const cut = b.getBoundingClientRect();
        // The pointer comes to rest and the view scrolls 4 px from the pointerover itself. The
        // scroll's event comes with the next frame, which a loaded machine can hold past the
        // tip's 500 ms: a try where the tip came first is made again.
        let tries = 0;
        do {
          if (tries++ > 0) {
            await harnessMouseMove(0, 0);
            await until(() => !shown);
            await scrollBy(-4);
          }
          log.length = 0;
          const before = scrolls;
          b.addEventListener('pointerover', () => window.scrollBy(0, 4), {once: true});
          await harnessMouseMove(cut.left + cut.width / 2, innerHeight - 6);
          await until(() => scrolls > before);
        } while (log[0] !== 'scroll' && tries < 5);
        await until(() => shown);
        const above = box.getBoundingClientRect().bottom <= b.getBoundingClientRect().top;
        await scrollBy(4);
        await until(() => !shown);
        return [cut.top < innerHeight && cut.bottom > innerHeight, log, above];)");
    // [button cut by the edge, event log, tip above the button].
    ASSERT_EQ(seen.size(), 3u) << seen;
    EXPECT_EQ(seen[0], true) << "the button is cut by the viewport's edge";
    // The expected order is a scroll first (the tip still waiting and then shown after it), then
    // "hidden" logged before the second scroll, because the page's scroll listener runs before the
    // test's.
    EXPECT_EQ(seen[1], (json{"scroll",
                             "shown: Start a fresh voiceover take. You will get a 3-2-1 caption "
                             "countdown, then the source video plays from the top (silent) while "
                             "Nimbrel captures your mic. The previous takes stay as tabs above the "
                             "video so you can come back to them any time.",
                             "hidden", "scroll"}));
    EXPECT_EQ(seen[2], true) << "the tip sits above the button";
}

// The Stop button is a red, pulsing alarm whatever the pointer does; never the teal of the
// primary buttons.
TEST_F(VoiceoverPage, TheStopButtonStaysPulsingRedUnderThePointer) {
    // Record must be in progress for the button to become Stop.
    open();
    // A failed record ends the test here instead of checking a button that never turned into Stop.
    ASSERT_NO_FATAL_FAILURE(record_by_click(*server));
    // Three looks: at rest, under the real pointer, after the pointer left. Two frames after
    // scrollIntoView let the layout settle before the button's box is read.
    const json looks = page_value(*server, kPageWaits + R"(
        const b = document.getElementById('btnRecord');
        const look = () => { const s = getComputedStyle(b);
          return [b.matches(':hover'), s.backgroundColor, s.borderColor, s.animationName]; };
        b.scrollIntoView({block: 'center'});
        await frame();
        await frame();
        const seen = [look()];
        const r = b.getBoundingClientRect();
        await harnessMouseMove(r.left + r.width / 2, r.top + r.height / 2);
        await until(() => b.matches(':hover'));
        seen.push(look());
        await harnessMouseMove(0, 0);
        await until(() => !b.matches(':hover'));
        seen.push(look());
        return seen;)");
    // The expected background, border and animation name for every look.
    const json red = {"rgb(248, 81, 73)", "rgb(248, 81, 73)", "pulse-red"};
    ASSERT_EQ(looks.size(), 3u) << looks;
    for (std::size_t i = 0; i < looks.size(); ++i) {
        SCOPED_TRACE(i);
        // Only the middle look is taken while the pointer is over the button.
        EXPECT_EQ(looks[i][0], i == 1) << "hovered";
        // Drops the hover flag and compares the remaining three values as one array.
        EXPECT_EQ(json(looks[i].begin() + 1, looks[i].end()), red) << looks[i];
    }
}

// Narrow rows keep everything they show (kind, label, size, age, the "selected" badge) by
// wrapping onto more lines; the kind pill never breaks.
TEST_F(VoiceoverPage, HistoryRowsShowAgeAndBadgeAtAnyWidth) {
    // The contents do not matter; only the names decide each row's kind. The output file adds a
    // third row.
    write_file(dir / "demo-fast-narrated-take-1.webm", "raw");
    write_file(dir / "demo-fast-narrated-take-1-norm.webm", "normalized");
    write_file(output, "committed");
    open();
    // Selecting a row is what puts the "selected" badge on it.
    click_take(*server, "Take 1 (auto-leveled)", true);
    ASSERT_TRUE(page_shows_soon(*server, "document.querySelector('#takesList .take-row.active "
                                         ".badge')"));
    // 721 and 720 sit one pixel apart, so a layout change at that width is checked on both sides;
    // 480 and 360 are narrow phone widths.
    for (const int width : {1280, 721, 720, 480, 360}) {
        SCOPED_TRACE(width);
        // In the fmt string, doubled braces are literal JavaScript braces; only `{}` takes the
        // width. `lines` counts the distinct rounded tops of the pill's text boxes, so 1 means the
        // pill did not wrap. The second entry lists the cells that fall outside their row.
        const json rows = page_value(*server, fmt::format(R"(
            await harnessViewport({}, 800);
            const inside = (cell, row) => {{ const p = cell.getBoundingClientRect();
              return p.width > 0 && p.height > 0 && p.left >= row.left && p.right <= row.right &&
                     p.top >= row.top && p.bottom <= row.bottom; }};
            const lines = (e) => {{ const range = document.createRange();
              range.selectNodeContents(e);
              return new Set([...range.getClientRects()].map(q => Math.round(q.top))).size; }};
            return [...document.querySelectorAll('#takesList .take-row')].map(r => {{
              const box = r.getBoundingClientRect();
              const cells = ['.kind-pill', '.t-label', '.t-size', '.t-age', '.badge']
                .map(sel => r.querySelector(sel)).filter(Boolean);
              return [r.querySelector('.t-label').textContent,
                      cells.filter(c => !inside(c, box)).map(c => c.className),
                      lines(r.querySelector('.kind-pill')), box.right <= innerWidth,
                      !!r.querySelector('.badge')];
            }});)",
                                                          width));
        // At each width no cell is outside its row, each pill stays on one line, each row fits the
        // viewport, and only the clicked row has the badge.
        EXPECT_EQ(rows, (json{{"Take 1", json::array(), 1, true, false},
                              {"Take 1 (auto-leveled)", json::array(), 1, true, true},
                              {"Recovered mux", json::array(), 1, true, false}}))
            << rows;
    }
}

TEST_F(VoiceoverPage, TheCommandLineReachesThePageThroughEvalAndCtrl) {
    open();
    ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('status').textContent === " +
                                             json(kIdleStatus).dump()));
    // The command line reaches the page by its port, the same way an agent does.
    const auto evaluated = testing::run_reelcut({"eval",
                                                 "return document.getElementById(\"status\")"
                                                 ".textContent",
                                                 "--port", std::to_string(server->port())});
    EXPECT_EQ(evaluated.status.code, 0) << evaluated.err;
    // Parsed without exceptions, so output that is not JSON fails the comparison instead of
    // throwing.
    EXPECT_EQ(json::parse(evaluated.out, nullptr, false),
              (json{{"ok", true}, {"value", kIdleStatus}}))
        << evaluated.out;

    // `ctx` is the page's context; it must name the server's subcommand.
    EXPECT_EQ(page_value(*server, "return ctx.subcommand"), "voiceover");

    // The snippet below throws on purpose, so TearDown must not fail on the page errors it logs.
    page_errors_expected = true;
    // One warning with an object and an array, one uncaught throw from a timer, and two unhandled
    // rejections (an Error and a plain string). Each must reach the console log as its own entry.
    ASSERT_EQ(page_value(*server, "console.warn('from the page', {n: 1}, [2]); "
                                  "setTimeout(() => { throw new Error('boom'); }, 0); "
                                  "Promise.reject(new Error('nope')); Promise.reject('plain'); "
                                  "return 1"),
              1);
    // Runs `ctrl <port> console --tail 50` with HOME set to the server's home and retries until
    // the line appears, since page logs reach the server asynchronously.
    const auto console_has = [&](const std::string& line) {
        return eventually([&] {
            SpawnOptions options;
            options.set_env = {{"HOME", server->home().string()}};
            const auto r = testing::run_reelcut(
                {"ctrl", std::to_string(server->port()), "console", "--tail", "50"}, options);
            return r.out.find(line) != std::string::npos;
        });
    };
    // The boom line is matched only up to "at ", since its stack location follows there.
    for (const std::string line :
         {R"("level":"log","message":"voiceover UI loaded")",
          R"("message":"iframe depth: 0 | atTop: true | parentIsTop: true")",
          R"("message":"phase transition: null -> idle")",
          R"("level":"warn","message":"from the page {\"n\":1} [2]")",
          R"("level":"error","message":"Uncaught Error: boom at )",
          R"("level":"error","message":"unhandledrejection: nope")",
          R"("level":"error","message":"unhandledrejection: plain")"}) {
        EXPECT_TRUE(console_has(line)) << line;
    }
}

// The latency of following the server: run alone (see tests/CMakeLists.txt).
TEST_F(VoiceoverPage, AnOutsideStartPlaysTheSourceAndTheVideosEndStopsTheRecording) {
    // Metadata must be loaded before the snippet seeks to 2 s; otherwise the seek could be lost.
    open();
    ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('vid').readyState >= 1"));
    // Watch for the page's reaction from inside it, so the eval round trips do not count.
    ASSERT_EQ(page_value(*server, R"(
        const v = document.getElementById('vid');
        v.currentTime = 2;
        window.seen = {};
        const note = (what, extra) => { if (!(what in seen)) seen[what] = [Date.now(), extra]; };
        const record = document.getElementById('btnRecord');
        const timer = document.getElementById('timer');
        new MutationObserver(() => {
          if (record.textContent === 'Stop') note('stop', record.disabled);
          if (timer.classList.contains('running')) note('timer', timer.textContent);
        }).observe(document.body, {subtree: true, childList: true, attributes: true,
                                   characterData: true});
        v.addEventListener('playing', () => note('playing', v.currentTime));
        return 1;)"),
              1);
    // The start comes from outside the page, as an agent's request would.
    const auto reply = server->request("POST", "/start-recording");
    // Taken in epoch milliseconds, the same scale as the page's Date.now(), so the two can be
    // subtracted directly.
    const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(page_shows_soon(*server, "'stop' in seen && 'timer' in seen && 'playing' in seen"))
        << page_value(*server, "return seen") << page->log();
    const json seen = page_value(*server, "return seen");
    // Stop must appear within 400 ms of the request, plus 50 ms of slack.
    EXPECT_LT(seen["stop"][0].get<std::int64_t>() - started, 400 + 50) << seen;
    EXPECT_LT(seen["timer"][0].get<std::int64_t>() - started, 400 + 50) << seen;
    // Stop is usable at once, not disabled.
    EXPECT_EQ(seen["stop"][1], false);
    EXPECT_EQ(seen["timer"][1], "00:00");
    // Playback began near 0 s, not at the 2 s the snippet seeked to.
    EXPECT_LT(seen["playing"][1].get<double>(), 0.5) << "rewound before playing: " << seen;
    EXPECT_EQ(status_box(*server),
              (json{"Recording... narrate over the video. Click Stop to finish.", ""}));
    // Reaching 00:01 shows the timer counting while recording.
    EXPECT_TRUE(
        page_shows_soon(*server, "document.getElementById('timer').textContent === '00:01'"));

    // The wrap-up pill counts the last five seconds up to the next whole second.
    const json pill = page_value(*server, R"(
        const v = document.getElementById('vid');
        const at = (t) => new Promise(r => { v.addEventListener('seeked', () =>
          setTimeout(r, 0), {once: true}); v.currentTime = t; });
        const shown = () => { const p = document.getElementById('wrapCountdown');
          return p.hidden ? null : p.textContent.replace(/\s+/g, ' ').trim(); };
        v.pause();
        const seen = [];
        for (const left of [5.5, 3.2, 0.4]) { await at(v.duration - left); seen.push(shown()); }
        v.play();
        return seen;)");
    // Beyond five seconds the pill is hidden. 3.2 s left rounds up to "4" and 0.4 s up to "1".
    EXPECT_EQ(pill, (json{nullptr, "Wrap up in 4", "Wrap up in 1"}));
    // The video's end stops the recording without a click.
    EXPECT_TRUE(phase_is(*server, "recorded")) << server->out();
    EXPECT_TRUE(page_shows_soon(*server,
                                "document.getElementById('status').textContent === "
                                "'Recorded. Click Finalize to mux with the video, or Discard "
                                "to redo.'"));
    // After the stop the pill hides again, Record reverts, and Finalize and Discard become usable.
    EXPECT_EQ(page_value(*server, "return [document.getElementById('wrapCountdown').hidden, "
                                  "document.getElementById('btnRecord').textContent, "
                                  "document.getElementById('btnFinalize').disabled, "
                                  "document.getElementById('btnDiscard').disabled]"),
              (json{true, "Record voiceover", false, false}));
    EXPECT_NE(page->log().find("video ended while recording, auto-stopping"), std::string::npos)
        << page->log();
}

// Runs the full click path twice, and each pass checks the tabs and the calls made so far.
TEST_F(VoiceoverPage, TwoTakesRecordedByClicksThenComparedAndSaved) {
    open({"--markers", markers});
    const std::string raw1 = (dir / "demo-fast-narrated-take-1.webm").string();
    const std::string norm2 = (dir / "demo-fast-narrated-take-2-norm.webm").string();

    for (int take = 1; take <= 2; ++take) {
        SCOPED_TRACE(take);
        click(*server, "btnRecord");
        // Read right after the click, with no wait: the page sets this status synchronously.
        EXPECT_EQ(status_box(*server), (json{"Requesting 3-2-1 countdown from Nimbrel...", ""}));
        // Record stays disabled during the countdown, so a second click cannot start another.
        EXPECT_EQ(page_value(*server, "return document.getElementById('btnRecord').disabled"),
                  true);
        ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('btnRecord').textContent === "
                                             "'Stop'"))
            << page->log();
        // Never the previous take's voice while narrating.
        const json player = page_value(*server, kPlayer);
        // During capture the player shows the source ("video", or the same with a cache-busting
        // query), not an earlier take with its voice.
        EXPECT_TRUE(player[0] == "video" || player[0].get<std::string>().starts_with("video?t="))
            << player;
        EXPECT_TRUE(page_shows_soon(*server, "!document.getElementById('vid').paused"));
        // Lets the take run a moment before Stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The first time the video's end comes with the click: the capture stops once.
        ASSERT_EQ(page_value(*server, fmt::format("document.getElementById('btnRecord').click(); "
                                                  "if ({}) document.getElementById('vid')"
                                                  ".dispatchEvent(new Event('ended')); return 1",
                                                  take == 1)),
                  1);
        // The status changes at once to the stopping message.
        EXPECT_EQ(status_box(*server), (json{"Stopping audio recording...", ""}));
        ASSERT_TRUE(page_shows_soon(*server, "!document.getElementById('btnFinalize').disabled"));
        EXPECT_EQ(status_box(*server)[1], "");
        // The calls to the audio tool accumulate across takes, so exactly `take` stop calls means
        // one per take, with none extra from take 1's `ended`.
        const auto calls = server->tevo_cli_calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& call) {
                                    return call.find(R"("audio","stop")") != std::string::npos;
                                }),
                  take)
            << fmt::format("{}", fmt::join(calls, "\n"));
        click(*server, "btnFinalize");
        ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('status').className === "
                                             "'success'"))
            << status_box(*server) << server->err();
        const json status = status_box(*server);
        const std::string raw =
            (dir / fmt::format("demo-fast-narrated-take-{}.webm", take)).string();
        // The success status names this take's raw file.
        EXPECT_NE(status[0].get<std::string>().find(raw), std::string::npos) << status;
        // The auto-levelled take plays; its waveform and both new tabs are there.
        EXPECT_TRUE(page_shows_soon(*server, "!document.getElementById('vid').paused"));
        EXPECT_TRUE(
            page_value(*server, kPlayer)[0].get<std::string>().starts_with("final-video?t="));
        // A decoded waveform image has a non-zero natural width.
        EXPECT_TRUE(
            page_shows_soon(*server, "document.getElementById('wavOrigImg').naturalWidth > 0"));
        const json shown = tabs(*server);
        // Each finalize adds two tabs, raw and auto-leveled: 3 after take 1, 5 after take 2.
        ASSERT_EQ(shown.size(), 1u + 2 * take) << shown;
        // The newest auto-leveled take is the active tab.
        EXPECT_EQ(shown.back(),
                  (json{fmt::format("Take {} (auto-leveled)", take), "k-normalized", true}));
        // After a finalize the post-record controls, Save as final and the waveform all show.
        EXPECT_EQ(page_value(*server, "return [document.getElementById('postControls').hidden, "
                                      "document.getElementById('btnSaveFinal').disabled, "
                                      "document.getElementById('wavCard').hidden]"),
                  (json{false, false, false}));
    }
    // Two takes, each with a raw and an auto-leveled row.
    EXPECT_EQ(
        page_value(*server, "return document.querySelectorAll('#takesList .take-row').length"), 4);
    // Lets the page settle before the screenshot.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The screenshot goes under the source tree's tests/output, for a person to look at.
    EXPECT_TRUE(
        page->screenshot(fs::path(REELCUT_SOURCE_DIR) / "tests/output/voiceover-two-takes.png"));

    // The second row's tooltips open below their buttons, right edges aligned. The button is
    // below the fold: its scroll event lands in the next frame, before the pointer comes.
    const json placed = page_value(*server, kPageWaits + R"(
        const b = document.getElementById('btnSaveFinal');
        const box = document.getElementById('tooltip');
        b.scrollIntoView({block: 'center'});
        await frame();
        await frame();
        b.dispatchEvent(new PointerEvent('pointerover', {bubbles: true}));
        await until(() => box.classList.contains('show'));
        const t = box.getBoundingClientRect();
        const r = b.getBoundingClientRect();
        const text = box.classList.contains('show') ? box.textContent : '(hidden) ' + box.textContent;
        b.dispatchEvent(new PointerEvent('pointerout', {bubbles: true}));
        return [text, t.top >= r.bottom, Math.abs(t.right - r.right) < 1.5];)");
    // Below the button (top at or under its bottom) and right edges within 1.5 px.
    EXPECT_EQ(placed, (json{kSaveFinalTip, true, true}));

    // The Original: the source plays, and a save then writes the raw take of the last finalize.
    click_take(*server, "Original");
    // Selecting the Original changes the status to its description.
    EXPECT_TRUE(page_shows_soon(*server, "document.getElementById('status').textContent.startsWith("
                                         "'Playing the original silent sped-up video')"));
    EXPECT_TRUE(page_value(*server, kPlayer)[0].get<std::string>().starts_with("video?t="));
    ASSERT_TRUE(page_shows_soon(*server, "document.querySelector('#videoTabs .vtab.active .label')"
                                         ".textContent === 'Original'"));
    // With the Original selected there is no take tab to copy, so Save writes the raw take of the
    // most recent finalize.
    click(*server, "btnSaveFinal");
    ASSERT_TRUE(page_shows_soon(*server, kSaveAnswered));
    EXPECT_EQ(status_box(*server),
              (json{"Saved. Canonical final video is at:\n  " + output, "success"}));
    const std::string raw2 = (dir / "demo-fast-narrated-take-2.webm").string();
    ASSERT_TRUE(fs::exists(output));
    // Compared with == so that binary contents are not printed on failure; the sizes are printed
    // instead.
    EXPECT_TRUE(read_file(output) == read_file(raw2))
        << read_file(output).size() << " bytes saved, the raw take has " << read_file(raw2).size();
    // The saved file still decodes into many video frames and carries exactly one audio stream.
    EXPECT_GT(testing::frame_levels(output).size(), 30u);
    EXPECT_EQ(testing::stream_count(output, "audio"), 1);

    // A take picked from the history rows is what Save copies.
    click_take(*server, "Take 1", true);
    ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('status').textContent.startsWith("
                                         "'Playing: Take 1')"));
    EXPECT_EQ(status_box(*server)[0],
              "Playing: Take 1\n(demo-fast-narrated-take-1.webm)\n\nClick Save as final to commit "
              "this version to the canonical output path, or keep clicking tabs to compare.");
    // A chosen take plays from "final-video", just like a freshly finalized one.
    EXPECT_TRUE(page_value(*server, kPlayer)[0].get<std::string>().starts_with("final-video?t="));
    click(*server, "btnSaveFinal");
    ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('status').textContent.startsWith("
                                         "'Saved.')"));
    EXPECT_EQ(status_box(*server),
              (json{"Saved. Canonical final video is at:\n  " + output, "success"}));
    // Save copies whatever is selected, here the raw take 1, over the same output.
    EXPECT_EQ(read_file(output), read_file(raw1));
    // The saved file joins the list; the clicked take stays highlighted.
    ASSERT_TRUE(
        page_shows_soon(*server, "document.querySelectorAll('#videoTabs .vtab').length === 6"));
    const json after = tabs(*server);
    // The save's redraw keeps the clicked take highlighted.
    EXPECT_EQ(after[1], (json{"Take 1", "k-raw", true})) << after;
    EXPECT_EQ(after[5], (json{"Recovered mux", "k-committed", false})) << after;
    // Saving copies; the other takes stay on disk.
    EXPECT_TRUE(fs::exists(norm2));
    EXPECT_EQ(
        page_value(*server, "return document.querySelectorAll('main i, #videoTabs b').length"), 0);
}

// Save as final before any take (an agent's snippet can press it while it is hidden): the page
// shows the server's refusal, never a save, and no output appears.
TEST_F(VoiceoverPage, SaveBeforeAnyTakeShowsTheRefusal) {
    // Nothing has been recorded, so the server must refuse the save.
    open();
    // The first poll has set its status: it cannot land over the save's.
    ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('status').textContent === " +
                                             json(kIdleStatus).dump()));
    // element.click() works even though the button is hidden.
    click(*server, "btnSaveFinal");
    ASSERT_TRUE(page_shows_soon(*server, kSaveAnswered));
    // The server's refusal reaches the status with the "error" class.
    EXPECT_EQ(status_box(*server),
              (json{"Save failed:\nnothing to save; finalize a recording first", "error"}));
    // The refusal also means no file was written.
    EXPECT_FALSE(fs::exists(output));
    EXPECT_EQ(tabs(*server), (json{{"Original", "k-original", false}}));
}

// The server has answered the stop, but the page's poll has not yet seen the phase change when
// the video ends: the capture must not be stopped a second time.
TEST_F(VoiceoverPage, TheVideosEndAfterAnsweredStopStopsNothingMore) {
    // Needs a real recording, so that Stop actually calls the server.
    open();
    ASSERT_NO_FATAL_FAILURE(record_by_click(*server));
    // Replaces fetch so that state polls hang (their resolvers are held) and the page keeps
    // believing it is recording. It counts answered stop-recording calls, fires `ended` two frames
    // after the first answer, then restores fetch and releases each held poll with a real one.
    const json stops = page_value(*server, kPageWaits + R"(
        const real = window.fetch;
        const held = [];
        let answered = 0;
        window.fetch = (url, init) => {
          if (url === 'state') return new Promise(r => held.push(r));
          const reply = real(url, init);
          if (url === 'stop-recording') reply.then(r => r.clone().text()).then(() => answered++);
          return reply;
        };
        document.getElementById('btnRecord').click();
        await until(() => answered > 0);
        await frame();
        await frame();
        document.getElementById('vid').dispatchEvent(new Event('ended'));
        await frame();
        window.fetch = real;
        held.forEach(r => r(real('state')));
        return answered;)");
    // Only one stop was answered while the wrapper was in place.
    EXPECT_EQ(stops, 1);
    ASSERT_TRUE(page_shows_soon(*server, "!document.getElementById('btnFinalize').disabled"));
    const auto calls = server->tevo_cli_calls();
    // The server-side count also sees any second stop sent after fetch was restored.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) {
                                return call.find(R"("audio","stop")") != std::string::npos;
                            }),
              1)
        << fmt::format("{}", fmt::join(calls, "\n"));
}

TEST_F(VoiceoverPage, AFinalizeWhoseLevellingFailsStillEndsDoneOnTheRawTake) {
    // The fake ffmpeg fails only when its arguments contain "loudnorm" and hands every other run
    // to /usr/bin/ffmpeg, so the mux succeeds and only the levelling fails.
    FakeTools tools;
    tools.add("ffmpeg",
              R"(case "$*" in *loudnorm*) echo 'loudnorm: injected failure' >&2; exit 1 ;; esac
exec /usr/bin/ffmpeg "$@")");
    TempDir editor;
    FixtureSettings settings;
    // Points the editor helper at a temporary state directory, so Reveal has somewhere to open the
    // file.
    settings.env = {{"CODE_SERVER_STATE_DIR", editor.path().string()}};
    open({}, settings, std::string(REELCUT_TOOLS_DIR) + "/code-server");
    put_narration(*server, *media / "narration.webm");
    // Makes the narration the current take without a recording.
    ASSERT_EQ(server->request("POST", "/adopt-latest-audio").status, 200);
    ASSERT_TRUE(page_shows_soon(*server, "!document.getElementById('btnFinalize').disabled"));
    click(*server, "btnFinalize");
    ASSERT_TRUE(
        page_shows_soon(*server, "document.getElementById('status').className === 'success'"))
        << status_box(*server) << server->out();
    EXPECT_TRUE(page_shows_soon(*server, "!document.getElementById('vid').paused"));
    EXPECT_TRUE(page_value(*server, kPlayer)[0].get<std::string>().starts_with("final-video?t="));
    // Without a levelled file there is no auto-leveled tab; the raw take is active.
    EXPECT_EQ(tabs(*server), (json{{"Original", "k-original", false}, {"Take 1", "k-raw", true}}));
    // What the player streams is the raw take.
    const std::string raw = (dir / "demo-fast-narrated-take-1.webm").string();
    // The server streams the raw take's exact bytes.
    EXPECT_EQ(server->request("GET", "/final-video").body, read_file(raw));

    click(*server, "btnReveal");
    ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('status').textContent.startsWith("
                                         "'Opened')"));
    // The status names the raw take, the one that was finalized.
    EXPECT_EQ(status_box(*server), (json{"Opened in VS Code:\n  " + raw, "success"}));
}

TEST_F(VoiceoverPage, FailedRequestsEndInTheirStatusAndPollingGoesOn) {
    FixtureSettings settings;
    // The fake CLI fails the audio start command and writes this stderr. The markup in it must
    // show as text, quoted verbatim with its newline.
    settings.env = {{"TEVO_CLI_FAIL", "nimbrel audio start"},
                    {"TEVO_CLI_FAIL_STDERR", "mic <b>busy</b> & \"gone\"\n"}};
    // A raw take that is deleted later, to test selecting a file that no longer exists.
    write_file(dir / "demo-fast-narrated-take-1.webm", "r");
    open({}, settings);

    click(*server, "btnRecord");
    ASSERT_TRUE(
        page_shows_soon(*server, "document.getElementById('status').className === 'error'"));
    EXPECT_EQ(status_box(*server),
              (json{"Nimbrel audio start failed:\naudio start failed: mic <b>busy</b> & \"gone\"\n",
                    "error"}));
    // After a failed start, Record is usable again.
    EXPECT_EQ(page_value(*server, "return document.getElementById('btnRecord').disabled"), false);

    // A take whose file went away cannot be selected.
    fs::remove(dir / "demo-fast-narrated-take-1.webm");
    click_take(*server, "Take 1");
    ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('status').textContent.startsWith("
                                         "'Select failed: ')"));
    // The error names the missing path.
    EXPECT_EQ(status_box(*server), (json{"Select failed: file not found: " +
                                             (dir / "demo-fast-narrated-take-1.webm").string(),
                                         "error"}));

    // A narration whose file is gone by the time of the finalize.
    put_narration(*server, *media / "narration.webm");
    ASSERT_EQ(server->request("POST", "/adopt-latest-audio").status, 200);
    ASSERT_TRUE(page_shows_soon(*server, "!document.getElementById('btnFinalize').disabled"));
    fs::remove(server->home() / "project/audio/narration.webm");
    click(*server, "btnFinalize");
    ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('status').textContent.startsWith("
                                         "'Finalize failed')"));
    EXPECT_EQ(status_box(*server),
              (json{"Finalize failed:\nno audio recorded yet, click Record first", "error"}));
    // After the failed finalize all three buttons are usable again.
    EXPECT_EQ(page_value(*server, "return ['btnRecord', 'btnDiscard', 'btnFinalize'].map(id => "
                                  "document.getElementById(id).disabled)"),
              (json{false, false, false}));

    // Nothing played or saved yet: nothing to reveal.
    click(*server, "btnReveal");
    ASSERT_TRUE(page_shows_soon(*server, "document.getElementById('status').textContent.startsWith("
                                         "'Reveal failed: ')"));
    // Reveal needs the output or a played take; neither exists yet.
    EXPECT_EQ(status_box(*server),
              (json{"Reveal failed: no file to reveal at " + output, "error"}));

    // State polls that fail (refused, then answered 500) do not stop the polling.
    ASSERT_EQ(page_value(*server, R"(
        const real = window.fetch;
        let calls = 0;
        window.fetch = (url, init) => {
          if (url === 'state') {
            calls++;
            if (calls <= 3) return Promise.reject(new TypeError('network down'));
            if (calls <= 6) return Promise.resolve(new Response('oops', {status: 500}));
            window.fetch = real;
          }
          return real(url, init);
        };
        return 1;)"),
              1);
    // Discarding changes the server's phase, so reaching idle text below shows that polling
    // resumed.
    ASSERT_EQ(server->request("POST", "/discard").status, 200);
    EXPECT_TRUE(page_shows_soon(*server, "document.getElementById('status').textContent === " +
                                             json(kIdleStatus).dump()))
        << page->log();

    // A slow reply that lands after newer ones never takes the page back to an old phase.
    ASSERT_EQ(page_value(*server, R"(
        const real = window.fetch;
        window.fetch = (url, init) => {
          if (url !== 'state') return real(url, init);
          window.fetch = real;
          return new Promise(r => setTimeout(() => r(new Response(
            '{"phase":"recording","recording":true}',
            {headers: {'Content-Type': 'application/json'}})), 1200));
        };
        return 1;)"),
              1);
    // 1800 ms covers the 1200 ms delay and the newer polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    // Neither the log nor the Record button shows a move back to recording.
    EXPECT_EQ(page->log().find("phase transition: idle -> recording"), std::string::npos)
        << page->log();
    EXPECT_EQ(page_value(*server, "return document.getElementById('btnRecord').textContent"),
              "Record voiceover");
}

// 100 takes with two files each make 200 rows, and with the Original 201 tabs.
TEST(VoiceoverPageScale, TwoHundredTakesStayResponsive) {
    TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir / "demo-fast.webm", ClipSpec{.seconds = 1}));
    for (int take = 1; take <= 100; ++take) {
        write_file(dir / fmt::format("demo-fast-narrated-take-{}.webm", take), "raw");
        write_file(dir / fmt::format("demo-fast-narrated-take-{}-norm.webm", take), "norm");
    }
    // Uses the free helper, with no markers or extra settings.
    auto server = testing::voiceover_server(dir / "demo-fast.webm");
    ASSERT_TRUE(server->ready()) << server->err();
    BrowserPage page(server->url("/"), kAutoplay);
    ASSERT_TRUE(page.ready()) << page.log();
    // 201 tabs means every take was listed and drawn.
    ASSERT_TRUE(
        page_shows_soon(*server, "document.querySelectorAll('#videoTabs .vtab').length === 201"))
        << page.log();
    // A redraw replaces each list once, whatever its length: no layout per take. The time is
    // shown, not judged: a loaded machine sets it.
    const json measured = page_value(*server, R"(
        const strip = document.getElementById('videoTabs');
        const rows = document.getElementById('takesList');
        const changes = new Map([[strip, 0], [rows, 0]]);
        const watch = new MutationObserver(records => records.forEach(
          r => changes.set(r.target, changes.get(r.target) + 1)));
        watch.observe(strip, {childList: true});
        watch.observe(rows, {childList: true});
        const t0 = performance.now();
        await loadTakes();
        const ms = performance.now() - t0;
        watch.takeRecords().forEach(r => changes.set(r.target, changes.get(r.target) + 1));
        watch.disconnect();
        return [ms, rows.querySelectorAll('.take-row').length, [...changes.values()],
                strip.scrollWidth > strip.clientWidth, getComputedStyle(strip).overflowX,
                strip.getBoundingClientRect().width <= document.documentElement.clientWidth];)");
    ASSERT_EQ(measured.size(), 6u) << measured;
    // Only printed, never asserted.
    std::printf("[ measure  ] fetch and draw 200 takes: %.1f ms\n", measured[0].get<double>());
    EXPECT_EQ(measured[1], 200);
    // One record per list means each was replaced in one operation.
    EXPECT_EQ(measured[2], (json{1, 1})) << "child list changes of the tab strip and the rows";
    // The strip overflows and scrolls sideways (overflow-x auto) instead of widening the page.
    EXPECT_EQ(measured[3], true);
    EXPECT_EQ(measured[4], "auto");
    EXPECT_EQ(measured[5], true);
    // Still following the server.
    ASSERT_EQ(server->request("POST", "/replay").status, 404);
    testing::write_file(dir / "demo-fast-narrated.webm", "x");
    ASSERT_EQ(server->request("POST", "/replay").status, 200);
    // The page follows the replay and shows the post-record controls.
    EXPECT_TRUE(page_shows_soon(*server, "!document.getElementById('postControls').hidden"));
    // Checked here by hand, since this test has no fixture TearDown to do it.
    EXPECT_EQ(page.log().find("pageerror"), std::string::npos) << page.log();
}

} // namespace
} // namespace reelcut
