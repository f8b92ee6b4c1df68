// Erasure-set layout: turns the drive arguments of the command line into
// sets of one common size.
//
// Every range argument is expanded (pkg/ellipses) in its fixed order, and
// the drives are cut into consecutive runs of the set size: the largest of
// 4, 6, ... 16 that divides the common drive count, or the custom size of
// VOREX_ERASURE_SET_DRIVE_COUNT. The order of the result fixes every drive's
// position in its set, which the drive format records.
//
// Thread safety: pure functions; the environment is read at the time of the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/ellipses/ellipses.h"

namespace vorex {

// The drive counts a set may have, ascending.
inline constexpr uint64_t erasureSetSizes[] = {4, 6, 8, 10, 12, 14, 16};

// Even and between the smallest and the largest entry of erasureSetSizes.
bool isValidSetSize(uint64_t count);

// The parsed argument list.
struct endpointSet {
    std::vector<ellipses::ArgPattern> argPatterns;  // one per argument; empty for literal arguments
    std::vector<std::string> endpoints;             // the literal drives, when no argument has ranges
    std::vector<std::vector<uint64_t>> setIndexes;  // per argument, the size of each set cut from it

    // The flat list of drives, arguments in order, each in expansion order.
    std::vector<std::string> getEndpoints() const;
    // The drives cut into consecutive runs, one per entry of setIndexes.
    std::vector<std::vector<std::string>> Get() const;
};

// Per argument, the number of drives it expands to.
std::vector<uint64_t> getTotalSizes(const std::vector<ellipses::ArgPattern>& argPatterns);

// The greatest common divisor of the counts (which must not be empty).
uint64_t getDivisibleSize(const std::vector<uint64_t>& totalSizes);

// The set sizes per argument. Errors: errInvalidArguments for no arguments
// or counts; uiErrErasureSetSize for a bad VOREX_ERASURE_SET_DRIVE_COUNT or one
// that does not divide the chosen size; uiErrErasureEndpointCount for too few
// drives or no valid size.
Result<std::vector<std::vector<uint64_t>>> getSetIndexes(const std::vector<std::string>& args,
                                                         const std::vector<uint64_t>& totalSizes);

// Range arguments parsed and sized. Every failure is uiErrErasureEndpoints
// carrying the inner error's text as its message.
Result<endpointSet> parseEndpointSet(const std::vector<std::string>& args);

// The set layout of the drive arguments: all sets of one length, with no
// drive twice. Errors: errInvalidArguments for no arguments; the errors of
// getSetIndexes for literal arguments; those of parseEndpointSet for range
// arguments; uiErrErasureEndpoints for a repeated drive.
Result<std::vector<std::vector<std::string>>> GetAllSets(const std::vector<std::string>& args);

}  // namespace vorex
