// Log text from outside input (object names, user agents, error texts) is
// written through escapeControl, so that a line feed or a terminal escape in
// it can neither start a forged log line nor repaint the console.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace vorex::logger {

// `s` with every control character (below 0x20, and 0x7f) written as an
// escape: "\n", "\r", "\t", or "\x" and two hex digits. Other bytes, UTF-8
// included, stay as they are.
std::string escapeControl(std::string_view s);

}  // namespace vorex::logger
