// A server program run by a test: started with extra environment settings
// and its output in a log file, stopped (TERM, then KILL after a grace
// period) when asked or when the object goes. Also free loopback ports and
// a readiness wait that polls a probe with a generous deadline.
//
// Thread safety: one owner thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorex::target::testing {

// A loopback port that was free a moment ago.
inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool portAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The first of `candidates` that can be executed, or "".
inline std::string findProgram(std::initializer_list<const char*> candidates) {
    for (const char* p : candidates) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

inline std::string readTail(const std::string& path, size_t max = 4000) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > max ? s.substr(s.size() - max) : s;
}

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts argv[0] with the environment plus `env` ("NAME=value"), its
    // standard input from /dev/null and its output appended to `log`.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log) {
        log_ = log;
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
        for (const auto& e : env) envs.push_back(e);
        std::vector<char*> a, en;
        std::vector<std::string> args = argv;
        for (auto& s : args) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs) en.push_back(s.data());
        en.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, a.data(), en.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << args[0] << ": " << rc;
            return false;
        }
        return true;
    }

    // True while the program runs.
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    void Stop(std::chrono::seconds grace = std::chrono::seconds(60)) {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        auto until = std::chrono::steady_clock::now() + grace;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    pid_t Pid() const { return pid_; }
    std::string Log() const { return readTail(log_); }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// Polls `ready` until it holds, the process ends, or `limit` passes; a
// failure is reported to gtest with the program's log.
inline bool waitReady(ServerProcess& p, const std::string& what, const std::function<bool()>& ready,
                      std::chrono::seconds limit = std::chrono::seconds(180)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!p.Running()) {
            ADD_FAILURE() << what << " exited:\n" << p.Log();
            return false;
        }
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << what << " did not come up in " << limit.count() << " s:\n" << p.Log();
    return false;
}

}  // namespace vorex::target::testing
