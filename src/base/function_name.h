// The qualified name of a function from the signature the compiler spells in
// std::source_location::function_name(), for call-site texts in logs and
// lock sources.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace vorex {

// "void vorex::serverMain(vorex::cli::Context&)" gives "vorex::serverMain":
// the return type, the parameter list, trailing qualifiers and the
// "[with T = ...]" suffix are removed.
std::string FunctionName(std::string_view signature);

}  // namespace vorex
