// Error values: the one error type of vorex.
//
// An `Error` is a cheap, copyable handle to an immutable error object; an
// empty handle means "no error". Fixed error values are made once and compared
// by identity (`err == errDiskNotFound`); typed errors derive from `ErrorBase`
// and are recognised with `err.As<T>()`. Errors may wrap another error
// (`Unwrap`), so a fixed value can be found inside, say, an operating-system
// path error with `Is(err, errX)`.
//
// Thread safety: an `Error` is immutable and safe to share between threads.
#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorex {

class Error;

// Base of every error object. Subclasses are immutable after construction.
class ErrorBase {
public:
    virtual ~ErrorBase() = default;
    // The error's text.
    virtual std::string Message() const = 0;
    // The error this one wraps, or an empty Error.
    virtual Error Unwrap() const;
    // The error's kind, used when an error crosses to another node: a short
    // stable name ("error" for plain text errors).
    virtual std::string_view Kind() const { return "error"; }
};

template <class T>
concept ErrorType = std::derived_from<std::remove_cvref_t<T>, ErrorBase>;

class [[nodiscard]] Error {
public:
    Error() = default;
    // Any typed error converts implicitly, so `return BucketNotFound(b);` works.
    template <ErrorType T>
    Error(T&& e)  // NOLINT(google-explicit-constructor)
        : p_(std::make_shared<const std::remove_cvref_t<T>>(std::forward<T>(e))) {}
    explicit Error(std::shared_ptr<const ErrorBase> p) : p_(std::move(p)) {}

    // A plain error with a fixed text. Each call makes a distinct value.
    static Error New(std::string message);

    explicit operator bool() const { return p_ != nullptr; }
    // The text; empty when there is no error.
    std::string Message() const { return p_ ? p_->Message() : std::string(); }
    Error Unwrap() const;
    std::string_view Kind() const { return p_ ? p_->Kind() : std::string_view(); }

    // This error, or the first one it wraps, as a T; null when none is.
    template <class T>
    const T* As() const;

    // Identity: the same error object (or both empty).
    friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

    const ErrorBase* get() const { return p_.get(); }

private:
    std::shared_ptr<const ErrorBase> p_;
};

// True when `err` is `target` or wraps it (identity at every level).
bool Is(const Error& err, const Error& target);

template <class T>
const T* Error::As() const {
    for (Error e = *this; e; e = e.Unwrap()) {
        if (auto* t = dynamic_cast<const T*>(e.get())) return t;
    }
    return nullptr;
}

// An error with a fixed text and nothing else.
class TextError : public ErrorBase {
public:
    explicit TextError(std::string message) : message_(std::move(message)) {}
    std::string Message() const override { return message_; }

private:
    std::string message_;
};

// An error that adds context in front of another one's text ("ctx: inner")
// and keeps the inner error reachable through Unwrap.
class WrappedError : public ErrorBase {
public:
    WrappedError(std::string context, Error inner) : context_(std::move(context)), inner_(std::move(inner)) {}
    std::string Message() const override;
    Error Unwrap() const override { return inner_; }

private:
    std::string context_;
    Error inner_;
};

Error Wrap(std::string context, Error inner);

// An operating-system failure: the operation, the path it acted on and errno.
// Its text has the familiar form "open /a/b: No such file or directory".
class SysError : public ErrorBase {
public:
    SysError(std::string op, std::string path, int err)
        : Op(std::move(op)), Path(std::move(path)), Errno(err) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "syserror"; }

    const std::string Op;
    const std::string Path;
    const int Errno;
};

// The errno inside `err` (at any wrapping depth), or 0.
int errnoOf(const Error& err);

// Thrown for a condition that must never happen, after it has been logged;
// caught by the critical-error guard at the top of the request chain.
class CriticalError : public std::exception {
public:
    explicit CriticalError(Error err) : err_(std::move(err)), what_(err_.Message()) {}
    const char* what() const noexcept override { return what_.c_str(); }
    const Error& err() const { return err_; }

private:
    Error err_;
    std::string what_;
};

// Drops an error on purpose. `reason` documents why it is safe to ignore.
inline void ignoreError(const Error& /*err*/, const char* /*reason*/) {}

}  // namespace vorex
