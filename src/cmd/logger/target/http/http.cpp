#include "cmd/logger/target/http/http.h"

#include "base/bytes_reader.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/task.h"

namespace vorex::logger::target::http {

struct Target::State {
    State(std::string e, std::shared_ptr<vorex::http::Client> c, Options o)
        : endpoint(std::move(e)), client(std::move(c)), options(o), logCh(MakeChan<Record>(kQueueCapacity)) {}

    const std::string endpoint;
    const std::shared_ptr<vorex::http::Client> client;
    const Options options;
    const std::shared_ptr<Chan<Record>> logCh;
    // Cancelled when the target goes away: ends the post in flight.
    std::pair<Context, CancelFunc> life = WithCancel(Context());
    // Closed by the sender task once it has let go of this state, so that the
    // target's destructor leaves no work (and no client) behind on another thread.
    const std::shared_ptr<Signal> senderDone = std::make_shared<Signal>();

    void post(const Record& entry);
    void startHTTPLogger();
};

void Target::State::post(const Record& entry) {
    std::string body = RecordJSON(entry);
    io::BytesReader reader(io::AsBytes(body));
    vorex::http::ClientRequest req;
    req.Method = "POST";
    req.URL = endpoint;
    req.Header.Set("Content-Type", "application/json");
    req.Body = &reader;
    req.ContentLength = static_cast<int64_t>(body.size());

    auto [ctx, cancel] = WithTimeout(life.first, options.PostTimeout, *options.clock);
    auto resp = client->Do(ctx, std::move(req));
    // Any answer counts as delivered; a failure is dropped and not retried.
    if (resp.ok()) vorex::http::DrainBody(resp->Body.get());
    cancel();
}

void Target::State::startHTTPLogger() {
    while (auto entry = logCh->Recv()) {
        // A target that went away drops what is still queued.
        if (life.first.Err()) return;
        post(*entry);
    }
}

Target::Target(std::string endpoint, std::shared_ptr<vorex::http::Client> client, Options options)
    : s_(std::make_shared<State>(std::move(endpoint), std::move(client), options)) {
    go([s = s_]() mutable {
        s->startHTTPLogger();
        auto done = s->senderDone;
        s.reset();
        done->Close();
    });
}

Target::~Target() {
    s_->logCh->Close();
    s_->life.second();
    // The post in flight ends at once on cancellation; what is still queued is dropped.
    s_->senderDone->Wait();
}

Error Target::Send(const Record& entry) {
    if (!s_->logCh->TrySend(entry)) return errLogBufferFull;
    return {};
}

const std::string& Target::Endpoint() const {
    return s_->endpoint;
}

std::shared_ptr<Target> New(std::string endpoint, std::shared_ptr<vorex::http::Client> client,
                            Options options) {
    return std::make_shared<Target>(std::move(endpoint), std::move(client), options);
}

}  // namespace vorex::logger::target::http
