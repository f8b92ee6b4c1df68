// The log-once registry behind `LogOnceIf`: an error repeated unchanged under
// one identifier is logged once, and again only after the registry's next
// reset (every 30 minutes).
//
// Thread safety: the map is read and written only under the registry's
// mutex; `logOnceIf` may be called from any task at once.
#pragma once

#include <map>
#include <mutex>
#include <source_location>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "cmd/logger/logger.h"

namespace vorex::logger {

class logOnceType {
public:
    static constexpr Duration kResetInterval = std::chrono::minutes(30);

    // LogIf when no error, or one with a different text, was recorded under
    // `id` since the last reset; the error is then recorded. Nothing for no error.
    void logOnceIf(const Context& ctx, const Error& err, const OnceID& id, std::source_location loc);

    // Empties the map at once and then every `interval` of `clock`, until
    // `stop` (when given) closes. Runs on a task of its own.
    void cleanupRoutine(Clock& clock = realClock(), Duration interval = kResetInterval,
                        const Signal* stop = nullptr);

private:
    std::mutex mu_;
    std::map<std::string, std::string> IDMap;  // guarded by mu_: identifier -> last error text
};

// The process-wide registry.
logOnceType& logOnce();

// Starts the process-wide registry's reset task. Called once by the server's
// process initialisation.
void startLogOnceCleanup();

}  // namespace vorex::logger
