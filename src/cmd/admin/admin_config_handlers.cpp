// The configuration routes: the whole stored document or selected keys of
// it, read and replaced, always sealed under the owner's secret key.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/json_detail.h"
#include "base/strings.h"
#include "cmd/admin/admin_handlers.h"
#include "cmd/auth/accounts.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_settings.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/quick/encoding.h"
#include "pkg/vadmin/sealed_payload.h"

namespace vorex {
namespace {

// Both values are process-wide and are read at each call. Every read of the stored record here
// goes through this helper, so the handlers agree on where the record lies.
erasureLayout adminConfigLayout() {
    return erasureLayout{isErasureMode.load(), static_cast<int>(erasureSetDriveCount)};
}

// One leading sign is dropped and at least one digit must remain: "7", "+7" and "-12" pass, while
// "", "-", "1.5" and "--1" do not. No number is computed, so a digit string of any length passes
// without overflow.
bool adminIsDecimalInteger(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The sealing password of a download: the owner's, else the secret key of
// the record just read.
std::string adminDownloadPassword(const serverConfigV33& cfg) {
    // The loaded pointer may be null, and a credential that is present may still be invalid. In
    // both cases the secret comes from the record the caller has just read, which spares a second
    // read.
    auto owner = ownerCredential.load();
    if (owner && owner->IsValid()) return owner->SecretKey;
    return cfg.Credential.SecretKey;
}

// Shared last step of the two download handlers. The plain text never goes out itself: if sealing
// fails, the client gets a JSON error document instead.
void adminAnswerSealed(const Context& ctx, http::ResponseWriter& w, http::Request& r,
                       std::string_view password, const std::string& plain) {
    auto sealed = vadmin::EncryptData(password, io::AsBytes(plain));
    if (!sealed.ok()) {
        writeErrorResponseJSON(ctx, w, toAdminAPIErr(ctx, sealed.err()), r.URL);
        return;
    }
    // The body is the sealed byte string, so a client has to decrypt it before it can parse the
    // JSON inside.
    writeResponse(w, 200, std::string(sealed->begin(), sealed->end()), mimeJSON);
}

// The stored record as compact JSON.
Result<nlohmann::json> adminStoredDocument(const Context& ctx, ObjectLayer& obj) {
    // The record is read, marshalled and parsed again, so that key paths address the member names
    // of the serialized form and not the fields of the C++ struct.
    auto cfg = readServerConfig(ctx, obj, adminConfigLayout());
    if (!cfg.ok()) return cfg.err();
    auto text = marshalServerConfig(*cfg);
    if (!text.ok()) return text.err();
    // With exceptions switched off, the parser reports bad text as a discarded value, which has to
    // be tested before the document is used.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return Error::New("the stored configuration does not encode as JSON");
    return doc;
}

// With the owner's credentials from the environment, the uploaded record must
// carry exactly them.
bool adminCredentialMatchesEnv(const serverConfigV33& cfg) {
    // Without credentials from the environment, any credential in the record is accepted here;
    // judging it is left to the record's own validation.
    if (!credentialsFromEnv.load()) return true;
    const auth::Credentials owner = GetCredential();
    return cfg.Credential.IsValid() && cfg.Credential.Equal(owner);
}

void adminLog(const Context& ctx, const Error& err) {
    logger::LogIf(ctx, err);
}

}  // namespace

// For example, "a.1.b" becomes "a.:1.b" and "a.-1" becomes "a.:-1", while "a.b1" stays as it is.
// jsonSetAt takes the colon off again, so the member written is named "1". Lookups with
// jsonValueAt and jsonTypeAt need the key as it came, because they do not strip colons.
std::string normalizeJSONKey(std::string_view key) {
    if (key.empty()) return "";
    std::vector<std::string> parts = Split(key, ".");
    for (std::string& p : parts) {
        if (adminIsDecimalInteger(p)) p = ":" + p;
    }
    return Join(parts, ".");
}

// Walks down one element at a time without copying; only the value found is copied at the end. A
// null result can mean a missing key, an empty key, a scalar in the middle of the path or a stored
// null, and callers cannot tell these apart.
nlohmann::json jsonValueAt(const nlohmann::json& doc, std::string_view key) {
    if (key.empty()) return nullptr;
    const nlohmann::json* cur = &doc;
    for (const std::string& el : Split(key, ".")) {
        if (cur->is_object()) {
            auto it = cur->find(el);
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else if (cur->is_array()) {
            size_t idx = 0;
            auto [p, ec] = std::from_chars(el.data(), el.data() + el.size(), idx);
            // The whole element has to be an index within the array. For an array of 3, "2" is
            // found, while "3", "-1", "1x" and a number too large for size_t all give null.
            if (el.empty() || ec != std::errc() || p != el.data() + el.size() || idx >= cur->size())
                return nullptr;
            cur = &(*cur)[idx];
        } else {
            return nullptr;
        }
    }
    return *cur;
}

// Works on the result of jsonValueAt, so a key the document lacks has the type Null, just as a
// stored null has. For such a key convertValueType gives null whatever text was sent.
jsonKeyType jsonTypeAt(const nlohmann::json& doc, std::string_view key) {
    const nlohmann::json v = jsonValueAt(doc, key);
    if (v.is_boolean()) return v.get<bool>() ? jsonKeyType::True : jsonKeyType::False;
    if (v.is_number()) return jsonKeyType::Number;
    if (v.is_string()) return jsonKeyType::String;
    if (v.is_object() || v.is_array()) return jsonKeyType::JSON;
    return jsonKeyType::Null;
}

bool jsonSetAt(nlohmann::json& doc, std::string_view normalizedKey, const nlohmann::json& value) {
    if (normalizedKey.empty() || !doc.is_object()) return false;
    std::vector<std::string> parts = Split(normalizedKey, ".");
    // All changes go to a copy, which replaces the document only after the last element is
    // written. A path that fails halfway therefore leaves no half-made objects behind.
    nlohmann::json copy = doc;
    nlohmann::json* cur = &copy;
    for (size_t i = 0; i < parts.size(); i++) {
        std::string name = parts[i];
        if (HasPrefix(name, ":")) name.erase(0, 1);
        // Indexing a missing member creates it as null, and the next round turns that null into an
        // object. Setting "a.b" to 5 in {} goes through {"a":null} and {"a":{}} to {"a":{"b":5}}.
        // In {"a":1} the same key meets a number and fails.
        if (cur->is_null()) *cur = nlohmann::json::object();
        if (!cur->is_object()) return false;
        if (i + 1 == parts.size()) {
            (*cur)[name] = value;
        } else {
            cur = &(*cur)[name];
        }
    }
    doc = std::move(copy);
    return true;
}

Result<nlohmann::json> convertValueType(std::string_view value, jsonKeyType type) {
    switch (type) {
        case jsonKeyType::False:
        // True and False share one branch: the stored value only tells that a boolean is wanted,
        // not which one. The spellings are compared exactly, so "tRUE" or "yes" is an error.
        case jsonKeyType::True: {
            for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
                if (value == t) return nlohmann::json(true);
            }
            for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
                if (value == f) return nlohmann::json(false);
            }
            return Error::New("invalid boolean value " + quote(value));
        }
        case jsonKeyType::Number: {
            double d = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
            // The number must fill the whole text, so "12x" and " 12" are refused, and "1e999"
            // fails as out of range. The finite test is needed because from_chars also accepts
            // "inf" and "nan", which JSON cannot express.
            if (value.empty() || ec != std::errc() || p != value.data() + value.size() || !std::isfinite(d)) {
                return Error::New("invalid number " + quote(value));
            }
            return nlohmann::json(d);
        }
        case jsonKeyType::String: return nlohmann::json(std::string(value));
        case jsonKeyType::JSON: {
            auto j = ParseJSON(value);
            if (j.is_discarded()) return nlohmann::json(nullptr);
            return j;
        }
        case jsonKeyType::Null: break;
    }
    return nlohmann::json(nullptr);
}

void adminAPIHandlers::GetConfigHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "GetConfigHandler");
    auto obj = validateAdminReq(ctx, w, r);
    if (!obj) return;
    // The record is read from the object layer at each request, so the answer shows what is stored
    // and not the configuration active in this process.
    auto cfg = readServerConfig(ctx, *obj, adminConfigLayout());
    if (!cfg.ok()) return writeErrorResponseJSON(ctx, w, toAdminAPIErr(ctx, cfg.err()), r.URL);
    auto text = marshalServerConfig(*cfg);
    if (!text.ok()) return writeErrorResponseJSON(ctx, w, toAdminAPIErr(ctx, text.err()), r.URL);
    adminAnswerSealed(ctx, w, r, adminDownloadPassword(*cfg), *text);
}

void adminAPIHandlers::GetConfigKeysHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "GetConfigKeysHandler");
    auto obj = validateAdminReq(ctx, w, r);
    if (!obj) return;
    auto cfg = readServerConfig(ctx, *obj, adminConfigLayout());
    if (!cfg.ok()) return writeErrorResponseJSON(ctx, w, toAdminAPIErr(ctx, cfg.err()), r.URL);
    auto text = marshalServerConfig(*cfg);
    if (!text.ok()) return writeErrorResponseJSON(ctx, w, toAdminAPIErr(ctx, text.err()), r.URL);
    const nlohmann::json stored = nlohmann::json::parse(*text, nullptr, false);
    nlohmann::json answer = nlohmann::json::object();
    // The parameter names are the keys and their values are ignored. The name is looked up as sent
    // but written in normalised form, so asking for "a.1" answers {"a":{"1":...}} even where "a"
    // is stored as an array. A key that is not found appears as null.
    for (const auto& [name, values] : r.Query()) {
        if (name.empty()) continue;
        (void)jsonSetAt(answer, normalizeJSONKey(name), jsonValueAt(stored, name));
    }
    adminAnswerSealed(ctx, w, r, adminDownloadPassword(*cfg), answer.dump());
}

void adminAPIHandlers::SetConfigHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "SetConfigHandler");
    auto obj = validateAdminReq(ctx, w, r);
    if (!obj) return;
    auto fail = [&](APIErrorCode code) { writeErrorResponseJSON(ctx, w, ToAPIErr(code), r.URL); };
    auto failMsg = [&](const Error& err) {
        writeCustomErrorResponseJSON(ctx, w, ToAPIErr(ErrXVorexAdminConfigBadJSON), err.Message(), r.URL);
    };
    // Checked before the body is touched: in WORM mode the stored configuration may not be
    // replaced.
    if (wormEnabled.load()) return fail(ErrMethodNotAllowed);
    // A negative length means the client declared none. It is refused too, because the length is
    // the bound for the read below.
    if (r.ContentLength < 0 || r.ContentLength > maxConfigPayloadSize)
        return fail(ErrXVorexAdminConfigTooLarge);

    io::LimitedReader body = io::LimitReader(*r.Body, r.ContentLength);
    auto plain = vadmin::DecryptData(adminSealingPassword(), body);
    if (!plain.ok()) {
        adminLog(ctx, plain.err());
        return fail(ErrXVorexAdminConfigBadJSON);
    }
    // Only a view of the decrypted bytes, so `plain` has to stay alive until the record has been
    // unmarshalled.
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    // This has to run on the raw text: once the members are unmarshalled into the struct, a
    // repeated key can no longer be seen.
    if (Error err = quick::checkDupJSONKeys(text)) {
        adminLog(ctx, err);
        return fail(ErrXVorexAdminConfigBadJSON);
    }
    serverConfigV33 cfg;
    if (Error err = unmarshalServerConfig(text, cfg)) {
        adminLog(ctx, err);
        return failMsg(err);
    }
    // From here on nothing is changed until every check has passed. A refusal by the credential
    // comparison, the validation or the test of the notification targets leaves the stored record
    // as it was.
    if (!adminCredentialMatchesEnv(cfg)) return fail(ErrXVorexAdminCredentialsMismatch);
    if (Error err = cfg.Validate()) return failMsg(err);
    if (Error err = cfg.TestNotificationTargets()) return failMsg(err);
    if (Error err = saveServerConfig(ctx, *obj, cfg)) {
        return writeErrorResponseJSON(ctx, w, toAdminAPIErr(ctx, err), r.URL);
    }
    writeResponse(w, 200, std::nullopt, mimeNone);
}

void adminAPIHandlers::SetConfigKeysHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "SetConfigKeysHandler");
    auto obj = validateAdminReq(ctx, w, r);
    if (!obj) return;
    auto fail = [&](APIErrorCode code) { writeErrorResponseJSON(ctx, w, ToAPIErr(code), r.URL); };
    auto failMsg = [&](const Error& err) {
        writeCustomErrorResponseJSON(ctx, w, ToAPIErr(ErrXVorexAdminConfigBadJSON), err.Message(), r.URL);
    };
    if (wormEnabled.load()) return fail(ErrMethodNotAllowed);

    auto stored = adminStoredDocument(ctx, *obj);
    if (!stored.ok()) return writeErrorResponseJSON(ctx, w, toAdminAPIErr(ctx, stored.err()), r.URL);
    nlohmann::json doc = std::move(*stored);
    // Taken once before the loop, so all values of one request are opened with the same password
    // even if the owner credential changes meanwhile.
    const std::string password = adminSealingPassword();
    // Each parameter is a key with its sealed value in Base64, and only the first value of a
    // repeated name counts. The edits gather in `doc` in memory, so an error at a later key
    // returns before anything is saved and the earlier keys are not stored either.
    for (const auto& [name, values] : r.Query()) {
        const std::string first = values.empty() ? std::string() : values.front();
        auto sealed = Base64Decode(first);
        if (!sealed.ok()) {
            logger::LogIf(adminLogTag(ctx, "key", name), sealed.err());
            return failMsg(sealed.err());
        }
        io::BytesReader payload(*sealed);
        auto plain = vadmin::DecryptData(password, payload);
        if (!plain.ok()) {
            adminLog(ctx, plain.err());
            return failMsg(plain.err());
        }
        // The value now at the key decides how the text is read. The text "0" becomes false where
        // a boolean is stored, a number where a number is stored, and stays "0" where a string is
        // stored. The lookup uses `doc` as changed by the keys handled before this one.
        auto value =
            convertValueType(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()),
                             jsonTypeAt(doc, name));
        if (!value.ok()) return failMsg(value.err());
        (void)jsonSetAt(doc, normalizeJSONKey(name), *value);
    }
    serverConfigV33 cfg;
    // The edited document passes through the same unmarshalling and validation as a full upload,
    // since a value that suits its key may still make the record as a whole invalid.
    if (Error err = unmarshalServerConfig(doc.dump(), cfg)) return failMsg(err);
    if (Error err = cfg.Validate()) return failMsg(err);
    if (Error err = cfg.TestNotificationTargets()) return failMsg(err);
    if (!adminCredentialMatchesEnv(cfg)) return fail(ErrXVorexAdminCredentialsMismatch);
    if (Error err = saveServerConfig(ctx, *obj, cfg)) {
        return writeErrorResponseJSON(ctx, w, toAdminAPIErr(ctx, err), r.URL);
    }
    writeResponse(w, 200, std::nullopt, mimeNone);
}

}  // namespace vorex
