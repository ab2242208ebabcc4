// The instance registry: what a server writes and what the control client reads back.
#include "ctrl/instances.hpp"
#include "support/test_support.hpp"
#include "webapp/registry.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

using namespace reelcut;
using namespace reelcut::testing;
namespace fs = std::filesystem;

namespace {

// A pid that certainly names no running process: a child that has exited and been reaped.
std::uint32_t dead_pid() {
    return static_cast<std::uint32_t>(reelcut::testing::ended_pid());
}

std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

// Points HOME at a fresh temporary directory for one test. Members are built in declaration order
// before the constructor body runs setenv, so the guard is built while the old HOME is still set,
// and dir is derived from the temporary path itself rather than read back from HOME.
struct RegistryHome {
    TempDir home;
    EnvGuard guard{"HOME"};
    fs::path dir = home.path() / ".tevo/tevo-reelcut/instances";
    RegistryHome() { ::setenv("HOME", home.path().c_str(), 1); }
    // Creates the directory only on demand, because some tests need the registry to meet a missing
    // directory.
    void put(const std::string& name, const std::string& content) {
        fs::create_directories(dir);
        write_file(dir / name, content);
    }
};

} // namespace

TEST(Registry, RegisterWritesCompactRecordThatReadsBack) {
    RegistryHome env;
    // The title mixes quotes, a backslash and non-ASCII text. The prefix check below then shows
    // that quotes and backslashes are escaped while the other characters are written as they are.
    InstanceInfo info{"storyboard", "Demo \"final\" \\ cut — är", own_pid(), 4321};
    auto path = register_instance(info);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, env.dir / (std::to_string(own_pid()) + ".json"));

    const std::string text = read_file(*path);
    // Expects the keys in the order pid, port, subcommand, title, startedAt with no spaces. Only
    // the prefix is compared because the startedAt value and what follows it vary from run to run,
    // so cwd is checked by parsing instead.
    const std::string prefix = "{\"pid\":" + std::to_string(own_pid()) +
                               ",\"port\":4321,\"subcommand\":\"storyboard\","
                               "\"title\":\"Demo \\\"final\\\" \\\\ cut — är\",\"startedAt\":";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    // A compact record has no trailing newline.
    EXPECT_NE(text.back(), '\n');
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["cwd"], fs::current_path().string());

    auto listed = list_instances();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].title, info.title);
    EXPECT_EQ((*listed)[0].subcommand, "storyboard");
    EXPECT_EQ((*listed)[0].port, 4321);
    EXPECT_EQ((*listed)[0].pid, own_pid());
    // The timestamp is taken at registration, so it is checked only against a fixed lower bound.
    EXPECT_GT((*listed)[0].started_at, 1700000000u);

    unregister_instance(*path);
    EXPECT_FALSE(fs::exists(*path));
    // Removing an entry that is already gone must neither fail nor throw.
    unregister_instance(*path); // already gone: silently nothing
}

TEST(Registry, HomeUnsetOrUnusable) {
    EnvGuard guard("HOME");
    ::unsetenv("HOME");
    // Each entry point reports an unset HOME with the same message.
    EXPECT_EQ(instances_dir().error(), "HOME not set");
    EXPECT_EQ(register_instance({"app", "t", own_pid(), 1}).error(), "HOME not set");
    EXPECT_EQ(list_instances().error(), "HOME not set");
    ::setenv("HOME", "/tmp/\xff", 1);
    EXPECT_EQ(list_instances().error(), "HOME not set");
    ::setenv("HOME", "", 1);
    // An empty HOME is not treated as unset. The instances directory then becomes relative to the
    // working directory.
    EXPECT_EQ(instances_dir().value(), fs::path(".tevo/tevo-reelcut/instances"));
}

TEST(Registry, RegisterReportsDirectoryAndWriteFailures) {
    RegistryHome env;
    // A regular file where .tevo should be makes directory creation fail. Only the "mkdir <dir>: "
    // prefix is matched because the system text after it varies.
    write_file(env.home.path() / ".tevo", "a file where a directory belongs");
    auto result = register_instance({"app", "t", own_pid(), 1});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("mkdir " + env.dir.string() + ": ", 0), 0u) << result.error();

    fs::remove(env.home.path() / ".tevo");
    // A directory at the entry's own name lets directory creation succeed but makes the write
    // fail, so the error names the entry path.
    fs::create_directories(env.dir / (std::to_string(own_pid()) + ".json"));
    result = register_instance({"app", "t", own_pid(), 1});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "write " +
                                  (env.dir / (std::to_string(own_pid()) + ".json")).string() +
                                  ": Is a directory (os error 21)");
}

// A full disk mid-write: the server then serves without an entry and removes nothing at shutdown,
// so a part-written file would stay for good, unreadable and never pruned.
TEST(Registry, AWriteThatFailsLeavesNoEntry) {
    RegistryHome env;
    fs::create_directories(env.dir);
    // The old limit and signal handler are restored right after the call, before any assertion
    // could end the test early.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ turns a write past the size limit into an error instead of a signal that
    // would end the test process.
    const auto old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = old;
    // Only the soft limit drops to zero, so any byte written fails and the saved limit can be
    // restored afterwards.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    const auto result = register_instance({"app", "t", own_pid(), 1});
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_xfsz);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "write " +
                                  (env.dir / (std::to_string(own_pid()) + ".json")).string() +
                                  ": File too large (os error 27)");
    // Neither the entry nor any scratch file may remain after the failed write.
    EXPECT_EQ(names_in(env.dir), std::vector<std::string>{});
}

TEST(Registry, MissingDirectoryIsAnEmptyList) {
    RegistryHome env;
    auto listed = list_instances();
    ASSERT_TRUE(listed) << listed.error();
    // An absent directory yields an empty success, not an error.
    EXPECT_TRUE(listed->empty());
}

TEST(Registry, ScanPrunesOnlyDeadEntriesAndSkipsUnusableOnes) {
    RegistryHome env;
    const std::string live = std::to_string(own_pid());
    const std::string dead = std::to_string(dead_pid());
    // Kept and never listed: not a registry file, or no usable pid.
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"notes.txt", "{\"pid\":" + live + "}"},
        {"upper.JSON", "{\"pid\":" + dead + "}"},
        {"zero.json", "{\"pid\":0}"},
        {"negative.json", "{\"pid\":-5}"},
        {"fraction.json", "{\"pid\":" + live + ".5}"},
        {"string.json", "{\"pid\":\"" + live + "\"}"},
        {"missing.json", "{\"port\":1}"},
        {"garbage.json", "{\"pid\":"},
        {"array.json", "[" + live + "]"},
        {"latin1.json", "{\"pid\":" + live + ",\"title\":\"\xe9\"}"},
        // A live server's entry still under its scratch name, about to be renamed into place.
        {live + ".partial-" + live + "-0123abcd-1.json", "{\"pid\":" + live + "}"},
    };
    // Each of these files must survive the scan and stay unlisted.
    for (const auto& [name, content] : kept) {
        env.put(name, content);
    }
    // A directory with a .json name is neither listed nor removed.
    fs::create_directories(env.dir / "sub.json");
    // Only this entry is pruned, because its pid names no running process.
    env.put(dead + ".json", "{\"pid\":" + dead + ",\"port\":9}");
    env.put("bare.json", "{\"pid\":" + live + "}");
    // Every field here has the wrong type or is out of range. All of them fall back to defaults
    // except port, which is truncated.
    env.put("typed.json", "{\"pid\":" + live +
                              ",\"port\":70000,\"subcommand\":7,\"title\":null,\"startedAt\":-1}");

    auto listed = list_instances();
    ASSERT_TRUE(listed) << listed.error();
    // Only bare.json and typed.json are listed.
    ASSERT_EQ(listed->size(), 2u);
    // Both records have started_at 0, so their relative order is not fixed and the port check
    // below accepts either order.
    for (const auto& record : *listed) {
        EXPECT_EQ(record.pid, own_pid());
        EXPECT_EQ(record.subcommand, "");
        EXPECT_EQ(record.title, "");
        EXPECT_EQ(record.started_at, 0u);
    }
    // 70000 keeps its low 16 bits.
    EXPECT_TRUE(((*listed)[0].port == 0 && (*listed)[1].port == 70000 - 65536) ||
                ((*listed)[1].port == 0 && (*listed)[0].port == 70000 - 65536));

    EXPECT_FALSE(fs::exists(env.dir / (dead + ".json")));
    for (const auto& [name, content] : kept) {
        EXPECT_TRUE(fs::exists(env.dir / name)) << name;
    }
    // A directory whose name ends in .json survives the scan.
    EXPECT_TRUE(fs::is_directory(env.dir / "sub.json"));
}

TEST(Registry, RecordsAreSortedByStartTime) {
    RegistryHome env;
    const std::string live = std::to_string(own_pid());
    // Start times run against file name order, so sorting by startedAt (100, 200, 300) must yield
    // b, c, a.
    for (const auto& [name, started] : std::vector<std::pair<std::string, int>>{
             {"a.json", 300}, {"b.json", 100}, {"c.json", 200}}) {
        env.put(name, "{\"pid\":" + live + ",\"title\":\"" + name +
                          "\",\"startedAt\":" + std::to_string(started) + "}");
    }
    auto listed = list_instances();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].title, "b.json");
    EXPECT_EQ((*listed)[1].title, "c.json");
    EXPECT_EQ((*listed)[2].title, "a.json");
}
