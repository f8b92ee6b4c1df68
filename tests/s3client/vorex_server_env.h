// The real `vorex` server for the client's end-to-end tests: the executable
// started once per suite on a free loopback port over a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "s3client/api.h"
#include "s3client/s3client_test_env.h"
#include "s3client/utils.h"
#include "testutil/loopback.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace vorex::s3client {

inline constexpr const char* kServerAccess = "e2eclientaccess";
inline constexpr const char* kServerSecret = "e2e-client-secret-0123";

inline std::string vorexBinary() {
    const char* dir = std::getenv("VOREX_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/vorex";
}

inline std::string fileText(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One `vorex server` process on a free loopback port over a temporary
// directory, with the given owner credentials; stopped by stop().
struct VorexProcess {
    testutil::TempDir* work = nullptr;
    std::string addr;
    pid_t pid = -1;
    std::string startError;  // empty once the server answers

    void start(const std::string& access, const std::string& secret) {
        if (!std::filesystem::exists(vorexBinary())) return;
        work = new testutil::TempDir();
        std::filesystem::create_directories(work->path() + "/data");
        addr = "127.0.0.1:" + std::to_string(testutil::freeLoopbackPort());
        const std::string log = work->path() + "/server.log";
        std::vector<std::string> argv = {vorexBinary(), "server", "--address", addr, work->path() + "/data"};
        std::vector<std::string> envv = {"PATH=/usr/bin:/bin", "HOME=" + work->path(), "VOREX_ACCESS_KEY=" + access,
                                         "VOREX_SECRET_KEY=" + secret};
        pid = testutil::spawnProcess(std::move(argv), std::move(envv), log);
        // Ready once liveness answers 200, which it does only after the
        // object layer is published; give up when the process ends.
        http::ClientOptions o;
        o.ProxyFromEnvironment = false;
        o.ConnectTimeout = std::chrono::seconds(2);
        http::Client probe(o);
        for (int i = 0; i < 600; i++) {
            if (pid < 0 || testutil::processEnded(pid)) {
                pid = -1;
                startError = "server exited early:\n" + fileText(log);
                return;
            }
            http::ClientRequest req;
            req.URL = "http://" + addr + "/vorex/health/live";
            auto r = probe.Do(Context::Background(), std::move(req));
            if (r.ok()) {
                closeResponse(&*r);
                if (r->StatusCode == 200) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        startError = "server not ready:\n" + fileText(log);
    }
    void stop() {
        testutil::stopProcess(pid);
        delete work;
        work = nullptr;
    }
};

class ClientAgainstServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = VorexProcess{};
        server_.start(kServerAccess, kServerSecret);
        addr_ = server_.addr;
        startError_ = server_.startError;
    }
    static void TearDownTestSuite() { server_.stop(); }
    void SetUp() override {
        if (!std::filesystem::exists(vorexBinary())) GTEST_SKIP() << "no binary at " << vorexBinary();
        ASSERT_TRUE(startError_.empty()) << startError_;
    }

    std::shared_ptr<Client> client(const char* secret = kServerSecret) {
        auto c = NewV4(addr_, kServerAccess, secret, false);
        EXPECT_TRUE(c.ok());
        (*c)->setRetryTimerOptions({.clock = &clock_, .random = [] { return 0.5; }});
        http::ClientOptions o;
        o.ProxyFromEnvironment = false;
        (*c)->SetCustomTransport(std::make_shared<http::Client>(o));
        return *c;
    }
    executeResult makeBucket(Client& c, const std::string& bucket) {
        requestMetadata md;
        md.bucketName = bucket;
        md.bucketLocation = "us-east-1";  // the bucket has no region to look up yet
        return c.executeMethod(Context::Background(), "PUT", md);
    }

    static inline VorexProcess server_;
    static inline std::string addr_;
    static inline std::string startError_;
    testing::InstantClock clock_;
};

}  // namespace vorex::s3client
