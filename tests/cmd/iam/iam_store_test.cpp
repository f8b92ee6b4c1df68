// The identity store over one erasure set: its operations, their records in
// the meta bucket, loading and the periodic refresh.
#include "cmd/iam/iam_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/task.h"
#include "cmd/iam/iam_test_util.h"
#include "pkg/iam/policy/action.h"

namespace vorex {
namespace {

using testing::IAMFixture;

// On a parse failure it records the failure and returns an empty policy, so the optional is not
// dereferenced while empty.
iampolicy::Policy parsePolicy(std::string_view text) {
    auto p = iampolicy::ParseConfig(text);
    EXPECT_FALSE(p.err) << p.err.Message();
    return p.policy.value_or(iampolicy::Policy{});
}

// Allows one action in one bucket. The default bucket and object in question() fall under it, so
// whether a question is allowed depends on its action.
const char* kGetOnlyBucketA = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::a/*"]}]})";

// Builds a question without claims, as for a permanent user. IsAllowed's claim cases add them
// through withClaims.
iampolicy::Args question(std::string account, const iampolicy::Action& action, std::string bucket = "a",
                         std::string object = "o", bool owner = false) {
    iampolicy::Args a;
    a.AccountName = std::move(account);
    a.Action = action;
    a.BucketName = std::move(bucket);
    a.ObjectName = std::move(object);
    a.IsOwner = owner;
    return a;
}

std::set<std::string> keysOf(const std::map<std::string, std::string>& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
}

TEST(IAMName, Checks) {
    struct Case {
        std::string name;
        bool ok;
    };
    // The length limit lies between 128 and 129 characters. "." and ".." are refused for what they
    // mean in a path, while "..." is an ordinary name. The name with a NUL is built with its
    // length of 5, since a plain literal would end at the NUL and leave the valid name "nul".
    const Case cases[] = {
        {"alice", true},
        {"AKIA-01_x.y", true},
        {"...", true},
        {std::string(128, 'k'), true},
        {"", false},
        {std::string(129, 'k'), false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"../policies/readwrite", false},
        {"a/b", false},
        {"a\\b", false},
        {"tab\there", false},
        {"nl\n", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
    };
    for (const auto& c : cases) {
        // Quoting keeps control characters and the empty name readable in a failure message.
        SCOPED_TRACE(quote(c.name));
        Error err = checkIAMName(c.name);
        if (c.ok) {
            EXPECT_FALSE(err);
        } else {
            EXPECT_EQ(err, errInvalidArguments);
        }
    }
}

TEST(IAMStore, InitOnAnEmptyStoreLeavesTheThreeCannedPolicies) {
    IAMFixture f;
    auto s = f.store();
    auto policies = s->ListPolicies();
    ASSERT_TRUE(policies.ok()) << policies.err().Message();
    EXPECT_EQ(keysOf(*policies), (std::set<std::string>{"readonly", "readwrite", "writeonly"}));
    auto users = s->ListUsers();
    ASSERT_TRUE(users.ok());
    EXPECT_TRUE(users->empty());
    // An unknown user is not an error; the second value is simply false.
    EXPECT_FALSE(s->GetUser("alice").second);
}

TEST(IAMStore, RecordsAndTheirDocuments) {
    IAMFixture f;
    auto s = f.store();
    // The policy name given here goes into the identity document but maps nothing. The different
    // name set through SetUserPolicy below makes the two distinguishable.
    ASSERT_FALSE(s->SetUser("alice", UserInfo{"alicesecret", "readwrite", "enabled"}));
    ASSERT_FALSE(s->SetPolicy("getonly", parsePolicy(kGetOnlyBucketA)));
    ASSERT_FALSE(s->SetUserPolicy("alice", "getonly"));
    const Time exp = f.clock.Now().Add(std::chrono::hours(1));
    auth::Credentials tmp{"TMPKEY1", "tmpsecret1", exp, "token.1", "enabled"};
    ASSERT_FALSE(s->SetTempUser("TMPKEY1", tmp, "readonly"));

    // Identity and mapping are separate documents in one folder per user. Temporary users have
    // theirs under sts instead of users.
    EXPECT_EQ(f.doc("config/iam/users/alice/identity.json"),
              R"({"secretKey":"alicesecret","policyName":"readwrite","status":"enabled"})");
    EXPECT_EQ(f.doc("config/iam/users/alice/policy.json"), R"("getonly")");
    EXPECT_EQ(f.doc("config/iam/sts/TMPKEY1/policy.json"), R"("readonly")");
    // Compared field by field after parsing, so the test does not depend on the order of the
    // fields.
    auto tdoc = nlohmann::json::parse(f.doc("config/iam/sts/TMPKEY1/identity.json"));
    EXPECT_EQ(tdoc["accessKey"], "TMPKEY1");
    EXPECT_EQ(tdoc["sessionToken"], "token.1");
    // The fixture's clock stands at 2020-01-01T00:00:00Z, so one hour ahead is 01:00:00Z.
    EXPECT_EQ(tdoc["expiration"], "2020-01-01T01:00:00Z");
    EXPECT_NE(f.doc("config/iam/policies/getonly/policy.json").find("s3:GetObject"), std::string::npos);

    // The policy name given to SetUser reaches the document only.
    EXPECT_EQ(s->GetUserPolicy("alice").value_or(""), "getonly");
    auto users = s->ListUsers();
    ASSERT_TRUE(users.ok());
    // The listing leaves the secret out and takes the policy from the mapping, which is "getonly"
    // and not the "readwrite" in the identity document. Temporary users are listed in the same
    // way.
    EXPECT_EQ(users->at("alice"), (UserInfo{"", "getonly", "enabled"}));
    EXPECT_EQ(users->at("TMPKEY1"), (UserInfo{"", "readonly", "enabled"}));

    // A second store reads the same records back.
    auto s2 = f.store();
    auto [cred, ok] = s2->GetUser("alice");
    EXPECT_TRUE(ok);
    EXPECT_EQ(cred.SecretKey, "alicesecret");
    EXPECT_TRUE(s2->GetUser("TMPKEY1").second);
    EXPECT_EQ(s2->GetUser("TMPKEY1").first.SessionToken, "token.1");
    EXPECT_EQ(s2->GetUserPolicy("alice").value_or(""), "getonly");
    EXPECT_TRUE(s2->IsAllowed(question("alice", iampolicy::GetObjectAction)));
    EXPECT_FALSE(s2->IsAllowed(question("alice", iampolicy::PutObjectAction)));
    auto policies = s2->ListPolicies();
    ASSERT_TRUE(policies.ok());
    // The stored policy joins the three built-in ones, which a load adds even though they have no
    // record.
    EXPECT_EQ(keysOf(*policies), (std::set<std::string>{"getonly", "readonly", "readwrite", "writeonly"}));
}

TEST(IAMStore, NamesThatWouldReachAnotherRecordAreRefused) {
    IAMFixture f;
    auto s = f.store();
    // This user and the policy after it are the targets that the names below would reach if they
    // were joined to a path unchecked.
    ASSERT_FALSE(s->SetUser("bob", UserInfo{"bobsecret1", "", "enabled"}));
    ASSERT_FALSE(s->SetPolicy("mine", parsePolicy(kGetOnlyBucketA)));
    const std::string readwriteDoc = f.doc("config/iam/policies/mine/policy.json");
    const auto p = parsePolicy(kGetOnlyBucketA);
    auth::Credentials tmp{"../x", "tmpsecret1", f.clock.Now().Add(std::chrono::hours(1)), "t", ""};
    struct Case {
        const char* what;
        std::function<Error()> call;
    };
    // Names are put into record paths, so "../policies/mine" below users would lead to
    // config/iam/policies/mine. The last case points back to the policy it starts from and is
    // refused as well: the rule looks at the name, not at where it leads.
    const Case cases[] = {
        {"SetUser", [&] { return s->SetUser("../x", UserInfo{"secret123", "", "enabled"}); }},
        {"SetUser into policies", [&] { return s->SetUser("../policies/mine", UserInfo{"secret123", "", ""}); }},
        {"SetUserStatus", [&] { return s->SetUserStatus("../users/bob", "disabled"); }},
        {"SetUserSecretKey", [&] { return s->SetUserSecretKey("..", "secret123"); }},
        {"SetUserPolicy", [&] { return s->SetUserPolicy("../x", "readwrite"); }},
        {"DeleteUser", [&] { return s->DeleteUser("../policies/mine"); }},
        {"SetTempUser", [&] { return s->SetTempUser("../x", tmp, ""); }},
        {"SetPolicy", [&] { return s->SetPolicy("../users/bob", p); }},
        {"SetPolicy with a backslash", [&] { return s->SetPolicy("a\\b", p); }},
        {"DeletePolicy", [&] { return s->DeletePolicy("../policies/mine"); }},
        {"LoadUser", [&] { return s->LoadUser(f.obj, "../x", false); }},
        {"LoadPolicy", [&] { return s->LoadPolicy(f.obj, "mine/../mine"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), errInvalidArguments);
    }
    // The right error alone would not show that nothing was written first, so the records the
    // names point at are compared too.
    EXPECT_EQ(f.doc("config/iam/policies/mine/policy.json"), readwriteDoc);
    EXPECT_EQ(f.doc("config/iam/users/bob/identity.json"), R"({"secretKey":"bobsecret1","status":"enabled"})");
    // The place that "config/iam/users/../x/identity.json" comes down to once the dots are
    // resolved.
    EXPECT_EQ(f.doc("config/iam/x/identity.json"), "error: config file not found");
    EXPECT_TRUE(s->GetUser("bob").second);
    EXPECT_FALSE(s->GetUser("../x").second);
}

TEST(IAMStore, TemporaryUsersStayTemporary) {
    IAMFixture f;
    auto s = f.store();
    const Time exp = f.clock.Now().Add(std::chrono::hours(1));
    auth::Credentials tmp{"TMPKEY2", "tmpsecret2", exp, "token.2", "enabled"};
    ASSERT_FALSE(s->SetTempUser("TMPKEY2", tmp, "readwrite"));
    // Kept to show below that the refused changes left the stored document exactly as it was.
    const std::string before = f.doc("config/iam/sts/TMPKEY2/identity.json");

    // Neither may turn the credential into a permanent user.
    EXPECT_EQ(s->SetUserStatus("TMPKEY2", "disabled"), errInvalidArguments);
    EXPECT_EQ(s->SetUserSecretKey("TMPKEY2", "newsecret1"), errInvalidArguments);
    // A refused change must not leave a record under users, where the next load would pick the
    // credential up as a permanent user.
    EXPECT_EQ(f.doc("config/iam/users/TMPKEY2/identity.json"), "error: config file not found");
    EXPECT_EQ(f.doc("config/iam/sts/TMPKEY2/identity.json"), before);
    auto [cred, ok] = s->GetUser("TMPKEY2");
    EXPECT_TRUE(ok);
    EXPECT_EQ(cred.SessionToken, "token.2");
    EXPECT_EQ(cred.Expiration, exp);

    // An absent canned policy, or one without statements, is refused, and
    // nothing is stored.
    ASSERT_FALSE(f.put("config/iam/policies/empty/policy.json", R"({"Version":"2012-10-17","Statement":[]})"));
    // The policy was written past the store, since SetPolicy refuses one without statements. It
    // takes a load to bring it into memory.
    ASSERT_FALSE(s->Load(f.obj));
    // Shows that the policy is known, so its refusal below comes from the missing statements and
    // not from an unknown name.
    ASSERT_EQ(keysOf(*s->ListPolicies()).count("empty"), 1u);
    auth::Credentials tmp3{"TMPKEY3", "tmpsecret3", exp, "token.3", ""};
    for (const char* policy : {"nosuchpolicy", "empty"}) {
        SCOPED_TRACE(policy);
        EXPECT_EQ(s->SetTempUser("TMPKEY3", tmp3, policy), errInvalidArguments);
        // The policy is checked before anything is written, so neither document nor the credential
        // in memory exists after a refusal.
        EXPECT_EQ(f.doc("config/iam/sts/TMPKEY3/identity.json"), "error: config file not found");
        EXPECT_EQ(f.doc("config/iam/sts/TMPKEY3/policy.json"), "error: config file not found");
        EXPECT_FALSE(s->GetUser("TMPKEY3").second);
    }
    // Without a policy name the credential is stored without a mapping.
    ASSERT_FALSE(s->SetTempUser("TMPKEY3", tmp3, ""));
    EXPECT_TRUE(s->GetUser("TMPKEY3").second);
    // The user exists but has no mapping, and that gives the same error as an unknown user.
    EXPECT_EQ(s->GetUserPolicy("TMPKEY3").err(), errUserDoesNotExist);
}

TEST(IAMStore, AnExpiredTemporaryUserIsRemovedByTheRefresh) {
    IAMFixture f;
    auto s = f.store();
    // Seven minutes lie between the refresh ticks at 5 and 10, so the first tick finds the user
    // valid and the second finds it expired.
    const Time exp = f.clock.Now().Add(std::chrono::minutes(7));
    ASSERT_FALSE(s->SetTempUser("TMPKEY4", auth::Credentials{"TMPKEY4", "tmpsecret4", exp, "token.4", ""}, "readonly"));
    ASSERT_FALSE(s->SetUser("carol", UserInfo{"carolsecret", "", "enabled"}));
    ASSERT_TRUE(s->GetUser("TMPKEY4").second);

    // The first tick, at 5 minutes, finds it still valid; a record written
    // behind the store's back shows when that refresh has swapped its maps.
    ASSERT_FALSE(f.put("config/iam/users/frank/identity.json", R"({"secretKey":"franksecret","status":"enabled"})"));
    f.clock.Advance(std::chrono::minutes(5));
    // Seeing frank proves that the refresh has finished. Without this marker the checks below
    // could run before the refresh and prove nothing.
    ASSERT_TRUE(testing::eventually([&] { return s->GetUser("frank").second; }));
    EXPECT_TRUE(s->GetUser("TMPKEY4").second);
    EXPECT_EQ(f.doc("config/iam/sts/TMPKEY4/policy.json"), R"("readonly")");

    // Expired, it is still in memory but not valid until the next load.
    f.clock.Advance(std::chrono::minutes(3));
    // The clock is at 5 + 3 = 8 minutes, past the expiry at 7 but before the next tick. The
    // credential is still returned, just not as valid.
    auto [cred, ok] = s->GetUser("TMPKEY4");
    EXPECT_EQ(cred.AccessKey, "TMPKEY4");
    EXPECT_FALSE(ok);

    // Brings the clock to 10 minutes and so sets off the second refresh.
    f.clock.Advance(std::chrono::minutes(2));
    // The wait is for the access key to become empty. The second value has been false since minute
    // 7 and would end the wait before the refresh.
    ASSERT_TRUE(testing::eventually([&] { return s->GetUser("TMPKEY4").first.AccessKey.empty(); }));
    EXPECT_EQ(f.doc("config/iam/sts/TMPKEY4/identity.json"), "error: config file not found");
    EXPECT_EQ(f.doc("config/iam/sts/TMPKEY4/policy.json"), "error: config file not found");
    EXPECT_EQ(s->GetUserPolicy("TMPKEY4").err(), errUserDoesNotExist);
    EXPECT_TRUE(s->GetUser("carol").second);
}

TEST(IAMStore, WithoutAnObjectLayer) {
    IAMFixture f;
    auto s = f.store();
    ASSERT_FALSE(s->SetUser("dave", UserInfo{"davesecret", "", ""}));
    // From here on the store finds no object layer. The user dave was stored before, so he stays
    // in memory.
    f.published = false;
    const auto p = parsePolicy(kGetOnlyBucketA);
    struct Case {
        const char* what;
        std::function<Error()> call;
    };
    const Case cases[] = {
        {"GetUserPolicy", [&] { return s->GetUserPolicy("dave").err(); }},
        {"ListUsers", [&] { return s->ListUsers().err(); }},
        {"ListPolicies", [&] { return s->ListPolicies().err(); }},
        {"SetUser", [&] { return s->SetUser("erin", UserInfo{"erinsecret", "", ""}); }},
        {"SetUserStatus", [&] { return s->SetUserStatus("dave", "disabled"); }},
        {"SetUserSecretKey", [&] { return s->SetUserSecretKey("dave", "davesecret2"); }},
        {"SetUserPolicy", [&] { return s->SetUserPolicy("dave", "readwrite"); }},
        {"DeleteUser", [&] { return s->DeleteUser("dave"); }},
        {"SetTempUser", [&] { return s->SetTempUser("T1", auth::Credentials{}, ""); }},
        {"SetPolicy", [&] { return s->SetPolicy("p", p); }},
        {"DeletePolicy", [&] { return s->DeletePolicy("p"); }},
    };
    // The missing object layer is reported ahead of other errors: "p" was not stored and the
    // credential for "T1" is empty, yet both calls give errServerNotInitialized.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), errServerNotInitialized);
    }
    // Authentication needs memory only.
    EXPECT_TRUE(s->GetUser("dave").second);
    // The owner flag is needed because dave has no mapping, and without one just the owner is
    // allowed.
    EXPECT_TRUE(s->IsAllowed(question("dave", iampolicy::GetObjectAction, "a", "o", true)));
    auto fresh = f.store(false);
    // Here the caller passes null for the object layer itself, which counts as a bad argument and
    // not as a server that is not ready.
    EXPECT_EQ(fresh->Init(Context::Background(), nullptr), errInvalidArguments);
    EXPECT_EQ(fresh->LoadUser(nullptr, "dave", false), errInvalidArguments);
    EXPECT_EQ(fresh->LoadPolicy(nullptr, "p"), errInvalidArguments);
}

}  // namespace
}  // namespace vorex

namespace vorex {
namespace {

using testing::IAMFixture;

// The document is shared and constant, so copying a question copies a pointer and not the JSON.
std::shared_ptr<const nlohmann::json> claims(nlohmann::json j) {
    return std::make_shared<const nlohmann::json>(std::move(j));
}

TEST(IAMStore, IsAllowed) {
    IAMFixture f;
    auto s = f.store();
    ASSERT_FALSE(s->SetUser("nomap", UserInfo{"nomapsecret", "", "enabled"}));
    ASSERT_FALSE(s->SetUser("rw", UserInfo{"rwsecret1", "", "enabled"}));
    ASSERT_FALSE(s->SetUserPolicy("rw", "readwrite"));
    ASSERT_FALSE(s->SetUser("gone", UserInfo{"gonesecret", "", "enabled"}));
    ASSERT_FALSE(s->SetPolicy("getonly", parsePolicy(kGetOnlyBucketA)));
    ASSERT_FALSE(s->SetUserPolicy("gone", "getonly"));
    // Deleting the policy leaves the user's mapping in place, now naming a policy that does not
    // exist.
    ASSERT_FALSE(s->DeletePolicy("getonly"));
    const Time exp = f.clock.Now().Add(std::chrono::hours(1));
    ASSERT_FALSE(s->SetTempUser("STS1", auth::Credentials{"STS1", "stssecret1", exp, "tok", ""}, "readwrite"));

    const std::string narrowing =
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::a/*"]}]})";
    const std::string widening =
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:*"],"Resource":["arn:aws:s3:::*"]}]})";
    // The same statement as the narrowing policy without its version, so a refusal can come from
    // nothing but the missing version.
    const std::string noVersion =
        R"({"Statement":[{"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::a/*"]}]})";
    ASSERT_FALSE(s->SetTempUser("STS2", auth::Credentials{"STS2", "stssecret2", exp, "tok", ""}, "readonly"));

    struct Case {
        const char* what;
        iampolicy::Args args;
        bool want;
    };
    auto withClaims = [](iampolicy::Args a, nlohmann::json c) {
        a.Claims = claims(std::move(c));
        return a;
    };
    // An owner without a mapping is allowed, but once a mapping exists it decides, so the owner
    // mapped to a deleted policy is refused. With claims, the policy claim has to be a text equal
    // to the mapping. A session policy must then allow the action in addition to the mapped
    // policy: writing with STS2 fails because "readonly" does not allow it, however wide the
    // session policy. One that cannot be read refuses.
    const Case cases[] = {
        {"no mapping, not owner", question("nomap", iampolicy::GetObjectAction), false},
        {"no mapping, owner", question("nomap", iampolicy::GetObjectAction, "a", "o", true), true},
        {"mapped to readwrite", question("rw", iampolicy::PutObjectAction), true},
        {"mapped to a deleted policy", question("gone", iampolicy::GetObjectAction), false},
        {"mapped to a deleted policy, owner", question("gone", iampolicy::GetObjectAction, "a", "o", true), false},
        {"sts, matching policy claim", withClaims(question("STS1", iampolicy::PutObjectAction), {{"policy", "readwrite"}}),
         true},
        {"sts, policy claim differs from the mapping",
         withClaims(question("STS1", iampolicy::GetObjectAction), {{"policy", "readonly"}}), false},
        {"sts, policy claim not text", withClaims(question("STS1", iampolicy::GetObjectAction), {{"policy", 1}}), false},
        {"sts, no policy claim", withClaims(question("STS1", iampolicy::GetObjectAction), {{"exp", 1}}), false},
        {"sts, session policy narrows",
         withClaims(question("STS1", iampolicy::GetObjectAction), {{"policy", "readwrite"}, {"sessionPolicy", narrowing}}),
         true},
        {"sts, session policy refuses what it leaves out",
         withClaims(question("STS1", iampolicy::PutObjectAction), {{"policy", "readwrite"}, {"sessionPolicy", narrowing}}),
         false},
        {"sts, session policy does not widen",
         withClaims(question("STS2", iampolicy::PutObjectAction), {{"policy", "readonly"}, {"sessionPolicy", widening}}),
         false},
        {"sts, session policy without version",
         withClaims(question("STS1", iampolicy::GetObjectAction), {{"policy", "readwrite"}, {"sessionPolicy", noVersion}}),
         false},
        {"sts, session policy not JSON",
         withClaims(question("STS1", iampolicy::GetObjectAction), {{"policy", "readwrite"}, {"sessionPolicy", "{"}}),
         false},
        {"sts, session policy not text",
         withClaims(question("STS1", iampolicy::GetObjectAction), {{"policy", "readwrite"}, {"sessionPolicy", 5}}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(s->IsAllowed(c.args), c.want);
    }
}

TEST(IAMStore, UserStatusAndSecret) {
    IAMFixture f;
    auto s = f.store();
    ASSERT_FALSE(s->SetUser("gina", UserInfo{"ginasecret", "", "enabled"}));
    // The status has to match exactly, so a capital letter is enough for a refusal.
    EXPECT_EQ(s->SetUserStatus("gina", "Enabled"), errInvalidArguments);
    EXPECT_EQ(s->SetUserStatus("nobody", "enabled"), errUserDoesNotExist);
    EXPECT_EQ(s->SetUserSecretKey("nobody", "secret123"), errUserDoesNotExist);
    // The policy exists and the user does not; the next line turns this round, so the two errors
    // can be told apart.
    EXPECT_EQ(s->SetUserPolicy("nobody", "readwrite"), errUserDoesNotExist);
    EXPECT_EQ(s->SetUserPolicy("gina", "nosuch"), errCannedPolicyDoesNotExist);
    // A known user without a mapping and an unknown user give the same error.
    EXPECT_EQ(s->GetUserPolicy("gina").err(), errUserDoesNotExist);
    EXPECT_EQ(s->GetUserPolicy("nobody").err(), errUserDoesNotExist);

    ASSERT_FALSE(s->SetUserStatus("gina", "disabled"));
    EXPECT_FALSE(s->GetUser("gina").second);
    // A disabled user is no longer valid for authentication but stays in the listing with its
    // status.
    EXPECT_EQ(s->ListUsers()->at("gina").Status, "disabled");
    // Changing the status rewrites the whole document, so the secret has to be carried over. The
    // later change of the secret has to keep the status in the same way.
    EXPECT_EQ(f.doc("config/iam/users/gina/identity.json"), R"({"secretKey":"ginasecret","status":"disabled"})");
    ASSERT_FALSE(s->SetUserStatus("gina", "enabled"));
    ASSERT_FALSE(s->SetUserSecretKey("gina", "ginasecret2"));
    EXPECT_EQ(s->GetUser("gina").first.SecretKey, "ginasecret2");
    EXPECT_EQ(f.doc("config/iam/users/gina/identity.json"), R"({"secretKey":"ginasecret2","status":"enabled"})");

    // Too short a secret is stored, and the user is not valid.
    ASSERT_FALSE(s->SetUser("hank", UserInfo{"1234567", "", "enabled"}));
    // Seven characters are below the minimum for a valid secret. SetUser does not check this, so
    // the user exists but cannot authenticate.
    EXPECT_FALSE(s->GetUser("hank").second);

    // Deleting an unknown user succeeds; deleting a user removes both documents.
    EXPECT_FALSE(s->DeleteUser("nobody"));
    // Gives the user a second document, so the deletion has both to remove.
    ASSERT_FALSE(s->SetUserPolicy("gina", "readonly"));
    ASSERT_FALSE(s->DeleteUser("gina"));
    EXPECT_FALSE(s->GetUser("gina").second);
    EXPECT_EQ(f.doc("config/iam/users/gina/identity.json"), "error: config file not found");
    EXPECT_EQ(f.doc("config/iam/users/gina/policy.json"), "error: config file not found");
}

TEST(IAMStore, PoliciesAndTheBuiltInOnes) {
    IAMFixture f;
    auto s = f.store();
    EXPECT_EQ(s->SetPolicy("", parsePolicy(kGetOnlyBucketA)), errInvalidArguments);
    // A policy without statements is refused, as is an empty name.
    EXPECT_EQ(s->SetPolicy("empty", iampolicy::Policy{}), errInvalidArguments);
    EXPECT_EQ(s->DeletePolicy(""), errInvalidArguments);

    // A stored "readonly" takes the built-in one's place.
    ASSERT_FALSE(s->SetPolicy("readonly", parsePolicy(kGetOnlyBucketA)));
    auto s2 = f.store();
    // Read through a second store, so the stored policy has to win over the built-in one during a
    // load and not just in the memory of the store that set it.
    EXPECT_EQ(s2->ListPolicies()->at("readonly"), *parsePolicy(kGetOnlyBucketA).MarshalJSON());

    // A deleted "readwrite" comes back, built in, with the next full load.
    ASSERT_FALSE(s->DeletePolicy("readwrite"));
    // Until the next full load the deletion holds in memory, even for a built-in policy.
    EXPECT_EQ(keysOf(*s->ListPolicies()).count("readwrite"), 0u);
    EXPECT_EQ(f.doc("config/iam/policies/readwrite/policy.json"), "error: config file not found");
    ASSERT_FALSE(s->Load(f.obj));
    EXPECT_EQ(s->ListPolicies()->at("readwrite"), *iampolicy::ReadWrite().MarshalJSON());

    // LoadPolicy reads one policy; a missing one is an error.
    ASSERT_FALSE(f.put("config/iam/policies/late/policy.json", kGetOnlyBucketA));
    ASSERT_FALSE(s->LoadPolicy(f.obj, "late"));
    // The policy was written past the store, so it can have come into memory just through
    // LoadPolicy.
    EXPECT_EQ(keysOf(*s->ListPolicies()).count("late"), 1u);
    EXPECT_EQ(s->LoadPolicy(f.obj, "never"), errConfigFileNotFound);
}

TEST(IAMStore, LoadingEdgeCases) {
    IAMFixture f;
    // A folder with only a mapping; an identity whose "accessKey" differs
    // from its folder; an expired temporary user stored while nobody ran.
    ASSERT_FALSE(f.put("config/iam/users/onlymap/policy.json", R"("readonly")"));
    ASSERT_FALSE(f.put("config/iam/users/ivan/identity.json",
                       R"({"accessKey":"mallory","secretKey":"ivansecret","status":"enabled","policyName":"x"})"));
    ASSERT_FALSE(f.put("config/iam/sts/OLD1/identity.json",
                       R"({"accessKey":"OLD1","secretKey":"oldsecret1","expiration":"2019-12-31T00:00:00Z","sessionToken":"t"})"));
    ASSERT_FALSE(f.put("config/iam/sts/OLD1/policy.json", R"("readonly")"));
    // The records above are stored first, because creating the store loads them.
    auto s = f.store();
    auto users = s->ListUsers();
    ASSERT_TRUE(users.ok());
    // A mapping alone does not make a user, so the folder's name is not listed. The mapping is
    // loaded all the same, as the question for "onlymap" below shows.
    EXPECT_EQ(users->count("onlymap"), 0u);
    EXPECT_EQ(users->count("mallory"), 0u);
    EXPECT_TRUE(s->GetUser("ivan").second);
    // The folder's name decides which user a record belongs to, and the accessKey inside the
    // document is ignored.
    EXPECT_EQ(s->GetUser("ivan").first.AccessKey, "ivan");
    EXPECT_TRUE(s->IsAllowed(question("onlymap", iampolicy::GetObjectAction)));
    EXPECT_EQ(users->count("OLD1"), 0u);
    // The expiry lies a day before the fixture's clock, so the load deletes both documents along
    // with leaving the user out.
    EXPECT_EQ(f.doc("config/iam/sts/OLD1/identity.json"), "error: config file not found");
    EXPECT_EQ(f.doc("config/iam/sts/OLD1/policy.json"), "error: config file not found");

    // LoadUser of a user deleted elsewhere succeeds and keeps it here.
    ASSERT_FALSE(s->SetUser("judy", UserInfo{"judysecret", "", "enabled"}));
    // Deleted directly in the meta bucket, so the store has not heard of it and still holds the
    // user in memory.
    ASSERT_FALSE(f.obj->DeleteObject(Context::Background(), ".vorex.sys", "config/iam/users/judy/identity.json"));
    EXPECT_FALSE(s->LoadUser(f.obj, "judy", false));
    EXPECT_TRUE(s->GetUser("judy").second);
    // LoadUser brings a user written elsewhere.
    ASSERT_FALSE(f.put("config/iam/sts/NEW1/identity.json", R"({"secretKey":"newsecret1","expiration":"2020-01-02T00:00:00Z","sessionToken":"t"})"));
    // The flag selects the sts folder. The expiry, a day after the fixture's clock, leaves the
    // user valid.
    EXPECT_FALSE(s->LoadUser(f.obj, "NEW1", true));
    EXPECT_TRUE(s->GetUser("NEW1").second);
}

TEST(IAMStore, AFailedFullLoadKeepsTheMaps) {
    IAMFixture f;
    auto s = f.store();
    ASSERT_FALSE(s->SetUser("kate", UserInfo{"katesecret", "", "enabled"}));
    struct Case {
        const char* what;
        std::string name, data;
        std::string wantPrefix;
    };
    // The first document lacks its closing brace and carries a recognisable secret, so the test
    // can look for it in the error. The last case creates a policy folder whose policy.json does
    // not exist.
    const Case cases[] = {
        {"identity not JSON", "config/iam/users/leo/identity.json", R"({"secretKey":"leo-secret-value")",
         "malformed identity record"},
        {"identity of the wrong kind", "config/iam/users/leo/identity.json", R"({"secretKey":7})",
         "malformed identity record"},
        {"mapping not a text", "config/iam/users/leo/policy.json", R"({"p":1})", "malformed identity record"},
        {"policy folder without its document", "config/iam/policies/nodoc/other.json", "{}", "config file not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(f.put(c.name, c.data));
        Error err = s->Load(f.obj);
        ASSERT_TRUE(err);
        // Searching backwards from position 0 can match at the very start alone, so this tests for
        // a prefix.
        EXPECT_EQ(err.Message().rfind(c.wantPrefix, 0), 0u) << err.Message();
        // The document's bytes (a secret, maybe) are not in the error.
        EXPECT_EQ(err.Message().find("leo-secret"), std::string::npos);
        // The failed load must not replace the maps with what it had read so far, or kate could no
        // longer authenticate.
        EXPECT_TRUE(s->GetUser("kate").second);
        // Takes the bad record away again, so the next case fails for its own reason and the load
        // after the loop succeeds.
        ASSERT_FALSE(f.obj->DeleteObject(Context::Background(), ".vorex.sys", c.name));
    }
    EXPECT_FALSE(s->Load(f.obj));
}

TEST(IAMStore, LoadsReadTheStoreWithoutHoldingTheLock) {
    IAMFixture f;
    auto s = f.store();
    ASSERT_FALSE(s->SetUser("olga", UserInfo{"olgasecret", "", "enabled"}));
    ASSERT_FALSE(s->SetPolicy("getonly", parsePolicy(kGetOnlyBucketA)));
    struct Case {
        const char* what;
        std::function<Error()> load;
    };
    const Case cases[] = {
        {"full reload", [&] { return s->Load(f.obj); }},
        {"one user", [&] { return s->LoadUser(f.obj, "olga", false); }},
        {"one policy", [&] { return s->LoadPolicy(f.obj, "getonly"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The load's first read stalls, as on a slow drive, until released.
        auto entered = std::make_shared<Signal>();
        auto release = std::make_shared<Signal>();
        // Later reads of the same load run through the hook too and pass straight on once release
        // is closed.
        f.obj->readFault = [entered, release] {
            entered->Close();
            release->Wait();
        };
        WaitGroup loading;
        Error loadErr;
        loading.Go([&] { loadErr = c.load(); });
        // From here on the load is known to be inside a read, so the lookup below really runs
        // alongside it.
        ASSERT_TRUE(entered->WaitFor(std::chrono::seconds(30)));

        // Authentication is answered meanwhile; the bound only turns a
        // store that locks out its readers into a failure instead of a hang.
        Signal answered;
        bool valid = false;
        // Runs on another thread, because a lookup blocked on the lock here would keep the test
        // from releasing the load.
        go([&] {
            valid = s->GetUser("olga").second;
            answered.Close();
        });
        // Kept in a variable and checked after the clean-up: leaving the test at this point would
        // leave the load stalled.
        const bool inTime = answered.WaitFor(std::chrono::seconds(30));
        release->Close();
        loading.Wait();
        // The task writes to locals of this round by reference, so it has to be finished before
        // they go out of scope. If it was waiting for the lock, the end of the load lets it go on.
        answered.Wait();
        f.obj->readFault = nullptr;
        EXPECT_TRUE(inTime);
        EXPECT_TRUE(valid);
        EXPECT_FALSE(loadErr) << loadErr.Message();
    }
    EXPECT_TRUE(s->GetUser("olga").second);
}

// A load reads the store without the lock: a deletion or a change made
// between its read and its merge stays as made, never undone by what the
// load read before it.
TEST(IAMStore, ALoadDoesNotUndoAChangeMadeWhileItRead) {
    IAMFixture f;
    auto s = f.store();
    const std::string olgaIdentity = getUserIdentityPath("olga", false);
    const std::string policyDoc = getPolicyDocPath("getonly");
    struct Case {
        const char* what;
        std::string stallAfter;  // the document whose read the change follows
        std::function<Error()> load;
        std::function<Error()> change;
        std::function<void()> check;
    };
    // Each case pairs a load with a change to the very record whose read it is stalled after. The
    // load then holds an outdated copy when it comes to merge, and the check looks for traces of
    // that copy.
    const Case cases[] = {
        {"full reload, user deleted", olgaIdentity, [&] { return s->Load(f.obj); },
         [&] { return s->DeleteUser("olga"); },
         [&] {
             EXPECT_FALSE(s->GetUser("olga").second);
             EXPECT_FALSE(s->ListUsers()->contains("olga"));
         }},
        {"one user, user deleted", olgaIdentity, [&] { return s->LoadUser(f.obj, "olga", false); },
         [&] { return s->DeleteUser("olga"); },
         [&] {
             EXPECT_FALSE(s->GetUser("olga").second);
             EXPECT_EQ(s->GetUserPolicy("olga").err(), errUserDoesNotExist);
         }},
        {"one user, secret changed", olgaIdentity, [&] { return s->LoadUser(f.obj, "olga", false); },
         [&] { return s->SetUserSecretKey("olga", "olganewsecret"); },
         [&] { EXPECT_EQ(s->GetUser("olga").first.SecretKey, "olganewsecret"); }},
        {"full reload, policy deleted", policyDoc, [&] { return s->Load(f.obj); },
         [&] { return s->DeletePolicy("getonly"); },
         [&] { EXPECT_FALSE(s->ListPolicies()->contains("getonly")); }},
        {"one policy, policy deleted", policyDoc, [&] { return s->LoadPolicy(f.obj, "getonly"); },
         [&] { return s->DeletePolicy("getonly"); },
         [&] { EXPECT_FALSE(s->ListPolicies()->contains("getonly")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases delete or change these records, so each round sets them up again. The policy
        // comes first, since mapping a user to an unknown policy is refused.
        ASSERT_FALSE(s->SetPolicy("getonly", parsePolicy(kGetOnlyBucketA)));
        ASSERT_FALSE(s->SetUser("olga", UserInfo{"olgasecret", "", "enabled"}));
        ASSERT_FALSE(s->SetUserPolicy("olga", "getonly"));
        auto read = std::make_shared<Signal>();
        auto release = std::make_shared<Signal>();
        // Stalls after the document has been read, where the test above stalls before. Other
        // documents pass, so the load holds the old content of exactly this one.
        f.obj->afterRead = [read, release, name = c.stallAfter](const std::string& object) {
            if (object != name) return;
            read->Close();
            release->Wait();
        };
        WaitGroup loading;
        Error loadErr;
        loading.Go([&] { loadErr = c.load(); });
        ASSERT_TRUE(read->WaitFor(std::chrono::seconds(30)));
        // Runs on the test's thread while the load is stalled, so it would hang if the load held
        // the lock during its reads.
        Error changeErr = c.change();
        // The change is complete by now, so the load merges after it. Its result is checked
        // further down, once the load has been let go.
        release->Close();
        loading.Wait();
        f.obj->afterRead = nullptr;
        EXPECT_FALSE(changeErr) << changeErr.Message();
        EXPECT_FALSE(loadErr) << loadErr.Message();
        c.check();
    }
}

TEST(IAMStore, ListingsArePaged) {
    IAMFixture f;
    // Five users in pages of two need three pages, so a load that stopped after the first would
    // miss usr3 to usr5. The size is set before the store is created, because that is when the
    // listing happens.
    f.obj->pageSize = 2;
    for (const char* k : {"usr1", "usr2", "usr3", "usr4", "usr5"}) {
        ASSERT_FALSE(f.put(std::string("config/iam/users/") + k + "/identity.json", R"({"secretKey":"pagedsecret"})"));
    }
    auto s = f.store();
    EXPECT_EQ(s->ListUsers()->size(), 5u);
    // The record has no status, and the user is valid without one.
    EXPECT_TRUE(s->GetUser("usr5").second);
}

TEST(IAMStore, InitWaitsWhileStorageIsAssembling) {
    // Outlives the retry timer's task, which ends just after Init returns.
    static ManualClock retryClock;
    IAMFixture f;
    auto o = f.options();
    o.retry.clock = &retryClock;
    // A fixed value in place of chance makes the waits the same in every run.
    o.retry.random = [] { return 0.0; };
    std::atomic<int> fails{3};
    f.obj->listFault = [&]() -> Error {
        // fetch_sub returns the value before the subtraction: 3, 2 and 1 fail, and the fourth
        // listing gets 0 and succeeds.
        if (fails.fetch_sub(1) > 0) return InsufficientReadQuorum();
        return {};
    };
    auto s = f.store(o, false);
    std::atomic<bool> done{false};
    Error initErr;
    go([&] {
        // The error is written before done is set, so the loop below may read it once it has seen
        // done.
        initErr = s->Init(Context::Background(), f.obj);
        done = true;
    });
    // Each wait is armed on the retry clock before time moves on.
    while (!done.load()) {
        // The test does not know when Init arms its next wait, so it keeps moving the clock and
        // yielding until Init is through.
        retryClock.Advance(std::chrono::seconds(1));
        std::this_thread::yield();
    }
    // Added after Init has returned, because the store was created without being started by the
    // fixture.
    f.started.push_back(s);
    EXPECT_FALSE(initErr) << initErr.Message();
    // Zero or less means that all three failures were used up, so Init got through by retrying.
    // Later listings may take the counter further down.
    EXPECT_LE(fails.load(), 0);
    EXPECT_EQ(keysOf(*s->ListPolicies()).size(), 3u);

    // Any other failure ends Init at once.
    f.obj->listFault = [] { return Error::New("bad drive format"); };
    auto s2 = f.store(f.options(), false);
    // The error comes back with its own message, and the listing is not tried again.
    EXPECT_EQ(s2->Init(Context::Background(), f.obj).Message(), "bad drive format");
    f.started.push_back(s2);
    f.obj->listFault = [] { return errDiskNotFound; };
    auto s3 = f.store(o, false);
    // A real time limit ends this Init: nothing moves retryClock any more, so a wait for a retry
    // would not end by itself.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    EXPECT_TRUE(s3->Init(ctx, f.obj));
    cancel();
    f.started.push_back(s3);
}

}  // namespace
}  // namespace vorex
