// The fixed errors of the erasure-set engine's metadata handling.
//
// The quorum failures `errReadQuorum` and `errWriteQuorum` are shared with
// the rest of the object layer and live in objectlayer/object_api_errors.h.
//
// Thread safety: immutable values; safe from any thread.
#pragma once

#include "base/error.h"
#include "cmd/objectlayer/object_api_errors.h"

namespace vorex {

// A checksum entry of xl.json names an algorithm the server does not know;
// the whole copy is unreadable.
inline const Error errBitrotAlgoInvalid = Error::New("bit-rot hash algorithm is invalid");

}  // namespace vorex
