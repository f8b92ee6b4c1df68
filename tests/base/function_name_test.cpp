/*
 * Checks that FunctionName reduces a compiler's function signature to the qualified name.
 */
#include "base/function_name.h"

#include <gtest/gtest.h>

#include <source_location>
#include <string>

namespace vorex {

// Declared outside the unnamed namespace, so no marker for that namespace appears in the expected
// name.
struct FunctionNameProbe {
    static std::string Here(int /*unused*/, const std::string& /*unused*/) {
        return FunctionName(std::source_location::current().function_name());
    }
};

namespace {

TEST(FunctionName, OfACallSiteInTheRuntime) {
    EXPECT_EQ(FunctionNameProbe::Here(1, "x"), "vorex::FunctionNameProbe::Here");
    EXPECT_EQ(FunctionName("void vorex::lokra::drlocker::Lock(std::source_location)"), "vorex::lokra::drlocker::Lock");
}

}  // namespace
}  // namespace vorex
