// The MQTT client of the MQTT target, over the asynchronous client library:
// one library client per target, a connector thread that makes the first
// connection (again and again with a queue) and every reconnection, and
// publishes that wait for their completion.
#include <MQTTAsync.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/event/target/mqtt.h"
#include "pkg/event/target/mqtt_client.h"

namespace vorex::target {
namespace {

constexpr int mqttConnectTimeoutSeconds = 30;
constexpr int mqttDefaultMaxReconnectSeconds = 60;

// Prefers the library's own message for the attempt. With a null or empty one it falls back to the
// general text for the code and appends the number, as in "mqtt: publish: <text> (-3)".
Error mqttError(std::string_view what, int code, const char* message = nullptr) {
    std::string text = "mqtt: " + std::string(what) + ": ";
    text += message && *message ? message : MQTTAsync_strerror(code);
    if (!message || !*message) text += " (" + std::to_string(code) + ")";
    return Error::New(text);
}

// Decides on the scheme as configured, before mqttServerURI rewrites it, so "tls" and "tcps" have
// to be listed beside "ssl".
bool mqttTLS(const std::string& scheme) {
    return scheme == "ssl" || scheme == "tls" || scheme == "tcps" || scheme == "wss";
}

}  // namespace

std::string mqttServerURI(const net::URL& broker) {
    std::string scheme = broker.Scheme;
    if (scheme == "tls" || scheme == "tcps") scheme = "ssl";
    std::string uri = scheme + "://" + broker.Host;
    if (scheme == "ws" || scheme == "wss") uri += broker.EscapedPath();
    return uri;
}

// One connection attempt's outcome, filled by the library's callbacks.
struct mqttAttempt {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;

    // Sets the flag and the error under one lock, so a waiter that sees done also sees the final
    // err.
    void finish(Error e) {
        std::lock_guard<std::mutex> l(mu);
        done = true;
        err = std::move(e);
        cv.notify_all();
    }
};

// One publish's outcome, shared between the waiting Publish and the library's callbacks. err stays
// empty on success and may be read only under mu once done is set.
struct mqttPublish {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
};

mqttClient::mqttClient(const MQTTArgs& args, const MQTTOptions& opts) : args_(args), opts_(opts) {}

// Stops the connector first, since its thread uses handle_, and only then disconnects and destroys
// the library's client.
mqttClient::~mqttClient() {
    {
        std::lock_guard<std::mutex> l(mu_);
        // Wakes a connector that waits for a lost connection. One that sleeps between attempts is
        // woken by stop_ below, so both signals are needed.
        stopping_ = true;
        cv_.notify_all();
    }
    stop_.Close();
    // The connector may be inside connectOnce, which neither signal interrupts, so this join can
    // last until that attempt ends or its 40 s wait runs out. After a failed ConnectFirst no
    // thread was started and the join is skipped.
    if (connector_.joinable()) connector_.join();
    if (handle_) {
        if (MQTTAsync_isConnected(handle_)) {
            MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
            d.timeout = 1000;
            (void)MQTTAsync_disconnect(handle_, &d);
        }
        MQTTAsync_destroy(&handle_);
    }
    if (!trustFile_.empty()) ::unlink(trustFile_.c_str());
}

// Must succeed before any connection attempt, as it sets handle_. After a failure the destructor
// still cleans up whatever was made so far.
Error mqttClient::Init() {
    if (mqttTLS(args_.Broker.Scheme) && !args_.RootCAs.empty()) {
        // The library reads its trusted roots from a file only.
        std::string tmpl = (std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        tmpl += "/vorex-mqtt-roots-XXXXXX";
        // Replaces the X characters in tmpl with a unique suffix, so several targets can each have
        // their own file.
        int fd = ::mkstemp(tmpl.data());
        if (fd < 0)
            return Error::New("mqtt: cannot write the trusted roots: " + std::string(strerror(errno)));
        // Recorded before the write, so that the destructor removes the file even if the write
        // fails.
        trustFile_ = tmpl;
        bool ok = ::write(fd, args_.RootCAs.data(), args_.RootCAs.size()) ==
                  static_cast<ssize_t>(args_.RootCAs.size());
        ::close(fd);
        if (!ok) return Error::New("mqtt: cannot write the trusted roots");
    }
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
    // Makes the library refuse a message while disconnected instead of buffering it; the target's
    // own store is what holds undelivered events.
    co.sendWhileDisconnected = 0;
    int rc = MQTTAsync_createWithOptions(&handle_, mqttServerURI(args_.Broker).c_str(), "",
                                         MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co);
    if (rc != MQTTASYNC_SUCCESS) {
        // Keeps IsConnected and the destructor from using a client that was not created.
        handle_ = nullptr;
        return mqttError("create client for " + redactedURL(args_.Broker), rc);
    }
    // Runs on the library's thread, so it only raises lost_ and wakes the connector, which does
    // the blocking work of reconnecting.
    rc = MQTTAsync_setConnectionLostCallback(handle_, this, [](void* ctx, char* /*cause*/) {
        auto* self = static_cast<mqttClient*>(ctx);
        std::lock_guard<std::mutex> l(self->mu_);
        self->lost_ = true;
        self->cv_.notify_all();
    });
    if (rc != MQTTASYNC_SUCCESS) return mqttError("set callbacks", rc);
    return {};
}

// Turns the library's asynchronous connect into a blocking call: it starts the attempt, then waits
// on the shared mqttAttempt until a callback finishes it. Called by ConnectFirst before the
// connector thread exists and afterwards by that thread alone, so attempts do not overlap.
Error mqttClient::connectOnce() {
    auto attempt = std::make_shared<mqttAttempt>();
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
    o.keepAliveInterval =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(args_.KeepAlive).count());
    o.cleansession = 1;
    o.connectTimeout = mqttConnectTimeoutSeconds;
    o.automaticReconnect = 0;  // the connector reconnects
    // Null means that no user name is sent, which differs from sending an empty one.
    o.username = args_.User.empty() ? nullptr : args_.User.c_str();
    o.password = args_.Password.empty() ? nullptr : args_.Password.c_str();
    // Declared outside the branch because o keeps a pointer to it, which must be valid when
    // MQTTAsync_connect is called.
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (mqttTLS(args_.Broker.Scheme)) {
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;
        ssl.trustStore = trustFile_.empty() ? nullptr : trustFile_.c_str();
        o.ssl = &ssl;
    }
    // The callbacks own a reference to the attempt: they may come after a
    // bounded wait here has given up.
    o.context = new std::shared_ptr<mqttAttempt>(attempt);
    o.onSuccess = [](void* ctx, MQTTAsync_successData*) {
        auto* a = static_cast<std::shared_ptr<mqttAttempt>*>(ctx);
        (*a)->finish({});
        delete a;
    };
    // The library may pass no failure data, hence the fallback to the general failure code.
    o.onFailure = [](void* ctx, MQTTAsync_failureData* f) {
        auto* a = static_cast<std::shared_ptr<mqttAttempt>*>(ctx);
        (*a)->finish(mqttError("connect", f ? f->code : MQTTASYNC_FAILURE, f ? f->message : nullptr));
        delete a;
    };
    int rc = MQTTAsync_connect(handle_, &o);
    // A refused call triggers neither callback, so the context must be freed here; after an
    // accepted one the callback frees it.
    if (rc != MQTTASYNC_SUCCESS) {
        delete static_cast<std::shared_ptr<mqttAttempt>*>(o.context);
        return mqttError("connect to " + redactedURL(args_.Broker), rc);
    }
    std::unique_lock<std::mutex> l(attempt->mu);
    // The library bounds the attempt by its connection time-out.
    bool done = attempt->cv.wait_for(l, std::chrono::seconds(mqttConnectTimeoutSeconds + 10),
                                     [&] { return attempt->done; });
    // The wait is 40 s, ten more than the library's own limit of 30, so normally the library's
    // specific error arrives first.
    if (!done) return Error::New("mqtt: connect to " + redactedURL(args_.Broker) + ": no answer");
    if (attempt->err)
        return Error::New(attempt->err.Message() + " (broker " + redactedURL(args_.Broker) + ")");
    return {};
}

// The connector starts only after success, so a failed first attempt leaves no thread behind and
// the caller gets the error.
Error mqttClient::ConnectFirst() {
    Error err = connectOnce();
    if (!err) startConnector(false);
    return err;
}

void mqttClient::ConnectInBackground() {
    startConnector(true);
}

void mqttClient::startConnector(bool firstPending) {
    connector_ = std::thread([this, firstPending] { connectLoop(firstPending); });
}

// Body of the connector thread, in two phases: the pending first connection, if there is one, then
// a wait for each loss followed by attempts until one succeeds. It returns only when the client is
// stopping.
void mqttClient::connectLoop(bool firstPending) {
    // Whole seconds, at least 1: a setting of 500 ms gives 1, and zero or less gives the default
    // of 60.
    const int maxSeconds =
        args_.MaxReconnectInterval.count() > 0
            ? std::max<int>(
                  1,
                  static_cast<int>(
                      std::chrono::duration_cast<std::chrono::seconds>(args_.MaxReconnectInterval).count()))
            : mqttDefaultMaxReconnectSeconds;
    // Until the first connection: a new attempt every connectRetryInterval.
    while (firstPending) {
        Error err = connectOnce();
        if (!err) break;
        if (opts_.logError) opts_.logError(err);
        // Sleep yields false once stop_ is closed, which ends the thread.
        if (!opts_.clock->Sleep(opts_.connectRetryInterval, stop_)) return;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> l(mu_);
            // The predicate also covers a loss reported before this wait began, since lost_ stays
            // set until it is handled.
            cv_.wait(l, [&] { return stopping_ || lost_; });
            if (stopping_) return;
            // Cleared before reconnecting, so a loss of the new connection sets it again and is
            // handled in the next round.
            lost_ = false;
        }
        Duration wait = std::chrono::seconds(1);
        for (;;) {
            if (!opts_.clock->Sleep(wait, stop_)) return;
            if (!connectOnce()) break;
            // With the default limit the waits run 1, 2, 4, 8, 16, 32, 60, 60 seconds, and each
            // new loss starts again from 1.
            wait = std::min<Duration>(wait * 2, std::chrono::seconds(maxSeconds));
        }
    }
}

bool mqttClient::IsConnected() const {
    return handle_ && MQTTAsync_isConnected(handle_);
}

// Blocks the caller until a callback reports the outcome or publishTimeout passes. Several calls
// may run at once, because each has its own mqttPublish.
Error mqttClient::Publish(const std::string& topic, const std::string& payload, int qos) {
    auto pub = std::make_shared<mqttPublish>();
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    // A separate reference for the callbacks: one may arrive after this function has timed out and
    // returned, and it must still find a live object.
    ro.context = new std::shared_ptr<mqttPublish>(pub);
    ro.onSuccess = [](void* ctx, MQTTAsync_successData*) {
        auto* p = static_cast<std::shared_ptr<mqttPublish>*>(ctx);
        {
            std::lock_guard<std::mutex> l((*p)->mu);
            (*p)->done = true;
            (*p)->cv.notify_all();
        }
        delete p;
    };
    ro.onFailure = [](void* ctx, MQTTAsync_failureData* f) {
        auto* p = static_cast<std::shared_ptr<mqttPublish>*>(ctx);
        {
            std::lock_guard<std::mutex> l((*p)->mu);
            (*p)->done = true;
            (*p)->err = mqttError("publish", f ? f->code : MQTTASYNC_FAILURE, f ? f->message : nullptr);
            (*p)->cv.notify_all();
        }
        delete p;
    };
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<char*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    m.qos = qos;
    m.retained = 0;
    int rc = MQTTAsync_sendMessage(handle_, topic.c_str(), &m, &ro);
    // No callback follows a refused message, so its reference is released here.
    if (rc != MQTTASYNC_SUCCESS) {
        delete static_cast<std::shared_ptr<mqttPublish>*>(ro.context);
        return mqttError("publish", rc);
    }
    std::unique_lock<std::mutex> l(pub->mu);
    // A time-out does not withdraw the message, which may still reach the broker after this error.
    if (!pub->cv.wait_for(l, opts_.publishTimeout, [&] { return pub->done; })) {
        return Error::New("mqtt: publish: not completed within " + DurationString(opts_.publishTimeout));
    }
    return pub->err;
}

}  // namespace vorex::target
