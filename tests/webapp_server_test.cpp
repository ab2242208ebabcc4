// The shared page server in a child process (the fixture server), over real HTTP on loopback:
// start-up and shutdown lines, registry file, webview tab, and the shared dispatch table.
#include "support/clip_of.hpp"
#include "support/webapp_fixture.hpp"
#include "webapp/eval.hpp"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/socket.h>

namespace reelcut {
namespace {

using nlohmann::json;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;
using testing::WebappFixture;

using namespace std::chrono_literals;

// The first line the server prints, up to the cache-buster value after "v="; the port is the one
// the server listens on.
std::string url_line(std::uint16_t port) {
    return "webapp URL: http://127.0.0.1:" + std::to_string(port) + "/?v=";
}

// The line must start with url_line(port) and go on with exactly ten digits and nothing else.
void expect_url_line(const std::string& line, std::uint16_t port) {
    EXPECT_TRUE(line.starts_with(url_line(port))) << line;
    EXPECT_TRUE(std::regex_match(line.substr(url_line(port).size()), std::regex("[0-9]{10}")))
        << line;
}

// Parses each recorded tevo-cli invocation as one JSON value per line, so calls compare as arrays
// of arguments in the order they were made.
std::vector<json> parsed_calls(const WebappFixture& server) {
    std::vector<json> out;
    for (const auto& line : server.tevo_cli_calls()) {
        out.push_back(json::parse(line));
    }
    return out;
}

// Settings with only the given environment entries set; everything else keeps the FixtureSettings
// defaults.
testing::FixtureSettings with_env(testing::EnvList env) {
    testing::FixtureSettings settings;
    settings.env = std::move(env);
    return settings;
}

// Settings with only the PATH the server sees replaced.
testing::FixtureSettings with_path(std::string path) {
    testing::FixtureSettings settings;
    settings.path = std::move(path);
    return settings;
}

// Registry files live under HOME in .tevo/tevo-reelcut/instances; a directory that was never
// created counts as empty.
bool instances_dir_empty(const WebappFixture& server) {
    const auto dir = server.home() / ".tevo/tevo-reelcut/instances";
    return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
}

// With a tab name, the server opens a tab through tevo-cli and registers itself, and it undoes
// both when /shutdown is requested.
TEST(WebappServe, OpensTabRegistersAndCleansUpAtShutdown) {
    WebappFixture server({"--tab-name", "Review \"demo\"", "--title", "Demo", "--subcommand",
                          "storyboard", "--icon", "mdi:film"});
    ASSERT_TRUE(server.ready()) << server.err();
    const auto out = lines_of(server.out());
    // Exactly two lines appear before shutdown: the URL, then the tab line quoting the name as
    // given, inner quotes included.
    ASSERT_EQ(out.size(), 2u) << server.out();
    expect_url_line(out[0], server.port());
    EXPECT_EQ(out[1], "webapp tab 'Review \"demo\"' open on port " + std::to_string(server.port()));

    // The registry file holds this process's pid and port together with the --subcommand and
    // --title values.
    const json registered = json::parse(read_file(server.registry_file()));
    EXPECT_EQ(registered["pid"], server.pid());
    EXPECT_EQ(registered["port"], server.port());
    EXPECT_EQ(registered["subcommand"], "storyboard");
    EXPECT_EQ(registered["title"], "Demo");

    const std::string url = out[0].substr(std::string("webapp URL: ").size());
    // Opening takes three calls in this order: remove any tab of the same name, read the
    // workspace, then add the tab with the page URL as its initial state. That URL is the first
    // output line without its "webapp URL: " prefix.
    const std::vector<json> opened{
        {"nimbrel", "workspace", "remove-tab", "--name", "Review \"demo\""},
        {"nimbrel", "workspace", "get"},
        {"nimbrel", "workspace", "add-tab", "--panel-id", "pane-2", "--panel-type",
         "tevo/a1b2c3d4-0031-4000-a000-000000000031", "--display-name", "Review \"demo\"",
         "--display-icon", "mdi:film", "--initial-state", json{{"url", url}}.dump()},
    };
    EXPECT_EQ(parsed_calls(server), opened);

    const auto reply = server.request("GET", "/shutdown");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "OK");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain");
    // wait_exit returns nothing if the process is still running after the limit, so the ASSERT
    // catches a server that did not stop.
    const auto status = server.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << server.err();
    EXPECT_EQ(lines_of(server.out()).back(), "webapp shut down");
    EXPECT_FALSE(std::filesystem::exists(server.registry_file()));
    // Shutdown adds one call, removing the tab again, after the three made at start-up.
    auto closed = opened;
    closed.push_back({"nimbrel", "workspace", "remove-tab", "--name", "Review \"demo\""});
    EXPECT_EQ(parsed_calls(server), closed);
    EXPECT_EQ(server.err(), "");
}

TEST(WebappServe, HeadlessStillRemovesTheTabAtShutdownAndPostShutsDownToo) {
    // --no-open skips the tab, so no tevo-cli call is made at start, but the registry file is
    // still written.
    WebappFixture server({"--no-open", "--tab-name", "Voiceover"});
    ASSERT_TRUE(server.ready()) << server.err();
    const auto out = lines_of(server.out());
    ASSERT_EQ(out.size(), 2u) << server.out();
    expect_url_line(out[0], server.port());
    EXPECT_EQ(out[1],
              "webapp running headless on port " + std::to_string(server.port()) + " (--no-open)");
    EXPECT_TRUE(server.tevo_cli_calls().empty());
    EXPECT_TRUE(std::filesystem::exists(server.registry_file()));

    // Shutdown also answers POST, and it removes the tab by name even though none was opened here.
    EXPECT_EQ(server.request("POST", "/shutdown").body, "OK");
    ASSERT_TRUE(server.wait_exit(10s));
    EXPECT_EQ(lines_of(server.out()).back(), "webapp shut down");
    EXPECT_FALSE(std::filesystem::exists(server.registry_file()));
    EXPECT_EQ(parsed_calls(server),
              (std::vector<json>{{"nimbrel", "workspace", "remove-tab", "--name", "Voiceover"}}));
}

// Requests blocked in long polls must not delay shutdown; each is answered with its empty result.
TEST(WebappServe, ShutdownAnswersTheLongPollsStillRunning) {
    WebappFixture server({"--no-open"});
    ASSERT_TRUE(server.ready()) << server.err();
    // Both would hold their request threads for 25 s and more.
    auto eval_poll =
        std::async(std::launch::async, [&] { return server.request("GET", "/eval/pending"); });
    auto console_poll = std::async(std::launch::async,
                                   [&] { return server.request("GET", "/console?wait=60000"); });
    // The pause gives both requests time to reach the server before the shutdown request; the test
    // relies on that timing.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.request("GET", "/shutdown").body, "OK");
    const auto status = server.wait_exit(10s);
    // If serve waited for the polls, their 25 s and 60 s waits would outlast the 10 s limit.
    ASSERT_TRUE(status) << "serve waited for the running requests";
    EXPECT_TRUE(status->success()) << server.err();
    EXPECT_EQ(lines_of(server.out()).back(), "webapp shut down");
    EXPECT_FALSE(std::filesystem::exists(server.registry_file()));
    // An eval poll with no job ends with 204, and a console poll ends with 200 and an empty
    // messages array.
    EXPECT_EQ(eval_poll.get().status, 204);
    const testing::HttpReply console = console_poll.get();
    EXPECT_EQ(console.status, 200);
    EXPECT_EQ(json::parse(console.body)["messages"], json::array());
}

// Port 0 asks the system for a free port: the URL and the registry give the one it bound.
TEST(WebappServe, PortZeroReportsAndRegistersThePortBound) {
    TempDir dir;
    const std::string manifest = testing::one_clip_manifest(dir.path(), "Any port");
    ASSERT_FALSE(manifest.empty());
    // The same port-0 check runs for three subcommands. Each run gets a fresh HOME so its registry
    // file is the only one, and each starts the binary directly rather than through WebappFixture.
    const std::vector<std::vector<std::string>> commands = {
        {"storyboard", manifest}, {"voiceover", "--input", dir / "a-fast.webm"}, {"app", manifest}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        TempDir home;
        std::vector<std::string> args = command;
        args.insert(args.end(), {"--port", "0", "--no-open"});
        testing::ChildProcess server(
            REELCUT_BIN, args, {{"HOME", home.path().string()}, {"PATH", testing::tools_path()}},
            {}, home.path() / "server");
        const std::regex url("webapp URL: http://127\\.0\\.0\\.1:([0-9]+)/\\?v=");
        std::smatch found;
        std::string out;
        // Polls until the URL line appears on standard output; found[1] then holds the port the
        // server printed.
        ASSERT_TRUE(testing::eventually([&] {
            out = server.out();
            return std::regex_search(out, found, url);
        })) << server.err();
        const auto port = static_cast<std::uint16_t>(std::stoi(found[1]));
        EXPECT_NE(port, 0);
        EXPECT_EQ(testing::http_request(port, "GET", "/favicon.svg").status, 200);
        // The registry file is named after the child's pid, and its port must equal the printed
        // one, not 0.
        const auto registry =
            home.path() / ".tevo/tevo-reelcut/instances" / (std::to_string(server.pid()) + ".json");
        EXPECT_EQ(json::parse(read_file(registry))["port"], port);
        EXPECT_EQ(testing::http_request(port, "GET", "/shutdown").status, 200);
        EXPECT_TRUE(server.wait_exit(30s).has_value());
    }
}

TEST(WebappServe, CacheBusterJoinsAProxyUrlWithItsQuery) {
    struct Case {
        std::string proxy;
        std::string expected_prefix; // {port} replaced
    };
    // A VSCODE_PROXY_URI turns the URL into the proxy's, with "{{port}}" replaced by the bound
    // port. The cache-buster is joined with "?v=", or with "&v=" when the proxy URL already has a
    // query.
    for (const Case& c :
         {Case{"https://ws.example/proxy/{{port}}/", "https://ws.example/proxy/P/?v="},
          Case{"https://ws.example/p/{{port}}/?tkn=a", "https://ws.example/p/P/?tkn=a&v="}}) {
        WebappFixture server({"--no-open"}, with_env({{"VSCODE_PROXY_URI", c.proxy}}));
        ASSERT_TRUE(server.ready()) << server.err();
        std::string expected = c.expected_prefix;
        // The upper-case P is the only one in each expected prefix and marks where the port goes.
        expected.replace(expected.find('P'), 1, std::to_string(server.port()));
        const std::string line = lines_of(server.out()).at(0);
        EXPECT_TRUE(line.starts_with("webapp URL: " + expected)) << line;
    }
}

TEST(WebappServe, TabFailureRemovesTheRegistryFileAndEndsWithItsMessage) {
    struct Case {
        testing::FixtureSettings settings;
        std::string error;
    };
    TempDir empty_path;
    // In the first case tevo-cli is told to fail on add-tab; in the second, PATH is an empty
    // directory, so tevo-cli cannot be started at all.
    Case cases[] = {
        {with_env({{"TEVO_CLI_FAIL", "nimbrel workspace add-tab"}}),
         "ERROR: failed to add webview tab: tevo-cli: injected failure\n"},
        {with_path(empty_path.path().string()),
         "ERROR: tevo-cli spawn failed: No such file or directory (os error 2)\n"},
    };
    for (auto& c : cases) {
        // Default arguments open a tab, so both failures happen during start-up and the server
        // never becomes ready.
        WebappFixture server({}, c.settings);
        EXPECT_FALSE(server.ready());
        const auto status = server.wait_exit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 1);
        EXPECT_EQ(server.err(), c.error);
        // The URL line is printed before the tab is opened and stays the only line on standard
        // output. The registry file written before the tab is removed on the way out.
        expect_url_line(lines_of(server.out()).at(0), server.port());
        EXPECT_EQ(lines_of(server.out()).size(), 1u);
        EXPECT_TRUE(instances_dir_empty(server));
    }
}

TEST(WebappServe, TakenPortFailsBeforeAnythingElseHappens) {
    // A loopback socket bound to port 0 and listening holds a port the system chose, and
    // getsockname reads which one. SOCK_CLOEXEC keeps the socket out of the server child started
    // below.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::uint16_t port = ntohs(addr.sin_port);

    testing::FixtureSettings on_port;
    on_port.port = port;
    // The holder stays open until the server has exited, so the port is taken for the server's
    // whole run.
    WebappFixture server({}, on_port);
    const auto status = server.wait_exit(10s);
    ::close(holder);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    // The bind failure is the only output: nothing on standard output, no .tevo directory under
    // HOME and no tevo-cli call, so binding comes before the registry and the tab.
    EXPECT_EQ(server.err(), "ERROR: bind 127.0.0.1:" + std::to_string(port) +
                                ": Address already in use (os error 98)\n");
    EXPECT_EQ(server.out(), "");
    EXPECT_FALSE(std::filesystem::exists(server.home() / ".tevo"));
    EXPECT_TRUE(server.tevo_cli_calls().empty());
}

TEST(WebappServe, UnwritableRegistryOnlyWarns) {
    testing::FixtureSettings no_home;
    no_home.unset_env = {"HOME"};
    // Without HOME the registry cannot be written, which costs one warning line; the server still
    // answers requests.
    WebappFixture server({"--no-open"}, no_home);
    ASSERT_TRUE(server.ready()) << server.err();
    EXPECT_EQ(server.err(), "warning: could not register instance: HOME not set\n");
    EXPECT_EQ(server.request("GET", "/hello").body, "hello");
}

// One headless server for the dispatch cases; its eval long polls are cut to 200 ms.
class WebappRoutes : public ::testing::Test {
  protected:
    // One server serves the whole suite: it is started once before the first test and deleted
    // after the last, and every test shares it.
    static void SetUpTestSuite() {
        server = new WebappFixture({"--no-open", "--eval-poll-ms", "200"});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Each test first checks that the shared server started, so a failed start fails every test
    // and shows its standard error.
    void SetUp() override { ASSERT_TRUE(server->ready()) << server->err(); }
    static WebappFixture* server;
};
WebappFixture* WebappRoutes::server = nullptr;

// Routing looks at the method and the path alone. A query is ignored, but the path must match
// exactly, with no case folding, no trailing slash and no percent-decoding; anything else gets 404
// "not found".
TEST_F(WebappRoutes, OnlyMethodAndExactPathDecide) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        std::string body;
    };
    const std::string script(eval_client_script());
    // Under HTTP a HEAD reply carries no body, so the expected body for HEAD is empty even though
    // it is a 404.
    const Case cases[] = {
        {"GET", "/hello", 200, "hello"},
        {"GET", "/hello?x=1", 200, "hello"},
        {"GET", "/nope", 404, "not found"},
        {"HEAD", "/", 404, ""},
        {"PUT", "/shutdown", 404, "not found"},
        {"DELETE", "/shutdown", 404, "not found"},
        {"POST", "/eval/pending", 404, "not found"},
        {"DELETE", "/eval/abc/result", 404, "not found"},
        {"PUT", "/eval/abc/result", 404, "not found"},
        {"GET", "/eval/result", 404, "not found"},
        {"POST", "/eval/result", 404, "not found"},
        {"GET", "/Console", 404, "not found"},
        {"GET", "/console/", 404, "not found"},
        {"PUT", "/console", 404, "not found"},
        {"GET", "/eval", 404, "not found"},
        {"POST", "/favicon.svg", 404, "not found"},
        {"OPTIONS", "/", 404, "not found"},
        {"GET", "/%63onsole", 404, "not found"},
        {"GET", "/index.html/", 404, "not found"},
        {"BREW", "/hello", 404, "not found"},
    };
    for (const Case& c : cases) {
        const auto reply = server->request(c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << reply.error;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
        // Every 404, HEAD included, is plain text.
        if (c.status == 404) {
            EXPECT_EQ(reply.header("Content-Type"), "text/plain") << c.method << " " << c.target;
        }
    }
    // Nothing above stopped the server.
    EXPECT_EQ(server->request("GET", "/hello").body, "hello");
    EXPECT_EQ(server->err(), "");
}

TEST_F(WebappRoutes, PageAndIcon) {
    // The page is served at "/" and "/index.html", with or without a query. It is never cached,
    // and its placeholder is replaced by the eval client script.
    for (const char* target : {"/", "/index.html", "/index.html?x=1", "/?v=123"}) {
        const auto page = server->request("GET", target);
        EXPECT_EQ(page.status, 200) << target;
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(page.header("Cache-Control"), "no-store, must-revalidate");
        EXPECT_NE(page.body.find(std::string(eval_client_script())), std::string::npos);
        EXPECT_EQ(page.body.find("<!-- EVAL_CLIENT -->"), std::string::npos);
    }
    const auto svg = server->request("GET", "/favicon.svg");
    const auto ico = server->request("GET", "/favicon.ico");
    EXPECT_EQ(svg.status, 200);
    EXPECT_TRUE(svg.body.starts_with("<svg")) << svg.body;
    // /favicon.ico answers with the same SVG as /favicon.svg, under the SVG content type.
    EXPECT_EQ(ico.body, svg.body);
    for (const auto* icon : {&svg, &ico}) {
        EXPECT_EQ(icon->header("Content-Type"), "image/svg+xml");
        EXPECT_EQ(icon->header("Cache-Control"), "no-cache");
    }
}

TEST(WebappServe, EveryPlaceholderIsReplacedAndAPageWithoutOneIsServedUnchanged) {
    const std::string script(eval_client_script());
    struct Case {
        std::string page;
        std::string served;
    };
    // Each case starts its own server with --page. Every occurrence of the placeholder is
    // replaced, and text that only resembles it, lacking the closing ">", is left alone.
    for (const Case& c : {
             Case{"<p>a<!-- EVAL_CLIENT -->b<!-- EVAL_CLIENT --></p>",
                  "<p>a" + script + "b" + script + "</p>"},
             Case{"<p>plain <!-- EVAL_CLIENT --</p>", "<p>plain <!-- EVAL_CLIENT --</p>"},
         }) {
        WebappFixture server({"--no-open", "--page", c.page});
        ASSERT_TRUE(server.ready()) << server.err();
        EXPECT_EQ(server.request("GET", "/").body, c.served);
    }
}

// The guard sits in front of every route: a refused request changes nothing, is answered 403 with
// the reason as JSON and leaves one line on standard error.
TEST(WebappServe, RefusedRequestsChangeNothingAndAreLoggedOnce) {
    WebappFixture server({"--no-open", "--eval-poll-ms", "300"});
    ASSERT_TRUE(server.ready()) << server.err();
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string method;
        std::string target;
        testing::EnvList headers;
        std::string reason;
    };
    // One case per refusal: a Host naming another server, an Origin on another port, a same-site
    // fetch that is not same-origin, and a cross-site one. Each reason is both returned and
    // logged.
    const std::vector<Case> cases = {
        {"GET",
         "/shutdown",
         {{"Host", "rebind.test:" + port}},
         "forbidden: Host \"rebind.test:" + port + "\" does not name this server"},
        {"POST",
         "/eval",
         {{"Origin", "http://127.0.0.1:9"}, {"Content-Type", "text/plain"}},
         "forbidden: Origin \"http://127.0.0.1:9\" is not this server's page"},
        {"GET",
         "/shutdown?x=1",
         {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
         "forbidden: request from another site"},
        {"DELETE", "/console", {{"Sec-Fetch-Site", "cross-site"}}, "forbidden: cross-site request"},
    };
    // A console message posted first lets the test see that the refused DELETE /console did not
    // clear it.
    ASSERT_EQ(server.request("POST", "/console", R"({"level":"log","args":["kept"]})").status, 200);
    for (const Case& c : cases) {
        // Every request carries a body with code to run, so the /eval case would queue a job if it
        // were let through.
        const auto reply = server.request(c.method, c.target, R"({"code":"return 1"})", c.headers);
        EXPECT_EQ(reply.status, 403) << c.target;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(json::parse(reply.body), (json{{"ok", false}, {"error", c.reason}}));
    }
    // Still serving; no job was queued and the console was not cleared.
    EXPECT_EQ(server.request("GET", "/eval/pending").status, 204);
    EXPECT_NE(server.request("GET", "/console").body.find("kept"), std::string::npos);
    // A zero wait only checks that the process has not exited.
    EXPECT_FALSE(server.wait_exit(0ms));

    // Only lines starting with "webapp rejected " are counted; there must be exactly one per
    // refused request, in request order.
    std::vector<std::string> rejected;
    for (const auto& line : lines_of(server.err())) {
        if (line.starts_with("webapp rejected ")) {
            rejected.push_back(line);
        }
    }
    ASSERT_EQ(rejected.size(), cases.size()) << server.err();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The logged path leaves out the query, so "/shutdown?x=1" is logged as "/shutdown".
        const std::string path = cases[i].target.substr(0, cases[i].target.find('?'));
        EXPECT_EQ(rejected[i],
                  "webapp rejected " + cases[i].method + " " + path + ": " + cases[i].reason);
    }
}

TEST(WebappServe, PagesReachedThroughTheWorkspaceProxyAreServed) {
    // Behind the proxy, a request is accepted with the proxy's host as Host or Origin, or from the
    // server's own origin; a Host that names neither is refused.
    WebappFixture server({"--no-open"}, with_env({{"VSCODE_PROXY_URI",
                                                   "https://code.example.com/proxy/{{port}}/"}}));
    ASSERT_TRUE(server.ready()) << server.err();
    const std::string own = "127.0.0.1:" + std::to_string(server.port());
    for (const testing::EnvList& headers : std::vector<testing::EnvList>{
             {{"Host", "code.example.com"}, {"Origin", "https://code.example.com"}},
             {{"Host", own}, {"Origin", "https://code.example.com"}},
             {{"Host", own}, {"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}},
         }) {
        EXPECT_EQ(
            server.request("POST", "/console", R"({"level":"log","args":["x"]})", headers).status,
            200)
            << headers[0].second << " " << headers[1].second;
    }
    EXPECT_EQ(server.request("GET", "/", "", {{"Host", "elsewhere.example.com"}}).status, 403);
}

} // namespace
} // namespace reelcut
