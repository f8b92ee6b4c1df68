/*
 * Checks which signature a request will use and how a Credentials holder caches what its provider
 * returns. A holder starts stale; Get asks the provider, stores the value on success and serves
 * the stored one until Expire is called. Static keys and a provider that fails once drive the same
 * cycle, so the state to watch is whether the holder is stale after each call.
 */
#include "s3client/pkg/credentials/credentials.h"

#include <gtest/gtest.h>

namespace vorex::credentials {
namespace {

TEST(SignatureType, NamesAndPredicates) {
    struct Case {
        SignatureType t;
        const char* name;
        // A row has at most one true predicate, so streaming V4 does not count as V4. The values 7
        // and -1 print as Anonymous but must not pass IsAnonymous: the name is a fallback, the
        // predicate is exact.
        bool v2, v4, streaming, anonymous;
    } cases[] = {
        {SignerDefault, "S3v4", false, true, false, false},
        {SignerV4, "S3v4", false, true, false, false},
        {SignerV2, "S3v2", true, false, false, false},
        {SignerStreamingV4, "S3v4Streaming", false, false, true, false},
        {SignerAnonymous, "Anonymous", false, false, false, true},
        {static_cast<SignatureType>(7), "Anonymous", false, false, false, false},
        {static_cast<SignatureType>(-1), "Anonymous", false, false, false, false},
    };
    for (const auto& c : cases) {
        // Several rows share a name, so the number tells which one failed.
        SCOPED_TRACE(static_cast<int64_t>(c.t));
        EXPECT_EQ(String(c.t), c.name);
        EXPECT_EQ(IsV2(c.t), c.v2);
        EXPECT_EQ(IsV4(c.t), c.v4);
        EXPECT_EQ(IsStreamingV4(c.t), c.streaming);
        EXPECT_EQ(IsAnonymous(c.t), c.anonymous);
    }
}

// The second type overrides the first, with two exceptions: SignerDefault leaves the first in
// place, and an anonymous first type is never replaced.
TEST(SignatureType, Effective) {
    EXPECT_EQ(effectiveSignerType(SignerV2, SignerV4), SignerV4);
    EXPECT_EQ(effectiveSignerType(SignerV4, SignerDefault), SignerV4);
    for (auto o : {SignerDefault, SignerV4, SignerV2, SignerStreamingV4}) {
        EXPECT_EQ(effectiveSignerType(SignerAnonymous, o), SignerAnonymous);
    }
}

// If either key is missing, the rest is dropped too: the token "tok" and the requested SignerV4 do
// not survive.
TEST(StaticCredentials, MissingKeyIsAnonymous) {
    for (auto [ak, sk] : {std::pair{"AK", ""}, std::pair{"", "SK"}, std::pair{"", ""}}) {
        auto c = NewStatic(ak, sk, "tok", SignerV4);
        RetrieveResult r = c->Get();
        ASSERT_FALSE(r.err);
        EXPECT_EQ(r.value, (Value{"", "", "", SignerAnonymous}));
    }
}

TEST(StaticCredentials, GetExpireAndRetrieveAgain) {
    auto c = NewStaticV4("AKID", "SECRET", "");
    EXPECT_TRUE(c->IsExpired());  // a new holder is stale
    Value want{"AKID", "SECRET", "", SignerV4};
    // The first round retrieves and clears the stale state; the later ones must return the same
    // value and leave it clear.
    for (int i = 0; i < 3; ++i) {
        RetrieveResult r = c->Get();
        ASSERT_FALSE(r.err);
        EXPECT_EQ(r.value, want);
        EXPECT_FALSE(c->IsExpired());
    }
    // Expire only marks the holder. The static provider then hands out the same keys and the
    // holder is fresh again.
    c->Expire();
    EXPECT_TRUE(c->IsExpired());
    EXPECT_EQ(c->Get().value, want);
    EXPECT_FALSE(c->IsExpired());
}

// A provider that fails once, then succeeds, counting retrievals.
class flakyProvider final : public Provider {
public:
    int calls = 0;
    RetrieveResult Retrieve() override {
        if (++calls == 1) return {Value{}, Error::New("provider down")};
        return {Value{"A", "S", "T", SignerV2}, {}};
    }
    // The provider never reports expiry, so a stale result from the holder comes from the holder's
    // own state.
    bool IsExpired() override { return false; }
};

TEST(Credentials, ProviderErrorKeepsTheHolderStale) {
    auto p = std::make_unique<flakyProvider>();
    // Taken before ownership moves to the holder; it stays valid as long as c lives.
    auto* raw = p.get();
    Credentials c(std::move(p));
    RetrieveResult r = c.Get();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), "provider down");
    EXPECT_EQ(r.value, Value{});
    // A failed retrieval must not count as fresh, or the next Get would serve the empty value
    // instead of asking again.
    EXPECT_TRUE(c.IsExpired());
    r = c.Get();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, (Value{"A", "S", "T", SignerV2}));
    (void)c.Get();
    // Three Gets but two retrievals: one failed, one succeeded, and the third was served from the
    // holder.
    EXPECT_EQ(raw->calls, 2);
}

}  // namespace
}  // namespace vorex::credentials
