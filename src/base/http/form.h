// URL-encoded request forms: the fields of an
// "application/x-www-form-urlencoded" body followed by the URL's query
// parameters, as one set of values (Get gives a name's first value, so a
// body field wins over a query parameter of the same name).
//
// The body is read whole, so its size is bounded by the caller: a longer
// body is refused before its fields are looked at.
//
// Thread safety: works on the one request it is given.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/result.h"
#include "base/url.h"

namespace vorex::http {

// A form body longer than the caller's bound.
inline const Error ErrFormBodyTooLarge = Error::New("http: form body too large");

// The body's fields (only for POST, PUT and PATCH with that content type;
// the body is consumed then) and the query's parameters. Errors:
// ErrFormBodyTooLarge, the body's read error, the first malformed pair of
// either part.
Result<Values> ParseForm(Request& r, int64_t maxBodyBytes);

}  // namespace vorex::http
