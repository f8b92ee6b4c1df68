/*
 * Implements error chains: a wrapped error puts its context before the inner text, and Is walks
 * inwards through Unwrap, one level at a time, until an empty error ends the chain.
 */
#include "base/error.h"

#include <cstring>

namespace vorex {

Error ErrorBase::Unwrap() const {
    return Error();
}

Error Error::New(std::string message) {
    return Error(TextError(std::move(message)));
}

Error Error::Unwrap() const {
    return p_ ? p_->Unwrap() : Error();
}

bool Is(const Error& err, const Error& target) {
    // An empty target matches only an empty err; the loop below could never match it.
    if (!target) return !err;
    for (Error e = err; e; e = e.Unwrap()) {
        if (e == target) return true;
    }
    return false;
}

std::string WrappedError::Message() const {
    return context_ + ": " + inner_.Message();
}

Error Wrap(std::string context, Error inner) {
    // Wrapping no error gives no error, so a result can be wrapped without checking it first.
    if (!inner) return Error();
    return Error(WrappedError(std::move(context), std::move(inner)));
}

std::string SysError::Message() const {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(Errno, buf, sizeof buf);
    std::string msg = Op;
    if (!Path.empty()) {
        msg += ' ';
        msg += Path;
    }
    msg += ": ";
    msg += text;
    return msg;
}

int errnoOf(const Error& err) {
    if (auto* s = err.As<SysError>()) return s->Errno;
    return 0;
}

}  // namespace vorex
