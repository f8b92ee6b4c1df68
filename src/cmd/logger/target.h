// Log and audit targets: where entries go once built.
//
// A target receives records of either kind: error log entries (the log
// targets) and audit entries (the audit targets). The two process-wide target
// lists are appended to during start-up only (`AddTarget`, `AddAuditTarget`
// in cmd/logger/logger.h) and read without locks afterwards.
//
// Thread safety: `Send` is called from any task at any time and must never
// wait on the network.
#pragma once

#include <string>
#include <variant>

#include "base/error.h"
#include "cmd/logger/message/audit/entry.h"
#include "cmd/logger/message/log/entry.h"

namespace vorex::logger {

// An entry of any record type a target may be given.
using Record = std::variant<log::Entry, audit::Entry>;

class Target {
public:
    virtual ~Target() = default;
    // Takes the entry on its way; an error says it was not taken (results
    // are ignored by the loggers, never shown to the code that logged).
    [[nodiscard]] virtual Error Send(const Record& entry) = 0;
};

// The record's JSON text (no trailing newline).
std::string RecordJSON(const Record& entry);
// The record in a detailed form that names its kind and fields, for errors
// about records a target cannot take: `audit.Entry{"version":"1",...}`.
std::string RecordDetail(const Record& entry);

}  // namespace vorex::logger
