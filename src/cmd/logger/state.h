// The logger's process-wide state: its settings, target lists and console
// hooks. Internal to the logger; other code goes through cmd/logger/logger.h.
//
// Every member is written during start-up (or by a test, through its friend
// test peer, before it logs) and read without a lock by any task: flags are
// atomics, everything else an immutable snapshot swapped whole.
//
// Thread safety: every member may be read from any task at any time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cmd/logger/target.h"

namespace vorex::logger {

struct LoggerTestPeer;

using UIErrorFormatter = std::function<std::string(const std::string& intro, const Error& err, bool json)>;
using TargetList = std::vector<std::shared_ptr<Target>>;

class State {
public:
    std::atomic<bool> json{false};
    std::atomic<bool> quiet{false};
    std::atomic<bool> anonymous{false};
    std::atomic<bool> suspended{false};
    std::atomic<std::shared_ptr<const std::string>> deploymentID{std::make_shared<const std::string>()};
    std::atomic<std::shared_ptr<const UIErrorFormatter>> uiErrorFormatter{};
    std::atomic<std::shared_ptr<const std::vector<std::string>>> trimPrefixes{
        std::make_shared<const std::vector<std::string>>()};
    std::atomic<std::shared_ptr<const TargetList>> targets{std::make_shared<const TargetList>()};
    std::atomic<std::shared_ptr<const TargetList>> auditTargets{std::make_shared<const TargetList>()};

    // Whether console output goes to a terminal: both standard output and
    // standard error must be one. Decided on first use.
    bool isTerminal();
    // The clock entries take their time from.
    Clock& clock() const { return *clock_.load(); }
    // Ends the process with `code`; never returns.
    [[noreturn]] void exit(int code);
    // Whether call traces walk the stack beyond the logging call.
    bool walkStack() const { return walkStack_.load(); }

private:
    friend struct LoggerTestPeer;

    std::atomic<int> terminal_{-1};  // -1 not decided yet, else 0 or 1
    std::atomic<Clock*> clock_{&realClock()};
    // Called before the process ends; a test's hook throws to get control back.
    std::atomic<void (*)(int)> exitHook_{nullptr};
    // Tests that pin whole entries switch the walk off: the frames above the
    // test depend on the test framework.
    std::atomic<bool> walkStack_{true};
};

// The process's logger state (made on first use; touches nothing).
State& state();

// Appends `t` to a target list (copy, then swap).
void appendTarget(std::atomic<std::shared_ptr<const TargetList>>& list, std::shared_ptr<Target> t);

}  // namespace vorex::logger
