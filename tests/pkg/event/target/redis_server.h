// A real Redis server for tests: Debian's redis-server on a free loopback
// port with a temporary folder, nothing persisted, stopped when the object
// goes. It can be stopped and started again on the same port. A missing
// binary or a server that does not come up fails the test (it never skips).
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/loopback.h"
#include "testutil/temp_dir.h"

extern char** environ;

namespace vorex::target::testing {

// A command's reply read by the test's own client.
struct RedisReply {
    bool ok = false;
    std::string text;  // status, string or error text
    long long integer = 0;
    std::vector<std::string> items;  // array elements (strings)
};

class RedisServer {
public:
    explicit RedisServer(std::string password = "") : password_(std::move(password)) {
        port_ = testutil::freeLoopbackPort();
        Start();
    }
    ~RedisServer() { Stop(); }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

    // Starts the server (again) on its port and waits until it answers.
    bool Start() {
        const std::string bin = "/usr/bin/redis-server";
        if (::access(bin.c_str(), X_OK) != 0) {
            ADD_FAILURE()
                << "redis-server is not installed (Debian package redis-server, see scripts/install-deps)";
            return false;
        }
        std::vector<std::string> args = {bin,
                                         "--port",
                                         std::to_string(port_),
                                         "--bind",
                                         "127.0.0.1",
                                         "--dir",
                                         dir_.path(),
                                         "--save",
                                         "",
                                         "--appendonly",
                                         "no",
                                         "--logfile",
                                         dir_.path() + "/redis.log"};
        if (!password_.empty()) {
            args.push_back("--requirepass");
            args.push_back(password_);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start redis-server: " << rc;
            return false;
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ADD_FAILURE() << "redis-server exited: " << Log();
                return false;
            }
            if (Command({"PING"}).ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "redis-server did not come up: " << Log();
        return false;
    }

    // Stops the server; its port then refuses connections.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 400 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    // One command on a fresh connection of the test's own client.
    RedisReply Command(const std::vector<std::string>& args) const {
        RedisReply out;
        timeval tv{5, 0};
        redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
        if (!c || c->err) {
            if (c) redisFree(c);
            return out;
        }
        redisSetTimeout(c, tv);
        if (!password_.empty()) {
            auto* r = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password_.c_str()));
            if (r) freeReplyObject(r);
        }
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
        if (r) {
            out.ok = r->type != REDIS_REPLY_ERROR;
            if (r->str) out.text.assign(r->str, r->len);
            out.integer = r->integer;
            for (size_t i = 0; i < r->elements; ++i) {
                if (r->element[i]->str) out.items.emplace_back(r->element[i]->str, r->element[i]->len);
            }
            freeReplyObject(r);
        }
        redisFree(c);
        return out;
    }

    std::string Log() const {
        std::ifstream in(dir_.path() + "/redis.log");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
    }

private:
    const std::string password_;
    testutil::TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vorex::target::testing
