// Child processes for tests and benchmarks that drive the built executables:
// started with exactly the environment given and their output in files, and
// stopped or waited for by their process id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vorex::testutil {

// Starts argv[0] (a path) with `argv` and nothing but `env` as its
// environment; its standard output goes to `outPath` and its standard error
// to `errPath` (the same file when errPath is empty). The child's id, or -1
// when no process could be made; an executable that cannot run ends with 127.
inline pid_t spawnProcess(std::vector<std::string> argv, std::vector<std::string> env, const std::string& outPath,
                          const std::string& errPath = "") {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = errPath.empty() ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

// True once the child has ended (it is reaped then); false while it runs.
inline bool processEnded(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Waits for the child's end: its exit code, or -1 when a signal ended it.
inline int waitProcess(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks a running child to stop (SIGTERM), waits for it and clears `pid`.
inline void stopProcess(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    waitProcess(pid);
    pid = -1;
}

}  // namespace vorex::testutil
