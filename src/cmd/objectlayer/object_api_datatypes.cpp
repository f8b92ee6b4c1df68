/*
 * Carries the behaviour of the object layer's readers, the ordering of completed parts and the
 * JSON form of the storage figures. GetObjectReader passes reads to pReader and runs its clean-ups
 * at whichever comes first: a read that returns an error or the end, a finished WriteTo, Close, or
 * destruction. They share `once`, so the later ones do nothing.
 */
#include "cmd/objectlayer/object_api_datatypes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pkg/hash/reader.h"

namespace vorex {

// A reader dropped without Close still releases what it holds.
GetObjectReader::~GetObjectReader() {
    ignoreError(Close(), "Close never fails");
}

io::ReadResult GetObjectReader::Read(std::span<uint8_t> p) {
    io::ReadResult r = pReader->Read(p);
    // The end of the data releases the lock and the pipe at once, without
    // waiting for the caller's Close.
    if (r.err) ignoreError(Close(), "Close never fails");
    return r;
}

io::CopyResult GetObjectReader::WriteTo(io::Writer& w) {
    io::CopyResult r = pReader->AsWriterTo()->WriteTo(w);
    // As Read does at the end of the data or on an error.
    ignoreError(Close(), "Close never fails");
    return r;
}

Error GetObjectReader::Close() {
    once.Do([this] {
        // Backwards, so that a resource taken later is released before those it may rest on.
        for (auto it = cleanUpFns.rbegin(); it != cleanUpFns.rend(); ++it) (*it)();
    });
    return {};
}

io::ReadResult PutObjReader::Read(std::span<uint8_t> p) {
    return Reader->Read(p);
}

int64_t PutObjReader::Size() const {
    return Reader->Size();
}

void sortCompletedParts(CompletedParts& parts) {
    // Stable, so that parts with the same number keep the order they came in.
    std::stable_sort(parts.begin(), parts.end(), [](const CompletePart& a, const CompletePart& b) {
        return a.PartNumber < b.PartNumber;
    });
}

std::string StorageInfo::ToJSON() const {
    // Stays null for a backend without sets, which writes "Sets":null and not an empty array.
    nlohmann::ordered_json sets = nullptr;
    if (!Backend.Sets.empty()) {
        sets = nlohmann::ordered_json::array();
        for (const auto& set : Backend.Sets) {
            nlohmann::ordered_json drives = nlohmann::ordered_json::array();
            for (const vadmin::HealDriveInfo& d : set) {
                // Every element is a pair that begins with a string, so the library reads the
                // braces as an object and not as an array.
                drives.push_back({{"uuid", d.UUID}, {"endpoint", d.Endpoint}, {"state", d.State}});
            }
            sets.push_back(std::move(drives));
        }
    }
    // The ordered type writes the keys in the order given here; the library's default type would
    // sort them.
    const nlohmann::ordered_json j = {{"Used", Used},
                                      {"Total", Total},
                                      {"Available", Available},
                                      {"Backend",
                                       {{"Type", static_cast<int>(Backend.Type)},
                                        {"OnlineDisks", Backend.OnlineDisks},
                                        {"OfflineDisks", Backend.OfflineDisks},
                                        {"StandardSCData", Backend.StandardSCData},
                                        {"StandardSCParity", Backend.StandardSCParity},
                                        {"RRSCData", Backend.RRSCData},
                                        {"RRSCParity", Backend.RRSCParity},
                                        {"Sets", std::move(sets)}}}};
    return j.dump();
}

}  // namespace vorex
