// Colour and cursor functions of the console messages.
//
// The console counts as a terminal when both standard output and standard
// error are terminals (decided once, on first use). On a terminal the colour
// functions wrap a text in select-graphic-rendition sequences; elsewhere they
// return it unchanged, so logs written to files and pipes stay plain.
//
// Thread safety: safe from any task.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vorex::logger {

bool IsTerminal();

// `text` with the given SGR attributes on a terminal; unchanged elsewhere.
std::string Colorize(std::initializer_list<int> attrs, std::string_view text);

std::string ColorBold(std::string_view text);   // SGR 1
std::string ColorRed(std::string_view text);    // SGR 31
std::string ColorWhite(std::string_view text);  // SGR 37
std::string ColorBgRed(std::string_view text);  // SGR 41

// The word of the fatal banner, and the banner forms made from it.
inline constexpr std::string_view errorTag = "ERROR";
// The tag in bold white on red, and a space ("ERROR " when not a terminal).
std::string Banner();
// As many spaces as the tag has characters on red, and a space.
std::string EmptyBanner();
// The tag's length plus one.
inline constexpr int bannerWidth = static_cast<int>(errorTag.size()) + 1;

// Cursor control on standard output; the last three write only on a terminal.
// `ansiEscape` writes the escape character followed by `text`.
void ansiEscape(std::string_view text);
void ansiSaveAttributes();
void ansiRestoreAttributes();
void ansiMoveRight(int n);

// `text` without the escape sequences of the colour functions (the escape
// character, then anything up to and including the next "m").
std::string StripANSI(std::string_view text);

}  // namespace vorex::logger
