// Call traces of log entries: the frame text of a call site with the build's
// path prefixes trimmed (cmd/logger/logger.h's Init fills the prefixes).
//
// Thread safety: every function may be called from any task at any time.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace vorex::logger {

// The file name with every trim prefix removed that it starts with, in list order.
std::string trimTrace(std::string_view file);
// The qualified name of a function from its signature as the compiler spells
// it: "void vorex::serverMain(vorex::cli::Context&)" gives "vorex::serverMain".
std::string functionName(std::string_view signature);
// The frame text "file:line:function()" of a call site, file name trimmed.
std::string getSource(const std::source_location& loc);
// The call trace of a call site, innermost frame first.
std::vector<std::string> getTrace(const std::source_location& loc);

}  // namespace vorex::logger
