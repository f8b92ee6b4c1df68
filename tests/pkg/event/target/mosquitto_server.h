// A real MQTT broker for tests: Debian's mosquitto on a loopback port with a
// configuration, persistence and log of its own in a temporary folder. It
// starts in well under a second, so each test makes its own. Stop and
// Start again keep the port and the saved sessions.
//
// MQTTSubscriber is the consumer side, on the asynchronous client library.
//
// Thread safety: one owner thread; the subscriber's messages may be read
// from any thread.
#pragma once

#include <MQTTAsync.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "server_process.h"

namespace vorex::target::testing {

class MosquittoServer {
public:
    // On `port` (0: a free one), which need not be free until Start.
    explicit MosquittoServer(int port = 0) : port_(port ? port : freePort()) {
        bin_ = findProgram({"/usr/sbin/mosquitto", "/usr/bin/mosquitto"});
        if (bin_.empty()) {
            ADD_FAILURE()
                << "mosquitto is not installed (Debian package mosquitto, see scripts/install-deps)";
            return;
        }
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorex-mosquitto-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        std::ofstream(dir_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                                << "allow_anonymous true\n"
                                                << "persistence true\n"
                                                << "persistence_location " << dir_ << "/\n"
                                                << "log_dest stderr\n"
                                                << "log_type all\n";
    }
    ~MosquittoServer() {
        Stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    MosquittoServer(const MosquittoServer&) = delete;
    MosquittoServer& operator=(const MosquittoServer&) = delete;

    bool Start() {
        if (bin_.empty()) return false;
        if (!proc_.Start({bin_, "-c", dir_ + "/mosquitto.conf"}, {}, dir_ + "/mosquitto.log")) return false;
        return waitReady(
            proc_, "mosquitto", [this] { return portAccepts(port_); }, std::chrono::seconds(60));
    }
    // Stops the broker, which saves its sessions first.
    void Stop() { proc_.Stop(); }

    int Port() const { return port_; }
    std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    std::string Log() const { return readTail(dir_ + "/mosquitto.log", 1 << 20); }

private:
    std::string bin_, dir_;
    int port_;
    ServerProcess proc_;
};

class MQTTSubscriber {
public:
    // A client `clientID` that subscribes to `topic` at QoS 2; a kept
    // session (cleanSession false) receives what was published while it
    // was away.
    MQTTSubscriber(int port, std::string clientID, std::string topic, bool cleanSession = true)
        : topic_(std::move(topic)), clean_(cleanSession) {
        std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
        MQTTAsync_create(&h_, uri.c_str(), clientID.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        MQTTAsync_setCallbacks(h_, this, nullptr, &MQTTSubscriber::arrived, nullptr);
    }
    ~MQTTSubscriber() {
        Disconnect();
        MQTTAsync_destroy(&h_);
    }
    MQTTSubscriber(const MQTTSubscriber&) = delete;
    MQTTSubscriber& operator=(const MQTTSubscriber&) = delete;

    // Connects and subscribes; false (reported) when either fails.
    bool Connect() {
        MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
        o.keepAliveInterval = 20;
        o.cleansession = clean_;
        o.connectTimeout = 10;
        o.context = this;
        o.onSuccess = [](void* ctx, MQTTAsync_successData*) { static_cast<MQTTSubscriber*>(ctx)->step(1); };
        o.onFailure = [](void* ctx, MQTTAsync_failureData*) { static_cast<MQTTSubscriber*>(ctx)->step(-1); };
        reset();
        if (MQTTAsync_connect(h_, &o) != MQTTASYNC_SUCCESS || wait() != 1) {
            ADD_FAILURE() << "subscriber cannot connect";
            return false;
        }
        MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
        ro.context = this;
        ro.onSuccess = [](void* ctx, MQTTAsync_successData*) { static_cast<MQTTSubscriber*>(ctx)->step(1); };
        ro.onFailure = [](void* ctx, MQTTAsync_failureData*) { static_cast<MQTTSubscriber*>(ctx)->step(-1); };
        reset();
        if (MQTTAsync_subscribe(h_, topic_.c_str(), 2, &ro) != MQTTASYNC_SUCCESS || wait() != 1) {
            ADD_FAILURE() << "subscriber cannot subscribe";
            return false;
        }
        return true;
    }
    void Disconnect() {
        if (!MQTTAsync_isConnected(h_)) return;
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
        d.context = this;
        d.onSuccess = [](void* ctx, MQTTAsync_successData*) { static_cast<MQTTSubscriber*>(ctx)->step(1); };
        d.onFailure = [](void* ctx, MQTTAsync_failureData*) { static_cast<MQTTSubscriber*>(ctx)->step(-1); };
        reset();
        if (MQTTAsync_disconnect(h_, &d) == MQTTASYNC_SUCCESS) (void)wait();
    }

    struct Message {
        std::string payload;
        int qos = 0;
        bool retained = false;
    };
    std::vector<Message> Messages() {
        std::lock_guard<std::mutex> l(mu_);
        return messages_;
    }
    // Waits (at most `limit`) until `n` messages arrived.
    bool WaitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, limit, [&] { return messages_.size() >= n; });
    }

private:
    static int arrived(void* ctx, char* topic, int, MQTTAsync_message* m) {
        auto* self = static_cast<MQTTSubscriber*>(ctx);
        {
            std::lock_guard<std::mutex> l(self->mu_);
            self->messages_.push_back(
                {std::string(static_cast<char*>(m->payload), m->payloadlen), m->qos, m->retained != 0});
            self->cv_.notify_all();
        }
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        return 1;
    }
    void reset() {
        std::lock_guard<std::mutex> l(mu_);
        outcome_ = 0;
    }
    void step(int outcome) {
        std::lock_guard<std::mutex> l(mu_);
        outcome_ = outcome;
        cv_.notify_all();
    }
    int wait() {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return outcome_ != 0; });
        return outcome_;
    }

    MQTTAsync h_ = nullptr;
    const std::string topic_;
    const bool clean_;
    std::mutex mu_;
    std::condition_variable cv_;
    int outcome_ = 0;
    std::vector<Message> messages_;
};

}  // namespace vorex::target::testing
