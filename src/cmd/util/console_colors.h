// The console colour functions of start-up messages, the start-up banner and
// the update notice.
//
// Each function is fixed once by `initConsoleColors`, which process
// initialisation calls after asking whether standard output and standard
// error are both terminals: then a function wraps its text in select-graphic-
// rendition sequences, otherwise it returns the text unchanged. Until then
// they add nothing.
//
// Two forms: called with a text alone, a function colours that text as it
// stands (a percent sign is a character); called with a format and arguments,
// it colours the printf-filled text.
//
// Thread safety: the functions may be called from any task; initConsoleColors
// runs during process initialisation, before other tasks exist (tests call it
// again between their cases).
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "console/format.h"

namespace vorex {

class colorFunc {
public:
    constexpr colorFunc(int a) : attrs_{a, 0}, n_(1) {}  // NOLINT(google-explicit-constructor)
    constexpr colorFunc(int a, int b) : attrs_{a, b}, n_(2) {}

    std::string operator()(std::string_view text) const;
    template <class... A>
        requires(sizeof...(A) > 0)
    std::string operator()(std::string_view format, const A&... args) const {
        return (*this)(std::string_view(console::Sprintf(format, {console::FormatArg(args)...})));
    }

private:
    std::array<int, 2> attrs_;
    size_t n_;
};

inline constexpr colorFunc colorBold{1};
inline constexpr colorFunc colorRed{31};
inline constexpr colorFunc colorBlue{34};
inline constexpr colorFunc colorCyanBold{36, 1};
inline constexpr colorFunc colorYellowBold{33, 1};
inline constexpr colorFunc colorBgYellow{43};
inline constexpr colorFunc colorBlack{30};

// Both standard output and standard error are terminals now.
bool consoleIsTerminal();

// Fixes the colour functions: coloured when `isTerminal()` holds.
void initConsoleColors(const std::function<bool()>& isTerminal = consoleIsTerminal);

}  // namespace vorex
