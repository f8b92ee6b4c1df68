/*
 * Takes the process from a stop or restart request to its end. A signal handler writes into a
 * pipe, a task moves the number to osSignals, and handleSignals waits on that channel together
 * with the HTTP server's result and the service signals. What arrives decides between exit and
 * restart, with runStopSequence closing the network side before storage. registerOSSignals has to
 * run before signals can be seen here, and handleSignals takes over once start-up is complete.
 */
#include "cmd/server/server_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/task.h"
#include "cli/cli.h"
#include "cmd/http/server.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/server/server_tls_pending.h"
#include "cmd/util/profiler.h"
#include "cmd/util/server_values.h"

extern char** environ;

namespace vorex {

Chan<Error> httpServerErrorQueue(0);
Chan<std::string> serviceSignals(0);
const std::shared_ptr<Signal> serviceDone = std::make_shared<Signal>();
std::shared_ptr<httpserver::Server> runningHTTPServer;
std::function<void()> certificateWatchStop;

namespace {

// The handler only writes the signal number into a pipe (async-signal-safe);
// a task reads it and offers it to osSignals.
int serverSignalPipe[2] = {-1, -1};

void serverOnSignal(int sig) {
    // The handler can interrupt code between a failed call and its reading of errno, so the value
    // is put back after write may have changed it.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(serverSignalPipe[1], &b, 1);
    (void)n;
    errno = saved;
}

}  // namespace

void registerOSSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The pipe and its reader exist before the handlers are installed, so no signal is written
        // to descriptor -1. O_CLOEXEC keeps both ends out of the new image when restartProcess
        // calls execve.
        if (::pipe2(serverSignalPipe, O_CLOEXEC) != 0) {
            logger::Fatal(Error(SysError("pipe2", "", errno)), "Unable to register the stop signals");
        }
        go([] {
            for (;;) {
                unsigned char b = 0;
                ssize_t n = ::read(serverSignalPipe[0], &b, 1);
                if (n == 1) {
                    (void)osSignals.TrySend(static_cast<int>(b));
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    return;
                }
            }
        });
        struct sigaction sa {};
        sa.sa_handler = serverOnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
    });
}

std::string signalName(int sig) {
    if (sig == SIGINT) return "INTERRUPT";
    if (sig == SIGTERM) return "TERMINATED";
    return "SIGNAL " + std::to_string(sig);
}

void exitWithStatus(bool success) {
    if (std::shared_ptr<vorexProfiler> p = activeProfiler()) (void)p->Stop();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Background tasks may still run: end without static destructors.
    std::_Exit(success ? 0 : 1);
}

// Shuts the HTTP server down first so that requests stop before the storage under them goes;
// serviceDone is closed in between. A failed shutdown is logged and does not skip the later steps.
// A missing HTTP server counts as a failure, a missing object layer does not.
bool runStopSequence() {
    removeAllRemoteTargetsAtStop();
    if (certificateWatchStop) certificateWatchStop();
    Error serverErr;
    if (runningHTTPServer) {
        serverErr = runningHTTPServer->Shutdown();
    } else {
        serverErr = httpserver::errServerNotInitialized;
    }
    logger::LogIf(Context::Background(), serverErr);
    serviceDone->Close();
    std::shared_ptr<ObjectLayer> obj = newObjectLayerFn();
    if (!obj) return !serverErr;
    Error objErr = obj->Shutdown(Context::Background());
    logger::LogIf(Context::Background(), objErr);
    return !serverErr && !objErr;
}

Result<std::string> restartExecutable(const std::string& argv0, const std::string& selfExe) {
    // A name with a slash, such as ./vorex, is resolved from the current directory. A bare vorex
    // says nothing about its directory, so selfExe is used instead.
    const std::string name = argv0.find('/') != std::string::npos ? argv0 : selfExe;
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved) == nullptr) return Error(SysError("realpath", name, errno));
    if (::access(resolved, X_OK) != 0) return Error(SysError("access", resolved, errno));
    return std::string(resolved);
}

Error restartProcess() {
    const std::vector<std::string>& args = cli::processArgs();
    if (args.empty()) return Error::New("restart: the process has no program name");
    Result<std::string> exe = restartExecutable(args[0]);
    if (!exe.ok()) return exe.err();
    // The pointers refer to the strings in args, which must stay unchanged until execve; the
    // closing null marks the end of the list for it.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A running CPU profile's interval timer survives execve, and its first
    // signal would end the new image (which has no handler for it yet).
    if (std::shared_ptr<vorexProfiler> p = activeProfiler()) (void)p->Stop();
    std::cout.flush();
    std::fflush(nullptr);
    ::execve(exe->c_str(), argv.data(), environ);
    return Error(SysError("execve", *exe, errno));
}

void handleSignals() {
    for (;;) {
        RecvCase<Error> serverResult(&httpServerErrorQueue);
        RecvCase<int> osSignal(&osSignals);
        RecvCase<std::string> service(&serviceSignals);
        switch (Select({&serverResult, &osSignal, &service})) {
            // The server ended by itself, so only storage is left to shut down. exitWithStatus
            // does not return, which is why no break follows.
            case 0: {
                Error err = serverResult.value ? *serverResult.value : Error();
                logger::LogIf(Context::Background(), err);
                Error objErr;
                if (std::shared_ptr<ObjectLayer> obj = newObjectLayerFn()) {
                    objErr = obj->Shutdown(Context::Background());
                }
                exitWithStatus(!err && !objErr);
            }
            case 1: {
                logger::Info("Exiting on signal: %s", signalName(osSignal.value.value_or(0)));
                exitWithStatus(runStopSequence());
            }
            case 2: {
                const std::string sig = service.value.value_or("");
                if (sig == serviceStop) {
                    logger::Info("Stopping on service signal");
                    exitWithStatus(runStopSequence());
                }
                if (sig == serviceRestart) {
                    logger::Info("Restarting on service signal");
                    const bool ok = runStopSequence();
                    // A successful execve replaces the process, so the lines after this call run
                    // only when the restart failed, and the exit code is then 1.
                    Error err = restartProcess();
                    logger::LogIf(Context::Background(), err);
                    exitWithStatus(ok && !err);
                }
                // Other service words are ignored and the loop waits again.
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace vorex
