/*
 * Wraps text in colour sequences or passes it through, as decided by one process-wide flag that
 * initConsoleColors sets and each colorFunc call reads.
 */
#include "cmd/util/console_colors.h"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "console/console.h"

namespace vorex {

namespace {

std::atomic<bool> colorsOn{false};

}  // namespace

std::string colorFunc::operator()(std::string_view text) const {
    if (!colorsOn.load(std::memory_order_relaxed)) return std::string(text);
    // Only the first n_ attributes count: colorRed stores {31, 0} and passes on just 31.
    return console::Color{std::vector<int>(attrs_.begin(), attrs_.begin() + static_cast<std::ptrdiff_t>(n_))}.Wrap(
        text);
}

bool consoleIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
}

void initConsoleColors(const std::function<bool()>& isTerminal) {
    // An empty function counts as no terminal and turns colours off.
    colorsOn.store(isTerminal && isTerminal(), std::memory_order_relaxed);
}

}  // namespace vorex
