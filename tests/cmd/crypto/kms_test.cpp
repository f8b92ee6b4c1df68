/*
 * Checks how a KMS context is turned into text, how a service built on a 32-byte master key
 * generates and unseals data keys, and how KMS settings are parsed, verified and published. The
 * key tests start from one fixed master key, so a key sealed by one service object can be opened
 * by another built on the same bytes. The settings tests take their environment from a map wrapped
 * in a lookup function. Most refusals are compared by their whole message, so a change of wording
 * in the tested code shows up here. The last test also writes the shared server settings, and
 * clears them before and after use.
 */
#include "cmd/crypto/kms.h"

#include <gtest/gtest.h>

#include "base/bytes_buffer.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "cmd/crypto/error.h"
#include "cmd/crypto/key.h"
#include "cmd/crypto/vault.h"
#include "strela/strela.h"

namespace vorex::crypto {
namespace {

// The same pairs must give the same text whatever order they are written in: b before a in the
// second case still prints a first. String and WriteTo have to agree byte for byte.
TEST(KMSContext, CanonicalText) {
    struct Case {
        Context ctx;
        std::string want;
    } cases[] = {
        {{}, "{}"},
        {{{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
        {{{"bucket", "photos"}, {"object", "2020/ä/x y.jpg"}}, R"({"bucket":"photos","object":"2020/ä/x y.jpg"})"},
        // Quotes, backslashes and control characters are escaped, so a name
        // cannot pose as further pairs.
        {{{"a", R"(1","b":"2)"}}, R"({"a":"1\",\"b\":\"2"})"},
        {{{"a\\", "\n\x01"}}, R"({"a\\":"\u000a\u0001"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ctx.String(), c.want);
        io::BytesBuffer buf;
        auto r = c.ctx.WriteTo(buf);
        EXPECT_FALSE(r.err);
        // The count is in bytes, not characters: in UTF-8 the ä of the third case adds two.
        EXPECT_EQ(r.n, static_cast<int64_t>(c.want.size()));
        EXPECT_EQ(buf.String(), c.want);
    }
    // Unescaped, the single pair whose value is 1","b":"2 would print as {"a":"1","b":"2"}, which
    // is exactly the text of the two separate pairs. Two different contexts must not share one
    // text.
    EXPECT_NE((Context{{"a", R"(1","b":"2)"}}).String(), (Context{{"a", "1"}, {"b", "2"}}).String());

    // Takes no bytes and fails at once. WriteTo has to pass on the writer's own error and the
    // count actually written, 0, not the length it set out to write.
    struct failing final : io::Writer {
        io::WriteResult Write(std::span<const uint8_t>) override { return {0, io::ErrShortWrite}; }
    } w;
    auto r = Context{{"a", "1"}}.WriteTo(w);
    EXPECT_EQ(r.err, io::ErrShortWrite);
    EXPECT_EQ(r.n, 0);
}

// Gives the bytes 0, 1, 2 up to 31. They are fixed, so separate calls yield the same key, and no
// two are equal, so a reordering or shift would change the key.
std::array<uint8_t, 32> masterKeyBytes() {
    std::array<uint8_t, 32> k;
    for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i);
    return k;
}

TEST(MasterKeyKMS, DataKeyIsBoundToKeyIDAndContext) {
    auto kms = newMasterKeyKMS(masterKeyBytes());
    Context ctx{{"bucket", "object"}};
    auto key = kms->GenerateKey("my-key", ctx);
    ASSERT_TRUE(key.ok()) << key.err().Message();
    EXPECT_EQ(key->Sealed.size(), 64u);
    auto again = kms->GenerateKey("my-key", ctx);
    // Key id and context are the same as before, yet the plaintext must differ: a data key is made
    // fresh on each call and cannot be recomputed from those two inputs.
    EXPECT_NE(again->Plaintext, key->Plaintext);

    auto opened = kms->UnsealKey("my-key", key->Sealed, ctx);
    ASSERT_TRUE(opened.ok()) << opened.err().Message();
    EXPECT_EQ(*opened, key->Plaintext);

    // The next four refusals each change one input and keep the rest: the context value, the whole
    // context, the key id and the master key. Each must end in the authentication error and not in
    // a wrong key.
    EXPECT_EQ(kms->UnsealKey("my-key", key->Sealed, Context{{"bucket", "other"}}).err(), strela::errAuthentication);
    EXPECT_EQ(kms->UnsealKey("my-key", key->Sealed, Context{}).err(), strela::errAuthentication);
    EXPECT_EQ(kms->UnsealKey("other-key", key->Sealed, ctx).err(), strela::errAuthentication);
    auto otherMaster = masterKeyBytes();
    // Turns byte 0 from 0 into 1, so a single bit of the master key is enough to make unsealing
    // fail.
    otherMaster[0] ^= 1;
    EXPECT_EQ(newMasterKeyKMS(otherMaster)->UnsealKey("my-key", key->Sealed, ctx).err(), strela::errAuthentication);
    // Keeps 40 of the 64 sealed bytes. For cut and empty input the test asks only that there is an
    // error, not which one.
    std::vector<uint8_t> cut(key->Sealed.begin(), key->Sealed.begin() + 40);
    EXPECT_TRUE(kms->UnsealKey("my-key", cut, ctx).err());
    EXPECT_TRUE(kms->UnsealKey("my-key", {}, ctx).err());
}

TEST(MasterKeyKMS, SealedDataOfAnotherLengthIsRefused) {
    // A stream that opens under the derived key but holds 16 bytes.
    auto master = masterKeyBytes();
    // Repeats the service's key derivation by hand: HMAC-SHA256 under the master key over the key
    // id and then the context text, here "k" followed by "{}", the text of an empty context. The
    // two must stay in step. Only with the right derived key does the seal open, so that the
    // refusal comes from the length of the content and not from authentication.
    auto mac = NewHMAC(*NewSHA256(), master);
    mac->Write("k");
    mac->Write("{}");
    std::array<uint8_t, 32> derived;
    mac->SumInto(derived);
    std::array<uint8_t, 16> shortKey{};
    auto sealed = sealBytes(derived, shortKey);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(newMasterKeyKMS(master)->UnsealKey("k", *sealed, Context{}).err(), errKMSInvalidDataKey);
}

TEST(MasterKeyKMS, ParseMasterKeySetting) {
    std::string hex = HexEncode(masterKeyBytes());
    auto mk = parseKMSMasterKey("my-key:" + hex);
    ASSERT_TRUE(mk.ok()) << mk.err().Message();
    EXPECT_EQ(mk->KeyID, "my-key");
    // The key is the 32 decoded bytes: it opens what a service on the same bytes sealed.
    auto dk = newMasterKeyKMS(masterKeyBytes())->GenerateKey("my-key", Context{});
    EXPECT_EQ(*mk->Service->UnsealKey("my-key", dk->Sealed, Context{}), dk->Plaintext);

    // Split at the first colon: the second one is part of the key and fails it.
    EXPECT_EQ(parseKMSMasterKey("a:b:" + hex).err().Message(),
              "Invalid KMS master key: VOREX_SSE_MASTER_KEY is not a 32 bytes long HEX value");
    // An empty key id is accepted.
    auto noID = parseKMSMasterKey(":" + hex);
    ASSERT_TRUE(noID.ok()) << noID.err().Message();
    EXPECT_EQ(noID->KeyID, "");

    EXPECT_EQ(parseKMSMasterKey(hex).err().Message(),
              "Invalid KMS master key: VOREX_SSE_MASTER_KEY does not contain a ':'");
    // The master key has 64 hex digits. These are 62 digits (31 bytes), 66 digits (33 bytes), 64
    // characters of which the first two are not hex, and nothing at all. Wrong length and wrong
    // digits share one message.
    for (std::string bad : {hex.substr(2), hex + "00", "zz" + hex.substr(2), std::string()}) {
        auto r = parseKMSMasterKey("my-key:" + bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.err().Message(),
                  "Invalid KMS master key: VOREX_SSE_MASTER_KEY is not a 32 bytes long HEX value");
        // An empty string is found at position 0 of every message, so that case has to be left
        // out. For the others the first 16 characters are enough to catch a message that quotes
        // only part of the key.
        if (!bad.empty()) {
            EXPECT_EQ(r.err().Message().find(bad.substr(0, 16)), std::string::npos);
        }
    }
}

// A configuration that passes Verify, so that a case can spoil one setting and be sure which one
// is reported. The key version keeps its default, which Verify accepts.
VaultConfig fullVault() {
    VaultConfig v;
    v.Endpoint = "https://vault.example:8200";
    v.Auth.Type = "AppRole";
    v.Auth.AppRole.ID = "role";
    v.Auth.AppRole.Secret = "secret";
    v.Key.Name = "key";
    return v;
}

TEST(VaultConfig, Verify) {
    EXPECT_TRUE(VaultConfig{}.IsEmpty());
    // Verify returns an error, so false means accepted. It lets an empty configuration through,
    // while NewVault refuses one; passing Verify alone does not mean that a vault can be created.
    EXPECT_FALSE(VaultConfig{}.Verify());
    EXPECT_FALSE(fullVault().Verify());

    VaultConfig onlyEndpoint;
    onlyEndpoint.Endpoint = "https://vault:8200";
    // The role id, secret and key name are missing too, but the type is what gets reported, so it
    // is checked before them. The two spaces in the message enclose the empty type name.
    EXPECT_EQ(onlyEndpoint.Verify().Message(),
              "crypto: invalid hashicorp vault authentication type:  is not supported");

    struct Case {
        const char* name;
        // Edits a full configuration in place. The last case replaces it as a whole: a namespace
        // on its own already makes the configuration non-empty, so the missing endpoint is
        // reported.
        std::function<void(VaultConfig&)> change;
        const char* want;
    } cases[] = {
        {"no endpoint", [](VaultConfig& v) { v.Endpoint.clear(); }, "crypto: missing hashicorp vault endpoint"},
        {"other type", [](VaultConfig& v) { v.Auth.Type = "Token"; },
         "crypto: invalid hashicorp vault authentication type: Token is not supported"},
        {"no role id", [](VaultConfig& v) { v.Auth.AppRole.ID.clear(); }, "crypto: missing hashicorp vault AppRole ID"},
        {"no secret", [](VaultConfig& v) { v.Auth.AppRole.Secret.clear(); },
         "crypto: missing hashicorp vault AppSecret ID"},
        {"no key name", [](VaultConfig& v) { v.Key.Name.clear(); }, "crypto: missing hashicorp vault key name"},
        {"negative version", [](VaultConfig& v) { v.Key.Version = -1; },
         "crypto: invalid hashicorp vault key version: The key version must not be negative"},
        {"only a namespace", [](VaultConfig& v) { v = VaultConfig{}, v.Namespace = "ns"; },
         "crypto: missing hashicorp vault endpoint"},
    };
    for (const auto& c : cases) {
        VaultConfig v = fullVault();
        c.change(v);
        EXPECT_EQ(v.Verify().Message(), c.want) << c.name;
    }
}

TEST(VaultConfig, NewVaultRefusesEmptySettingsAndPlainHTTPOffLoopback) {
    EXPECT_EQ(NewVault(VaultConfig{}).err().Message(), "crypto: the hashicorp vault configuration must not be empty");
    VaultConfig bad = fullVault();
    bad.Key.Version = -2;
    // NewVault hands on the error of Verify with the same text.
    EXPECT_EQ(NewVault(bad).err().Message(),
              "crypto: invalid hashicorp vault key version: The key version must not be negative");
    // Refused before any connection is tried.
    for (const char* endpoint : {"http://vault.example:8200", "http://10.0.0.1:8200", "ftp://127.0.0.1"}) {
        // The first two endpoints use plain http off loopback, once by name and once by address.
        // The third is on loopback and still refused, so the loopback exception does not extend to
        // ftp.
        VaultConfig v = fullVault();
        v.Endpoint = endpoint;
        auto r = NewVault(v);
        ASSERT_FALSE(r.ok()) << endpoint;
        // The AppRole secret in fullVault is the word "secret" itself, so the message may not
        // contain that word even in its own wording.
        EXPECT_EQ(r.err().Message().find("secret"), std::string::npos);
    }
    VaultConfig v = fullVault();
    v.Endpoint = "http://vault.example:8200";
    EXPECT_EQ(NewVault(v).err().Message(),
              "crypto: the hashicorp vault endpoint must use https unless it is on a loopback address");
}

using Env = std::map<std::string, std::string>;

// The map is captured by value, so the function stays usable after a temporary map, as in
// envOf({{...}}), is gone. A variable that is set but empty gives an empty string, a missing one
// gives nullopt, and the lookup tells the two apart.
Getenv envOf(const Env& env) {
    return [env](std::string_view k) -> std::optional<std::string> {
        auto it = env.find(std::string(k));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

TEST(LookupKMSConfig, MasterKeyAutoEncryptionAndErrors) {
    std::string master = "my-key:" + HexEncode(masterKeyBytes());

    // With nothing configured the lookup succeeds and yields no service. Having no KMS becomes an
    // error only when auto-encryption is switched on.
    auto none = lookupKMSSettings(KMSConfig{}, envOf({}));
    ASSERT_TRUE(none.ok()) << none.err().Message();
    EXPECT_FALSE(none->Service);
    EXPECT_FALSE(none->AutoEncryption);
    // A present but empty master-key variable is a master key, and a malformed one.
    auto emptyMaster = lookupKMSSettings(KMSConfig{}, envOf({{"VOREX_SSE_MASTER_KEY", ""}}));
    ASSERT_FALSE(emptyMaster.ok());
    EXPECT_EQ(emptyMaster.err().Message(), "Invalid KMS master key: VOREX_SSE_MASTER_KEY does not contain a ':'");

    auto mk = lookupKMSSettings(KMSConfig{}, envOf({{"VOREX_SSE_MASTER_KEY", master},
                                                    {"VOREX_SSE_AUTO_ENCRYPTION", "on"}}));
    ASSERT_TRUE(mk.ok()) << mk.err().Message();
    EXPECT_TRUE(mk->Service);
    EXPECT_EQ(mk->KeyID, "my-key");
    EXPECT_TRUE(mk->AutoEncryption);

    struct Case {
        const char* name;
        // The stored settings, on which the environment is laid before checking. A full vault
        // passes by itself, for example, and fails once the environment sets its key version to
        // -1.
        KMSConfig config;
        Env env;
        std::string want;
    } cases[] = {
        {"unparsable key version", {}, {{"VOREX_SSE_VAULT_KEY_VERSION", "x1"}},
         "Invalid ENV variable: Unable to parse VOREX_SSE_VAULT_KEY_VERSION value (`x1`)"},
        {"vault settings from the environment are checked", {}, {{"VOREX_SSE_VAULT_ENDPOINT", "https://v"}},
         "crypto: invalid hashicorp vault authentication type:  is not supported"},
        {"negative version from the environment", {.Vault = fullVault()}, {{"VOREX_SSE_VAULT_KEY_VERSION", "-1"}},
         "crypto: invalid hashicorp vault key version: The key version must not be negative"},
        {"master key and vault", {.Vault = fullVault()}, {{"VOREX_SSE_MASTER_KEY", master}},
         "Ambiguous KMS configuration: vault configuration and a master key are provided at the same time"},
        {"bad master key", {}, {{"VOREX_SSE_MASTER_KEY", "nocolon"}},
         "Invalid KMS master key: VOREX_SSE_MASTER_KEY does not contain a ':'"},
        {"auto-encryption without a KMS", {}, {{"VOREX_SSE_AUTO_ENCRYPTION", "on"}},
         "Invalid KMS configuration: auto-encryption is enabled but no valid KMS configuration is present"},
        {"unreadable switch", {}, {{"VOREX_SSE_AUTO_ENCRYPTION", "maybe"}},
         "invalid value \u2018maybe\u2019 for BoolFlag"},
        // The on/off setting is case-sensitive and knows no other boolean words.
        {"switch in capitals", {}, {{"VOREX_SSE_AUTO_ENCRYPTION", "ON"}}, "invalid value \u2018ON\u2019 for BoolFlag"},
        {"switch as a boolean word", {}, {{"VOREX_SSE_AUTO_ENCRYPTION", "true"}},
         "invalid value \u2018true\u2019 for BoolFlag"},
        {"plain http vault", {.Vault = fullVault()}, {{"VOREX_SSE_VAULT_ENDPOINT", "http://vault.example"}},
         "crypto: the hashicorp vault endpoint must use https unless it is on a loopback address"},
        {"present but empty endpoint clears the stored one", {.Vault = fullVault()},
         {{"VOREX_SSE_VAULT_ENDPOINT", ""}}, "crypto: missing hashicorp vault endpoint"},
        {"unsupported auth type", {.Vault = fullVault()},
         {{"VOREX_SSE_VAULT_AUTH_TYPE", "token"}, {"VOREX_SSE_VAULT_APPROLE_SECRET", "s3cr3t-approle"}},
         "crypto: invalid hashicorp vault authentication type: token is not supported"},
    };
    for (const auto& c : cases) {
        auto r = lookupKMSSettings(c.config, envOf(c.env));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.err().Message(), c.want) << c.name;
        // Neither the AppRole secret nor the master key shows in an error.
        EXPECT_EQ(r.err().Message().find("s3cr3t-approle"), std::string::npos) << c.name;
        // Sixteen hex digits are the first 8 bytes of the key, so a message that shows only its
        // beginning is caught as well.
        EXPECT_EQ(r.err().Message().find(HexEncode(masterKeyBytes()).substr(0, 16)), std::string::npos) << c.name;
    }

    // The published settings change only on success.
    setServerKMSSettings({});
    // LookupKMSConfig returns an error, so true means failure here and false two lines on means
    // success. The failed call must leave the cleared settings as they were.
    EXPECT_TRUE(LookupKMSConfig(KMSConfig{}, envOf({{"VOREX_SSE_AUTO_ENCRYPTION", "on"}})));
    EXPECT_FALSE(serverKMSSettings()->Service);
    EXPECT_FALSE(LookupKMSConfig(KMSConfig{}, envOf({{"VOREX_SSE_MASTER_KEY", master}})));
    EXPECT_TRUE(serverKMSSettings()->Service);
    EXPECT_EQ(serverKMSSettings()->KeyID, "my-key");
    // The settings outlive this test, so they are cleared for whatever runs next in the same
    // process.
    setServerKMSSettings({});
}

}  // namespace
}  // namespace vorex::crypto
