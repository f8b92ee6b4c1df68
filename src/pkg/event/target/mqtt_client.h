// mqttClient: the MQTT target's connection to its broker (see mqtt.h).
//
// Thread safety: IsConnected and Publish may be called from any task once
// Init has succeeded; the destructor stops the connector and must not run
// beside another call.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/sync.h"
#include "pkg/event/target/common.h"
#include "pkg/event/target/mqtt.h"

namespace vorex::target {

class mqttClient {
public:
    mqttClient(const MQTTArgs& args, const MQTTOptions& opts);
    ~mqttClient();
    mqttClient(const mqttClient&) = delete;
    mqttClient& operator=(const mqttClient&) = delete;

    // Makes the library's client; nothing is connected yet.
    Error Init();
    // One connection attempt, its failure returned; on success the
    // connector takes over the reconnections.
    Error ConnectFirst();
    // The connector makes the first connection, an attempt every
    // connectRetryInterval, then the reconnections.
    void ConnectInBackground();

    bool IsConnected() const;
    // Publishes and waits (at most publishTimeout) for the completion.
    Error Publish(const std::string& topic, const std::string& payload, int qos);

private:
    Error connectOnce();
    void startConnector(bool firstPending);
    void connectLoop(bool firstPending);

    const MQTTArgs args_;
    const MQTTOptions opts_;
    void* handle_ = nullptr;  // the library's client, set by Init
    std::string trustFile_;   // the trusted roots as a file, removed at the end
    std::thread connector_;
    Signal stop_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool lost_ = false;      // guarded by mu_: the connection was lost
    bool stopping_ = false;  // guarded by mu_
};

}  // namespace vorex::target
