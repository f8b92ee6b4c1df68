/*
 * Delivers events to an MQTT broker along one of two paths. Without a store, Save passes the event
 * to send, which wraps it as JSON and blocks in the client's Publish. With a store, Save only puts
 * the event there, and Send later reads it back by key, publishes it and deletes the entry.
 * NewMQTTTarget picks the path from QueueDir.
 */
#include "pkg/event/target/mqtt.h"

#include "pkg/event/target/common.h"
#include "pkg/event/target/envelope.h"
#include "pkg/event/target/mqtt_client.h"
#include "pkg/event/target/queue_args.h"
#include "pkg/event/target/store_loops.h"

namespace vorex::target {

Error MQTTArgs::Validate() const {
    if (!Enable) return {};
    auto u = net::ParseURL(Broker.String());
    if (!u.ok()) return u.err();
    const std::string& s = u->Scheme;
    if (s != "ws" && s != "tcp" && s != "ssl" && s != "tls" && s != "wss" && s != "tcps") {
        return Error::New("unknown protocol in broker address");
    }
    if (!QueueDir.empty()) {
        if (Error err = checkQueueDir(QueueDir)) return err;
        // At QoS 0 the broker acknowledges nothing, so Send would delete the stored entry without
        // knowing that the broker had received it.
        if (QoS == 0) return Error::New("qos should be set to 1 or 2 if queueDir is set");
    }
    return checkQueueLimit(QueueLimit);
}

MQTTTarget::MQTTTarget(std::string id, MQTTArgs args, std::shared_ptr<Store> store,
                       std::unique_ptr<mqttClient> client, MQTTOptions opts)
    : id_{std::move(id), "mqtt"},
      args_(std::move(args)),
      store_(std::move(store)),
      opts_(std::move(opts)),
      client_(std::move(client)) {}

MQTTTarget::~MQTTTarget() = default;

Error MQTTTarget::send(const event::Event& e) {
    auto body = envelopeJSON(e);
    if (!body.ok()) return body.err();
    return client_->Publish(args_.Topic, *body, args_.QoS);
}

Error MQTTTarget::Save(const event::Event& e) {
    if (store_) return store_->Put(e);
    if (!client_->IsConnected()) return errTargetNotConnected;
    return send(e);
}

Error MQTTTarget::Send(const std::string& key) {
    // Checked before the store is read, so while the connection is down the entry stays untouched
    // under its key.
    if (!client_->IsConnected()) return errTargetNotConnected;
    auto e = store_->Get(key);
    if (!e.ok()) {
        // Delivered and removed by an earlier offer of the same key.
        if (errnoOf(e.err()) == ENOENT) return {};
        return e.err();
    }
    // Del must come after a successful publish. A failure here keeps the entry, and a publish that
    // only timed out may already have arrived, so one event can be delivered twice but is not
    // dropped.
    if (Error err = send(*e)) return err;
    return store_->Del(key);
}

Result<std::shared_ptr<MQTTTarget>> NewMQTTTarget(const std::string& id, const MQTTArgs& args,
                                                  std::shared_ptr<Signal> done, MQTTOptions opts) {
    std::shared_ptr<QueueStore> store;
    if (!args.QueueDir.empty()) {
        // The identity becomes one element of the queue's path.
        if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos) {
            return Error::New("invalid mqtt target id '" + id + "'");
        }
        store = NewQueueStore(args.QueueDir + "/vorex-mqtt-" + id, args.QueueLimit);
        if (Error err = store->Open()) return err;
    }
    auto client = std::make_unique<mqttClient>(args, opts);
    if (Error err = client->Init()) return err;
    if (store) {
        // A broker that is down does not fail the construction here, because events can wait in
        // the store.
        client->ConnectInBackground();
    } else if (Error err = client->ConnectFirst()) {
        return err;
    }
    auto t = std::make_shared<MQTTTarget>(id, args, store, std::move(client), opts);
    if (store) {
        storeLoopOptions lo{opts.clock, opts.retryInterval, opts.logError};
        sendEvents(t, replayEvents(store, done, lo), done, lo);
    }
    return t;
}

}  // namespace vorex::target
