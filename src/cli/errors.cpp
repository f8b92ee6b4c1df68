// Exit errors, multi-errors, actions and the process exit path.
#include <cstdlib>
#include <iostream>

#include "cli/cli.h"

namespace vorex::cli {

// Held as a pointer so that the stream can be swapped; both error handlers here write to it.
std::ostream* errorOutput = &std::cerr;
// Ends the process by default. A replacement may return, so code that calls the hook has to be
// ready to carry on.
std::function<void(int)> ExitHook = [](int code) { std::exit(code); };

const Error invalidActionError = NewExitError(
    "ERROR invalid Action type. Must be an action on the context that returns an Error, "
    "`[](cli::Context&) -> Error`, or one that returns nothing, `[](cli::Context&) {}`.  "
    "This is an error in the application.  Please contact the distributor of this application if this is not "
    "you.  See the command-line framework's change notes on action signatures.",
    2);

Error NewExitError(std::string message, int exitCode) {
    return ExitError(std::move(message), exitCode);
}

Error NewMultiError(std::vector<Error> errors) {
    return MultiError(std::move(errors));
}

std::string MultiError::Message() const {
    std::string out;
    for (size_t i = 0; i < Errors.size(); ++i) {
        if (i) out += '\n';
        out += Errors[i].Message();
    }
    return out;
}

// Exits only for errors that carry an exit code and for multi-errors. A null or plain error falls
// through without output and is left to the caller.
void HandleExitCoder(const Error& err) {
    if (!err) return;
    if (auto* exit = dynamic_cast<const ExitCoder*>(err.get())) {
        std::string text = err.Message();
        // An empty message prints nothing, yet the exit code still takes effect.
        if (!text.empty()) {
            if (auto* f = dynamic_cast<const ErrorFormatter*>(err.get())) text = f->Format();
            *errorOutput << text << '\n' << std::flush;
        }
        ExitHook(exit->ExitCode());
        return;
    }
    if (auto* multi = dynamic_cast<const MultiError*>(err.get())) {
        int code = handleMultiError(*multi);
        ExitHook(code);
    }
}

// Prints the errors in order and returns the last code found, or 1 if none has one: exit codes 3
// and 5 give 5. A nested multi-error is flattened, and its result replaces the code so far.
int handleMultiError(const MultiError& multi) {
    int code = 1;
    for (const auto& e : multi.Errors) {
        if (auto* nested = dynamic_cast<const MultiError*>(e.get())) {
            code = handleMultiError(*nested);
            continue;
        }
        *errorOutput << e.Message() << '\n' << std::flush;
        if (auto* exit = dynamic_cast<const ExitCoder*>(e.get())) code = exit->ExitCode();
    }
    return code;
}

bool Action::IsSet() const {
    // The variant can hold a function object that is itself empty, which counts as not set.
    if (auto* f = std::get_if<ActionFunc>(&fn_)) return static_cast<bool>(*f);
    if (auto* f = std::get_if<std::function<void(Context&)>>(&fn_)) return static_cast<bool>(*f);
    return false;
}

// Calls whichever signature the action holds; a function returning nothing counts as success, and
// an empty one ends in invalidActionError.
Error HandleAction(const Action& action, Context& ctx) {
    if (auto* f = std::get_if<ActionFunc>(&action.fn_); f && *f) return (*f)(ctx);
    if (auto* f = std::get_if<std::function<void(Context&)>>(&action.fn_); f && *f) {
        (*f)(ctx);
        return Error();
    }
    return invalidActionError;
}

}  // namespace vorex::cli
