// The format records (encoding and decoding), fresh references, the checks of
// formats, the reference in quorum and the small helpers over format lists.
#include "cmd/sets/format_xl.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "base/hash.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "console/format.h"

namespace vorex {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Every decoding failure passes through here, so callers see one prefix followed by the member or
// parser message at fault.
Error decodeError(std::string_view what) { return Error::New("unable to decode format: " + std::string(what)); }

// The member `key` of `obj` as text; absent or null leaves `out` as it is.
Error readText(const json& obj, const char* key, std::string& out, std::string_view where) {
    auto it = obj.find(key);
    // An empty Error means success and tests false, which is what the `if (auto err = ...)` chains
    // below rely on. Since absence is no error, a missing member and an empty text look the same
    // to callers.
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return decodeError(std::string(where) + quote(key) + " is not a text");
    out = it->get<std::string>();
    return {};
}

// Replaces `out` with the texts of the list `v`. A null list counts as an empty one; on a wrong
// type `out` may hold the entries read so far, so callers drop the record on error.
Error readTextList(const json& v, std::vector<std::string>& out, std::string_view where) {
    out.clear();
    if (v.is_null()) return {};
    if (!v.is_array()) return decodeError(std::string(where) + " is not a list");
    for (const auto& e : v) {
        if (e.is_null()) {
            // A null entry still takes its place as an empty text, because the position identifies
            // the drive: ["a",null,"b"] gives three entries and "b" stays at position 2.
            out.emplace_back();
            continue;
        }
        if (!e.is_string()) return decodeError(std::string(where) + " holds a value that is not a text");
        out.push_back(e.get<std::string>());
    }
    return {};
}

// The document as a JSON object; null stands for an empty record.
Result<json> parseObject(std::span<const uint8_t> data) {
    json j;
    // The depth is checked on the raw text, before the parser builds a value from it.
    if (JSONTooDeep({reinterpret_cast<const char*>(data.data()), data.size()})) {
        return decodeError(errJSONTooDeep.Message());
    }
    try {
        j = json::parse(data.begin(), data.end());
    } catch (const json::exception& e) {
        // Empty input also ends here, since the parser throws on it.
        return decodeError(e.what());
    }
    // A file holding just null decodes to a record with empty fields; it is checkFormatXLValue
    // that then rejects its empty version.
    if (j.is_null()) return json::object();
    if (!j.is_object()) return decodeError("the document is not an object");
    return j;
}

// Fills the head in place: the V1 and V3 records derive from formatMetaV1, so their decoders pass
// the whole record here. The first member of a wrong type ends the reading.
Error readHead(const json& j, formatMetaV1& head) {
    if (auto err = readText(j, "version", head.Version, "")) return err;
    if (auto err = readText(j, "format", head.Format, "")) return err;
    return readText(j, "id", head.ID, "");
}

// The "xl" member as an object; an empty object when absent or null.
Result<json> xlPart(const json& j) {
    auto it = j.find("xl");
    if (it == j.end() || it->is_null()) return json::object();
    if (!it->is_object()) return decodeError("\"xl\" is not an object");
    return *it;
}

// Uses the ordered JSON type because the plain one sorts its keys and would write "format", "id",
// "version". The encoders append "xl" to the result, so the head comes first in the file.
ojson headJSON(const formatMetaV1& f) {
    ojson j = ojson::object();
    j["version"] = f.Version;
    j["format"] = f.Format;
    j["id"] = f.ID;
    return j;
}

}  // namespace

// ---- records ----------------------------------------------------------------

std::string encodeFormatXLV3(const formatXLV3& f) {
    ojson xl = ojson::object();
    xl["version"] = f.XL.Version;
    xl["this"] = f.XL.This;
    ojson sets = ojson::array();
    for (const auto& set : f.XL.Sets) {
        // Created explicitly as an array: a default JSON value is null, so a set without UUIDs
        // would otherwise be written as null instead of [].
        ojson s = ojson::array();
        for (const auto& uuid : set) s.push_back(uuid);
        sets.push_back(std::move(s));
    }
    xl["sets"] = std::move(sets);
    xl["distributionAlgo"] = f.XL.DistributionAlgo;
    ojson j = headJSON(f);
    j["xl"] = std::move(xl);
    return DumpJSON(j);
}

std::string encodeFormatXLV1(const formatXLV1& f) {
    ojson xl = ojson::object();
    xl["version"] = f.XL.Version;
    xl["disk"] = f.XL.Disk;
    ojson jbod = ojson::array();
    for (const auto& uuid : f.XL.JBOD) jbod.push_back(uuid);
    xl["jbod"] = std::move(jbod);
    ojson j = headJSON(f);
    j["xl"] = std::move(xl);
    return DumpJSON(j);
}

// Reads the shape only and compares no version. A version 1 file therefore decodes without error
// but with empty `This` and `Sets`, as its "disk" and "jbod" keys are not looked at; run
// checkFormatXLValue before using the result.
Result<formatXLV3> decodeFormatXLV3(std::span<const uint8_t> data) {
    auto j = parseObject(data);
    if (!j.ok()) return j.err();
    formatXLV3 f;
    if (auto err = readHead(*j, f)) return err;
    auto xl = xlPart(*j);
    if (!xl.ok()) return xl.err();
    if (auto err = readText(*xl, "version", f.XL.Version, "\"xl\".")) return err;
    if (auto err = readText(*xl, "this", f.XL.This, "\"xl\".")) return err;
    if (auto err = readText(*xl, "distributionAlgo", f.XL.DistributionAlgo, "\"xl\".")) return err;
    if (auto it = xl->find("sets"); it != xl->end() && !it->is_null()) {
        if (!it->is_array()) return decodeError("\"xl\".\"sets\" is not a list");
        for (const auto& set : *it) {
            std::vector<std::string> uuids;
            // A null set becomes an empty set rather than being dropped, so the sets after it keep
            // their index.
            if (auto err = readTextList(set, uuids, "a set of \"xl\".\"sets\"")) return err;
            f.XL.Sets.push_back(std::move(uuids));
        }
    }
    return f;
}

Result<formatXLV1> decodeFormatXLV1(std::span<const uint8_t> data) {
    auto j = parseObject(data);
    if (!j.ok()) return j.err();
    formatXLV1 f;
    if (auto err = readHead(*j, f)) return err;
    auto xl = xlPart(*j);
    if (!xl.ok()) return xl.err();
    if (auto err = readText(*xl, "version", f.XL.Version, "\"xl\".")) return err;
    if (auto err = readText(*xl, "disk", f.XL.Disk, "\"xl\".")) return err;
    if (auto it = xl->find("jbod"); it != xl->end()) {
        // No null test is needed before this call, unlike for "sets" above: readTextList itself
        // turns null into an empty list.
        if (auto err = readTextList(*it, f.XL.JBOD, "\"xl\".\"jbod\"")) return err;
    }
    return f;
}

Result<formatMetaV1> decodeFormatMetaV1(std::span<const uint8_t> data) {
    auto j = parseObject(data);
    if (!j.ok()) return j.err();
    formatMetaV1 f;
    if (auto err = readHead(*j, f)) return err;
    return f;
}

// Looks at nothing but the "xl" version, so the version can still be told when the head or the
// sets hold members of a wrong type.
Result<formatXLVersionDetect> decodeFormatXLVersionDetect(std::span<const uint8_t> data) {
    auto j = parseObject(data);
    if (!j.ok()) return j.err();
    auto xl = xlPart(*j);
    if (!xl.ok()) return xl.err();
    formatXLVersionDetect f;
    if (auto err = readText(*xl, "version", f.XL.Version, "\"xl\".")) return err;
    return f;
}

// Draws one UUID for the deployment and one per drive: 2 sets of 4 drives take 9. `This` stays
// empty because a reference belongs to no single drive.
formatXLV3 newFormatXLV3(int setCount, int drivesPerSet) {
    formatXLV3 f;
    f.Version = std::string(formatMetaVersionV1);
    f.Format = std::string(formatBackendXL);
    f.ID = mustGetUUID();
    f.XL.Version = std::string(formatXLVersionV3);
    f.XL.DistributionAlgo = std::string(formatXLVersionV2DistributionAlgo);
    // The clamp matters because a negative count cast to size_t would ask for an enormous vector.
    f.XL.Sets.resize(static_cast<size_t>(std::max(setCount, 0)));
    for (auto& set : f.XL.Sets) {
        for (int j = 0; j < drivesPerSet; j++) set.push_back(mustGetUUID());
    }
    return f;
}

// ---- checks -----------------------------------------------------------------

Error checkFormatXLValue(const formatXLV3& format) {
    if (format.Version != formatMetaVersionV1) {
        return Error::New(console::Sprintf("Unsupported version of backend format [%s] found", {format.Version}));
    }
    if (format.Format != formatBackendXL) {
        return Error::New(console::Sprintf("Unsupported backend format [%s] found", {format.Format}));
    }
    // Version 2 shares the record of version 3, so such a file decodes cleanly and is stopped here
    // with "[2]" in the message.
    if (format.XL.Version != formatXLVersionV3) {
        return Error::New(console::Sprintf("Unsupported XL backend format found [%s]", {format.XL.Version}));
    }
    return {};
}

std::string ordinalNumber(int n) {
    const int lastTwo = n % 100;
    const char* suffix = "th";
    // 11, 12 and 13 keep "th" despite their last digit, in every hundred: 111 gives "111th", while
    // 121 has the last two digits 21 and gives "121st".
    if (lastTwo < 11 || lastTwo > 13) {
        switch (n % 10) {
            case 1: suffix = "st"; break;
            case 2: suffix = "nd"; break;
            case 3: suffix = "rd"; break;
            default: break;
        }
    }
    return std::to_string(n) + suffix;
}

// The list must have one slot per drive, nulls included, because its length is the drive count
// each format is held against. Absent formats are skipped, and the first format that fails decides
// the error.
Error checkFormatXLValues(const formatXLList& formats) {
    const int n = static_cast<int>(formats.size());
    for (int i = 0; i < n; i++) {
        const auto& f = formats[static_cast<size_t>(i)];
        if (!f) continue;
        if (auto err = checkFormatXLValue(*f)) return err;
        // Every set is as long as the first: the drive slots are laid out
        // from the first set's length, and a longer set has no slots.
        for (const auto& set : f->XL.Sets) {
            if (set.size() != f->XL.Sets.front().size()) {
                return Error::New(console::Sprintf("Each set should be of same size, expected %d got %d",
                                                   {f->XL.Sets.front().size(), set.size()}));
            }
        }
        // A format without sets cannot be laid out: it counts as zero drives.
        const int found =
            f->XL.Sets.empty() ? 0 : static_cast<int>(f->XL.Sets.size() * f->XL.Sets.front().size());
        // The equal set lengths checked above make the product the exact drive count. With 16
        // slots, a first format of 2 sets of 4 gives 8 and is reported as the "1st disk".
        if (n != found) {
            const std::string ord = ordinalNumber(i + 1);
            return Error::New(console::Sprintf(
                "%s disk is already being used in another erasure deployment. (Number of disks specified: %d but "
                "the number of disks found in the %s disk's format.json: %d)",
                {ord, n, ord, found}));
        }
    }
    return {};
}

// Compares the layouts from coarse to fine, then looks up `This`. The deployment identifiers are
// not compared, and offlineDriveUUID gets no special treatment: where the reference holds it, a
// format naming another UUID at that position fails.
Error formatXLV3Check(const formatXLV3& reference, const formatXLV3& format) {
    const auto& refSets = reference.XL.Sets;
    const auto& sets = format.XL.Sets;
    if (refSets.size() != sets.size()) {
        return Error::New(console::Sprintf("Expected number of sets %d, got %d", {refSets.size(), sets.size()}));
    }
    for (size_t i = 0; i < refSets.size(); i++) {
        // Must come before the UUID loop, which indexes both sets with the reference's length.
        if (refSets[i].size() != sets[i].size()) {
            return Error::New(console::Sprintf("Each set should be of same size, expected %d got %d",
                                               {refSets[i].size(), sets[i].size()}));
        }
        for (size_t j = 0; j < refSets[i].size(); j++) {
            if (refSets[i][j] != sets[i][j]) {
                return Error::New(console::Sprintf("UUID on positions %d:%d do not match with, expected %s got %s",
                                                   {i, j, refSets[i][j], sets[i][j]}));
            }
        }
    }
    // The layouts are equal by now, so finding `This` in the format's own sets also places it in
    // the reference.
    for (const auto& set : sets) {
        if (std::find(set.begin(), set.end(), format.XL.This) != set.end()) return {};
    }
    std::vector<std::string> setTexts;
    for (const auto& set : sets) setTexts.push_back(listText(set));
    return Error::New(
        console::Sprintf("Disk ID %s not found in any disk sets %s", {format.XL.This, listText(setTexts)}));
}

// Covers the sets only. `This` differs on each drive, so including it would keep the drives of one
// deployment from agreeing; the identifier is left out too, so formats with and without one count
// together.
std::string formatXLLayoutHash(const formatXLV3& format) {
    // Each UUID and each set carries its length: [[a,b],[c,d]] and
    // [[a,b,c,d]] are different layouts and must not reach one quorum.
    std::string all;
    // With one-letter UUIDs, [[a,b],[c,d]] becomes "2[1:a1:b]2[1:c1:d]" and [[a,b,c,d]] becomes
    // "4[1:a1:b1:c1:d]".
    for (const auto& set : format.XL.Sets) {
        all += std::to_string(set.size()) + "[";
        for (const auto& uuid : set) all += std::to_string(uuid.size()) + ":" + uuid;
        all += "]";
    }
    return getSHA256Hash(all);
}

bool formatXLSameLayout(const formatXLV3& a, const formatXLV3& b) { return a.XL.Sets == b.XL.Sets; }

Result<formatXLV3> getFormatXLInQuorum(const formatXLList& formats) {
    std::vector<std::string> hashes(formats.size());
    std::map<std::string, int> counts;
    for (size_t i = 0; i < formats.size(); i++) {
        // An absent format casts no vote but still counts in the list's length, and so raises the
        // threshold below.
        if (!formats[i]) continue;
        hashes[i] = formatXLLayoutHash(*formats[i]);
        counts[hashes[i]]++;
    }
    std::string winner;
    int maxCount = 0;
    for (const auto& [hash, count] : counts) {
        // The map runs in hash order and only a strictly higher count replaces the winner, so a
        // tie goes to the smallest hash whatever the order of the drives.
        if (count > maxCount) {
            maxCount = count;
            winner = hash;
        }
    }
    // The division rounds down: 16 slots need 8 equal layouts, 5 need 2. For 0 or 1 slots the
    // threshold is 0, so the separate zero test is what refuses a list without formats.
    if (maxCount == 0 || maxCount < static_cast<int>(formats.size()) / 2) return errReadQuorum;
    for (size_t i = 0; i < formats.size(); i++) {
        if (formats[i] && hashes[i] == winner) {
            // A copy, because the list shares its formats by pointer and clearing `This` in place
            // would wipe the drive's own. The identifier comes from this one format and may be
            // empty, as it played no part in the vote.
            formatXLV3 reference = *formats[i];
            reference.XL.This.clear();
            return reference;
        }
    }
    return errReadQuorum;
}

// ---- helpers ------------------------------------------------------------------

int countErrs(const std::vector<Error>& errs, const Error& err) {
    return static_cast<int>(std::count(errs.begin(), errs.end(), err));
}

bool hasAnyErrorsUnformatted(const std::vector<Error>& errs) { return countErrs(errs, errUnformattedDisk) > 0; }

bool isIgnoreHiddenDirectories(std::string_view volume) {
    // Compares whole names with exact case, so "lost+found" matches and "Lost+Found" does not.
    return std::find(ignoredHiddenDirectories.begin(), ignoredHiddenDirectories.end(), volume) !=
           ignoredHiddenDirectories.end();
}

// Record i describes slot i, so the endpoint list must be in the order of the formats.
std::vector<vadmin::HealDriveInfo> formatsToDrivesInfo(const EndpointList& endpoints, const formatXLList& formats,
                                                       const std::vector<Error>& errs) {
    std::vector<vadmin::HealDriveInfo> out;
    for (size_t i = 0; i < formats.size(); i++) {
        const std::string endpoint = endpoints.GetString(static_cast<int64_t>(i));
        if (formats[i]) {
            out.push_back({formats[i]->XL.This, endpoint, "ok"});
            continue;
        }
        // An error list shorter than the formats is tolerated: a slot without an entry gets the
        // empty error and is reported "offline", like every error other than the two tested below.
        const Error err = i < errs.size() ? errs[i] : Error();
        const char* state = "offline";
        if (err == errUnformattedDisk) {
            state = "missing";
        } else if (err == errCorruptedFormat) {
            state = "corrupt";
        }
        out.push_back({"", endpoint, state});
    }
    return out;
}

}  // namespace vorex
