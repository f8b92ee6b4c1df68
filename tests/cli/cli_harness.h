// Test harness for the command-line framework: captures the application's
// output, the framework's error stream and the exit code. ExitHook throws
// ProcessExit so that, as in a real process, nothing runs after an exit.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace vorex::cli::testing {

struct ProcessExit {
    int code;
};

class Harness {
public:
    Harness() : savedErr_(errorOutput), savedExit_(ExitHook) {
        errorOutput = &err;
        ExitHook = [](int code) { throw ProcessExit{code}; };
    }
    ~Harness() {
        errorOutput = savedErr_;
        ExitHook = savedExit_;
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // An application writing to `out`.
    App NewApp(const std::string& name) {
        App app = cli::NewApp();
        app.Name = name;
        app.HelpName = name;
        app.Writer = &out;
        return app;
    }

    struct Outcome {
        std::string out;
        std::string err;
        int exitCode = 0;      // 0 when the run returned without an error
        std::string returned;  // text of the error Run returned
    };

    // Runs the way a main built on RunAndExitOnError does: an error that Run
    // returns is printed on the error stream and ends with code 1.
    Outcome RunLikeMain(App& app, const std::vector<std::string>& args) {
        Outcome o;
        try {
            Error e = app.Run(args);
            o.returned = e.Message();
            if (e) {
                err << e.Message() << '\n';
                o.exitCode = 1;
            }
        } catch (const ProcessExit& exit) {
            o.exitCode = exit.code;
        }
        o.out = out.str();
        o.err = err.str();
        return o;
    }

    // Calls fn; the exit code it ended with, or nullopt when it returned.
    std::optional<int> ExitOf(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const ProcessExit& exit) {
            return exit.code;
        }
        return std::nullopt;
    }

    std::ostringstream out;
    std::ostringstream err;

private:
    std::ostream* savedErr_;
    std::function<void(int)> savedExit_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace vorex::cli::testing
