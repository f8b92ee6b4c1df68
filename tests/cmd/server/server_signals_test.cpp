// The main loop's exits, each in a child process (the loop ends its process).
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/task.h"
#include "cmd/http/server.h"
#include "cmd/server/server_signals.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

void signalsTestHello(http::ResponseWriter& w, http::Request&) {
    (void)w.WriteString("hello");
}

// A real HTTP server on a loopback port, running, as start-up leaves it.
void signalsTestStartServer() {
    std::shared_ptr<httpserver::Server> server = httpserver::NewServer({"127.0.0.1:0"}, signalsTestHello);
    runningHTTPServer = server;
    go([server] { (void)httpServerErrorQueue.Send(server->Start()); });
    while (server->ListenerAddrs().empty()) std::this_thread::yield();
}

TEST(HandleSignalsDeathTest, StatusIsIgnoredAndStopIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "serviceStatus" must leave the loop waiting: the server failure that
    // follows is what ends the process, with 1. Had the status stopped it,
    // the clean stop would have given 0.
    EXPECT_EXIT(
        {
            signalsTestStartServer();
            go([] {
                (void)serviceSignals.Send(serviceStatus);
                (void)serviceSignals.Send("serviceUnknown");
                (void)httpServerErrorQueue.Send(Error::New("listener failed"));
            });
            handleSignals();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            signalsTestStartServer();
            go([] { (void)serviceSignals.Send(serviceStop); });
            handleSignals();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HandleSignalsDeathTest, OSSignalRunsTheStopSequence) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signalsTestStartServer();
            (void)osSignals.TrySend(15);
            handleSignals();
        },
        ::testing::ExitedWithCode(0), "");
    // Without an HTTP server the stop sequence is not clean.
    EXPECT_EXIT(
        {
            runningHTTPServer = nullptr;
            (void)osSignals.TrySend(2);
            handleSignals();
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(HandleSignalsDeathTest, ServerEndedWithoutErrorAndNoObjectLayer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            go([] { (void)httpServerErrorQueue.Send(Error()); });
            handleSignals();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorex
