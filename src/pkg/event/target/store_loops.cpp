/*
 * Runs the two tasks that bring stored events to a target. One lists the store and offers the keys
 * on a channel; the other takes a key and calls Send. No result goes back to the replay task: a
 * target deletes what it delivered, so whatever is still stored turns up in a later listing.
 */
#include "pkg/event/target/store_loops.h"

#include "base/strings.h"
#include "base/task.h"
#include "pkg/event/target/common.h"

namespace vorex::target {
namespace {

// Waits one interval on the clock; false when `done` was raised first.
bool pause(Clock& clock, Duration interval, const Signal& done) {
    Timer timer = clock.NewTimer(interval);
    RecvCase<Time> tick(timer.C());
    return Select({&tick}, done) != kSelectDone;
}

}  // namespace

std::shared_ptr<Chan<std::string>> replayEvents(std::shared_ptr<Store> store, std::shared_ptr<Signal> done,
                                                const storeLoopOptions& opts) {
    auto keys = MakeChan<std::string>();
    // A null `done` is replaced by a signal that is not shared with the caller, so the loop can
    // test it without null checks.
    if (!done) done = std::make_shared<Signal>();
    go([store = std::move(store), done, keys, opts] {
        for (;;) {
            if (done->IsClosed()) break;
            auto names = store->List();
            bool stopped = false;
            for (const auto& name : names) {
                std::string key = HasSuffix(name, eventExt) ? name.substr(0, name.size() - eventExt.size()) : name;
                // Waits until the sender takes the key; false means `done` was raised meanwhile.
                if (!keys->SendUntil(std::move(key), *done)) {
                    stopped = true;
                    break;
                }
            }
            if (stopped) break;
            // Listing again at once may offer a key that was delivered in the meantime, so a
            // target's Send has to treat a missing entry as success.
            if (names.size() < 2 && !pause(*opts.clock, opts.interval, *done)) break;
        }
        keys->Close();
    });
    return keys;
}

void sendEvents(std::shared_ptr<event::Target> target, std::shared_ptr<Chan<std::string>> keys,
                std::shared_ptr<Signal> done, const storeLoopOptions& opts) {
    if (!done) done = std::make_shared<Signal>();
    go([target = std::move(target), keys = std::move(keys), done, opts] {
        for (;;) {
            RecvCase<std::string> next(keys);
            // No value means the key channel was closed.
            if (Select({&next}, *done) == kSelectDone || !next.value || done->IsClosed()) return;
            for (;;) {
                Error err = target->Send(*next.value);
                if (!err) break;
                if (err == errTargetNotConnected || isConnResetErr(err)) {
                    if (!pause(*opts.clock, opts.interval, *done)) return;
                    continue;
                }
                if (opts.logError) opts.logError(err);
                if (!pause(*opts.clock, opts.interval, *done)) return;
                // Gives up on this key for now and goes on to the next one.
                break;
            }
        }
    });
}

}  // namespace vorex::target
