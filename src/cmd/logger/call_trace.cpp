#include "cmd/logger/call_trace.h"

#include "base/strings.h"
#include "cmd/logger/state.h"

namespace vorex::logger {

std::string trimTrace(std::string_view file) {
    auto prefixes = state().trimPrefixes.load();
    std::string_view name = file;
    for (const auto& p : *prefixes) {
        if (HasPrefix(name, p)) name.remove_prefix(p.size());
    }
    return std::string(name);
}

std::string functionName(std::string_view sig) {
    // Template arguments the compiler appends: "f(T) [with T = int]".
    if (size_t with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
    // Qualifiers after the parameter list.
    for (bool again = true; again;) {
        again = false;
        for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
            if (HasSuffix(sig, q)) {
                sig.remove_suffix(q.size());
                again = true;
            }
        }
    }
    // The parameter list: the parenthesis that matches the final one.
    if (HasSuffix(sig, ")")) {
        int depth = 0;
        for (size_t i = sig.size(); i-- > 0;) {
            if (sig[i] == ')') {
                ++depth;
            } else if (sig[i] == '(' && --depth == 0) {
                sig = sig.substr(0, i);
                break;
            }
        }
    }
    // The return type: everything up to the last blank outside brackets.
    size_t end = sig.size();
    if (size_t op = sig.rfind("operator"); op != std::string_view::npos) end = op;
    int depth = 0;
    for (size_t i = end; i-- > 0;) {
        char c = sig[i];
        if (c == '>' || c == ')' || c == ']') {
            ++depth;
        } else if ((c == '<' || c == '(' || c == '[') && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            return std::string(sig.substr(i + 1));
        }
    }
    return std::string(sig);
}

std::string getSource(const std::source_location& loc) {
    if (loc.file_name() == nullptr || *loc.file_name() == '\0') return "";
    return trimTrace(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" +
           functionName(loc.function_name()) + "()";
}

std::vector<std::string> getTrace(const std::source_location& loc) {
    std::vector<std::string> trace;
    if (std::string frame = getSource(loc); !frame.empty()) trace.push_back(std::move(frame));
    return trace;
}

}  // namespace vorex::logger
