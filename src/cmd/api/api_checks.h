// The S3 error row of an object-layer error for the handlers of this area,
// until the full error table lands: one function, so that its callers need no
// change when it is pointed at the full mapping.
//
// Thread safety: stateless; any number of requests at once.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "cmd/api/api_errors.h"

namespace vorex {

// The S3 row of an error of the object layer: the bucket and object errors,
// the quorum errors and a missing drive have rows of their own; any other
// error is logged and answered InternalError. The zero row for no error.
APIError apiErrorOf(const Context& ctx, const Error& err);

}  // namespace vorex
