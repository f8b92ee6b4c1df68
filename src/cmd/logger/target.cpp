/*
 * Turns a record into text by visiting the entry it holds, so each alternative of Record needs a
 * ToJSON overload to compile.
 */
#include "cmd/logger/target.h"

namespace vorex::logger {

std::string RecordJSON(const Record& entry) {
    return std::visit([](const auto& e) { return ToJSON(e); }, entry);
}

std::string RecordDetail(const Record& entry) {
    const char* kind = std::holds_alternative<log::Entry>(entry) ? "log.Entry" : "audit.Entry";
    return kind + RecordJSON(entry);
}

}  // namespace vorex::logger
