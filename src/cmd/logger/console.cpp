// Console messages: the three kinds and their three presentations.
#include <iostream>
#include <variant>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "cmd/logger/call_trace.h"
#include "cmd/logger/color.h"
#include "cmd/logger/console.h"
#include "cmd/logger/escape.h"
#include "cmd/logger/message/log/entry.h"
#include "cmd/logger/state.h"
#include "console/console.h"

namespace vorex::logger {

namespace {

using Args = std::span<const console::FormatArg>;

// The console printer leaves a format without arguments as it stands; the
// JSON presentation does the same, so a percent sign prints alike in both.
std::string fill(std::string_view format, Args args) {
    return args.empty() ? std::string(format) : console::Sprintf(format, args);
}

// Flushing here also sends out the cursor sequences that ansiEscape left in the same stream
// buffer, in the order they were written.
void writeOut(std::string_view text) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
}

void writeJSONLine(const log::Entry& e) {
    writeOut(ToJSON(e) + "\n");
}

// A console message kind.
class Console {
public:
    virtual ~Console() = default;
    virtual void json(std::string_view format, Args args) const = 0;
    virtual void quiet(std::string_view format, Args args) const = 0;
    virtual void pretty(std::string_view format, Args args) const = 0;
};

class infoMsg final : public Console {
public:
    void json(std::string_view format, Args args) const override {
        log::Entry e;
        e.Level = "INFO";
        e.Time = FormatRFC3339Nano(state().clock().Now());
        e.Message = fill(format, args);
        writeJSONLine(e);
    }
    void quiet(std::string_view format, Args args) const override {
        console::consolePrintfArgs("Print", console::ColorOf("Print"), format, args);
    }
    void pretty(std::string_view format, Args args) const override { quiet(format, args); }
};

class startUpMsg final : public Console {
public:
    void json(std::string_view, Args) const override {}
    void quiet(std::string_view, Args) const override {}
    void pretty(std::string_view format, Args args) const override {
        console::consolePrintfArgs("Print", console::ColorOf("Print"), format, args);
    }
};

class fatalMsg final : public Console {
public:
    // The place is handed in because a location taken inside this class would name the logger
    // instead of the code that failed.
    explicit fatalMsg(std::source_location caller) : caller_(caller) {}

    void json(std::string_view format, Args args) const override {
        log::Entry e;
        e.Level = "FATAL";
        e.Time = FormatRFC3339Nano(state().clock().Now());
        // The trace holds the call site alone; no stack is walked for a fatal message.
        e.Trace = log::Trace{fill(format, args), {getSource(caller_)}, {}};
        writeJSONLine(e);
        state().exit(1);
    }
    void quiet(std::string_view format, Args args) const override { pretty(format, args); }
    void pretty(std::string_view format, Args args) const override {
        // Each line after the banner, up to the first empty one: on a terminal the
        // cursor goes back over the painted banner, elsewhere the text follows it.
        auto lines = Split(fill(format, args), "\n");
        // Text after an empty line is dropped: "a\nb\n\nc" prints a and b, and a text that starts
        // with a line feed prints nothing.
        for (size_t i = 0; i < lines.size() && !lines[i].empty(); ++i) {
            // On a terminal the banner fills columns 1 to 6, the cursor returns to column 1 and
            // moves 6 right, so the line starts at column 7. Elsewhere the cursor calls do nothing
            // and the output is "ERROR " followed by the line.
            ansiSaveAttributes();
            writeOut(i == 0 ? Banner() : EmptyBanner());
            ansiRestoreAttributes();
            ansiMoveRight(bannerWidth);
            writeOut(lines[i] + "\n");
        }
        state().exit(1);
    }

private:
    std::source_location caller_;
};

void consoleLog(const Console& c, std::string_view format, Args args) {
    // JSON is tested first because EnableJSON sets the quiet flag as well.
    if (state().json) {
        // Only the format is stripped of colours; fatal hands over its finished text as the
        // format, so that is stripped whole.
        c.json(StripANSI(format), args);
    } else if (state().quiet) {
        c.quiet(format, args);
    } else {
        c.pretty(format, args);
    }
}

}  // namespace

void infoArgs(std::string_view format, Args args) {
    // The format is the program's own; texts filled into it may come from outside.
    std::vector<console::FormatArg> safe;
    safe.reserve(args.size());
    for (const auto& a : args) {
        // Only string arguments are escaped; the other kinds pass unchanged. The line feed added
        // below belongs to the format and so stays a real one.
        const auto* text = std::get_if<std::string>(&a.value());
        safe.push_back(text ? console::FormatArg(escapeControl(*text)) : a);
    }
    consoleLog(infoMsg(), std::string(format) + "\n", safe);
}

void startupMessageArgs(std::string_view format, Args args) {
    consoleLog(startUpMsg(), std::string(format) + "\n", args);
}

void fatal(const Error& err, std::string_view format, Args args, std::source_location loc) {
    std::string text;
    // With format "open %s", argument "x" and error text "denied", the result without a formatter
    // is "open x: denied"; an empty format gives just "denied".
    if (format.empty()) {
        text = err.Message();
    } else if (auto formatter = state().uiErrorFormatter.load(); formatter && *formatter) {
        text = (*formatter)(fill(format, args), err, state().json);
    } else {
        text = fill(format, args) + ": " + err.Message();
    }
    // No arguments go along, so fill leaves the text alone and a percent sign in an error message
    // is not taken for a verb.
    consoleLog(fatalMsg(loc), text, {});
    state().exit(1);
}

}  // namespace vorex::logger
