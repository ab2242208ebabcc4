// Media is opened as media: a "card", a "recording" or a clip that reaches the user from elsewhere
// can be a text that names other files (an HLS playlist, an ffconcat script), which ffmpeg would
// follow by its content whatever the file is called. Each is refused, naming the reader ffmpeg
// found, and the file it names never shows in anything written.
#include "storyboard/manifest.hpp"
#include "support/clip_of.hpp"
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using testing::ClipSpec;
using testing::frame_levels;
using testing::make_clip;
using testing::run_reelcut;
using testing::TempDir;
using testing::write_file;

// A text that names another file, and the reader ffmpeg picks for it by its content.
struct NamingDocument {
    const char* name;
    const char* reader;
    // The text, naming the private video by `absolute` path or by `relative`, a name from where
    // it is read.
    std::string (*text)(const std::string& absolute, const std::string& relative);
};

// The reader takes any path.
std::string hls_playlist(const std::string& absolute, const std::string&) {
    return fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                       "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n{}\n#EXT-X-ENDLIST\n",
                       absolute);
}

// The reader's safe mode takes a plain name beside the script alone.
std::string ffconcat_script(const std::string&, const std::string& relative) {
    return fmt::format("ffconcat version 1.0\nfile '{}'\n", relative);
}

// Where the document is given, as the command line a user would type: `doc` is its path, `clip`
// an ordinary recording, `image` an ordinary card, `out` the directory written into.
struct Role {
    const char* name;
    const char* doc_name; // what the document is called: it passes for what the role takes
    // The private video's name from where the document is read: a card is read from its copy in
    // the temporary directory, where the private video is; any other input as "/dev/fd/N", where
    // "7" names what the caller left open on descriptor 7, the private video.
    const char* relative;
    std::vector<std::string> (*command)(const std::string& doc, const std::string& clip,
                                        const std::string& image, const fs::path& out);
};

struct MediaCase {
    NamingDocument document;
    Role role;
};
void PrintTo(const MediaCase& c, std::ostream* os) {
    *os << c.document.name << c.role.name;
}

const NamingDocument kDocuments[] = {{"HlsPlaylist", "hls", hls_playlist},
                                     {"FfconcatScript", "concat", ffconcat_script}};

const Role kRoles[] = {
    {"AsACard", "card.png", "private.ts",
     [](const std::string& doc, const std::string& clip, const std::string&, const fs::path& out) {
         return std::vector<std::string>{
             "append-still", "--video", clip,       "--image",          doc,
             "--duration",   "1",       "--output", out / "carded.webm"};
     }},
    {"AsTheRecordingToProcess", "recording.webm", "7",
     [](const std::string& doc, const std::string&, const std::string&, const fs::path& out) {
         const std::string markers = out / "markers.jsonl";
         write_file(markers, "{\"action\":\"recording_start\",\"epoch\":1000.0}\n");
         return std::vector<std::string>{"process",  "--input",        doc, "--markers", markers,
                                         "--output", out / "fast.webm"};
     }},
    {"AsTheVideoBeforeACard", "recording.webm", "7",
     [](const std::string& doc, const std::string&, const std::string& image, const fs::path& out) {
         return std::vector<std::string>{
             "append-still", "--video", doc,        "--image",          image,
             "--duration",   "1",       "--output", out / "carded.webm"};
     }},
    // Matroska holds whatever the clip holds.
    {"AsAClipToJoin", "clip.mkv", "7",
     [](const std::string& doc, const std::string&, const std::string&, const fs::path& out) {
         Manifest manifest = new_manifest("Demo");
         Clip entry = testing::clip_of("c", "Clip");
         entry.fast_path = doc;
         manifest.clips.push_back(entry);
         const std::string saved = out / "story.json";
         EXPECT_TRUE(save_manifest(manifest, saved));
         return std::vector<std::string>{"concat", "--manifest", saved, "--output",
                                         out / "joined.mkv"};
     }},
};

std::vector<MediaCase> all_cases() {
    std::vector<MediaCase> cases;
    for (const NamingDocument& document : kDocuments) {
        for (const Role& role : kRoles) {
            cases.push_back({document, role});
        }
    }
    return cases;
}

// The private video is green, which neither the test pattern nor black is: U and V both far
// below their middle.
bool shows_green(const std::string& video) {
    const std::vector<int> u = frame_levels(video, "u");
    const std::vector<int> v = frame_levels(video, "v");
    for (std::size_t k = 0; k < std::min(u.size(), v.size()); ++k) {
        if (u[k] < 80 && v[k] < 80) {
            return true;
        }
    }
    return false;
}

class MediaNamingOtherFiles : public ::testing::TestWithParam<MediaCase> {
  protected:
    static void SetUpTestSuite() {
        media = new TempDir;
        clip = *media / "clip.webm";
        image = *media / "image.png";
        // MPEG-TS: a segment name that every HLS reader takes.
        const auto made = run_captured(
            "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=0x00ff00:s=160x90:r=30:d=2",
                       "-c:v", "mpeg2video", "-q:v", "2", "file:" + (*media / "private.ts")});
        ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
        ASSERT_TRUE(shows_green(*media / "private.ts"));
        ASSERT_TRUE(make_clip(clip, ClipSpec{.seconds = 1}));
        ASSERT_TRUE(testing::make_image(image, 160, 90));
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }
    static TempDir* media;
    static inline std::string clip, image; // ordinary ones
};
TempDir* MediaNamingOtherFiles::media = nullptr;

// Run as a script would that left descriptor 7 open on the private video, with the private video
// in the temporary directory: what a reader follows there is found.
TEST_P(MediaNamingOtherFiles, IsRefusedAndWhatItNamesNeverShows) {
    const MediaCase& c = GetParam();
    TempDir from_elsewhere;
    TempDir out;
    const std::string private_video = *media / "private.ts";
    const std::string doc = from_elsewhere / c.role.doc_name;
    write_file(doc, c.document.text(private_video, c.role.relative));
    const auto args = c.role.command(doc, clip, image, out.path());
    std::vector<std::string> line{"-c", "exec 7<\"$1\"; shift; exec \"$0\" \"$@\"", REELCUT_BIN,
                                  private_video};
    line.insert(line.end(), args.begin(), args.end());
    SpawnOptions options;
    options.set_env = {{"TMPDIR", media->path().string()}};
    const auto run = run_captured("bash", line, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.code, 1) << run->err;
    const std::string refusal = fmt::format(
        "{} would be read by ffmpeg's {} reader, which is not one this program uses: a video, a "
        "sound or a picture is read from its one file, never through a playlist or a join script "
        "that names other files; nothing was written. Hint: give the video, sound or picture file "
        "itself\n",
        doc, c.document.reader);
    EXPECT_NE(run->err.find(refusal), std::string::npos) << run->err;
    for (const auto& entry : fs::directory_iterator(out.path())) {
        const std::string name = entry.path().filename();
        if (name != "markers.jsonl" && name != "story.json") {
            EXPECT_FALSE(shows_green(entry.path())) << name;
            ADD_FAILURE() << "written: " << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Given, MediaNamingOtherFiles, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<MediaCase>& info) {
                             return std::string(info.param.document.name) + info.param.role.name;
                         });

} // namespace
} // namespace reelcut
