#include "cmd/process_init.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/logger/logger.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/util/console_colors.h"
#include "cmd/util/ui_errors.h"

namespace vorex {
namespace {

std::vector<std::string> stepNames(bool background) {
    std::vector<std::string> out;
    for (const processInitStep& s : processInitSteps()) {
        if (s.background == background) out.emplace_back(s.name);
    }
    return out;
}

// Where the order matters: the colours and the logger's formatter before any
// step that may end the process with a fatal message, the API error table
// before anything answers; the background tasks last, so that the test
// variant, which leaves them out, runs every other step.
TEST(ProcessInit, StepOrder) {
    EXPECT_EQ(stepNames(false), (std::vector<std::string>{"allocator", "consoleColors", "logger", "defaultMetrics",
                                                          "apiErrorTable", "localIPSets", "flagDefaults",
                                                          "storageWireErrors",
                                                          "objectEncryption", "notificationTargetMakers",
                                                          "bucketMetadataCleanup"}));
    EXPECT_EQ(stepNames(true),
              (std::vector<std::string>{"logOnceCleanup", "cpuSampler", "memSampler", "allocatorTrim"}));
    bool seenBackground = false;
    for (const processInitStep& s : processInitSteps()) {
        if (s.background) seenBackground = true;
        EXPECT_TRUE(s.background || !seenBackground) << s.name;
    }
}

// After initialisation (the test main ran it) a fatal message is a start-up
// error message, and running it again changes nothing.
TEST(ProcessInit, FatalMessagesUseTheStartupErrorFormatter) {
    processInitForTests();
    logger::LoggerTestPeer::Scope scope;
    initConsoleColors([] { return false; });
    logger::CaptureStdout cap;
    std::optional<int> code;
    try {
        logger::Fatal(uiErrCertificate(Error::New("x509: malformed certificate")),
                      "Unable to load the TLS configuration");
    } catch (const logger::FatalExit& e) {
        code = e.code;
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(cap.str(),
              "ERROR Unable to load the TLS configuration: Invalid TLS certificate.\n"
              "      > Please check your certificate.\n");
}

}  // namespace
}  // namespace vorex
