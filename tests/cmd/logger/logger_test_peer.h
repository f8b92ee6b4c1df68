// Test access to the logger's process-wide state: a scope that saves and
// restores every setting and target list, entry capture, standard-output
// capture and an exit hook that throws instead of ending the process.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/state.h"

namespace vorex::logger {

// Thrown by the test exit hook: a fatal message "ended the process".
struct FatalExit {
    int code;
};

struct LoggerTestPeer {
    static void setTerminal(bool on) { state().terminal_ = on ? 1 : 0; }
    static void setClock(Clock& c) { state().clock_ = &c; }
    static void setWalkStack(bool on) { state().walkStack_ = on; }
    static void throwOnExit() {
        state().exitHook_ = [](int code) { throw FatalExit{code}; };
    }

    // Saves every setting on construction and puts it back on destruction;
    // starts with empty target lists, a plain (non-terminal) console and an
    // exit hook that throws FatalExit.
    class Scope {
    public:
        Scope()
            : json_(state().json),
              quiet_(state().quiet),
              anonymous_(state().anonymous),
              suspended_(state().suspended),
              deploymentID_(state().deploymentID.load()),
              formatter_(state().uiErrorFormatter.load()),
              prefixes_(state().trimPrefixes.load()),
              targets_(state().targets.load()),
              auditTargets_(state().auditTargets.load()),
              terminal_(state().terminal_),
              clock_(state().clock_),
              exitHook_(state().exitHook_),
              walkStack_(state().walkStack_) {
            state().json = false;
            state().quiet = false;
            state().anonymous = false;
            state().suspended = false;
            state().deploymentID.store(std::make_shared<const std::string>());
            state().targets.store(std::make_shared<const TargetList>());
            state().auditTargets.store(std::make_shared<const TargetList>());
            setTerminal(false);
            throwOnExit();
            setWalkStack(false);
        }
        ~Scope() {
            state().json = json_;
            state().quiet = quiet_;
            state().anonymous = anonymous_;
            state().suspended = suspended_;
            state().deploymentID.store(deploymentID_);
            state().uiErrorFormatter.store(formatter_);
            state().trimPrefixes.store(prefixes_);
            state().targets.store(targets_);
            state().auditTargets.store(auditTargets_);
            state().terminal_ = terminal_;
            state().clock_ = clock_;
            state().exitHook_ = exitHook_;
            state().walkStack_ = walkStack_;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        bool json_, quiet_, anonymous_, suspended_;
        std::shared_ptr<const std::string> deploymentID_;
        std::shared_ptr<const UIErrorFormatter> formatter_;
        std::shared_ptr<const std::vector<std::string>> prefixes_;
        std::shared_ptr<const TargetList> targets_, auditTargets_;
        int terminal_;
        Clock* clock_;
        void (*exitHook_)(int);
        bool walkStack_;
    };
};

// Records every entry it is sent.
class CaptureTarget final : public Target {
public:
    Error Send(const Record& entry) override {
        std::lock_guard l(mu_);
        entries_.push_back(entry);
        return {};
    }
    std::vector<Record> Entries() const {
        std::lock_guard l(mu_);
        return entries_;
    }
    std::vector<log::Entry> LogEntries() const {
        std::vector<log::Entry> out;
        for (const auto& r : Entries()) {
            if (auto* e = std::get_if<log::Entry>(&r)) out.push_back(*e);
        }
        return out;
    }
    std::vector<std::string> JSON() const {
        std::vector<std::string> out;
        for (const auto& r : Entries()) out.push_back(RecordJSON(r));
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<Record> entries_;
};

// Captures what is written to std::cout while it lives.
class CaptureStdout {
public:
    CaptureStdout() : saved_(std::cout.rdbuf(buf_.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(saved_); }
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    std::string str() const { return buf_.str(); }

private:
    std::ostringstream buf_;
    std::streambuf* saved_;
};

}  // namespace vorex::logger
