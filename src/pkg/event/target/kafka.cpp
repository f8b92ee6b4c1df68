#include "pkg/event/target/kafka.h"

#include <librdkafka/rdkafka.h>

#include <condition_variable>
#include <shared_mutex>

#include "base/http/conn.h"
#include "base/task.h"
#include "pkg/event/event.h"
#include "pkg/event/target/common.h"
#include "pkg/event/target/queue_args.h"
#include "pkg/event/target/store_loops.h"

namespace vorex::target {

namespace {

// The outcome of one message, told by the client's delivery report.
struct delivery {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;                                     // guarded by mu
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;  // guarded by mu
};

void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
    // The report owns the holder made for its message.
    std::unique_ptr<std::shared_ptr<delivery>> holder(static_cast<std::shared_ptr<delivery>*>(m->_private));
    if (!holder) return;
    auto& d = **holder;
    {
        std::lock_guard<std::mutex> l(d.mu);
        d.done = true;
        d.err = m->err;
    }
    d.cv.notify_all();
}

// The library's log lines name brokers and settings; they are not passed on.
void onLog(const rd_kafka_t*, int, const char*, const char*) {}

const Error errKafkaProducerClosed = Error::New("kafka: the producer is closed");

int64_t millis(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Error kafkaError(rd_kafka_resp_err_t code) {
    return KafkaError(static_cast<int>(code), rd_kafka_err2str(code));
}

// The conditions in which the brokers could not be reached: the message
// stays queued and is tried again.
Error notConnectedIfUnreachable(const Error& err) {
    if (err == errKafkaNoBrokers) return errTargetNotConnected;
    if (const auto* k = err.As<KafkaError>()) {
        switch (k->Code) {
            case kafkaLeaderNotAvailable:
            case RD_KAFKA_RESP_ERR__TRANSPORT:
            case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
            case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
            case RD_KAFKA_RESP_ERR__TIMED_OUT: return errTargetNotConnected;
            default: break;
        }
    }
    return err;
}

struct confDeleter {
    void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};

}  // namespace

// The synchronous producer: one client handle, a task that serves its
// delivery reports, and a wait per message until its report came.
class kafkaProducer {
public:
    explicit kafkaProducer(rd_kafka_t* rk) : rk_(rk) {
        go([rk = rk_, stop = stop_, stopped = stopped_] {
            while (!stop->IsClosed()) rd_kafka_poll(rk, 100);
            stopped->Close();
        });
    }
    ~kafkaProducer() {
        ignoreError(Close(Duration::zero()), "the owner is gone; nothing waits for the result");
    }
    kafkaProducer(const kafkaProducer&) = delete;
    kafkaProducer& operator=(const kafkaProducer&) = delete;

    // Sends one message and waits for its acknowledgement; a closed
    // producer sends nothing.
    Error Produce(const std::string& topic, const std::string& key, const std::string& value,
                  Duration bound) {
        std::shared_lock<std::shared_mutex> use(useMu_);
        if (!rk_) return errKafkaProducerClosed;
        auto d = std::make_shared<delivery>();
        auto* holder = new std::shared_ptr<delivery>(d);
        rd_kafka_resp_err_t err = rd_kafka_producev(
            rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_KEY(key.data(), key.size()),
            RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
            RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(holder), RD_KAFKA_V_END);
        if (err) {
            delete holder;  // no report comes for a message that was not taken
            return kafkaError(err);
        }
        std::unique_lock<std::mutex> l(d->mu);
        // The client reports every message by its own bound; the wait's
        // margin covers a report that is late.
        if (!d->cv.wait_for(l, bound + std::chrono::seconds(5), [&] { return d->done; })) {
            return kafkaError(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT);
        }
        return d->err ? kafkaError(d->err) : Error{};
    }

    // Waits up to `bound` for messages in flight, then releases the client
    // once no Produce uses it.
    Error Close(Duration bound) {
        std::unique_lock<std::shared_mutex> l(useMu_);
        if (!rk_) return {};
        Error result;
        if (bound > Duration::zero()) {
            if (rd_kafka_resp_err_t err = rd_kafka_flush(rk_, static_cast<int>(millis(bound))))
                result = kafkaError(err);
        }
        stop_->Close();
        stopped_->Wait();
        rd_kafka_destroy(rk_);
        rk_ = nullptr;
        return result;
    }

private:
    // Shared by every Produce, exclusive for Close.
    std::shared_mutex useMu_;
    rd_kafka_t* rk_;  // null once closed; guarded by useMu_
    const std::shared_ptr<Signal> stop_ = std::make_shared<Signal>();
    const std::shared_ptr<Signal> stopped_ = std::make_shared<Signal>();
};

namespace {

// The producer settings, then the client, then a first answer of a broker.
Result<std::shared_ptr<kafkaProducer>> newProducer(const KafkaArgs& args, const KafkaOptions& opts) {
    std::unique_ptr<rd_kafka_conf_t, confDeleter> conf(rd_kafka_conf_new());
    std::string brokers;
    for (const auto& b : args.Brokers) brokers += (brokers.empty() ? "" : ",") + b.String();
    std::string protocol = args.TLS.Enable ? (args.SASL.Enable ? "sasl_ssl" : "ssl")
                                           : (args.SASL.Enable ? "sasl_plaintext" : "plaintext");
    std::vector<std::pair<std::string, std::string>> settings = {
        {"bootstrap.servers", brokers},
        {"acks", "all"},
        {"message.send.max.retries", "10"},
        {"message.timeout.ms", std::to_string(millis(opts.deliveryTimeout))},
        {"socket.connection.setup.timeout.ms",
         std::to_string(std::max<int64_t>(1000, millis(opts.connectTimeout)))},
        {"security.protocol", protocol},
    };
    if (args.SASL.Enable) {
        settings.push_back({"sasl.mechanisms", "PLAIN"});
        settings.push_back({"sasl.username", args.SASL.User});
        settings.push_back({"sasl.password", args.SASL.Password});
    }
    char errstr[512];
    for (const auto& [name, value] : settings) {
        if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) !=
            RD_KAFKA_CONF_OK) {
            // The client's text may quote the value, which may be a secret.
            return Error::New("kafka: the setting " + name + " was refused");
        }
    }
    rd_kafka_conf_set_dr_msg_cb(conf.get(), onDelivery);
    rd_kafka_conf_set_log_cb(conf.get(), onLog);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr);
    if (!rk) return Error::New("kafka: cannot make the producer: " + std::string(errstr));
    conf.release();  // the client owns it now
    auto producer = std::make_shared<kafkaProducer>(rk);
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err =
        rd_kafka_metadata(rk, 0, nullptr, &md, static_cast<int>(millis(opts.connectTimeout)));
    if (md) rd_kafka_metadata_destroy(md);
    switch (err) {
        case RD_KAFKA_RESP_ERR_NO_ERROR: return producer;
        case RD_KAFKA_RESP_ERR__TRANSPORT:
        case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
        case RD_KAFKA_RESP_ERR__TIMED_OUT: return errKafkaNoBrokers;
        default: return kafkaError(err);
    }
}

}  // namespace

Error KafkaArgs::Validate() const {
    if (!Enable) return {};
    if (Brokers.empty()) return Error::New("no broker address found");
    for (const auto& b : Brokers) {
        if (auto h = net::ParseHost(b.String()); !h.ok()) return h.err();
    }
    if (Error err = checkQueueDir(QueueDir)) return err;
    return checkQueueLimit(QueueLimit);
}

bool KafkaArgs::pingBrokers(Duration timeout) const {
    for (const auto& b : Brokers) {
        auto conn = http::DialTCPTimeout(b.String(), timeout);
        if (!conn.ok()) continue;
        ignoreError((*conn)->Close(), "the probe connection carried nothing");
        return true;
    }
    return false;
}

KafkaTarget::KafkaTarget(std::string id, KafkaArgs args, std::shared_ptr<kafkaProducer> producer,
                         std::shared_ptr<Store> store, KafkaOptions opts)
    : id_{std::move(id), "kafka"},
      args_(std::move(args)),
      store_(std::move(store)),
      opts_(std::move(opts)),
      producer_(std::move(producer)) {}

KafkaTarget::~KafkaTarget() = default;

std::shared_ptr<kafkaProducer> KafkaTarget::currentProducer() {
    std::lock_guard<std::mutex> l(mu_);
    return producer_;
}

Error KafkaTarget::Close() {
    std::shared_ptr<kafkaProducer> p;
    {
        std::lock_guard<std::mutex> l(mu_);
        p = std::move(producer_);
    }
    if (!p) return {};
    return p->Close(opts_.deliveryTimeout);
}

Error KafkaTarget::send(kafkaProducer& p, const event::Event& e) {
    auto key = eventKey(e);
    if (!key.ok()) return key.err();
    std::string value = event::MarshalLog(event::Log{e.EventName, *key, {e}});
    return p.Produce(args_.Topic, *key, value, opts_.deliveryTimeout);
}

Error KafkaTarget::Save(const event::Event& e) {
    if (store_) return store_->Put(e);
    if (!args_.pingBrokers(opts_.dialTimeout)) return errTargetNotConnected;
    auto p = currentProducer();
    // Only a closed target is without a producer here.
    if (!p) return errTargetNotConnected;
    return send(*p, e);
}

Error KafkaTarget::Send(const std::string& key) {
    if (!args_.pingBrokers(opts_.dialTimeout)) return errTargetNotConnected;
    auto p = currentProducer();
    if (!p) {
        auto made = newProducer(args_, opts_);
        if (!made.ok()) return notConnectedIfUnreachable(made.err());
        p = *made;
        std::lock_guard<std::mutex> l(mu_);
        producer_ = p;
    }
    auto e = store_->Get(key);
    if (!e.ok()) {
        // Delivered and removed by an earlier offer of the same key.
        if (errnoOf(e.err()) == ENOENT) return {};
        return e.err();
    }
    if (Error err = send(*p, *e)) return notConnectedIfUnreachable(err);
    return store_->Del(key);
}

Result<std::shared_ptr<KafkaTarget>> NewKafkaTarget(const std::string& id, const KafkaArgs& args,
                                                    std::shared_ptr<Signal> done, KafkaOptions opts) {
    std::shared_ptr<QueueStore> store;
    if (!args.QueueDir.empty()) {
        auto opened = openQueue("kafka", id, args.QueueDir, args.QueueLimit);
        if (!opened.ok()) return opened.err();
        store = std::move(*opened);
    }
    std::shared_ptr<kafkaProducer> producer;
    auto made = newProducer(args, opts);
    if (made.ok()) {
        producer = std::move(*made);
    } else if (!store || made.err() != errKafkaNoBrokers) {
        return made.err();
    }
    auto t = std::make_shared<KafkaTarget>(id, args, std::move(producer), store, opts);
    if (store) {
        storeLoopOptions lo{opts.clock, opts.retryInterval, opts.logError};
        sendEvents(t, replayEvents(store, done, lo), done, lo);
    }
    return t;
}

}  // namespace vorex::target
