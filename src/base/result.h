// Result<T>: a value or an Error.
//
// Made implicitly from either (`return info;`, `return errX;`,
// `return BucketNotFound(b);`). Reading the value of a failed result is a
// programming error and aborts.
//
// Thread safety: like the T it holds.
#pragma once

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vorex {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
        if (!err_) std::abort();                   // a failed result must carry an error
    }
    template <ErrorType E>
    Result(E&& e) : err_(std::forward<E>(e)) {}  // NOLINT(google-explicit-constructor)
    // Values convertible to T (a string literal for Result<std::string>).
    template <class U>
    requires(std::is_convertible_v<U, T> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> && !ErrorType<U>) Result(U&& v)
        : value_(T(std::forward<U>(v))) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    const Error& err() const { return err_; }

    T& operator*() & { return checked(); }
    const T& operator*() const& { return const_cast<Result*>(this)->checked(); }
    T&& operator*() && { return std::move(checked()); }
    T* operator->() { return &checked(); }
    const T* operator->() const { return &const_cast<Result*>(this)->checked(); }
    T& value() & { return checked(); }
    const T& value() const& { return const_cast<Result*>(this)->checked(); }
    T&& value() && { return std::move(checked()); }
    // The value, or `fallback` on failure.
    T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

private:
    T& checked() {
        if (!value_) std::abort();
        return *value_;
    }
    std::optional<T> value_;
    Error err_;
};

}  // namespace vorex
