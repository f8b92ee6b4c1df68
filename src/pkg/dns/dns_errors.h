// The fixed error values of the bucket DNS store of federation.
//
// Thread safety: immutable values, compared by identity.
#pragma once

#include "base/error.h"

namespace vorex::dns {

// A bucket (or a domain) without any record in the store.
inline const Error errNoEntriesFound = Error::New("No entries found for this key");

}  // namespace vorex::dns
