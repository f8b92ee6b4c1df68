// Process initialisation of the server package.
//
// `processInit()` is called first in every main: it does what each subsystem
// needs done once per process (error tables, flag defaults, local address
// sets, the CPU and memory samplers). Nothing else starts threads or touches
// the system before it. Tests call `processInitForTests()`, which does the
// same but starts no background samplers.
//
// Thread safety: call once, from main, before any other thread exists.
#pragma once

namespace vorex {

void processInit();
void processInitForTests();

}  // namespace vorex
