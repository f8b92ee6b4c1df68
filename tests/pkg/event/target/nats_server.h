// A real NATS server for tests: Debian's nats-server on a free loopback
// port, with the extra flags a test asks for (users, tokens). It starts in
// a fraction of a second, so each test makes its own.
//
// NATSSubscriber is the consumer side, on the client library.
//
// Thread safety: one owner thread.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server_process.h"

namespace vorex::target::testing {

class NATSServer {
public:
    explicit NATSServer(std::vector<std::string> flags = {}) : port_(freePort()) {
        std::string bin = findProgram({"/usr/bin/nats-server", "/usr/sbin/nats-server"});
        if (bin.empty()) {
            ADD_FAILURE()
                << "nats-server is not installed (Debian package nats-server, see scripts/install-deps)";
            return;
        }
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorex-nats-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        std::vector<std::string> argv = {bin, "-a", "127.0.0.1", "-p", std::to_string(port_)};
        argv.insert(argv.end(), flags.begin(), flags.end());
        ok_ = proc_.Start(argv, {}, dir_ + "/nats.log") &&
              waitReady(
                  proc_, "nats-server", [this] { return portAccepts(port_); }, std::chrono::seconds(60));
    }
    ~NATSServer() {
        proc_.Stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    NATSServer(const NATSServer&) = delete;
    NATSServer& operator=(const NATSServer&) = delete;

    bool ok() const { return ok_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    std::string dir_;
    ServerProcess proc_;
    bool ok_ = false;
};

// A synchronous subscription on `subject` of a server at `url`.
class NATSSubscriber {
public:
    NATSSubscriber(const std::string& url, const std::string& subject) {
        if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) {
            ADD_FAILURE() << "subscriber cannot connect to " << url;
            nc_ = nullptr;
            return;
        }
        if (natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()) != NATS_OK ||
            natsConnection_Flush(nc_) != NATS_OK) {
            ADD_FAILURE() << "subscriber cannot subscribe to " << subject;
            sub_ = nullptr;
        }
    }
    ~NATSSubscriber() {
        if (sub_) natsSubscription_Destroy(sub_);
        if (nc_) natsConnection_Destroy(nc_);
    }
    NATSSubscriber(const NATSSubscriber&) = delete;
    NATSSubscriber& operator=(const NATSSubscriber&) = delete;

    bool ok() const { return sub_ != nullptr; }

    // The next message's data, waiting at most `limit`.
    std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        natsMsg* m = nullptr;
        if (!sub_ || natsSubscription_NextMsg(&m, sub_, limit.count()) != NATS_OK) return std::nullopt;
        std::string data(natsMsg_GetData(m), natsMsg_GetDataLength(m));
        natsMsg_Destroy(m);
        return data;
    }

private:
    natsConnection* nc_ = nullptr;
    natsSubscription* sub_ = nullptr;
};

}  // namespace vorex::target::testing
