/*
 * Turns a message kind, a colour and a format into one finished string and writes it to standard
 * output or standard error under a lock. Printer::Printf chooses the stream and prefix from the
 * kind, has Sprintf fill in the arguments, and applies Color::Wrap only when the chosen stream is
 * a terminal. The free functions pass everything to one shared Printer, so their callers share its
 * lock.
 */
#include "console/console.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

namespace vorex::console {

namespace {

// Arguments in /proc/self/cmdline end with a zero byte, so reading up to the first one gives
// argument 0. "/opt/bin/vorex" becomes "vorex", "/" stays "/", and an unreadable or empty file
// gives ".".
std::string programNameFromProcess() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg0;
    std::getline(in, arg0, '\0');
    while (arg0.size() > 1 && arg0.back() == '/') arg0.pop_back();
    auto slash = arg0.rfind('/');
    if (slash != std::string::npos && arg0.size() > 1) arg0 = arg0.substr(slash + 1);
    return arg0.empty() ? "." : arg0;
}

}  // namespace

std::string Color::Wrap(std::string_view text) const {
    // For example, attributes 33 and 3 around "x" give ESC[33;3m, then x, then ESC[0m.
    if (attrs.empty()) return std::string(text);
    std::string out = "\x1b[";
    for (size_t i = 0; i < attrs.size(); ++i) {
        if (i) out += ';';
        out += std::to_string(attrs[i]);
    }
    out += 'm';
    out += text;
    out += "\x1b[0m";
    return out;
}

const Color& ColorOf(std::string_view kind) {
    // Static, as is `plain`, so the returned reference stays valid after the call.
    static const std::map<std::string, Color, std::less<>> table = {
        {"Debug", {{37, 2, 3}}}, {"Fatal", {{31, 3, 1}}}, {"Error", {{33, 3}}},  {"Info", {{32, 1}}},
        {"Print", {{}}},         {"PrintB", {{34, 1}}},   {"PrintC", {{32, 1}}},
    };
    static const Color plain;
    auto it = table.find(kind);
    return it == table.end() ? plain : it->second;
}

Streams StandardStreams() {
    Streams s;
    s.out = &std::cout;
    s.outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
    s.err = &std::cerr;
    s.errIsTerminal = ::isatty(STDERR_FILENO) == 1;
    s.programName = programNameFromProcess();
    return s;
}

// colorOutput_ reads the member, not the moved-from parameter. This needs streams_ to stay
// declared before colorOutput_.
Printer::Printer(Streams streams) : streams_(std::move(streams)), colorOutput_(streams_.out) {}

void Printer::Printf(std::string_view kind, const Color& color, std::string_view format,
                     std::span<const FormatArg> args) {
    std::lock_guard<std::mutex> lock(consoleLock);
    auto write = [](std::ostream* os, const std::string& text) {
        if (!os) return;
        os->write(text.data(), static_cast<std::streamsize>(text.size()));
        os->flush();
        os->clear();  // a failed write is ignored, and must not silence later prints
    };
    bool tagged = kind == "Debug" || kind == "Error" || kind == "Fatal";
    if (tagged) {
        if (args.empty()) return;
        // The colour output is standard error for the duration of this print.
        std::ostream* saved = colorOutput_;
        colorOutput_ = streams_.err;
        std::string prefix = streams_.programName + (kind == "Debug" ? ": <DEBUG> " : ": <ERROR> ");
        std::string msg = Sprintf(format, args);
        if (streams_.errIsTerminal) {
            // Prefix and message are wrapped separately but go out in one write.
            write(colorOutput_, color.Wrap(prefix) + color.Wrap(msg));
        } else {
            write(colorOutput_, prefix + msg);
        }
        colorOutput_ = saved;
        return;
    }
    if (kind == "Info") {
        if (args.empty()) return;
        std::string prefix = streams_.programName + ": ";
        std::string msg = Sprintf(format, args);
        if (streams_.outIsTerminal) {
            write(streams_.out, color.Wrap(prefix) + color.Wrap(msg));
        } else {
            write(streams_.out, prefix + msg);
        }
        return;
    }
    std::string msg = args.empty() ? std::string(format) : Sprintf(format, args);
    write(colorOutput_, streams_.outIsTerminal ? color.Wrap(msg) : msg);
}

Printer& StandardPrinter() {
    static Printer printer(StandardStreams());
    return printer;
}

void consolePrintfArgs(std::string_view kind, const Color& color, std::string_view format,
                       std::span<const FormatArg> args) {
    StandardPrinter().Printf(kind, color, format, args);
}

}  // namespace vorex::console
