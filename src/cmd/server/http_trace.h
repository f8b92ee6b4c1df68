// Moved to cmd/util/http_trace.h, below the drive's REST server that traces
// its routes with it; kept for code not yet switched to the new place.
#pragma once

#include "cmd/util/http_trace.h"
