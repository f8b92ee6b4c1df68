// Test entry for the server package: the process initialisation that starts
// no background samplers, then the tests.
#include <gtest/gtest.h>

#include "cmd/process_init.h"

int main(int argc, char** argv) {
    vorex::processInitForTests();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
