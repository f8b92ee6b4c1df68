// Moved to cmd/storage/bitrot_algorithm.h, the drive's floor (the drive
// verifies files with it); kept for code not yet switched to the new place.
#pragma once

#include "cmd/storage/bitrot_algorithm.h"
