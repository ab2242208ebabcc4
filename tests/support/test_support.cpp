#include "support/test_support.hpp"

#include "file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace reelcut::testing {

namespace {
// The program ignores SIGPIPE from its first line on; the test process must behave the same, or
// feeding a child that exits without reading its input would kill the whole test run.
const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
} // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "reelcut-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::optional<ProcessStat> process_stat(const std::filesystem::path& proc_dir) {
    auto line = read_whole_file((proc_dir / "stat").string());
    if (!line) {
        return std::nullopt;
    }
    // "pid (name) state ppid pgrp session tty_nr tpgid flags ...": the name is the part up to the
    // last parenthesis.
    const auto open = line->find('(');
    const auto close = line->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcessStat stat;
    stat.name = line->substr(open + 1, close - open - 1);
    std::istringstream fields(line->substr(close + 1));
    long pgrp = 0, session = 0, tty = 0, tpgid = 0;
    fields >> stat.state >> stat.ppid >> pgrp >> session >> tty >> tpgid >> stat.flags;
    if (!fields) {
        return std::nullopt;
    }
    return stat;
}

namespace {
// Whether the kernel is already ending the process: a zombie, or a fatal signal taken (which the
// kernel turns into SIGKILL pending on every thread), or on its way out. A signalled tool is
// reaped before its children have all run to their end, so these are still listed for a moment,
// yet none of them runs a line of its own again. The pending signals are read before the flags:
// the pending kill is cleared only just before the exiting flag is set, never after.
bool is_ending(const std::filesystem::path& proc_dir) {
    auto status = read_whole_file((proc_dir / "status").string());
    if (!status) {
        return true; // gone while it was read
    }
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            const unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (pending & (1ull << (SIGKILL - 1))) {
                return true;
            }
        }
    }
    const auto stat = process_stat(proc_dir);
    constexpr unsigned long kExiting = 0x4; // PF_EXITING
    return !stat || stat->state == 'Z' || stat->state == 'X' || (stat->flags & kExiting) != 0;
}
} // namespace

std::vector<std::string> processes_naming(const std::string& text) {
    std::vector<std::string> found;
    std::error_code error;
    // A descriptor's link reads the path with no link left on it: under a linked temporary
    // directory that is not how the test spelled it.
    std::string resolved = text;
    if (text.starts_with('/')) {
        const auto canonical = std::filesystem::weakly_canonical(text, error);
        if (!error) {
            resolved = canonical.string();
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process that ends while it is read fails the read (ESRCH): it names nothing any more.
        auto read = read_whole_file((entry.path() / "cmdline").string());
        if (!read) {
            continue;
        }
        std::string cmdline = std::move(*read);
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // Tools are handed the files they read and write as descriptors (/dev/fd/N): what those
        // lead to names them too.
        std::string files;
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", error)) {
            files += " " + std::filesystem::read_symlink(fd.path(), error).string();
        }
        const bool names = cmdline.find(text) != std::string::npos ||
                           files.find(text) != std::string::npos ||
                           files.find(resolved) != std::string::npos;
        if (names && !is_ending(entry.path())) {
            found.push_back(pid + ": " + cmdline + " (open:" + files + ")");
        }
    }
    return found;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void forbid_core_files() {
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &limit);
}

std::vector<std::pair<std::string, std::string>> sanitizers_keep_core_limit() {
    std::vector<std::pair<std::string, std::string>> settings;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* set = std::getenv(name);
        settings.emplace_back(name, std::string(set ? set : "") + ":disable_coredump=0");
    }
    return settings;
}

std::string core_limit_in(const std::string& limits) {
    const std::string name = "Max core file size";
    std::istringstream lines(limits);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(name)) {
            std::istringstream words(line.substr(name.size()));
            std::string soft, hard;
            words >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return "";
}

std::vector<std::string> scratch_files_in(const std::filesystem::path& dir) {
    std::vector<std::string> scratch;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (is_scratch_name(entry.path().filename().string())) {
            scratch.push_back(entry.path().filename().string());
        }
    }
    std::sort(scratch.begin(), scratch.end());
    return scratch;
}

pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

ImmutableFile::ImmutableFile(std::filesystem::path path) : path_(std::move(path)) {
    const auto r = run_captured("chattr", {"+i", path_.string()});
    set_ = r && r->status.success();
}

ImmutableFile::~ImmutableFile() {
    if (set_) {
        (void)run_captured("chattr", {"-i", path_.string()});
    }
}

UniqueFd hold_writer_lock(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.open() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        ADD_FAILURE() << "could not lock " << path << ": " << std::strerror(errno);
    }
    return fd;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<nlohmann::json> logged_calls(const std::filesystem::path& state_dir) {
    std::vector<nlohmann::json> calls;
    for (const auto& line : lines_of(read_file(state_dir / "calls.log"))) {
        calls.push_back(nlohmann::json::parse(line));
    }
    return calls;
}

std::string tools_path() {
    const char* path = std::getenv("PATH");
    return std::string(REELCUT_TOOLS_DIR) + ":" + (path ? path : "/usr/bin:/bin");
}

namespace {
// The stand-ins first on PATH unless the caller set a PATH of its own.
void add_tools_path(SpawnOptions& options) {
    bool has_path = false;
    for (const auto& [name, value] : options.set_env) {
        has_path = has_path || name == "PATH";
    }
    if (!has_path) {
        options.set_env.emplace_back("PATH", tools_path());
    }
}
} // namespace

CapturedOutput run_reelcut(const std::vector<std::string>& args, SpawnOptions options) {
    add_tools_path(options);
    auto result = run_captured(REELCUT_BIN, args, options);
    if (!result) {
        ADD_FAILURE() << "could not start tevo-reelcut: " << result.error();
        return {};
    }
    return *result;
}

std::vector<std::string> under_file_limit(int kib) {
    return {"-c", "ulimit -f " + std::to_string(kib) + "; exec \"$0\" \"$@\"", REELCUT_BIN};
}

CapturedOutput run_reelcut_with_room(int kib, const std::vector<std::string>& args,
                                     SpawnOptions options) {
    std::vector<std::string> limited = under_file_limit(kib);
    limited.insert(limited.end(), args.begin(), args.end());
    add_tools_path(options);
    auto result = run_captured("/bin/bash", limited, options);
    if (!result) {
        ADD_FAILURE() << "could not start bash: " << result.error();
        return {};
    }
    return *result;
}

} // namespace reelcut::testing
