/*
 * Save formats an event as a line and hands it over eventCh to the task begun by start, which does
 * the writing. Close only raises stopCh; after that, or after a failed write, the task leaves its
 * loop and closes DoneCh, which frees a delivery still waiting.
 */
#include "pkg/event/target/httpclient.h"

#include "base/task.h"
#include "pkg/event/target/common.h"
#include "pkg/event/target/httpclient_id.h"

namespace vorex::target {

bool HTTPClientTarget::writeAndFlush(std::string_view s) {
    if (w.WriteString(s).err) return false;
    return !w.Flush();
}

void HTTPClientTarget::start(const std::shared_ptr<HTTPClientTarget>& self) {
    // The captured reference keeps the target alive until the task has ended.
    go([self] {
        Ticker keepAlive = self->opts_.clock->NewTicker(self->opts_.keepAliveInterval);
        for (;;) {
            RecvCase<std::string> line(self->eventCh);
            RecvCase<Time> tick(keepAlive.C());
            const int fired = Select({&line, &tick}, self->stopCh);
            // A stop raised together with a ready line or tick still wins, so nothing more is
            // written.
            if (fired == kSelectDone || self->stopCh.IsClosed()) break;
            if (fired == 0) {
                if (!line.value || !self->writeAndFlush(*line.value)) break;
            } else if (fired == 1) {
                if (!self->writeAndFlush(" ")) break;
            }
        }
        keepAlive.Stop();
        // 1 marks the task as ended and makes Save refuse; it is stored before DoneCh closes, so
        // whoever that wakes already sees it.
        self->isRunning.store(1);
        self->DoneCh.Close();
    });
}

Error HTTPClientTarget::Save(const event::Event& e) {
    if (isRunning.load() != 0) return Error::New("closed http connection");
    std::string line = "{\"Records\":[" + event::MarshalEvent(e) + "]}\n";
    if (eventCh->SendUntilFor(std::move(line), DoneCh, opts_.sendTimeout)) return {};
    // A stream that cannot take an event in time is given up.
    (void)Close();
    return Error::New("error in sending event");
}

Error HTTPClientTarget::Close() {
    // Save may call this too; only the first call closes the signal.
    if (isStopped.fetch_add(1) == 0) stopCh.Close();
    return {};
}

Result<std::shared_ptr<HTTPClientTarget>> NewHTTPClientTarget(const net::Host& host, http::ResponseWriter& w,
                                                              HTTPClientOptions opts) {
    auto uuid = getNewUUID();
    if (!uuid.ok()) return uuid.err();
    auto t = std::make_shared<HTTPClientTarget>(newHTTPClientTargetID(*uuid, host.Name, host.Port), w, opts);
    t->start(t);
    return t;
}

}  // namespace vorex::target
