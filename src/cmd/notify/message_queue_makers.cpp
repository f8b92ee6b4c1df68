/*
 * Fills in the four message-queue constructors of the given makers record. Each lambda calls its
 * own kind's constructor and passes the result through asTarget, so all four hand back the same
 * base-class result. Only the MQTT maker uses the stop signal.
 */
#include "cmd/notify/message_queue_makers.h"

#include "cmd/logger/logger.h"
#include "pkg/event/target/amqp.h"
#include "pkg/event/target/mqtt.h"
#include "pkg/event/target/nats.h"
#include "pkg/event/target/nsq.h"

namespace vorex {
namespace {

// Passes an error through unchanged; on success the pointer to the concrete target is moved into a
// base pointer, sharing the same ownership.
template <class T>
Result<std::shared_ptr<event::Target>> asTarget(Result<std::shared_ptr<T>> t) {
    if (!t.ok()) return t.err();
    return std::shared_ptr<event::Target>(std::move(*t));
}

}  // namespace

void addMessageQueueTargetMakers(notificationTargetMakers& makers) {
    makers.amqp = [](const std::string& id, const target::AMQPArgs& args, const std::shared_ptr<Signal>&) {
        return asTarget(target::NewAMQPTarget(id, args));
    };
    makers.mqtt = [](const std::string& id, const target::MQTTArgs& args,
                     const std::shared_ptr<Signal>& serviceDone) {
        // Without a stop signal of the server, the queue's tasks run for the life of the process.
        auto done = serviceDone ? serviceDone : std::make_shared<Signal>();
        target::MQTTOptions opts;
        // The callback holds no request context, so errors are logged against the background one.
        opts.logError = [](const Error& err) { logger::LogIf(Context::Background(), err); };
        return asTarget(target::NewMQTTTarget(id, args, done, std::move(opts)));
    };
    makers.nats = [](const std::string& id, const target::NATSArgs& args, const std::shared_ptr<Signal>&) {
        return asTarget(target::NewNATSTarget(id, args));
    };
    makers.nsq = [](const std::string& id, const target::NSQArgs& args, const std::shared_ptr<Signal>&) {
        return asTarget(target::NewNSQTarget(id, args));
    };
}

}  // namespace vorex
