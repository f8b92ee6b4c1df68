// The logger's console messages: `Info`, `StartupMessage`, `Fatal` and
// `FatalIf` print on standard output in one of three presentations: JSON
// lines (`EnableJSON`), quiet, or pretty. A fatal message ends the process
// with exit code 1. Usually reached through cmd/logger/logger.h.
//
// Thread safety: every function may be called from any task at any time.
#pragma once

#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "console/format.h"

namespace vorex::logger {

// ---- console messages ------------------------------------------------------------------

// A format text together with the place it was written, so that variadic
// console functions can still name their caller.
struct FormatLoc {
    FormatLoc(const char* f, std::source_location l = std::source_location::current())  // NOLINT
        : format(f), loc(l) {}
    FormatLoc(std::string_view f, std::source_location l = std::source_location::current())  // NOLINT
        : format(f), loc(l) {}
    FormatLoc(const std::string& f, std::source_location l = std::source_location::current())  // NOLINT
        : format(f), loc(l) {}
    std::string_view format;
    std::source_location loc;
};

void infoArgs(std::string_view format, std::span<const console::FormatArg> args);
void startupMessageArgs(std::string_view format, std::span<const console::FormatArg> args);
[[noreturn]] void fatal(const Error& err, std::string_view format, std::span<const console::FormatArg> args,
                        std::source_location loc);

// An informational message. Quiet and pretty: the format and arguments on the
// console printer. JSON: an entry with level "INFO" and the text as message.
template <class... A>
void Info(std::string_view format, const A&... args) {
    const console::FormatArg list[] = {console::FormatArg(args)..., console::FormatArg("")};
    infoArgs(format, std::span<const console::FormatArg>(list, sizeof...(A)));
}

// A start-up message: printed in the pretty presentation only.
template <class... A>
void StartupMessage(std::string_view format, const A&... args) {
    const console::FormatArg list[] = {console::FormatArg(args)..., console::FormatArg("")};
    startupMessageArgs(format, std::span<const console::FormatArg>(list, sizeof...(A)));
}

// A fatal message, then the process ends with exit code 1. With a format, the
// text is the UI-error formatter's (format filled in, error, JSON mode); with
// an empty format, the error's text.
template <class... A>
[[noreturn]] void Fatal(const Error& err, FormatLoc format, const A&... args) {
    const console::FormatArg list[] = {console::FormatArg(args)..., console::FormatArg("")};
    fatal(err, format.format, std::span<const console::FormatArg>(list, sizeof...(A)), format.loc);
}

// Fatal when `err` is present; nothing otherwise.
template <class... A>
void FatalIf(const Error& err, FormatLoc format, const A&... args) {
    if (!err) return;
    const console::FormatArg list[] = {console::FormatArg(args)..., console::FormatArg("")};
    fatal(err, format.format, std::span<const console::FormatArg>(list, sizeof...(A)), format.loc);
}

}  // namespace vorex::logger
