/*
 * Decides whether the output is a terminal and builds the colour and cursor sequences that depend
 * on it. The answer is kept in the shared State; Colorize and the cursor helpers that sit on
 * ansiEscape consult it on each call, so elsewhere they yield plain text or write nothing.
 * StripANSI takes colouring out of a text whatever the terminal.
 */
#include "cmd/logger/color.h"

#include <unistd.h>

#include <iostream>

#include "cmd/logger/state.h"
#include "console/console.h"

namespace vorex::logger {

bool State::isTerminal() {
    // A negative value means not probed yet. Two first callers may both probe, and each then
    // stores its own result.
    int t = terminal_.load(std::memory_order_acquire);
    if (t < 0) {
        t = (::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1) ? 1 : 0;
        terminal_.store(t, std::memory_order_release);
    }
    return t == 1;
}

bool IsTerminal() {
    return state().isTerminal();
}

std::string Colorize(std::initializer_list<int> attrs, std::string_view text) {
    if (!IsTerminal()) return std::string(text);
    return console::Color{std::vector<int>(attrs)}.Wrap(text);
}

std::string ColorBold(std::string_view text) {
    return Colorize({1}, text);
}
std::string ColorRed(std::string_view text) {
    return Colorize({31}, text);
}
std::string ColorWhite(std::string_view text) {
    return Colorize({37}, text);
}
std::string ColorBgRed(std::string_view text) {
    return Colorize({41}, text);
}

std::string Banner() {
    return ColorBgRed(ColorWhite(ColorBold(errorTag))) + " ";
}

std::string EmptyBanner() {
    return ColorBgRed(std::string(errorTag.size(), ' ')) + " ";
}

void ansiEscape(std::string_view text) {
    std::string out = "\x1b";
    out += text;
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
}

void ansiSaveAttributes() {
    if (IsTerminal()) ansiEscape("7");
}

void ansiRestoreAttributes() {
    if (IsTerminal()) ansiEscape("8");
}

void ansiMoveRight(int n) {
    if (IsTerminal()) ansiEscape("[" + std::to_string(n) + "C");
}

std::string StripANSI(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x1b') {
            size_t m = text.find('m', i + 1);
            // An escape with no later "m" is copied as it stands; "\x1b[31mhi\x1b[0m" comes out as
            // "hi".
            if (m != std::string_view::npos) {
                i = m + 1;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

}  // namespace vorex::logger
