// Helpers for the storage REST tests: a drive whose operations a test
// overrides, and a loopback server serving drives with the node check.
#pragma once

#include <atomic>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "cmd/auth/node_auth.h"
#include "cmd/response/api_response.h"
#include "cmd/rest/client.h"
#include "cmd/storage/storage_rest_server.h"

namespace vorex::testing {

inline const OwnerCredentials kTestOwner{"testowner", "testsecret1"};

// Every operation fails with errUnexpected unless a test overrides it.
class FakeDrive : public StorageAPI {
public:
    std::string String() const override { return "fake"; }
    bool IsOnline() const override { return true; }
    Error LastError() const override { return {}; }
    Result<::vorex::DiskInfo> DiskInfo() override { return errUnexpected; }
    Error Close() override { return {}; }
    Error MakeVol(const std::string&) override { return errUnexpected; }
    Result<std::vector<VolInfo>> ListVols() override { return errUnexpected; }
    Result<VolInfo> StatVol(const std::string&) override { return errUnexpected; }
    Error DeleteVol(const std::string&) override { return errUnexpected; }
    Result<std::vector<std::string>> ListDir(const std::string&, const std::string&, int,
                                             const std::string&) override {
        return errUnexpected;
    }
    Result<WalkResults> Walk(const std::string&, const std::string&, const std::string&, bool,
                             const std::string&, readMetadataFunc, std::shared_ptr<Signal>) override {
        return errUnexpected;
    }
    Result<std::vector<uint8_t>> ReadAll(const std::string&, const std::string&) override {
        return errUnexpected;
    }
    ReadFileResult ReadFile(const std::string&, const std::string&, int64_t, std::span<uint8_t>,
                            const BitrotVerifier*) override {
        return {0, errUnexpected};
    }
    Result<std::unique_ptr<io::ReadCloser>> ReadFileStream(const std::string&, const std::string&, int64_t,
                                                           int64_t) override {
        return errUnexpected;
    }
    Error CreateFile(const std::string&, const std::string&, int64_t, io::Reader&) override {
        return errUnexpected;
    }
    Error WriteAll(const std::string&, const std::string&, io::Reader&) override { return errUnexpected; }
    Error AppendFile(const std::string&, const std::string&, std::span<const uint8_t>) override {
        return errUnexpected;
    }
    Error RenameFile(const std::string&, const std::string&, const std::string&,
                     const std::string&) override {
        return errUnexpected;
    }
    Result<FileInfo> StatFile(const std::string&, const std::string&) override { return errUnexpected; }
    Error DeleteFile(const std::string&, const std::string&) override { return errUnexpected; }
    DeleteFileBulkResult DeleteFileBulk(const std::string&, const std::vector<std::string>&) override {
        return {{}, errUnexpected};
    }
    Error VerifyFile(const std::string&, const std::string&, BitrotAlgorithm, std::span<const uint8_t>,
                     int64_t) override {
        return errUnexpected;
    }
};

// A loopback HTTP server with the storage REST routes of the given drives.
// Its router can be swapped whole (a "restarted" server on the same port).
class StorageRESTHarness {
public:
    explicit StorageRESTHarness(std::vector<LocalDrive> drives, Clock* clock = nullptr,
                                Duration keepAlive = storageRESTVerifyKeepAlive,
                                std::shared_ptr<const http::ServerTLS> tls = nullptr,
                                std::shared_ptr<BodyBudget> bodyBudget = nullptr)
        : tls_(std::move(tls)) {
        opts_.credentials = [] { return kTestOwner; };
        opts_.bodyBudget = std::move(bodyBudget);
        opts_.clock = clock;
        opts_.verifyKeepAlive = keepAlive;
        opts_.notFound = notFoundHandler;  // as the server installs it
        restart(std::move(drives));
    }
    ~StorageRESTHarness() { stop(); }

    // Serves a new set of servers (new instance ids) on a new router, on the
    // same address when the server was running before.
    void restart(std::vector<LocalDrive> drives) {
        std::string addr = server_ ? server_->Addr() : "127.0.0.1:0";
        stop();
        drives_ = std::move(drives);
        router_ = std::make_unique<http::Router>();
        servers = registerStorageRESTHandlers(*router_, drives_, opts_);
        http::ServerOptions o;
        o.Handler = [this, h = router_->AsHandler()](http::ResponseWriter& w, http::Request& r) {
            requests++;
            h(w, r);
        };
        o.TLS = tls_;
        auto s = http::SimpleServer::Start(addr, std::move(o));
        EXPECT_TRUE(s.ok()) << s.err().Message();
        if (s.ok()) server_ = std::move(*s);
    }
    void stop() {
        if (server_) server_->Close();
    }

    std::string URL() const { return server_->URL(); }
    std::string Addr() const { return server_->Addr(); }

    // A REST client for the drive at `path`, with node tokens of `cred` on `clock`.
    std::unique_ptr<rest::Client> client(const std::string& path, Clock* clock = nullptr,
                                         OwnerCredentials cred = kTestOwner) {
        Clock* c = clock ? clock : &realClock();
        auto u = ParseURL(URL() + storageRESTDrivePath(path));
        EXPECT_TRUE(u.ok());
        rest::ClientOptions o;
        o.clock = clock;
        o.proxyFromEnvironment = false;
        auto rc = rest::Client::NewClient(
            *u, std::nullopt, std::chrono::seconds(5), [c, cred] { return newAuthToken(cred, c->Now()); }, o);
        return std::move(*rc);
    }

    std::vector<std::shared_ptr<storageRESTServer>> servers;
    // Every request that reached the server, whatever its route.
    std::atomic<int> requests{0};

private:
    const std::shared_ptr<const http::ServerTLS> tls_;
    StorageRESTServerOptions opts_;
    std::vector<LocalDrive> drives_;
    std::unique_ptr<http::Router> router_;
    std::unique_ptr<http::SimpleServer> server_;
};

}  // namespace vorex::testing
