// The floors of the server package, as the README's table "Floors of the
// server package" gives them, held against the includes of src/cmd: an area
// includes only areas on lower floors, and the storage engine includes none
// of the front's and the server's headers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::filesystem::path sourceRoot() {
    // ctest names the tree; run by hand from build/<dir>, it is two levels up.
    const char* env = std::getenv("VOREX_SOURCE_DIR");
    return env ? env : "../..";
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Area name -> floor, from the README's table.
std::map<std::string, int> readFloors(const std::string& readme) {
    std::map<std::string, int> floors;
    const auto at = readme.find("### Floors of the server package");
    if (at == std::string::npos) return floors;
    std::istringstream lines(readme.substr(at));
    static const std::regex row(R"(^\|\s*(\d+)\s*\|(.*)\|\s*$)");
    static const std::regex name("`([a-z_]+)`");
    bool inTable = false;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            inTable = true;
            const int floor = std::stoi(m[1]);
            const std::string names = m[2];
            for (auto it = std::sregex_iterator(names.begin(), names.end(), name); it != std::sregex_iterator();
                 ++it) {
                floors[(*it)[1]] = floor;
            }
        } else if (inTable && !line.starts_with("|")) {
            break;
        }
    }
    return floors;
}

// The area of a file of src/cmd: its first folder, or the file's stem.
std::string areaOf(const std::filesystem::path& rel) {
    auto it = rel.begin();
    if (std::next(it) == rel.end()) return rel.stem().string();
    return it->string();
}

struct Include {
    std::string file;
    std::string from;
    std::string to;
};

std::vector<Include> includesBetweenAreas(const std::filesystem::path& cmd) {
    static const std::regex inc(R"(^\s*#\s*include\s+"cmd/([^"]+)\")");
    std::vector<Include> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cmd)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        const auto rel = std::filesystem::relative(entry.path(), cmd);
        const std::string from = areaOf(rel);
        std::istringstream lines(readFile(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, inc)) continue;
            const std::string to = areaOf(std::filesystem::path(m[1].str()));
            if (to != from) out.push_back({rel.string(), from, to});
        }
    }
    return out;
}

TEST(Layering, EveryAreaIncludesOnlyLowerFloors) {
    const auto root = sourceRoot();
    ASSERT_TRUE(std::filesystem::exists(root / "src/cmd")) << "no source tree at " << root;
    const auto floors = readFloors(readFile(root / "README.md"));
    ASSERT_GT(floors.size(), 10u) << "the README has no floors table of the server package";

    for (const auto& entry : std::filesystem::directory_iterator(root / "src/cmd")) {
        const auto name = entry.is_directory() ? entry.path().filename().string() : entry.path().stem().string();
        EXPECT_TRUE(floors.count(name)) << "src/cmd/" << entry.path().filename().string()
                                        << " stands on no floor of the README's table";
    }
    for (const auto& i : includesBetweenAreas(root / "src/cmd")) {
        if (!floors.count(i.from) || !floors.count(i.to)) continue;  // reported above
        EXPECT_LT(floors.at(i.to), floors.at(i.from))
            << i.file << " (floor " << floors.at(i.from) << ") includes " << i.to << " (floor " << floors.at(i.to)
            << ")";
    }
}

TEST(Layering, TheStorageEngineStandsOnItsOwn) {
    const std::set<std::string> engine = {"objectlayer", "storage", "nslock", "erasure", "sets", "fs"};
    const std::set<std::string> above = {"api", "object", "server", "notify", "policy", "peer"};
    for (const auto& i : includesBetweenAreas(sourceRoot() / "src/cmd")) {
        if (engine.count(i.from)) {
            EXPECT_FALSE(above.count(i.to)) << i.file << " includes " << i.to;
        }
    }
}

}  // namespace
