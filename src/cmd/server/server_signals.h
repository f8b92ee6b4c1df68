// The main loop of a running node and what it waits on: the HTTP server
// task's result, the operating-system stop signals and the service signals;
// the stop sequence, the exit and the restart.
//
// Thread safety: the queues may be used from any task. `runningHTTPServer`
// and `certificateWatchStop` are written by the start-up task before the
// main loop runs and only read afterwards. handleSignals runs in the main
// task only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"

namespace vorex {

namespace httpserver {
class Server;
}

// The HTTP server task's result; no slots (the task waits for the main loop).
extern Chan<Error> httpServerErrorQueue;
// "serviceStop", "serviceRestart", "serviceStatus"; no slots: the admin and
// peer senders wait until the main loop takes the value.
extern Chan<std::string> serviceSignals;
inline constexpr const char* serviceStop = "serviceStop";
inline constexpr const char* serviceRestart = "serviceRestart";
inline constexpr const char* serviceStatus = "serviceStatus";
// Closed once by the stop sequence; every background loop that can end watches it.
extern const std::shared_ptr<Signal> serviceDone;

// The node's HTTP server; null until start-up builds it.
extern std::shared_ptr<httpserver::Server> runningHTTPServer;
// Stops the certificate watch; empty without a watcher.
extern std::function<void()> certificateWatchStop;

// Delivers the interrupt and terminate signals into osSignals (one slot; a
// signal arriving while the slot is full is dropped). Idempotent.
void registerOSSignals();
// "INTERRUPT", "TERMINATED", else "SIGNAL <n>".
std::string signalName(int sig);

// The main loop; never returns.
[[noreturn]] void handleSignals();
// True when the HTTP server and the object layer both shut down cleanly.
bool runStopSequence();
// Stops the running profiler, then ends the process with 0 (success) or 1.
[[noreturn]] void exitWithStatus(bool success);
// Replaces the process image with a fresh start of this executable, same
// arguments and environment. Returns only the failure.
Error restartProcess();

// The executable a restart runs: the absolute, resolved form of `argv0`
// when it names a path (holds a "/"), else `selfExe` resolved (the running
// executable's link). The search path is never consulted.
Result<std::string> restartExecutable(const std::string& argv0, const std::string& selfExe = "/proc/self/exe");

}  // namespace vorex
