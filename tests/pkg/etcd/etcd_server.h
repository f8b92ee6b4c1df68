// A real etcd server for tests: Debian's etcd on free loopback ports with a
// temporary data folder, stopped and removed when the object goes. A missing
// binary or a server that does not come up fails the test (it never skips).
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "pkg/etcd/client.h"

extern char** environ;

namespace vorex::etcd::testing {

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

// A loopback port that refuses connections for as long as this object
// lives: bound, never listening, so no other test (an etcd started beside
// this one) can take it the way a port returned by freePort can be taken.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

inline std::string findEtcd() {
    for (const char* p : {"/usr/bin/etcd", "/usr/local/bin/etcd"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

struct EtcdTLS {
    std::string certFile, keyFile, caFile;  // server side; the CA also checks client certificates
};

class EtcdServer {
public:
    // Starts the server; check Started() (a failure has been reported to gtest).
    explicit EtcdServer(const EtcdTLS* tls = nullptr) {
        std::string bin = findEtcd();
        if (bin.empty()) {
            ADD_FAILURE() << "etcd is not installed (Debian package etcd-server, see scripts/install-deps)";
            return;
        }
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorex-etcd-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        int clientPort = freePort(), peerPort = freePort();
        scheme_ = tls ? "https" : "http";
        endpoint_ = scheme_ + "://127.0.0.1:" + std::to_string(clientPort);
        std::string peer = "http://127.0.0.1:" + std::to_string(peerPort);
        std::vector<std::string> args = {bin,
                                         "--name=test",
                                         "--data-dir=" + dir_ + "/data",
                                         "--listen-client-urls=" + endpoint_,
                                         "--advertise-client-urls=" + endpoint_,
                                         "--listen-peer-urls=" + peer,
                                         "--initial-advertise-peer-urls=" + peer,
                                         "--initial-cluster=test=" + peer,
                                         "--log-outputs=stderr"};
        if (tls) {
            args.push_back("--cert-file=" + tls->certFile);
            args.push_back("--key-file=" + tls->keyFile);
            args.push_back("--trusted-ca-file=" + tls->caFile);
            args.push_back("--client-cert-auth=true");
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string log = dir_ + "/etcd.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start etcd: " << rc;
        }
    }

    ~EtcdServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    EtcdServer(const EtcdServer&) = delete;
    EtcdServer& operator=(const EtcdServer&) = delete;

    // Waits (at most 30 s) until `clnt` can read from the server.
    bool WaitReady(Client& clnt) {
        if (pid_ <= 0) return false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        Error last;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ADD_FAILURE() << "etcd exited: " << Log();
                return false;
            }
            auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
            auto r = clnt.Get(ctx, "vorex-readiness-probe");
            cancel();
            if (r.ok()) return true;
            last = r.err();
        }
        ADD_FAILURE() << "etcd did not come up: " << last.Message() << "\n" << Log();
        return false;
    }

    const std::string& Endpoint() const { return endpoint_; }
    const std::string& Dir() const { return dir_; }

    std::string Log() const {
        std::ifstream in(dir_ + "/etcd.log");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
    }

private:
    pid_t pid_ = -1;
    std::string dir_;
    std::string scheme_;
    std::string endpoint_;
};

// A plain-http server with a ready client; fails the test when it cannot start.
struct RunningEtcd {
    EtcdServer server;
    std::shared_ptr<Client> client;
    bool ok = false;
    RunningEtcd() {
        auto c = Client::New(Config{{server.Endpoint()}, {}});
        if (!c.ok()) {
            ADD_FAILURE() << c.err().Message();
            return;
        }
        client = *c;
        ok = server.WaitReady(*client);
    }
};

}  // namespace vorex::etcd::testing
