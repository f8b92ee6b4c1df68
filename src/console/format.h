// Printf-style formatting with the verbs our message texts are written in.
//
// Message formats across the system use %s and %v (plain text), %d (decimal),
// %q (double-quoted with escapes), %t (boolean), %x (hexadecimal) and %%; the
// usual flags ('-', '+', ' ', '0', '#'), width and precision are honoured.
// A missing argument prints "%!v(MISSING)", surplus arguments are listed at
// the end as "%!(EXTRA type=value, ...)", and a verb that does not fit its
// argument prints "%!d(string=abc)", so a wrong format is visible rather than
// fatal.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vorex {
class Error;
}

namespace vorex::console {

// One argument of Sprintf. Made implicitly from texts, numbers, booleans and
// errors (an error prints as its text).
class FormatArg {
public:
    FormatArg(std::string_view s) : v_(std::string(s)) {}      // NOLINT(google-explicit-constructor)
    FormatArg(const std::string& s) : v_(s) {}                 // NOLINT(google-explicit-constructor)
    FormatArg(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT(google-explicit-constructor)
    FormatArg(bool b) : v_(b) {}                               // NOLINT(google-explicit-constructor)
    FormatArg(double d) : v_(d) {}                             // NOLINT(google-explicit-constructor)
    FormatArg(float d) : v_(static_cast<double>(d)) {}         // NOLINT(google-explicit-constructor)
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
        FormatArg(I i) {  // NOLINT(google-explicit-constructor)
        if constexpr (std::is_signed_v<I>) {
            v_ = static_cast<int64_t>(i);
        } else {
            v_ = static_cast<uint64_t>(i);
        }
    }
    FormatArg(const Error& err);  // NOLINT(google-explicit-constructor)

    using Variant = std::variant<std::string, int64_t, uint64_t, double, bool>;
    const Variant& value() const { return v_; }

private:
    Variant v_;
};

// The format filled with the arguments.
std::string Sprintf(std::string_view format, std::span<const FormatArg> args);
inline std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args) {
    return Sprintf(format, std::span<const FormatArg>(args.begin(), args.size()));
}

// The %q form: vorex::quote.
std::string Quote(std::string_view s);

}  // namespace vorex::console
