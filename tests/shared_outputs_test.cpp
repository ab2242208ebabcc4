// What a write changes on a machine shared with another user, through the built binary and a
// voiceover server: a device or FIFO written through keeps its mode and owner, a file beside an
// output is no one else's while it is written, and another user's FIFO or device planted at an
// output's name in a shared sticky directory is never written into.
#include "support/media_fixture.hpp"
#include "support/test_support.hpp"
#include "support/webapp_fixture.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace reelcut {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::WebappFixture;
using testing::write_file;

constexpr uid_t kNobody = 65534;
const std::string kMarkersLine = "{\"action\":\"recording_start\",\"epoch\":1000.0}\n";

bool is_root() {
    return ::geteuid() == 0;
}

// The calling process (a child just forked) as `uid`, its group alike and no other groups.
bool become(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

// Runs `work` as another user, in a child of its own: true when the child became `uid` and `work`
// succeeded. It runs after a fork of a threaded program: system calls only.
bool as_user(uid_t uid, const std::function<bool()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(become(uid) && work() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A FIFO at `path` that belongs to `owner`, made by that user.
bool plant_fifo(const std::string& path, uid_t owner) {
    return as_user(owner, [&] { return ::mkfifo(path.c_str(), 0666) == 0; });
}

// The reading end of a FIFO, opened without waiting for a writer, and a thread that collects all
// that is written into it until stop().
class FifoReader {
  public:
    explicit FifoReader(const std::string& fifo)
        : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        thread_ = std::thread([this] {
            char buf[65536];
            while (!stopping_) {
                pollfd ready{fd_.get(), POLLIN, 0};
                if (::poll(&ready, 1, 20) <= 0) {
                    continue;
                }
                const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
                if (n > 0) {
                    data_.append(buf, static_cast<std::size_t>(n));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // no writer now
                }
            }
        });
    }
    ~FifoReader() { stop(); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    bool is_open() const { return fd_.open(); }
    // Everything written so far, and no more reading.
    const std::string& stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return data_;
    }

  private:
    UniqueFd fd_;
    std::atomic<bool> stopping_{false};
    std::string data_;
    std::thread thread_;
};

// Another user's process that watches a directory and opens each partial file the moment it
// appears there, holding it open until stop(): what anyone who may read the directory can do
// while an output is written.
class PartialWatcher {
  public:
    struct Seen {
        int partials = 0;   // partial files that appeared
        int opened = 0;     // of them, opened by the watcher
        long long read = 0; // bytes it read through them at the end
    };

    PartialWatcher(const std::string& dir, uid_t uid) {
        int ready[2];
        int stop[2];
        int report[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 ||
            ::pipe2(report, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]); // so that the parent's close is the end of the pipe
            ::close(report[0]);
            watch(dir.c_str(), uid, ready[1], stop[0], report[1]);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ::close(report[1]);
        stop_ = UniqueFd(stop[1]);
        report_ = UniqueFd(report[0]);
        char byte = 0;
        watching_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~PartialWatcher() { stop(); }
    PartialWatcher(const PartialWatcher&) = delete;
    PartialWatcher& operator=(const PartialWatcher&) = delete;

    bool watching() const { return watching_; }

    Seen stop() {
        Seen seen;
        if (pid_ <= 0) {
            return seen;
        }
        stop_.reset();
        if (::read(report_.get(), &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) {
            seen = Seen{-1, -1, -1};
        }
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return seen;
    }

  private:
    // The child: system calls only.
    [[noreturn]] static void watch(const char* dir, uid_t uid, int ready, int stop, int report) {
        const int events = ::inotify_init1(IN_CLOEXEC);
        if (!become(uid) || events < 0 || ::inotify_add_watch(events, dir, IN_CREATE) < 0) {
            ::_exit(1);
        }
        const int dir_fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0 || ::write(ready, "r", 1) != 1) {
            ::_exit(1);
        }
        Seen seen;
        int held[256];
        alignas(inotify_event) char buf[8192];
        while (true) {
            pollfd fds[2] = {{events, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                break; // stopped, with no event left to take
            }
            const ssize_t n = ::read(events, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len == 0 || std::strstr(event->name, ".partial-") == nullptr) {
                    continue;
                }
                ++seen.partials;
                const int fd = ::openat(dir_fd, event->name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0 && seen.opened < 256) {
                    held[seen.opened++] = fd;
                }
            }
        }
        for (int i = 0; i < seen.opened; ++i) {
            ssize_t n;
            while ((n = ::read(held[i], buf, sizeof buf)) > 0) {
                seen.read += n;
            }
        }
        (void)!::write(report, &seen, sizeof seen);
        ::_exit(0);
    }

    pid_t pid_ = -1;
    bool watching_ = false;
    UniqueFd stop_;
    UniqueFd report_;
};

// Sets the umask for one scope: what a child started meanwhile inherits.
class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

  private:
    mode_t old_;
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The message that refuses a stranger's `kind` ("FIFO", "character device") at `file` in `dir`.
std::string planted_message(const std::string& file, const std::string& kind,
                            const std::string& dir) {
    return fmt::format(
        "write {}: it is a {} that belongs to uid 65534 (nobody), who is neither you nor the "
        "owner of {}, a sticky directory everyone may write to, so another user may have planted "
        "it; it was not opened and nothing was written. Hint: remove the {} if it is not yours, "
        "or give the path of another file to write",
        file, kind, dir, kind);
}

// The same message as the ERROR and Hint lines of a command show it.
std::string planted_output(const std::string& file, const std::string& kind,
                           const std::string& dir) {
    const std::string message = planted_message(file, kind, dir);
    return "ERROR: " + message + "\nHint: " + message.substr(message.find("Hint: ") + 6) + "\n";
}

// A recording, a narration and the commands and server that write beside an output.
class SharedOutputs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media_ = new TempDir;
        ASSERT_TRUE(testing::make_clip(*media_ / "rec.webm", testing::ClipSpec{.seconds = 2}));
        ASSERT_TRUE(testing::make_audio(*media_ / "narration.webm", 1));
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }

    void SetUp() override {
        if (!is_root()) {
            GTEST_SKIP() << "another user's files and processes need root to make";
        }
        root = fs::canonical(temp.path());
        // Where another user may look but not write; and one where everyone may write.
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        shared = root / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        write_file(root / "markers.jsonl", kMarkersLine);
    }

    CapturedOutput run(const std::vector<std::string>& args) {
        SpawnOptions options;
        options.cwd = root.string();
        options.set_env = {{"HOME", root.string()}, {"TMPDIR", tmp.path().string()}};
        options.unset_env = {"VIDEO_SPEEDUP_MARKERS"};
        // Only so that a run that waits on a FIFO, as one did, ends and fails here.
        options.time_limit = std::chrono::seconds(120);
        return testing::run_reelcut(args, options);
    }

    // A voiceover server on `input` writing `output`, with a take finalized: what a save copies.
    std::unique_ptr<WebappFixture> narrating(const std::string& input, const std::string& output) {
        auto server = testing::voiceover_server(input, {"--output", output});
        EXPECT_TRUE(server->ready()) << server->err();
        const fs::path audio_dir = server->home() / "project/audio";
        fs::create_directories(audio_dir);
        fs::copy_file(*media_ / "narration.webm", audio_dir / "narration.webm");
        EXPECT_EQ(server->request("POST", "/adopt-latest-audio").status, 200);
        const auto finalized = server->request("POST", "/finalize");
        EXPECT_EQ(finalized.status, 200) << finalized.body << server->err();
        return server;
    }

    static fs::path recording() { return media_->path() / "rec.webm"; }

    TempDir temp;
    TempDir tmp;
    fs::path root;
    fs::path shared;

  private:
    static TempDir* media_;
};

TempDir* SharedOutputs::media_ = nullptr;

// A save whose output is a device or a FIFO writes through it and changes nothing else of it:
// /dev/null made 0644 by a save breaks every other program that writes to it.
TEST_F(SharedOutputs, ASaveIntoADeviceOrAFifoKeepsItsModeAndOwner) {
    struct Case {
        std::string name;
        std::function<int(const std::string&)> make;
        mode_t mode;
        uid_t owner;
        bool fifo;
    };
    const std::vector<Case> cases = {
        {"the null device, everyone's",
         [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)); },
         0666, 0, false},
        {"the null device, another user's", // not in a shared directory: written through
         [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0620, ::makedev(1, 3)); },
         0620, kNobody, false},
        {"the caller's FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0640); }, 0640,
         0, true},
    };
    const std::string input = root / "demo.webm";
    fs::copy_file(recording(), input);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = root / "narrated.webm";
        auto server = narrating(input, output);
        if (c.make(output) != 0) {
            GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
        }
        ASSERT_EQ(::lchown(output.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(output.c_str(), c.mode), 0); // the umask took bits away
        FifoReader reader(output);                     // the null device reads as empty
        ASSERT_TRUE(reader.is_open());

        const auto saved = server->request("POST", "/save-final");
        EXPECT_EQ(saved.status, 200) << saved.body;
        const std::string take =
            json::parse(saved.body, nullptr, false).value("preservedSidecar", "");
        struct stat st {};
        ASSERT_EQ(::lstat(output.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.owner);
        EXPECT_EQ(S_ISFIFO(st.st_mode), c.fifo);
        if (c.fifo) {
            EXPECT_TRUE(reader.stop() == read_file(take)) << "the take did not go through whole";
        }
        ASSERT_EQ(server->request("GET", "/shutdown").status, 200);
        server->wait_exit(std::chrono::seconds(30));
        fs::remove(output);
    }
}

// Another user who can read the output's directory opens each partial file the moment it
// appears. Under umask 022 it used to be 0644 until just before the rename: the watcher then read
// all of what became a 0600 file. Every file beside an output, a take's included, is 0600 until
// it is whole; then a replacement keeps the replaced file's mode, and a new file gets the
// umask's.
TEST_F(SharedOutputs, FilesBesideAnOutputAreNoOneElsesWhileTheyAreWritten) {
    const UmaskGuard umask(022);
    const std::string markers = root / "markers.jsonl";
    const std::string input = root / "demo.webm";
    fs::copy_file(recording(), input);
    struct Case {
        std::string name;
        std::optional<mode_t> earlier; // the output's mode, when there is one to replace
        mode_t placed;
        bool save; // the voiceover's takes and save; else process
    };
    const std::vector<Case> cases = {
        {"process replacing a private output", 0600, 0600, false},
        {"process writing a new output", std::nullopt, 0644, false},
        {"a voiceover's takes and a save over a private output", 0600, 0600, true},
        {"a voiceover's takes and a save as a new output", std::nullopt, 0644, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = root / (c.save ? "narrated.webm" : "cut.webm");
        if (c.earlier) {
            write_file(output, "an earlier, private output");
            ASSERT_EQ(::chmod(output.c_str(), *c.earlier), 0);
        }
        PartialWatcher watcher(root.string(), kNobody);
        ASSERT_TRUE(watcher.watching());
        std::string written;
        if (c.save) {
            auto server = narrating(input, output);
            // Several saves: each is a new partial file beside the output.
            for (int i = 0; i < 5; ++i) {
                const auto saved = server->request("POST", "/save-final");
                ASSERT_EQ(saved.status, 200) << saved.body;
                written = read_file(
                    json::parse(saved.body, nullptr, false).value("preservedSidecar", ""));
            }
            ASSERT_EQ(server->request("GET", "/shutdown").status, 200);
            server->wait_exit(std::chrono::seconds(30));
        } else {
            const auto cut =
                run({"process", "--input", input, "--markers", markers, "--output", output});
            ASSERT_EQ(cut.status.code, 0) << cut.err;
            EXPECT_NEAR(testing::decoded_seconds(output), 2.0, 0.1);
        }
        const PartialWatcher::Seen seen = watcher.stop();
        EXPECT_GT(seen.partials, 0) << "the watcher saw no file being written";
        EXPECT_EQ(seen.opened, 0) << "another user opened a file while it was written, and read "
                                  << seen.read << " bytes of it";
        EXPECT_EQ(mode_of(output), c.placed);
        if (c.save) {
            EXPECT_TRUE(read_file(output) == written) << "the save is not the take";
            for (const fs::path& take :
                 {root / "narrated-take-1.webm", root / "narrated-take-1-norm.webm"}) {
                EXPECT_EQ(mode_of(take), 0644u) << take;
            }
        }
        EXPECT_EQ(testing::scratch_files_in(root), std::vector<std::string>{});
        for (const fs::path& made : fs::directory_iterator(root)) {
            if (made.filename() != "shared" && made.filename() != "markers.jsonl" &&
                made != fs::path(input)) {
                fs::remove(made);
            }
        }
    }
}

// In a sticky directory everyone may write to, another user can plant a FIFO or a device at the
// name an output will take, before it is written: a reader of theirs would receive the cut, and
// with no reader the writer would hang. As the kernel's protected_fifos rule has it at its
// strictest, whatever it is set to here, such a node is refused as their link would be, and no
// byte goes into it; the caller's own FIFO is written as before.
TEST_F(SharedOutputs, AStrangersFifoOrDeviceAtAnOutputsNameIsNeverWrittenInto) {
    const std::string input = shared / "rec.webm";
    fs::copy_file(recording(), input);
    const std::string markers = root / "markers.jsonl";
    struct Case {
        std::string name;
        std::string node;              // in the shared directory
        std::string kind;              // "" for the caller's own FIFO, written
        std::vector<std::string> args; // a command's; none for a save
    };
    const std::vector<Case> cases = {
        {"process's --output",
         "cut.webm",
         "FIFO",
         {"process", "--input", input, "--markers", markers, "--output", shared / "cut.webm"}},
        {"process's default output",
         "rec-fast.webm",
         "FIFO",
         {"process", "--input", input, "--markers", markers}},
        {"process's --output, a device",
         "cut.webm",
         "character device",
         {"process", "--input", input, "--markers", markers, "--output", shared / "cut.webm"}},
        {"a marker's file",
         "markers.jsonl",
         "FIFO",
         {"mark", "start", "--speed", "4", "--label", "Build", "--file", shared / "markers.jsonl"}},
        {"save as final's output", "narrated.webm", "FIFO", {}},
        {"process's --output, the caller's own FIFO",
         "cut.webm",
         "",
         {"process", "--input", input, "--markers", markers, "--output", shared / "cut.webm"}},
        {"save as final's output, the caller's own FIFO", "narrated.webm", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string node = shared / c.node;
        std::unique_ptr<WebappFixture> server;
        if (c.args.empty()) {
            server = narrating(input, node);
        }
        if (c.kind == "character device") {
            ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
            ASSERT_EQ(::lchown(node.c_str(), kNobody, kNobody), 0);
        } else {
            ASSERT_TRUE(plant_fifo(node, c.kind.empty() ? 0 : kNobody));
        }
        const std::vector<std::string> before = testing::names_in(shared);
        const mode_t planted_mode = mode_of(node);
        FifoReader reader(node); // the null device reads as empty

        std::string err;
        std::string take;
        if (server) {
            const auto saved = server->request("POST", "/save-final");
            const json body = json::parse(saved.body, nullptr, false);
            if (c.kind.empty()) {
                EXPECT_EQ(saved.status, 200) << saved.body;
                take = body.value("preservedSidecar", "");
            } else {
                EXPECT_EQ(saved.status, 500) << saved.body;
                err = body.value("error", "");
            }
            ASSERT_EQ(server->request("GET", "/shutdown").status, 200);
            server->wait_exit(std::chrono::seconds(30));
        } else {
            const auto ran = run(c.args);
            EXPECT_FALSE(ran.status.timed_out);
            EXPECT_EQ(ran.status.code, c.kind.empty() ? 0 : 1) << ran.out << ran.err;
            err = ran.err;
        }
        const std::string received = reader.stop();
        if (c.kind.empty()) {
            if (take.empty()) {
                const std::string cut = tmp / "cut.webm";
                write_file(cut, received);
                EXPECT_NEAR(testing::decoded_seconds(cut), 2.0, 0.1);
            } else {
                EXPECT_TRUE(received == read_file(take)) << "the take did not go through whole";
            }
        } else {
            EXPECT_EQ(received.size(), 0u) << "bytes went into another user's " << c.kind;
            EXPECT_EQ(err, server ? "save failed: " + planted_message(node, c.kind, shared)
                                  : planted_output(node, c.kind, shared));
            EXPECT_EQ(testing::names_in(shared), before);
            EXPECT_EQ(mode_of(node), planted_mode);
        }
        fs::remove(node);
    }
}

} // namespace
} // namespace reelcut
