// The mapping of the errors of the layers below the handlers to rows of the
// API error table (defined in api_error_mapping.cpp).
//
// Thread safety: stateless; safe from any task.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "cmd/response/api_errors.h"

namespace vorex {

// ---- internal errors to rows ------------------------------------------------------

// The row number for an error of a layer below the handlers: 0 for no error;
// the row of a fixed value (compared by identity) or of an error kind
// (`Kind()` of the error itself, so a kind that arrived from another node
// counts too); IncompleteBody for the "request declared a Content-Length of
// D but only wrote W bytes" text with D > W; otherwise InternalError, after
// logging the error with the request's log context. Never fails.
APIErrorCode toAPIErrorCode(const Context& ctx, const Error& err);

// The row for `err`: apiErrorNone for no error, else the row of
// toAPIErrorCode. Where that is InternalError and the error is the answer of
// another cluster of the federation (an s3client::ErrorResponse), its code,
// message and status are passed through unchanged.
APIError toAPIError(const Context& ctx, const Error& err);

}  // namespace vorex
