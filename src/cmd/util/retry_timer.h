// The retry timer lives in the runtime, where the lock packages reach it too.
#pragma once

#include "base/retry_timer.h"
