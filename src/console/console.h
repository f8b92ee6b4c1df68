// The console printer: formatted messages on standard output or standard
// error, with the program name as prefix for the tagged kinds and a colour
// per message kind when the stream is a terminal (plain text otherwise).
//
// Message kinds and their colours (ANSI select-graphic-rendition codes):
//   "Debug" 37;2;3   "Fatal" 31;3;1   "Error" 33;3   "Info" 32;1
//   "Print" none     "PrintB" 34;1    "PrintC" 32;1
//
// Thread safety: every print holds `consoleLock` of its printer from start
// to end, so prints from different threads never interleave. The logger's
// informational and start-up messages go through `consolePrint`.
#pragma once

#include <iosfwd>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/format.h"

namespace vorex::console {

// Text attributes of one message kind.
struct Color {
    std::vector<int> attrs;

    // `text` wrapped in the escape sequences that switch the attributes on
    // and reset them; `text` unchanged when there are no attributes.
    std::string Wrap(std::string_view text) const;
};

// The colour of a message kind; the plain colour for an unknown kind.
const Color& ColorOf(std::string_view kind);

// The two standard streams, whether each is a terminal, and the program name.
struct Streams {
    std::ostream* out = nullptr;
    bool outIsTerminal = false;
    std::ostream* err = nullptr;
    bool errIsTerminal = false;
    std::string programName;
};

// The process's real streams: std::cout and std::cerr, terminals as isatty
// says, the program name from the first process argument.
Streams StandardStreams();

class Printer {
public:
    explicit Printer(Streams streams);
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // One message of `kind` in `color`: "Debug", "Error" and "Fatal" go to
    // standard error with "<program>: <DEBUG> " or "<program>: <ERROR> " in
    // front, "Info" to standard output with "<program>: " in front; these four
    // print nothing without arguments. Every other kind prints the bare
    // message on standard output, and without arguments the format exactly as
    // it stands. No line break is added. Write failures are ignored.
    void Printf(std::string_view kind, const Color& color, std::string_view format,
                std::span<const FormatArg> args);

private:
    std::mutex consoleLock;
    const Streams streams_;
    // Guarded by consoleLock: where the untagged kinds print; standard output
    // except while a Debug/Error/Fatal print has switched it to standard error.
    std::ostream* colorOutput_;
};

// The printer of the process, on the standard streams (made on first use).
Printer& StandardPrinter();

// The printer's Printf on the process's printer.
void consolePrintfArgs(std::string_view kind, const Color& color, std::string_view format,
                       std::span<const FormatArg> args);

template <class... A>
void consolePrintf(std::string_view kind, const Color& color, std::string_view format, const A&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
    consolePrintfArgs(kind, color, format, std::span<const FormatArg>(list, sizeof...(A)));
}

// A "Print" message in the "Print" colour.
template <class... A>
void consolePrint(std::string_view format, const A&... args) {
    consolePrintf("Print", ColorOf("Print"), format, args...);
}

}  // namespace vorex::console
