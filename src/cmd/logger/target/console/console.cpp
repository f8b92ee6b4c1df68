/*
 * Renders log entries for standard output. Send first narrows the record to a log entry, then
 * chooses between the JSON form and entryText, which builds the header lines, message, tags and
 * stack frames as separate strings and joins them at the end. Optional fields carry their own
 * leading newline, so an empty one leaves no blank line behind.
 */
#include "cmd/logger/target/console/console.h"

#include <time.h>

#include <iostream>

#include "base/strings.h"
#include "cmd/logger/color.h"
#include "cmd/logger/escape.h"
#include "cmd/logger/logger.h"
#include "console/format.h"

namespace vorex::logger::target::console {

namespace {

// "15:04:05 MST 01/02/2006" in the local zone.
std::string localTimeText(Time t) {
    time_t secs = static_cast<time_t>(t.Unix());
    struct tm tm {};
    // The reentrant form fills a local struct, so tasks printing at the same time do not share a
    // result buffer.
    localtime_r(&secs, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%H:%M:%S %Z %m/%d/%Y", &tm);
    return std::string(buf, n);
}

}  // namespace

std::string entryText(const log::Entry& e, Time printed) {
    std::string apiLine = "API: ";
    if (e.API) {
        apiLine += escapeControl(e.API->Name) + "(";
        if (e.API->Args) {
            if (!e.API->Args->Bucket.empty()) apiLine += "bucket=" + escapeControl(e.API->Args->Bucket);
            if (!e.API->Args->Object.empty()) apiLine += ", object=" + escapeControl(e.API->Args->Object);
        }
        apiLine += ")";
    } else {
        apiLine += "()";
    }

    std::string timeLine = "Time: " + localTimeText(printed);
    std::string deployment = e.DeploymentID.empty() ? "" : "\nDeploymentID: " + escapeControl(e.DeploymentID);
    std::string requestID = e.RequestID.empty() ? "" : "\nRequestID: " + escapeControl(e.RequestID);
    std::string remoteHost = e.RemoteHost.empty() ? "" : "\nRemoteHost: " + escapeControl(e.RemoteHost);
    std::string userAgent = e.UserAgent.empty() ? "" : "\nUserAgent: " + escapeControl(e.UserAgent);

    std::string message;
    std::string tags;
    std::string frames;
    if (e.Trace) {
        // Escaping comes before colouring, so the colour codes are added around text that has
        // already been escaped.
        message = ColorBold(ColorRed(escapeControl(e.Trace->Message)));
        std::vector<std::string> kvs;
        for (const auto& [k, v] : e.Trace->Variables) {
            if (!v.empty()) kvs.push_back(escapeControl(k) + "=" + escapeControl(v));
        }
        if (!e.Trace->Variables.empty()) tags = "\n       " + Join(kvs, ", ");
        std::vector<std::string> lines;
        size_t n = e.Trace->Source.size();
        for (size_t i = 0; i < n; ++i) {
            // Frames are numbered downwards: with three sources the first line is labelled 3 and
            // the last 1, right-aligned to eight columns.
            lines.push_back(vorex::console::Sprintf("%8v: %s", {n - i, escapeControl(e.Trace->Source[i])}));
        }
        frames = Join(lines, "\n");
    }

    return "\n" + apiLine + "\n" + timeLine + deployment + requestID + remoteHost + userAgent +
           "\nError: " + message + tags + "\n" + frames;
}

Error Target::Send(const Record& entry) {
    const auto* e = std::get_if<log::Entry>(&entry);
    // get_if gives null when the record holds an audit entry, which is how the wrong kind is
    // detected.
    if (!e) return Error::New("Uexpected log entry structure " + RecordDetail(entry));
    std::string text = IsJSON() ? log::ToJSON(*e) : entryText(*e, clock_->Now());
    // The newline joins the text before the write, so entry and line end go out together.
    text += "\n";
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    return {};
}

std::shared_ptr<Target> New() {
    return std::make_shared<Target>();
}

}  // namespace vorex::logger::target::console
