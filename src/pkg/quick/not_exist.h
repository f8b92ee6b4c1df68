// The "does not exist" answers of the configuration stores.
#pragma once

#include "base/error.h"

namespace vorex::quick {

// Loading an etcd key that holds no value.
inline const Error errNotExist = Error::New("file does not exist");

// True for errNotExist and for a missing file (ENOENT at any wrapping depth).
bool isNotExist(const Error& err);

}  // namespace vorex::quick
