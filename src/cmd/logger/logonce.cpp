/*
 * Logs an error under an identifier unless the text last recorded there is the same. Callers share
 * one registry, whose map is checked and updated in a single locked step, while a background task
 * empties it so that a lasting error shows up again.
 */
#include "cmd/logger/logonce.h"

#include "base/task.h"

namespace vorex::logger {

void logOnceType::logOnceIf(const Context& ctx, const Error& err, const OnceID& id,
                            std::source_location loc) {
    if (!err) return;
    std::string text = err.Message();
    bool log = false;
    {
        std::lock_guard l(mu_);
        auto it = IDMap.find(id.Key());
        // Only the last text is kept, so "a", "a", "b", "a" under one identifier log three times.
        if (it == IDMap.end() || it->second != text) {
            IDMap[id.Key()] = std::move(text);
            log = true;
        }
    }
    // Logging waits until the mutex is released, so a slow log target does not hold up other
    // callers.
    if (log) LogIf(ctx, err, loc);
}

void logOnceType::cleanupRoutine(Clock& clock, Duration interval, const Signal* stop) {
    for (;;) {
        {
            std::lock_guard l(mu_);
            IDMap.clear();
        }
        bool slept = stop ? clock.Sleep(interval, *stop) : (clock.Sleep(interval), true);
        if (!slept) return;
    }
}

logOnceType& logOnce() {
    // Never destroyed, as the logger's state: tasks may log at process exit.
    static logOnceType* registry = new logOnceType();
    return *registry;
}

void startLogOnceCleanup() {
    static Once once;
    once.Do([] { go([] { logOnce().cleanupRoutine(); }); });
}

void LogOnceIf(const Context& ctx, const Error& err, const OnceID& id, std::source_location loc) {
    logOnce().logOnceIf(ctx, err, id, loc);
}

}  // namespace vorex::logger
