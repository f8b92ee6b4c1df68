// The object layer's small helpers now live on the floors below: slash-path
// joining in base/strings.h, digests in base/hash.h, UUIDs in base/random.h,
// the ETag pattern in cmd/util/etag.h. This header gathers them for code
// not yet moved to the direct includes.
#pragma once

#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "cmd/util/etag.h"
