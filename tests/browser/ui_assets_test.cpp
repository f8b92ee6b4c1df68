// The embedded file table against the files of src/browser/production that
// the build compiled in, and the name handling of Asset, AssetInfo and
// AssetDir.
#include "browser/ui_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorex::browser {
namespace {

// Without VOREX_SOURCE_DIR the path is relative, so the tests must then run from a directory two
// levels below the source root.
std::filesystem::path productionDir() {
    const char* env = std::getenv("VOREX_SOURCE_DIR");
    return std::filesystem::path(env ? env : "../..") / "src/browser/production";
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// vector, which then differs from any asset that has content.
std::vector<uint8_t> fileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UIAssets, EveryFileOfTheTableHoldsTheSourceFilesBytes) {
    const auto names = AssetNames();
    // A file added to or removed from the table changes this count and the one in DirectoryTree.
    ASSERT_EQ(names.size(), 10u);
    for (const auto& name : names) {
        ASSERT_TRUE(name.starts_with("production/")) << name;
        auto bytes = Asset(name);
        ASSERT_TRUE(bytes.ok()) << bytes.err().Message();
        // "production/" has 11 characters, so substr(11) leaves the path below productionDir().
        // The form of std::equal with four iterators also fails on different lengths.
        const auto want = fileBytes(productionDir() / name.substr(11));
        EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), want.begin(), want.end())) << name;
        // Handed out in place: two calls see the same bytes.
        EXPECT_EQ(Asset(name)->data(), bytes->data());
    }
}

TEST(UIAssets, NamesWithBackSlashesAndUnknownNames) {
    auto slash = Asset("production/logo.svg");
    auto back = Asset("production\\logo.svg");
    ASSERT_TRUE(slash.ok() && back.ok());
    // Equal pointers show that both spellings reach the same entry, not two copies of it.
    EXPECT_EQ(slash->data(), back->data());
    EXPECT_EQ(Asset("logo.svg").err().Message(), "Asset logo.svg not found");
    // The message repeats the name as the caller wrote it, back slash included.
    EXPECT_EQ(Asset("production\\nope").err().Message(), "Asset production\\nope not found");
    EXPECT_EQ(AssetInfo("nope").err().Message(), "AssetInfo nope not found");
}

TEST(UIAssets, InfoOfThePage) {
    auto info = AssetInfo("production/index.html");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->Name(), "production/index.html");
    EXPECT_EQ(info->Size(), static_cast<int64_t>(Asset("production/index.html")->size()));
    EXPECT_EQ(info->Mode(), 0644u);
    EXPECT_FALSE(info->IsDir());
    EXPECT_EQ(info->ModTime().Unix(), 1562093292);
}

TEST(UIAssets, DirectoryTree) {
    auto root = AssetDir("");
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, std::vector<std::string>{"production"});
    auto prod = AssetDir("production");
    ASSERT_TRUE(prod.ok());
    EXPECT_EQ(prod->size(), 10u);
    EXPECT_NE(std::find(prod->begin(), prod->end(), "index.html"), prod->end());
    // Only the exact name of a directory is listed: a trailing slash, a file and an unknown parent
    // all fail with the same message.
    for (const char* bad : {"production/", "production/index.html", "nope", "production/nope/x"}) {
        auto r = AssetDir(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.err().Message(), std::string("Asset ") + bad + " not found");
    }
}

}  // namespace
}  // namespace vorex::browser
