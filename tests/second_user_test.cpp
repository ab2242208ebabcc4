// The page servers as a second user of the same machine meets them: curl run as another uid
// reaches the loopback port like anyone, and every one of its requests is refused before it is
// read, whatever it asks; the server's own user and root are answered as before.
#include "support/as_user.hpp"
#include "support/clip_of.hpp"
#include "support/webapp_fixture.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using testing::curl_as_user;
using testing::HttpReply;
using testing::TempDir;
using testing::WebappFixture;

constexpr uid_t kNobody = 65534;

std::string refusal(uid_t peer, uid_t own) {
    return R"({"ok":false,"error":"forbidden: the connection comes from uid )" +
           std::to_string(peer) + ", and this server answers only its own user (uid " +
           std::to_string(own) + R"() and root"})";
}

// How many connections the server logged as refused, each in a line of its own with the rule.
std::size_t refusals_logged(const std::string& log, uid_t peer, uid_t own) {
    const std::string rule = "forbidden: the connection comes from uid " + std::to_string(peer) +
                             ", and this server answers only its own user (uid " +
                             std::to_string(own) + ") and root";
    std::size_t count = 0;
    for (const std::string& line : testing::lines_of(log)) {
        if (line.starts_with("webapp rejected a connection from 127.0.0.1:") &&
            line.ends_with(": " + rule)) {
            ++count;
        }
    }
    return count;
}

class SecondUser : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        manifest = new std::string(testing::one_clip_manifest(dir->path(), "Shared"));
    }
    static void TearDownTestSuite() {
        delete manifest;
        delete dir;
        manifest = nullptr;
        dir = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "a second user needs a test run as root";
        ASSERT_FALSE(manifest->empty());
    }

    static TempDir* dir;
    static std::string* manifest;
};
TempDir* SecondUser::dir = nullptr;
std::string* SecondUser::manifest = nullptr;

// The routes that would let another user act as the owner: read the page's state and console,
// write into the console, run script in the owner's page, shut the server down.
TEST_F(SecondUser, EveryServerRefusesAnotherUsersRequestsAndStillAnswersItsOwn) {
    struct Server {
        const char* name;
        std::unique_ptr<WebappFixture> (*start)(const std::string&);
    };
    const Server servers[] = {
        {"storyboard", [](const std::string& m) { return testing::storyboard_server(m); }},
        {"app", [](const std::string& m) { return testing::app_server(m); }},
        {"voiceover",
         [](const std::string&) { return testing::voiceover_server(*dir / "a-fast.webm"); }},
    };
    struct Ask {
        const char* method;
        const char* target;
        const char* body;
    };
    const Ask asks[] = {
        {"GET", "/", ""},
        {"GET", "/state", ""},
        {"GET", "/console", ""},
        {"POST", "/console", R"({"level":"log","message":"planted by nobody","ts":1})"},
        {"POST", "/eval", R"({"code":"document.title"})"},
        {"POST", "/shutdown", ""},
    };
    for (const Server& s : servers) {
        SCOPED_TRACE(s.name);
        const auto server = s.start(*manifest);
        ASSERT_TRUE(server->ready()) << server->err();
        for (const Ask& ask : asks) {
            SCOPED_TRACE(std::string(ask.method) + " " + ask.target);
            const HttpReply reply =
                curl_as_user(kNobody, server->port(), ask.method, ask.target, ask.body);
            EXPECT_EQ(reply.status, 403) << reply.error;
            EXPECT_TRUE(reply.body == refusal(kNobody, 0)) << reply.body.substr(0, 200);
        }
        // Nothing the stranger sent took effect: the server runs, and its console holds no line
        // of theirs.
        EXPECT_FALSE(server->wait_exit(std::chrono::milliseconds(500))) << server->err();
        const HttpReply state = server->request("GET", "/state");
        EXPECT_EQ(state.status, 200) << state.error << server->err();
        EXPECT_EQ(server->request("GET", "/console").body.find("planted by nobody"),
                  std::string::npos);
        EXPECT_EQ(refusals_logged(server->err(), kNobody, 0), std::size(asks)) << server->err();
    }
}

// Selecting a root-only file as the take and fetching the final video would hand its bytes over.
TEST_F(SecondUser, CannotReadARootOnlyFileThroughTheVoiceoverSelection) {
    const TempDir private_dir;
    const std::string secret = private_dir / "secret.webm";
    const std::string secret_bytes = "root-only content, not for nobody";
    testing::write_file(secret, secret_bytes);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(private_dir.path().c_str(), 0755), 0);

    const auto server = testing::voiceover_server(*dir / "a-fast.webm");
    ASSERT_TRUE(server->ready()) << server->err();
    const std::string select = R"({"path":")" + secret + R"("})";
    const HttpReply selected =
        curl_as_user(kNobody, server->port(), "POST", "/select-take", select);
    EXPECT_EQ(selected.status, 403) << selected.error;
    EXPECT_EQ(selected.body, refusal(kNobody, 0));
    const HttpReply video = curl_as_user(kNobody, server->port(), "GET", "/final-video");
    EXPECT_EQ(video.status, 403) << video.error;
    EXPECT_EQ(video.body.find(secret_bytes), std::string::npos);
    // The selection was never made: the owner's final video is not the file either.
    EXPECT_EQ(server->request("GET", "/final-video").body.find(secret_bytes), std::string::npos);
}

// A server run by a user other than root: that user and root are answered, a third one is not.
TEST_F(SecondUser, AServerOfAnotherUserAnswersThatUserAndRootOnly) {
    const TempDir home;
    ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
    const std::uint16_t port = testing::free_port();
    const std::string out_path = home / "server.out";
    const UniqueFd log(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const pid_t server = testing::spawn_as_user(
        kNobody, {REELCUT_FIXTURE_SERVER, "--port", std::to_string(port), "--no-open"},
        {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}, log.get(), log.get());
    ASSERT_GT(server, 0);
    const bool up = testing::eventually([&] {
        return testing::http_request(port, "GET", "/favicon.svg", "", {}, std::chrono::seconds(1))
                   .status == 200;
    });
    EXPECT_TRUE(up) << testing::read_file(out_path);

    struct Case {
        uid_t client;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {0, 200, "hello"},
        {kNobody, 200, "hello"},
        {65533, 403, refusal(65533, kNobody)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("uid " + std::to_string(c.client));
        const HttpReply reply = curl_as_user(c.client, port, "GET", "/hello");
        EXPECT_EQ(reply.status, c.status) << reply.error;
        EXPECT_EQ(reply.body, c.body);
    }
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    EXPECT_EQ(refusals_logged(testing::read_file(out_path), 65533, kNobody), 1u)
        << testing::read_file(out_path);
}

} // namespace
} // namespace reelcut
