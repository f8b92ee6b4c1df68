// The Elasticsearch target: writes each bucket event as a document of type
// "event" into one index, one document per object ("namespace" format:
// replaced on every event, removed on a delete) or one per event ("access"
// format), directly or, with a queue directory, through the persistent
// event queue and its sender.
//
// The document id is the event key, sent percent-encoded as one path
// element; user information in the URL is shown as "xxxxx" in every error.
//
// Thread safety: Save may run in several tasks at once; Send runs only in
// the target's sender task. The client is made once, under a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "pkg/event/target/queue_store.h"
#include "pkg/event/target_list.h"
#include "pkg/net/url.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct ElasticsearchArgs {
    bool Enable = false;
    std::string Format;  // "namespace" or "access"
    net::URL URL;
    std::string Index;
    std::string QueueDir;  // empty: no queue
    uint64_t QueueLimit = 0;

    // In order: "empty URL", "format value unrecognized", "empty index
    // value", the queue limit. The queue directory is not checked here.
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<ElasticsearchArgs>(
            "ElasticsearchArgs", quick::Field("Enable", "enable", &ElasticsearchArgs::Enable),
            quick::Field("Format", "format", &ElasticsearchArgs::Format),
            quick::Field("URL", "url", &ElasticsearchArgs::URL),
            quick::Field("Index", "index", &ElasticsearchArgs::Index),
            quick::Field("QueueDir", "queueDir", &ElasticsearchArgs::QueueDir),
            quick::Field("QueueLimit", "queueLimit", &ElasticsearchArgs::QueueLimit));
    }
};

// What the settings leave to the server: the queue tasks' clock and
// interval, the bounds of the network calls, the client's retries, and
// where the sender reports failures.
struct ElasticsearchOptions {
    Clock* clock = &realClock();
    Duration retryInterval = std::chrono::seconds(3);
    // The reachability probe's connection.
    Duration dialTimeout = std::chrono::seconds(5);
    // One request to the server, its retries included.
    Duration requestTimeout = std::chrono::seconds(10);
    // Further tries of a request that found no server or a server that was
    // briefly unavailable (502, 503, 504), and the pause between them.
    int maxRetries = 10;
    Duration retryBackoff = std::chrono::milliseconds(100);
    std::function<void(const Error&)> logError;
};

// True when an index-creation answer says {"acknowledged": true}; any other
// text, malformed ones included, is false. At most 1 MiB is looked at.
bool indexCreationAcknowledged(std::string_view body);

class esClient;

class ElasticsearchTarget final : public event::Target {
public:
    ElasticsearchTarget(std::string id, ElasticsearchArgs args, std::shared_ptr<Store> store,
                        ElasticsearchOptions opts);
    ~ElasticsearchTarget() override;

    // Always succeeds; nothing is released.
    Error Close() override { return {}; }
    event::TargetID ID() const override { return id_; }
    // With a queue: Put. Without: the probe (unreachable:
    // errTargetNotConnected), the client when there is none yet (none made:
    // errTargetNotConnected), then the format's requests.
    Error Save(const event::Event& e) override;
    // The client when there is none yet (its error), the probe, Get (a
    // missing entry was delivered already: success), the requests (their
    // errors as they came), Del.
    Error Send(const std::string& key) override;

private:
    friend Result<std::shared_ptr<ElasticsearchTarget>> NewElasticsearchTarget(const std::string&,
                                                                               const ElasticsearchArgs&,
                                                                               std::shared_ptr<Signal>,
                                                                               ElasticsearchOptions);
    // A reachable server: nothing; else errTargetNotConnected or the error.
    Error probe() const;
    // The client, made now when there is none; null (and no error) while no
    // server answers.
    Result<std::shared_ptr<esClient>> client();
    Error send(esClient& c, const event::Event& e) const;

    const event::TargetID id_;
    const ElasticsearchArgs args_;
    const std::shared_ptr<Store> store_;  // null without a queue directory
    const ElasticsearchOptions opts_;
    std::mutex mu_;
    std::shared_ptr<esClient> client_;  // guarded by mu_; null until a server answered
};

// The target with identity (id, "elasticsearch"). With a queue directory,
// opens the store "<QueueDir>/vorex-elasticsearch-<id>" (its error fails the
// construction). Probes the server: unreachable fails the construction
// without a queue; with one the target waits for the server. A reachable
// server gets the index made when it has none ("index <name> not created"
// when not acknowledged). With a queue, starts the replay and sender tasks
// until `done` is raised.
Result<std::shared_ptr<ElasticsearchTarget>> NewElasticsearchTarget(const std::string& id,
                                                                    const ElasticsearchArgs& args,
                                                                    std::shared_ptr<Signal> done,
                                                                    ElasticsearchOptions opts = {});

}  // namespace vorex::target
