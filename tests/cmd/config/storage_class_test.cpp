#include "cmd/config/storage_class.h"

#include <gtest/gtest.h>

#include "cmd/util/ui_errors.h"

namespace vorex {
namespace {

TEST(StorageClass, Parse) {
    struct Case {
        std::string text;
        int parity;        // when valid
        std::string want;  // error text; empty: valid
    };
    const std::vector<Case> cases = {
        {"EC:3", 3, ""},
        {"EC:0", 0, ""},
        {"EC:-1", -1, ""},
        {"EC:3:1", 0, "Too many sections in EC:3:1"},
        {"EC", 0, "Too few sections in EC"},
        {"3", 0, "Too few sections in 3"},
        {"RS:3", 0, "Unsupported scheme RS. Supported scheme is EC"},
        {"ec:3", 0, "Unsupported scheme ec. Supported scheme is EC"},
        {"EC:x", 0, "parity \"x\" is not an integer"},
        {"EC:", 0, "parity \"\" is not an integer"},
    };
    for (const auto& c : cases) {
        auto sc = parseStorageClass(c.text);
        if (c.want.empty()) {
            ASSERT_TRUE(sc.ok()) << c.text << ": " << sc.err().Message();
            EXPECT_EQ(sc->Scheme, "EC");
            EXPECT_EQ(sc->Parity, c.parity);
            continue;
        }
        ASSERT_FALSE(sc.ok()) << c.text;
        EXPECT_EQ(sc.err().Message(), c.want) << c.text;
        ASSERT_NE(sc.err().As<uiErr>(), nullptr) << c.text;
        EXPECT_EQ(sc.err().As<uiErr>()->action, "Please check the value");
    }
    EXPECT_EQ(parseStorageClass("EC:x").err().As<uiErr>()->msg, "Invalid storage class value");
}

TEST(StorageClass, TextForm) {
    EXPECT_EQ(storageClassText({"EC", 3}), "EC:3");
    EXPECT_EQ(storageClassText({"EC", 0}), "");
    EXPECT_EQ(storageClassText({"", 4}), "");
}

TEST(StorageClass, RequestNames) {
    EXPECT_TRUE(isValidStorageClassMeta("STANDARD"));
    EXPECT_TRUE(isValidStorageClassMeta("REDUCED_REDUNDANCY"));
    for (std::string bad : {"", "standard", "GLACIER", "STANDARD "}) EXPECT_FALSE(isValidStorageClassMeta(bad)) << bad;
}

TEST(StorageClass, ParityRules) {
    struct Case {
        int ss, rrs, drives;
        bool erasure;
        std::string want;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, false, ""},
        {2, 0, 4, false, "Setting storage class only allowed for erasure coding mode"},
        {2, 0, 16, true, ""},
        {8, 0, 16, true, ""},
        {9, 0, 16, true, "Standard storage class parity 9 should be less than or equal to 8"},
        {2, 0, 4, true, ""},
        {3, 0, 4, true, "Standard storage class parity 3 should be less than or equal to 2"},
        {0, 3, 4, true, "Reduced redundancy storage class parity 3 should be less than  or equal to 2"},
        {1, 0, 16, true, "Standard storage class parity 1 should be greater than or equal to 2"},
        {0, 1, 16, true, "Reduced redundancy storage class parity 1 should be greater than or equal to 2"},
        {2, 4, 16, true,
         "Standard storage class parity disks 2 should be greater than or equal to Reduced redundancy storage class "
         "parity disks 4"},
        {4, 2, 16, true, ""},
        {0, 4, 16, true, ""},
        {-2, 0, 16, true, "Standard storage class parity -2 should be greater than or equal to 2"},
        {0, -2, 16, true, "Reduced redundancy storage class parity -2 should be greater than or equal to 2"},
    };
    for (const auto& c : cases) {
        Error err = validateParity(c.ss, c.rrs, {c.erasure, c.drives});
        EXPECT_EQ(err.Message(), c.want) << c.ss << " " << c.rrs << " " << c.drives;
    }
}

}  // namespace
}  // namespace vorex
