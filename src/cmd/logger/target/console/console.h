// The console log target: prints every error entry on standard output, as a
// JSON line in JSON mode and as a multi-line text otherwise.
//
// Namespace `vorex::logger::target::console`.
//
// Thread safety: `Send` may be called from any task; each entry's text goes
// out with one write, so entries of different tasks do not interleave.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "cmd/logger/target.h"

namespace vorex::logger::target::console {

class Target final : public logger::Target {
public:
    // `clock` gives the time of printing shown on the "Time:" line.
    explicit Target(Clock& clock = realClock()) : clock_(&clock) {}

    // Prints a log entry. Any other record prints nothing and gives the error
    // "Uexpected log entry structure " followed by the record's detailed form.
    Error Send(const Record& entry) override;

private:
    Clock* clock_;
};

std::shared_ptr<Target> New();

// The multi-line text of an entry (without the trailing newline that Send
// adds), "Time:" showing `printed` in the server's local zone.
std::string entryText(const log::Entry& e, Time printed);

}  // namespace vorex::logger::target::console
