// Call traces of log entries: the frame text of a call site with the build's
// path prefixes trimmed (cmd/logger/logger.h's Init fills the prefixes), and
// the frames that called it, walked on the logging thread's stack.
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
// The call trace of a call site, innermost frame first: the call site, then
// the frames that called it as far as a request or start-up entry point
// (`isTraceStop`). Without debugging information only the call site is known.
std::vector<std::string> getTrace(const std::source_location& loc);

// One frame of the running thread's stack as the stack walker reports it: the
// file as compiled (relative to the tree for our own files), its line and the
// demangled function name. Empty file: nothing is known of the frame.
struct CallFrame {
    std::string file;
    int line = 0;
    std::string function;
};
// The frames of the calling thread, innermost first (the walker's own left out).
std::vector<CallFrame> callerFrames();
// The call trace of `loc` from the frames of the stack it was captured on:
// the call site's own text, then the outer frames above the first one at the
// call site's file and line, skipping frames without a file and those of the
// platform (absolute or "../" paths), up to and including the first entry
// point. When no frame is at the call site, the call site alone.
std::vector<std::string> traceFromFrames(const std::source_location& loc, const std::vector<CallFrame>& frames);
// True for the functions a request or the start-up enters through, where a
// call trace ends.
bool isTraceStop(std::string_view function);

}  // namespace vorex::logger
