/*
 * Turns drive arguments into equal-sized groups of drive names. GetAllSets is the entry: literal
 * arguments are counted as one pool, while range arguments go through parseEndpointSet, which
 * counts the expansion of each argument separately. Both paths have getSetIndexes choose one set
 * size, then endpointSet::Get slices the flat drive list by the resulting run lengths. The order
 * of arguments and expansions must stay the same throughout, since the runs are matched to drives
 * by position alone.
 */
#include "cmd/endpoint/endpoint_ellipses.h"

#include <cstdlib>
#include <numeric>

#include "base/strings.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/ui_errors.h"
#include "s3client/pkg/set/string_set.h"

namespace vorex {

namespace {

constexpr uint64_t minSetSize = erasureSetSizes[0];
constexpr uint64_t maxSetSize = erasureSetSizes[std::size(erasureSetSizes) - 1];

// The entries of erasureSetSizes that divide setSize, as "[4 8 16]".
std::string possibleSetCounts(uint64_t setSize) {
    std::vector<std::string> out;
    for (uint64_t s : erasureSetSizes) {
        if (setSize % s == 0) out.push_back(std::to_string(s));
    }
    return listText(out);
}

}  // namespace

// The bounds and the parity test together accept exactly the entries of erasureSetSizes, so a
// change to that list that leaves a gap or adds an odd size must change this test too.
bool isValidSetSize(uint64_t count) {
    return count >= minSetSize && count <= maxSetSize && count % 2 == 0;
}

std::vector<uint64_t> getTotalSizes(const std::vector<ellipses::ArgPattern>& argPatterns) {
    std::vector<uint64_t> sizes;
    sizes.reserve(argPatterns.size());
    for (const ellipses::ArgPattern& p : argPatterns) {
        // Starting at 1 makes an argument without patterns count as one drive; patterns of 4 and 8
        // values give 32.
        uint64_t total = 1;
        for (const ellipses::Pattern& pat : p) total *= pat.Seq.size();
        sizes.push_back(total);
    }
    return sizes;
}

uint64_t getDivisibleSize(const std::vector<uint64_t>& totalSizes) {
    // Zero is the neutral start for an empty list, and getSetIndexes turns empty input away before
    // calling this.
    uint64_t d = totalSizes.empty() ? 0 : totalSizes[0];
    for (size_t i = 1; i < totalSizes.size(); ++i) d = std::gcd(d, totalSizes[i]);
    return d;
}

Result<std::vector<std::vector<uint64_t>>> getSetIndexes(const std::vector<std::string>& args,
                                                         const std::vector<uint64_t>& totalSizes) {
    if (totalSizes.empty() || args.empty()) return errInvalidArguments;

    // Zero stands for no custom size; an empty variable is treated like an unset one.
    uint64_t customSetDriveCount = 0;
    if (const char* env = std::getenv("VOREX_ERASURE_SET_DRIVE_COUNT"); env != nullptr && *env != '\0') {
        Result<uint64_t> n = ParseUint(env, 10, 64);
        if (!n.ok()) return Error(uiErrErasureSetSize(n.err()));
        if (!isValidSetSize(*n)) return Error(uiErrErasureSetSize());
        customSetDriveCount = *n;
    }

    // Sets never span two arguments, so each argument must fill at least one set by itself.
    for (uint64_t total : totalSizes) {
        if (total < minSetSize || total < customSetDriveCount) return Error(uiErrErasureEndpointCount());
    }

    uint64_t setSize = 0;
    const uint64_t commonSize = getDivisibleSize(totalSizes);
    // The sizes are tried in ascending order and later matches overwrite earlier ones: 36 matches
    // 4, 6 and 12 and ends at 12. If nothing divides, as with 17, setSize stays 0.
    if (commonSize > maxSetSize) {
        // The largest size that divides the common count gives the fewest sets.
        for (uint64_t s : erasureSetSizes) {
            if (commonSize % s == 0) setSize = s;
        }
    } else {
        // Taken unchanged, so it may still be unusable: totals of 4 and 6 give 2, which the
        // validity check below refuses.
        setSize = commonSize;
    }

    // The custom size is held against the size just chosen, not the common count. With 24 drives
    // the choice is 12, so 4 and 6 are accepted but 8 is refused.
    if (customSetDriveCount > 0) {
        if (customSetDriveCount > setSize || setSize % customSetDriveCount != 0) {
            return Error(uiErrErasureSetSize().Msg(
                "Invalid set drive count, leads to non-uniform distribution for the given number of disks. "
                "Possible values for custom set count are " +
                possibleSetCounts(setSize)));
        }
        setSize = customSetDriveCount;
    }

    // Must precede the divisions below, because setSize can be 0 here.
    if (!isValidSetSize(setSize)) return Error(uiErrErasureEndpointCount());

    std::vector<std::vector<uint64_t>> setIndexes;
    setIndexes.reserve(totalSizes.size());
    // Builds total / setSize copies of setSize: a total of 32 with size 16 becomes {16, 16}. The
    // division leaves no remainder, as setSize divides the common divisor of the totals.
    for (uint64_t total : totalSizes) setIndexes.emplace_back(total / setSize, setSize);
    return setIndexes;
}

std::vector<std::string> endpointSet::getEndpoints() const {
    if (!endpoints.empty()) return endpoints;
    std::vector<std::string> out;
    for (const ellipses::ArgPattern& p : argPatterns) {
        // The pieces of a combination are joined without a separator to form the drive's full
        // text.
        for (const std::vector<std::string>& combo : p.Expand()) out.push_back(Join(combo, ""));
    }
    return out;
}

std::vector<std::vector<std::string>> endpointSet::Get() const {
    const std::vector<std::string> all = getEndpoints();
    std::vector<std::vector<std::string>> sets;
    // The position carries on from one argument to the next, because the drive list is flat.
    size_t k = 0;
    for (const std::vector<uint64_t>& perArg : setIndexes) {
        for (uint64_t n : perArg) {
            // The counts come from the same patterns, so a run never runs past the list.
            const size_t end = std::min(all.size(), k + static_cast<size_t>(n));
            sets.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(k),
                              all.begin() + static_cast<std::ptrdiff_t>(end));
            k = end;
        }
    }
    return sets;
}

Result<endpointSet> parseEndpointSet(const std::vector<std::string>& args) {
    endpointSet ep;
    ep.argPatterns.reserve(args.size());
    for (const std::string& arg : args) {
        Result<ellipses::ArgPattern> patterns = ellipses::FindEllipsesPatterns(arg);
        if (!patterns.ok()) return Error(uiErrErasureEndpoints().Msg(patterns.err().Message()));
        ep.argPatterns.push_back(std::move(*patterns));
    }
    Result<std::vector<std::vector<uint64_t>>> setIndexes =
        getSetIndexes(args, getTotalSizes(ep.argPatterns));
    // Only the message text survives the rewrapping, so callers can't tell a bad size from a bad
    // count by the error's kind.
    if (!setIndexes.ok()) return Error(uiErrErasureEndpoints().Msg(setIndexes.err().Message()));
    ep.setIndexes = std::move(*setIndexes);
    return ep;
}

Result<std::vector<std::vector<std::string>>> GetAllSets(const std::vector<std::string>& args) {
    if (args.empty()) return errInvalidArguments;

    std::vector<std::vector<std::string>> setArgs;
    if (!ellipses::HasEllipses(args)) {
        endpointSet s;
        s.endpoints = args;
        // Several literal drives form a single total, so 32 paths yield {{16, 16}} by default. A
        // lone drive skips getSetIndexes, whose minimum of 4 would refuse it.
        if (args.size() > 1) {
            Result<std::vector<std::vector<uint64_t>>> setIndexes =
                getSetIndexes(args, {static_cast<uint64_t>(args.size())});
            if (!setIndexes.ok()) return setIndexes.err();
            s.setIndexes = std::move(*setIndexes);
        } else {
            // One drive: the single-directory setup.
            s.setIndexes = {{1}};
        }
        setArgs = s.Get();
    } else {
        Result<endpointSet> s = parseEndpointSet(args);
        if (!s.ok()) return s.err();
        setArgs = s->Get();
    }

    // One set of names spans the whole layout, so a repeat is caught even when the two drives fall
    // in different sets.
    set::StringSet unique;
    for (const std::vector<std::string>& set : setArgs) {
        for (const std::string& drive : set) {
            if (unique.Contains(drive)) {
                return Error(uiErrErasureEndpoints().Msg("Input args (" + listText(args) +
                                                            ") has duplicate ellipses"));
            }
            unique.Add(drive);
        }
    }
    return setArgs;
}

}  // namespace vorex
