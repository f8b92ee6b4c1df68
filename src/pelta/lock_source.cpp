/*
 * Formats a lock source only when its text is asked for, giving stored text back as it is.
 */
#include "pelta/lock_source.h"

#include <fmt/format.h>

#include "base/function_name.h"

namespace vorex::pelta {

std::string LockSource::String() const {
    if (isText_) return text_;
    std::string_view file = "<unknown>";
    unsigned line = 0;
    std::string function;
    // Without a usable file name the placeholders stay, and the function name is left empty too.
    if (hasLoc_ && loc_.file_name() != nullptr && *loc_.file_name() != '\0') {
        file = loc_.file_name();
        if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
        line = loc_.line();
        function = FunctionName(loc_.function_name());
        // Only a leading match is cut.
        if (!drop_.empty() && function.starts_with(drop_)) function.erase(0, drop_.size());
    }
    return fmt::format("[{}:{}:{}()]", file, line, function);
}

}  // namespace vorex::pelta
