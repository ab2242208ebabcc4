// Programs run as another local user, as a second user of a shared machine would run them: the
// child drops its supplementary groups and takes `uid` as every uid and gid before it runs the
// program. The tests run as root, which may take any uid.
#pragma once

#include "support/test_support.hpp"
#include "support/webapp_fixture.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace reelcut::testing {

// Starts `argv` (argv[0] a full path) as `uid` with exactly the environment `env`, standard input
// on /dev/null, output and error on the given descriptors; its pid, or -1.
inline pid_t spawn_as_user(uid_t uid, const std::vector<std::string>& argv, const EnvList& env,
                           int out_fd, int err_fd) {
    // Built before the fork: the child only makes system calls.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) {
        env_text.push_back(name + "=" + value);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env_text) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
        ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::chdir("/") != 0) {
        ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

struct UserRun {
    int exit_code = -1; // -1: it did not end on time and was killed
    std::string out;
    std::string err;
};

// Runs `argv` as `uid` to its end (killed after `limit`).
inline UserRun run_as_user(uid_t uid, const std::vector<std::string>& argv,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const TempDir dir;
    const std::string out_path = dir / "out";
    const std::string err_path = dir / "err";
    UserRun run;
    {
        const UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const pid_t pid = spawn_as_user(uid, argv, {}, out.get(), err.get());
        if (pid < 0) {
            run.err = "fork failed";
            return run;
        }
        int status = 0;
        const bool ended =
            eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            run.exit_code = WEXITSTATUS(status);
        }
    }
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

// One request with curl run as `uid`: the status (0 when curl got no answer) and the body.
inline HttpReply curl_as_user(uid_t uid, std::uint16_t port, const std::string& method,
                              const std::string& target, const std::string& body = "") {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--noproxy",     "*", "-m", "30", "-X",
                                     method,          "-w",  "\n%{http_code}"};
    if (!body.empty()) {
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    const UserRun run = run_as_user(uid, argv);
    HttpReply reply;
    const auto last = run.out.rfind('\n');
    if (last == std::string::npos) {
        reply.error = run.err;
        return reply;
    }
    reply.status = std::atoi(run.out.c_str() + last + 1);
    reply.body = run.out.substr(0, last);
    if (reply.status == 0) {
        reply.error = run.err;
    }
    return reply;
}

} // namespace reelcut::testing
