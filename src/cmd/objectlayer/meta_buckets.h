// Moved to cmd/storage/meta_buckets.h, the drive's floor; kept for code not yet
// switched to the new place.
#pragma once

#include "cmd/storage/meta_buckets.h"
