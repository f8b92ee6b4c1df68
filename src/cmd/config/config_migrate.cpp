/*
 * Upgrades stored configuration documents one version at a time and moves the result from the
 * legacy location into the meta bucket. A document is decoded into a generic tree by the shape of
 * a version, a list of small operations copies or sets values in an empty draft, and the draft is
 * decoded again by the next version's shape before it is saved. Versions 2 to 27 are stepped in
 * the legacy file or etcd key, and 27 to 32 in the meta bucket under a lock shared between
 * servers. Each step rereads the store and does nothing unless the version matches, so an
 * interrupted run can be resumed.
 */
#include "cmd/config/config_migrate.h"

#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/config/compression.h"
#include "cmd/config/config_etcd.h"
#include "cmd/config/config_load.h"
#include "cmd/config/config_object.h"
#include "cmd/config/config_settings.h"
#include "cmd/config/config_sys.h"
#include "cmd/logger/console.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/storage/meta_buckets.h"
#include "cmd/util/dynamic_timeout.h"
#include "cmd/util/server_values.h"
#include "pkg/auth/credentials.h"
#include "pkg/net/host.h"
#include "pkg/net/url.h"
#include "pkg/quick/config.h"
#include "pkg/quick/encoding.h"
#include "pkg/quick/not_exist.h"

namespace vorex {

using quick::Value;

// ---- shapes: what a version's document holds, in the order it is written ----

struct migShape;
using migShapePtr = std::shared_ptr<const migShape>;

// One declared member of an Object shape. With `omitEmpty` set, a value that migEmpty accepts is
// left out of the output; otherwise the member is written even when its source was absent.
struct migMember {
    std::string key;
    migShapePtr shape;
    bool omitEmpty = false;
};

// A tree of rules for decoding one document. `kind` decides which of the other fields is used:
// Typed calls `normalize`, Object walks `members` in order, and Map applies `elem` to each entry.
// Shapes are shared through pointers to const, so they must be complete before they are handed
// out.
struct migShape {
    enum class Kind { Typed, Object, Map } kind = Kind::Typed;
    // Typed: decode into the field's C++ type and encode it again.
    Error (*normalize)(const Value& in, Value& out, std::string_view where) = nullptr;
    std::vector<migMember> members;  // Object
    migShapePtr elem;                // Map
};

namespace {

// Decoding into a zero-initialised T and encoding it again puts the value into the form that the
// type's own codec writes. Members the codec doesn't know disappear, and defaults or omissions
// follow the current C++ type rather than the old document.
template <class T>
Error migNormalize(const Value& in, Value& out, std::string_view where) {
    T x{};
    if (Error err = quick::Codec<T>::Decode(in, x, quick::Naming::JSON, where)) return err;
    quick::Codec<T>::Encode(x, out, quick::Naming::JSON);
    return {};
}

template <class T>
migShapePtr migTyped() {
    auto s = std::make_shared<migShape>();
    s->normalize = &migNormalize<T>;
    return s;
}

migShapePtr migObject(std::vector<migMember> members) {
    auto s = std::make_shared<migShape>();
    s->kind = migShape::Kind::Object;
    s->members = std::move(members);
    return s;
}

migShapePtr migMap(migShapePtr elem) {
    auto s = std::make_shared<migShape>();
    s->kind = migShape::Kind::Map;
    s->elem = std::move(elem);
    return s;
}

// The member `key` of an object: exact name first, then without regard to case.
const Value* migFind(const Value& obj, std::string_view key) {
    // Anything that is not an object has no members to offer. Returning null here lets a path walk
    // such as migGet's stop quietly when it meets a text or a null halfway.
    if (obj.kind != Value::Kind::Object) return nullptr;
    const Value* folded = nullptr;
    for (const auto& m : obj.members) {
        if (m.key == key) return &m.value;
        // The first folded match is remembered, but the loop goes on because an exact match
        // further along still wins. For "browser" in {"Browser": "off", "browser": "on"} the
        // result is "on".
        if (!folded && EqualFold(m.key, key)) folded = &m.value;
    }
    return folded;
}

// Decides both whether an `omitEmpty` member is dropped and whether a notification map needs a
// default entry. Booleans and numbers don't count as empty, even when they are false or 0.
bool migEmpty(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return true;
        case Value::Kind::String: return v.text.empty();
        case Value::Kind::Array: return v.items.empty();
        case Value::Kind::Object: return v.members.empty();
        default: return false;
    }
}

// Decodes `in` by `shape`: members it does not declare are dropped, absent
// ones take their zero value, maps come out in key order.
Error migDecode(const migShape& shape, const Value& in, Value& out, std::string_view where) {
    switch (shape.kind) {
        case migShape::Kind::Typed: return shape.normalize(in, out, where);
        case migShape::Kind::Map: {
            // A null map stays null instead of becoming {}. migEmpty treats the two alike, so
            // later steps still see that there are no entries.
            if (in.kind == Value::Kind::Null) {
                out = Value::Null();
                return {};
            }
            if (in.kind != Value::Kind::Object) return quick::typeMismatch(in, quick::Naming::JSON, where, "map");
            std::map<std::string, Value> sorted;
            for (const auto& m : in.members) {
                Value v;
                if (Error err = migDecode(*shape.elem, m.value, v, quick::childPath(where, m.key))) return err;
                // Entries are gathered in a std::map to sort them, and a key that occurs twice
                // keeps its last value.
                sorted[m.key] = std::move(v);
            }
            out = Value::Object();
            for (auto& [k, v] : sorted) out.members.push_back({k, std::move(v)});
            return {};
        }
        case migShape::Kind::Object: {
            // Null is let through as well as an object: migFind then finds nothing, and each
            // declared member is decoded from null. A missing section therefore comes out with its
            // full set of members, which later steps rely on when they read nested values.
            if (in.kind != Value::Kind::Null && in.kind != Value::Kind::Object) {
                return quick::typeMismatch(in, quick::Naming::JSON, where, "struct");
            }
            out = Value::Object();
            for (const auto& mem : shape.members) {
                const Value* src = migFind(in, mem.key);
                Value v;
                if (Error err = migDecode(*mem.shape, src ? *src : Value::Null(), v, quick::childPath(where, mem.key))) {
                    return err;
                }
                // Emptiness is judged on the decoded value, not the source, so a member that was
                // absent and one that was given as "" are both left out.
                if (mem.omitEmpty && migEmpty(v)) continue;
                out.members.push_back({mem.key, std::move(v)});
            }
            return {};
        }
    }
    return {};
}

}  // namespace

// A legacy document as the quick package loads and saves it: the tree,
// decoded by the version's shape.
struct legacyDocument {
    // Must point at a shape before the record is loaded, because Decode dereferences it without a
    // check. The pointer doesn't own the shape; the ones used here come from shapeFor, whose table
    // lasts as long as the process.
    const migShape* shape = nullptr;
    std::string Version;
    Value doc;
    // Version is the sole field described to the quick package, while the rest of the document
    // travels in `doc` through the codec below.
    static constexpr auto quickRecord() {
        return quick::Record<legacyDocument>("legacyDocument",
                                             quick::Field("Version", "version", &legacyDocument::Version));
    }
};

}  // namespace vorex

namespace vorex::quick {
// This specialisation makes the quick package treat the record as a whole tree instead of going
// field by field. Encoding writes `doc` as it stands, so a caller that saves must have put the
// version into the tree as well as into `Version`. Equal compares the version texts and ignores
// the tree.
template <>
struct Codec<legacyDocument> {
    static constexpr auto def = legacyDocument::quickRecord();
    static void Encode(const legacyDocument& d, Value& out, Naming) { out = d.doc; }
    static Error Decode(const Value& v, legacyDocument& d, Naming, std::string_view where) {
        if (v.kind != Value::Kind::Null && v.kind != Value::Kind::Object) {
            return typeMismatch(v, Naming::JSON, where, "legacyDocument");
        }
        Value out;
        if (Error err = migDecode(*d.shape, v, out, where)) return err;
        // The tree is stored after the whole decode has succeeded, so a failure leaves the earlier
        // document in place. `Version` is then taken from the decoded tree and becomes "" when the
        // document has none.
        d.doc = std::move(out);
        const Value* ver = migFind(d.doc, "version");
        d.Version = ver && ver->kind == Value::Kind::String ? ver->text : "";
        return {};
    }
    static bool Equal(const legacyDocument& a, const legacyDocument& b) { return a.Version == b.Version; }
    static std::string TypeName() { return "legacyDocument"; }
};
}  // namespace vorex::quick

namespace vorex {
namespace {

// ---- the shapes of every version ----------------------------------------------

using M = migMember;

migShapePtr migText() { return migTyped<std::string>(); }
migShapePtr migBool() { return migTyped<bool>(); }

// A notification kind is a map from a target's id, such as "1", to that target's settings, and
// each entry is normalised through the Args type's codec.
template <class Args>
migShapePtr migKind() {
    return migMap(migTyped<Args>());
}

// The NATS settings as read for versions 6 to 11, spelled out member by member because these
// versions don't go through NATSArgs. Version 12 is the first to use that type.
migShapePtr natsV1Shape() {
    return migMap(migObject({{"enable", migBool()},
                             {"address", migText()},
                             {"subject", migText()},
                             {"username", migText()},
                             {"password", migText()},
                             {"token", migText()},
                             {"secure", migBool()},
                             {"pingInterval", migTyped<int64_t>()}}));
}

// "amqp", "nats", "elasticsearch", "redis", "postgresql", "kafka".
migShapePtr notifierV1(bool natsArgs) {
    // `natsArgs` picks the form of the NATS entries and is true for version 12 alone; every other
    // kind has the same form in versions 6 to 12.
    return migObject({{"amqp", migKind<target::AMQPArgs>()},
                      {"nats", natsArgs ? migKind<target::NATSArgs>() : natsV1Shape()},
                      {"elasticsearch", migKind<target::ElasticsearchArgs>()},
                      {"redis", migKind<target::RedisArgs>()},
                      {"postgresql", migKind<target::PostgreSQLArgs>()},
                      {"kafka", migKind<target::KafkaArgs>()}});
}

// The kinds are listed in the order in which they are written, which is why "nsq" is inserted
// between "nats" and "postgresql" instead of being appended at the end.
migShapePtr notifierV3(bool nsq) {
    std::vector<M> kinds = {{"amqp", migKind<target::AMQPArgs>()},
                            {"elasticsearch", migKind<target::ElasticsearchArgs>()},
                            {"kafka", migKind<target::KafkaArgs>()},
                            {"mqtt", migKind<target::MQTTArgs>()},
                            {"mysql", migKind<target::MySQLArgs>()},
                            {"nats", migKind<target::NATSArgs>()}};
    if (nsq) kinds.push_back({"nsq", migKind<target::NSQArgs>()});
    kinds.push_back({"postgresql", migKind<target::PostgreSQLArgs>()});
    kinds.push_back({"redis", migKind<target::RedisArgs>()});
    kinds.push_back({"webhook", migKind<target::WebhookArgs>()});
    return migObject(std::move(kinds));
}

migShapePtr consoleV1() { return migObject({{"enable", migBool()}, {"level", migText()}}); }
migShapePtr fileV1() { return migObject({{"enable", migBool()}, {"fileName", migText()}, {"level", migText()}}); }
migShapePtr syslogV3() { return migObject({{"enable", migBool()}, {"address", migText()}, {"level", migText()}}); }
migShapePtr loggers16() {
    return migObject({{"console", migObject({{"enable", migBool()}})},
                      {"file", migObject({{"enable", migBool()}, {"filename", migText()}})}});
}

// Builds the shape of one version from shared member definitions. Versions 2 to 27 each have a
// case, and 28 to 33 fall through to the cumulative list at the end. Member order matters, since
// migDecode writes members in the order given here; a member missing from a version's list is
// dropped when a document is decoded by it.
migShapePtr shapeOf(int v) {
    auto version = M{"version", migText()};
    auto credential = M{"credential", migTyped<auth::Credentials>()};
    auto region = M{"region", migText()};
    auto browser = M{"browser", migTyped<BoolFlag>()};
    auto worm = M{"worm", migTyped<BoolFlag>()};
    auto domain = M{"domain", migText()};
    auto sc = M{"storageclass", migTyped<storageClassConfig>()};
    auto cache = M{"cache", migTyped<CacheConfig>()};
    auto kms = M{"kms", migTyped<crypto::KMSConfig>()};
    auto logger27 = M{"logger", migTyped<loggerConfig>()};
    auto logger7 = M{"logger", migObject({{"console", consoleV1()}, {"file", fileV1()}})};
    switch (v) {
        case 2:
            return migObject(
                {version,
                 {"credentials",
                  migObject({{"accessKeyId", migText()}, {"secretAccessKey", migText()}, {"region", migText()}})},
                 {"mongoLogger", migObject({{"addr", migText()}, {"db", migText()}, {"collection", migText()}})},
                 {"syslogLogger", migObject({{"network", migText()}, {"addr", migText()}})},
                 {"fileLogger", migObject({{"filename", migText()}})}});
        case 3:
            return migObject(
                {version,
                 {"backend", migObject({{"type", migText()},
                                        {"disk", migText(), true},
                                        {"disks", migTyped<std::vector<std::string>>(), true}})},
                 {"address", migText()},
                 credential,
                 region,
                 {"logger", migObject({{"Console", consoleV1()}, {"File", fileV1()}, {"syslog", syslogV3()}})}});
        case 4:
        case 5: {
            std::vector<M> lg = {{"console", consoleV1()}, {"file", fileV1()}, {"syslog", syslogV3()}};
            // Version 5 has the version 4 document plus three message outputs among its loggers;
            // v5Targets later turns those into notification targets.
            if (v == 5) {
                lg.push_back({"amqp", migObject({{"enable", migBool()},
                                                 {"level", migText()},
                                                 {"url", migText()},
                                                 {"exchange", migText()},
                                                 {"routingKey", migText()},
                                                 {"exchangeType", migText()},
                                                 {"mandatory", migBool()},
                                                 {"immediate", migBool()},
                                                 {"durable", migBool()},
                                                 {"internal", migBool()},
                                                 {"noWait", migBool()},
                                                 {"autoDeleted", migBool()}})});
                lg.push_back({"elasticsearch", migObject({{"enable", migBool()},
                                                          {"level", migText()},
                                                          {"url", migText()},
                                                          {"index", migText()}})});
                lg.push_back({"redis", migObject({{"enable", migBool()},
                                                  {"level", migText()},
                                                  {"address", migText()},
                                                  {"password", migText()},
                                                  {"key", migText()}})});
            }
            return migObject({version, credential, region, {"logger", migObject(std::move(lg))}});
        }
        case 6:
        case 7:
        case 8:
        case 9:
            return migObject(
                {version,
                 credential,
                 region,
                 {"logger", migObject({{"console", consoleV1()}, {"file", fileV1()}, {"syslog", syslogV3()}})},
                 {"notify", notifierV1(false)}});
        case 10:
        case 11:
        case 12: return migObject({version, credential, region, logger7, {"notify", notifierV1(v == 12)}});
        case 13: return migObject({version, credential, region, logger7, {"notify", notifierV3(false)}});
        case 14:
        case 15: return migObject({version, credential, region, browser, logger7, {"notify", notifierV3(false)}});
        case 16:
        case 17:
        case 18:
        case 19:
            return migObject({version, credential, region, browser, {"logger", loggers16()}, {"notify", notifierV3(false)}});
        case 20:
            return migObject(
                {version, credential, region, browser, domain, {"logger", loggers16()}, {"notify", notifierV3(false)}});
        case 21: return migObject({version, credential, region, browser, domain, {"notify", notifierV3(false)}});
        case 22: return migObject({version, credential, region, browser, domain, sc, {"notify", notifierV3(false)}});
        case 23:
        case 24:
            return migObject({version, credential, region, browser, domain, sc, cache, {"notify", notifierV3(false)}});
        case 25:
        case 26:
            return migObject(
                {version, credential, region, browser, worm, domain, sc, cache, {"notify", notifierV3(false)}});
        case 27:
            return migObject({version, credential, region, browser, worm, domain, sc, cache,
                              {"notify", notifierV3(false)}, logger27});
        default: break;
    }
    // From 28 on, "browser" and "domain" are gone and "kms" is present, and the later sections are
    // added by version. For v = 31 this gives "compress", "openid" and "policy" but no "nsq",
    // which needs v >= 32.
    std::vector<M> top = {version, credential, region, worm, sc, cache, kms, {"notify", notifierV3(v >= 32)}, logger27};
    if (v >= 30) top.push_back({"compress", migTyped<compressionConfig>()});
    if (v >= 31) {
        top.push_back({"openid", migTyped<openIDConfig>()});
        top.push_back({"policy", migTyped<policyConfig>()});
    }
    return migObject(std::move(top));
}

// All shapes are built once, on first use, under the language's thread-safe initialisation of
// local statics. The returned reference stays valid for the life of the process, which
// legacyDocument's raw pointer needs. A version outside 2 to 33 makes `at` throw, so callers check
// the range first.
const migShape& shapeFor(int v) {
    static const std::map<int, migShapePtr> shapes = [] {
        std::map<int, migShapePtr> m;
        for (int i = 2; i <= 33; ++i) m[i] = shapeOf(i);
        return m;
    }();
    return *shapes.at(v);
}

// ---- transforms ------------------------------------------------------------------

using migOp = std::function<Error(const Value& old, Value& draft)>;

// A dot separates levels, so a member whose own name contains a dot can't be reached through these
// paths.
std::vector<std::string> migPath(std::string_view path) { return Split(path, "."); }

// Walks down one level for each part of the path and gives null as soon as a part is missing. The
// result points into `v`, so it is valid while that tree is unchanged. Names are matched as in
// migFind, with a fallback to any letter case.
const Value* migGet(const Value& v, std::string_view path) {
    const Value* cur = &v;
    for (const auto& k : migPath(path)) {
        cur = migFind(*cur, k);
        if (!cur) return nullptr;
    }
    return cur;
}

// Writes `x` at a path and creates the levels on the way. Setting "logger.file.level" in an empty
// draft adds "logger", then "file", then "level", and replaces the null placeholder at the end
// with the value. Unlike migGet it matches names exactly, so a key in another letter case gets a
// new member beside it.
void migSet(Value& v, std::string_view path, Value x) {
    Value* cur = &v;
    for (const auto& k : migPath(path)) {
        // A level that holds something other than an object is replaced by an empty one, and its
        // old value is lost. This is also how a null placeholder added in the previous round turns
        // into an object.
        if (cur->kind != Value::Kind::Object) *cur = Value::Object();
        Value* next = nullptr;
        for (auto& m : cur->members) {
            if (m.key == k) next = &m.value;
        }
        if (!next) {
            cur->members.push_back({k, Value::Null()});
            // The pointer is taken after the push_back, since growing the vector can move the
            // members.
            next = &cur->members.back().value;
        }
        cur = next;
    }
    *cur = std::move(x);
}

// The old value at `from` becomes the new one at `to`.
migOp carry(std::string from, std::string to = "") {
    if (to.empty()) to = from;
    return [from, to](const Value& old, Value& draft) -> Error {
        // An absent source is not an error: the draft simply lacks the member, and the new
        // version's shape then fills in its zero value.
        if (const Value* v = migGet(old, from)) migSet(draft, to, *v);
        return {};
    };
}

// The value is fixed when the operation is built and copied into the draft on each run. Use
// setGlobal for a value that has to be read at the time of the step.
migOp setValue(std::string path, Value x) {
    return [path, x](const Value&, Value& draft) -> Error {
        migSet(draft, path, x);
        return {};
    };
}
migOp setText(std::string path, std::string s) { return setValue(std::move(path), Value::String(std::move(s))); }
migOp setBool(std::string path, bool b) { return setValue(std::move(path), Value::Bool(b)); }

// A value of the process taken when the step runs.
migOp setGlobal(std::string path, std::function<Value()> get) {
    return [path, get](const Value&, Value& draft) -> Error {
        migSet(draft, path, get());
        return {};
    };
}

Value migTextList(const std::vector<std::string>& xs) {
    Value v = Value::Array();
    for (const auto& x : xs) v.items.push_back(Value::String(x));
    return v;
}

// The default entry "1" of a notification kind: every setting zero, or
// with "format" given.
Value defaultEntries(std::string_view format = "") {
    // The entry is nearly empty on purpose: {"1": {}} or {"1": {"format": "namespace"}}. The
    // remaining settings appear when migApply decodes the draft by the target's type.
    Value entry = Value::Object();
    if (!format.empty()) entry.members.push_back({"format", Value::String(std::string(format))});
    Value m = Value::Object();
    m.members.push_back({"1", std::move(entry)});
    return m;
}

// The old map when it has an entry, else the default entry.
migOp keepOrSeed(std::string kind, std::string_view seedFormat = "") {
    // The format is copied into a string because the returned operation can outlive the text
    // behind the view.
    std::string fmt(seedFormat);
    return [kind, fmt](const Value& old, Value& draft) -> Error {
        const Value* v = migGet(old, "notify." + kind);
        // A null map and {} both count as having no entry, so a section that an earlier step left
        // null gets its default here.
        migSet(draft, "notify." + kind, v && !migEmpty(*v) ? *v : defaultEntries(fmt));
        return {};
    };
}

// A new map with only the default entry, whatever the old one held.
migOp seed(std::string kind) { return setValue("notify." + kind, defaultEntries()); }

// Every old entry with "format" forced to `format`; no entries: the default.
migOp keepForcingFormat(std::string kind, std::string format) {
    return [kind, format](const Value& old, Value& draft) -> Error {
        const Value* v = migGet(old, "notify." + kind);
        if (!v || migEmpty(*v)) {
            migSet(draft, "notify." + kind, defaultEntries());
            return {};
        }
        // Works on a copy because the old document is const. The format is set on each entry,
        // whether it was given before or not, so an entry with another format loses it.
        Value m = *v;
        for (auto& e : m.members) migSet(e.value, "format", Value::String(format));
        migSet(draft, "notify." + kind, std::move(m));
        return {};
    };
}

std::vector<migOp> keepOrSeedAll(std::initializer_list<const char*> kinds, std::string_view seedFormat = "") {
    std::vector<migOp> ops;
    for (const char* k : kinds) ops.push_back(keepOrSeed(k, seedFormat));
    return ops;
}

// Joins operation lists in running order. `a` is taken by value, so the shared base list of the
// caller isn't changed.
std::vector<migOp> operator+(std::vector<migOp> a, const std::vector<migOp>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- the steps that are more than carrying ----------------------------------------

// The credential of a version-2 record, checked as any credential is.
Error v2Credential(const Value& old, Value& draft) {
    const Value* ak = migGet(old, "credentials.accessKeyId");
    const Value* sk = migGet(old, "credentials.secretAccessKey");
    // Missing keys are passed on as "", and CreateCredentials decides whether the pair is
    // acceptable. A refusal fails the step, so the version 2 document is left as it is. On success
    // the credential is written through its codec, in the form the version 3 shape reads.
    auto cred = auth::CreateCredentials(ak ? ak->text : "", sk ? sk->text : "");
    if (!cred.ok()) return Error::New("Invalid credential in V2 configuration file. " + cred.err().Message());
    Value c;
    quick::Codec<auth::Credentials>::Encode(*cred, c, quick::Naming::JSON);
    migSet(draft, "credential", std::move(c));
    if (const Value* r = migGet(old, "credentials.region")) migSet(draft, "region", *r);
    return {};
}

// Gives the version 3 record its listen address and loggers, which version 2 had no direct
// equivalent for. The console logger is turned on at "fatal", while the file and syslog loggers
// get a level but are enabled only when the old record named a file or an address. When they
// aren't, "enable" is left unset and decodes to false.
Error v2Loggers(const Value& old, Value& draft) {
    migSet(draft, "address", Value::String(":9000"));
    migSet(draft, "backend.type", Value::String(""));
    migSet(draft, "logger.Console.enable", Value::Bool(true));
    migSet(draft, "logger.Console.level", Value::String("fatal"));
    migSet(draft, "logger.File.level", Value::String("error"));
    const Value* fn = migGet(old, "fileLogger.filename");
    if (fn && !fn->text.empty()) {
        migSet(draft, "logger.File.enable", Value::Bool(true));
        migSet(draft, "logger.File.fileName", *fn);
    }
    migSet(draft, "logger.syslog.level", Value::String("debug"));
    const Value* addr = migGet(old, "syslogLogger.addr");
    if (addr && !addr->text.empty()) {
        migSet(draft, "logger.syslog.enable", Value::Bool(true));
        migSet(draft, "logger.syslog.address", *addr);
    }
    return {};
}

// Absent and non-text values both give "", so callers can test for a usable setting with a single
// check.
std::string migTextAt(const Value& v, std::string_view path) {
    const Value* x = migGet(v, path);
    return x && x->kind == Value::Kind::String ? x->text : "";
}

// The logger's AMQP, Elasticsearch and Redis sections become notification targets "1".
Error v5Targets(const Value& old, Value& draft) {
    // Each section is moved when its URL or address is set, after that text has been parsed once;
    // a malformed one fails the step. A section without one is skipped, which leaves its
    // notification map null in version 6, and the step from 6 then seeds the default entry "1".
    if (std::string url = migTextAt(old, "logger.amqp.url"); !url.empty()) {
        if (auto u = net::ParseURL(url); !u.ok()) return u.err();
        Value e = Value::Object();
        for (const char* k : {"enable", "url", "exchange", "routingKey", "mandatory", "immediate", "durable",
                              "internal", "noWait", "autoDeleted"}) {
            // migGet can be dereferenced without a test because the old document was decoded by
            // the version 5 shape, which writes every one of these members even when the file
            // lacked them. A name added to this list must also be in that shape.
            migSet(e, k, *migGet(old, std::string("logger.amqp.") + k));
        }
        Value m = Value::Object();
        m.members.push_back({"1", std::move(e)});
        migSet(draft, "notify.amqp", std::move(m));
    }
    if (std::string url = migTextAt(old, "logger.elasticsearch.url"); !url.empty()) {
        if (auto u = net::ParseURL(url); !u.ok()) return u.err();
        Value e = Value::Object();
        for (const char* k : {"enable", "url", "index"}) migSet(e, k, *migGet(old, std::string("logger.elasticsearch.") + k));
        Value m = Value::Object();
        m.members.push_back({"1", std::move(e)});
        migSet(draft, "notify.elasticsearch", std::move(m));
    }
    if (std::string addr = migTextAt(old, "logger.redis.address"); !addr.empty()) {
        if (auto h = net::ParseHost(addr); !h.ok()) return h.err();
        Value e = Value::Object();
        for (const char* k : {"enable", "address", "password", "key"}) migSet(e, k, *migGet(old, std::string("logger.redis.") + k));
        Value m = Value::Object();
        m.members.push_back({"1", std::move(e)});
        migSet(draft, "notify.redis", std::move(m));
    }
    return {};
}

// NATS entries of the first form become NATSArgs; entries without an address go.
Error v11Nats(const Value& old, Value& draft) {
    const Value* v = migGet(old, "notify.nats");
    if (!v || migEmpty(*v)) {
        migSet(draft, "notify.nats", defaultEntries());
        return {};
    }
    Value m = Value::Object();
    for (const auto& e : v->members) {
        std::string addr = migTextAt(e.value, "address");
        // If no entry has an address, the result is an empty map instead of the default entry. The
        // step from 12 treats that as empty and seeds "1".
        if (addr.empty()) continue;
        if (auto h = net::ParseHost(addr); !h.ok()) return h.err();
        // The entry is copied unchanged; the move to the NATSArgs form happens when migApply
        // decodes the draft by the version 12 shape.
        m.members.push_back({e.key, e.value});
    }
    migSet(draft, "notify.nats", std::move(m));
    return {};
}

// The logger section that version 27 starts with: console output on, and one HTTP target "1" that
// is present but disabled with an empty endpoint.
Value migLogger27() {
    Value lg = Value::Object();
    migSet(lg, "console.enabled", Value::Bool(true));
    Value http = Value::Object();
    Value e = Value::Object();
    migSet(e, "enabled", Value::Bool(false));
    migSet(e, "endpoint", Value::String(""));
    http.members.push_back({"1", std::move(e)});
    lg.members.push_back({"http", std::move(http)});
    return lg;
}

// ---- the table -----------------------------------------------------------------------

struct migStep {
    int from;
    std::string loadFailure;  // "%v" replaced by the load error
    std::string saveFailure;  // the same with the save error
    std::vector<migOp> ops;
};

std::string migQuoted(int v) { return "\u2018" + std::to_string(v) + "\u2019"; }

// For 5 the text is "Failed to migrate config from ‘5’ to ‘6’. %v". The last step has a wording of
// its own, without quotes and with extra spaces.
std::string migFailedText(int from) {
    if (from == 32) return "Failed to migrate config from  32  to  33 . %v";
    return "Failed to migrate config from " + migQuoted(from) + " to " + migQuoted(from + 1) + ". %v";
}

std::vector<migOp> baseOps() { return {carry("credential"), carry("region")}; }

std::vector<migOp> consoleFile() {
    return {carry("logger.console"), carry("logger.file")};
}

std::vector<migOp> loggers16Carry() {
    return {carry("logger.console.enable"), carry("logger.file.enable"), carry("logger.file.filename")};
}

const std::vector<const char*> kSeven = {"amqp", "elasticsearch", "redis", "postgresql", "kafka", "nats", "webhook"};

// The notification operations for the steps from 16 on. Step 16 forces "format" to "namespace" on
// existing database entries, while later steps keep what is there and use the format just for a
// default entry. For "mqtt", steps 16 and 17 set nothing, so it decodes to null, step 18 replaces
// it with the default entry, and from 19 on existing entries are kept.
std::vector<migOp> notify16(int from) {
    std::vector<migOp> ops = keepOrSeedAll({"amqp", "kafka", "nats", "webhook"});
    for (const char* k : {"elasticsearch", "mysql", "postgresql", "redis"}) {
        ops.push_back(from == 16 ? keepForcingFormat(k, "namespace") : keepOrSeed(k, "namespace"));
    }
    if (from == 18) ops.push_back(seed("mqtt"));
    if (from >= 19) ops.push_back(keepOrSeed("mqtt"));
    return ops;
}

// Lists the operations for the steps from 2 to 25; later ones use inPlaceOps. A value that no
// operation mentions is not carried over, so it falls back to the new shape's zero. The order of
// the operations doesn't affect the order of members in the saved document, which comes from the
// shape.
std::vector<migOp> legacyOps(int from) {
    std::vector<migOp> b = baseOps();
    switch (from) {
        case 2: return {v2Credential, v2Loggers};
        case 3: return b + std::vector<migOp>{carry("logger.Console", "logger.console"), carry("logger.File", "logger.file"),
                                              carry("logger.syslog")};
        case 4: return b + std::vector<migOp>{carry("logger.console"), carry("logger.file"), carry("logger.syslog")};
        case 5:
            return b + std::vector<migOp>{carry("logger.console"), carry("logger.file"), carry("logger.syslog"),
                                          v5Targets};
        case 6:
            return b + std::vector<migOp>{carry("logger.console"), carry("logger.file"), carry("logger.syslog")} +
                   keepOrSeedAll({"amqp", "elasticsearch", "redis"});
        case 7:
            // "postgresql" starts as an empty map in version 8, and the step from 8 fills in the
            // default entry because migEmpty accepts {}.
            return b + std::vector<migOp>{carry("logger.console"), carry("logger.file"), carry("logger.syslog")} +
                   keepOrSeedAll({"amqp", "nats", "elasticsearch", "redis"}) +
                   std::vector<migOp>{setValue("notify.postgresql", Value::Object())};
        case 8:
            // The console's on/off setting is kept but its level is set to "error" whatever the
            // old record said, whereas the file and syslog sections are copied whole.
            return b + std::vector<migOp>{carry("logger.console.enable"), setText("logger.console.level", "error"),
                                          carry("logger.file"), carry("logger.syslog")} +
                   keepOrSeedAll({"amqp", "nats", "elasticsearch", "redis", "postgresql"});
        case 9:
        case 10: {
            auto ops = b + consoleFile() + keepOrSeedAll({"amqp", "nats", "elasticsearch", "redis", "postgresql"});
            if (from == 10) ops.push_back(seed("kafka"));
            return ops;
        }
        case 11:
            return b + consoleFile() + keepOrSeedAll({"amqp", "elasticsearch", "redis", "postgresql", "kafka"}) +
                   std::vector<migOp>{v11Nats};
        case 12:
            return b + consoleFile() + keepOrSeedAll({"amqp", "elasticsearch", "redis", "postgresql", "kafka", "nats"}) +
                   std::vector<migOp>{seed("webhook")};
        case 13:
            return b + consoleFile() +
                   keepOrSeedAll({"amqp", "elasticsearch", "redis", "postgresql", "kafka", "nats", "webhook"}) +
                   std::vector<migOp>{setText("browser", "on")};
        case 14:
            return b + consoleFile() +
                   keepOrSeedAll({"amqp", "elasticsearch", "redis", "postgresql", "kafka", "nats", "webhook"}) +
                   std::vector<migOp>{seed("mysql"), carry("browser")};
        case 15:
            // The new logger starts with both outputs off.
            return b + keepOrSeedAll({"amqp", "elasticsearch", "redis", "postgresql", "kafka", "nats", "webhook",
                                      "mysql"}) +
                   std::vector<migOp>{carry("browser"), setBool("logger.console.enable", false),
                                      setBool("logger.file.enable", false), setText("logger.file.filename", "")};
        case 16:
        case 17:
        case 18:
        case 19: {
            // Single logger members are carried instead of whole sections, so just the on/off
            // switches and the file name move on.
            auto ops = b + std::vector<migOp>{carry("browser")} + loggers16Carry() + notify16(from);
            if (from == 19) ops.push_back(setText("domain", ""));
            return ops;
        }
        default: break;
    }
    // 20 and later: no logger; the notify section as 19→20.
    auto ops = b + std::vector<migOp>{carry("browser"), carry("domain")} + notify16(20);
    // The storage class section starts empty at the step from 21 and is carried by those from 22
    // to 25. The step from 20 doesn't mention it, as version 21 has no such member.
    if (from == 21) ops.push_back(setValue("storageclass", Value::Object()));
    if (from >= 22 && from <= 25) ops.push_back(carry("storageclass"));
    if (from == 22) {
        ops.push_back(setValue("cache.drives", Value::Array()));
        ops.push_back(setValue("cache.exclude", Value::Array()));
        // Wrapped in a function so that the process's expiry is read when the step runs and not
        // when the list is built.
        ops.push_back(setGlobal("cache.expiry", [] { return Value::Number(std::to_string(cacheExpiryDays.load())); }));
        ops.push_back(setValue("cache.maxuse", Value::Number("0")));
    }
    if (from >= 23 && from <= 25) {
        ops.push_back(carry("cache.drives"));
        ops.push_back(carry("cache.exclude"));
        ops.push_back(carry("cache.expiry"));
        // The steps from 22, 23 and 24 write a "maxuse" of 0, and the one from 25 replaces it with
        // the process's current percentage. An old value is therefore not carried in any of them.
        if (from == 25) {
            ops.push_back(setGlobal("cache.maxuse", [] { return Value::Number(std::to_string(cacheMaxUsePercent.load())); }));
        } else {
            ops.push_back(setValue("cache.maxuse", Value::Number("0")));
        }
    }
    if (from == 24) ops.push_back(setText("worm", "off"));
    if (from == 25) ops.push_back(carry("worm"));
    return ops;
}

// Every member of the old document but `dropped`, in place.
migOp carryAllBut(std::vector<std::string> dropped) {
    // Compares top-level names exactly, which is enough because the old document has already been
    // decoded and has the shape's own spelling. Dropping a section lets the operations after this
    // one build it afresh instead of merging into the old contents.
    return [dropped](const Value& old, Value& draft) -> Error {
        for (const auto& m : old.members) {
            if (std::find(dropped.begin(), dropped.end(), m.key) == dropped.end()) migSet(draft, m.key, m.value);
        }
        return {};
    };
}

// The changes of the steps from 26: the legacy ones and the meta bucket's.
std::vector<migOp> inPlaceOps(int from) {
    // These steps receive a document that was read by the new version's shape, so a section new in
    // that version is already there with its zero value. The sections named in carryAllBut are
    // left behind for that reason and are then either set explicitly or filled in again by the
    // final decode.
    switch (from) {
        case 26: return {carryAllBut({"logger"}), setValue("logger", migLogger27())};
        // "browser" and "domain" end here. "kms" is declared by version 28, so leaving it out of
        // the draft gives it its zero value and not one found in the old file.
        case 27: return {carryAllBut({"browser", "domain", "kms"})};
        case 29:
            return {carryAllBut({"compress"}), setBool("compress.enabled", false),
                    setGlobal("compress.extensions", [] { return migTextList(globalCompressionConfig()->compressExtensions); }),
                    setGlobal("compress.mime-types", [] { return migTextList(globalCompressionConfig()->compressMimeTypes); })};
        case 30:
            return {carryAllBut({"openid", "policy"}), setText("openid.jwks.url", ""), setText("policy.opa.url", ""),
                    setText("policy.opa.authToken", "")};
        case 31:
            // The whole document is carried, and "notify.nsq" is then set to a single disabled
            // entry "1", replacing anything read there. The other kinds under "notify" stay
            // untouched.
            return {carryAllBut({}), [](const Value&, Value& draft) -> Error {
                        Value e = Value::Object();
                        migSet(e, "enable", Value::Bool(false));
                        Value m = Value::Object();
                        m.members.push_back({"1", std::move(e)});
                        migSet(draft, "notify.nsq", std::move(m));
                        return {};
                    }};
        // The steps from 28 and 32 change nothing but the version, which migApply sets.
        default: return {carryAllBut({})};
    }
}

// Puts together the step for versions 2 to 27. From 26 on, the load failure text doesn't name a
// version, and the operations come from the in-place table.
migStep legacyStep(int from) {
    migStep s;
    s.from = from;
    s.loadFailure = from >= 26 ? "Unable to load config file. %v" : "Unable to load config version " + migQuoted(from) + ". %v";
    s.saveFailure = migFailedText(from);
    s.ops = from >= 26 ? inPlaceOps(from) : legacyOps(from);
    return s;
}

std::string migFormat(const std::string& text, const Error& err) {
    std::string out = text;
    auto at = out.find("%v");
    // Replaces the first marker by position, so a "%v" inside the error's own message is not
    // expanded.
    if (at != std::string::npos) out.replace(at, 2, err.Message());
    return out;
}

// The new document of a step: the transforms over an empty draft, then
// decoded by the new version's shape so that it holds exactly that shape.
Result<Value> migApply(const migStep& step, const Value& old) {
    Value draft = Value::Object();
    for (const auto& op : step.ops) {
        if (Error err = op(old, draft)) return err;
    }
    // The version is written after the operations because carryAllBut copies the old one along
    // with everything else; set earlier, it would be overwritten.
    migSet(draft, "version", Value::String(std::to_string(step.from + 1)));
    Value out;
    // The draft may be sparse or hold surplus members. This decode drops the undeclared ones, adds
    // the missing ones and rejects a carried value whose type no longer fits.
    if (Error err = migDecode(shapeFor(step.from + 1), draft, out, "")) return err;
    return out;
}

// The storage classes of a document against the drives they must fit, as
// reading the section checks them: a document the server could not load is
// not migrated.
Error migCheckParity(const Value& doc, const std::optional<erasureLayout>& layout) {
    // Without a known drive layout there is nothing to compare with, so the check passes; an
    // absent or null section passes too.
    if (!layout) return {};
    const Value* sc = migFind(doc, "storageclass");
    if (!sc || sc->kind == Value::Kind::Null) return {};
    storageClassConfig c;
    if (Error err = quick::Codec<storageClassConfig>::Decode(*sc, c, quick::Naming::JSON, "storageclass")) return err;
    return validateParity(c.Standard.Parity, c.RRS.Parity, *layout);
}

void migrated(const std::string& name, int from) {
    logger::Info("Configuration file %s migrated from version '%s' to '%s' successfully.", name,
                 std::to_string(from), std::to_string(from + 1));
}

std::string legacyName(const legacyStore& s) { return (std::filesystem::path(s.configDir) / "config.json").string(); }

}  // namespace

// Loads the legacy document, runs one step on it and saves it in place. A version outside 2 to 27,
// a missing document and a document of another version all count as success with nothing done,
// which lets a caller run the steps one after another without tracking where it is.
Error migrateLegacyStep(const legacyStore& s, int from) {
    if (from < 2 || from > 27) return {};
    migStep step = legacyStep(from);
    const std::string name = legacyName(s);
    // The in-place steps read by the new version's shape, the others by the old one's.
    legacyDocument old{&shapeFor(from >= 26 ? from + 1 : from), "", {}};
    auto loaded = quick::LoadConfig(name, s.etcd, quick::RecordRef(old));
    if (loaded.err) {
        if (quick::isNotExist(loaded.err)) return {};
        return Error::New(migFormat(step.loadFailure, loaded.err));
    }
    // The comparison is on the exact text, and it comes before any transform, so a document that
    // has already been upgraded is not changed a second time.
    if (old.Version != std::to_string(from)) return {};
    auto next = migApply(step, old.doc);
    if (!next.ok()) return next.err();
    // Checked before the save, so on a parity failure the old document stays as it was. The error
    // is reported with the step's load text.
    if (Error err = migCheckParity(*next, s.layout)) return Error::New(migFormat(step.loadFailure, err));
    // The version is given in the record's field too, although the tree already contains it,
    // because the quick package sees that field and not the tree's member.
    legacyDocument nu{&shapeFor(from + 1), std::to_string(from + 1), std::move(*next)};
    if (Error err = quick::SaveConfig(quick::RecordRef(nu), name, s.etcd)) {
        return Error::New(migFormat(step.saveFailure, err));
    }
    migrated(name, from);
    return {};
}

namespace {
// The version 1 record, read to confirm what the file is before it is removed. Its keys are not
// carried into a later version.
struct configV1 {
    std::string Version;
    std::string AccessKey;
    std::string SecretKey;
    static constexpr auto quickRecord() {
        return quick::Record<configV1>("configV1", quick::Field("Version", "version", &configV1::Version),
                                       quick::Field("AccessKey", "accessKeyId", &configV1::AccessKey),
                                       quick::Field("SecretKey", "secretAccessKey", &configV1::SecretKey));
    }
};
}  // namespace

Error purgeV1(const legacyStore& s) {
    const std::string name = (std::filesystem::path(s.configDir) / "fsUsers.json").string();
    configV1 cv1;
    auto loaded = quick::LoadConfig(name, s.etcd, quick::RecordRef(cv1));
    if (loaded.err) {
        if (quick::isNotExist(loaded.err)) return {};
        return Error::New("Unable to load config version \u20181\u2019. " + loaded.err.Message());
    }
    // The file is removed only when it states version "1". Any other content under this name is
    // refused with an error, which also stops migrateConfig before it looks at the main document.
    if (cv1.Version == "1") {
        std::error_code ec;
        std::filesystem::remove_all(name, ec);  // a failure here is not reported
        logger::Info("Removed unsupported config version \u20181\u2019.");
        return {};
    }
    return Error::New("unrecognized config version \u2018" + cv1.Version + "\u2019");
}

// Clears the version 1 file, finds the version of the main document and runs the steps from there
// up to 27. A document at "25" goes through the steps 25, 26 and 27 and ends at "28". Each step
// saves its result, so after a failure the store holds the last version reached and the next call
// continues from it.
Error migrateConfig(const legacyStore& s) {
    if (Error err = purgeV1(s)) return err;
    auto version = quick::GetVersion(legacyName(s), s.etcd);
    if (!version.ok()) {
        if (quick::isNotExist(version.err())) return {};
        return version.err();
    }
    int from = 0;
    for (int v = 2; v <= 27; ++v) {
        // Versions are matched as text, so "07" is not taken for 7. With no match, which includes
        // "28" and later, `from` stays 0 and the document is left alone.
        if (*version == std::to_string(v)) from = v;
    }
    if (from == 0) return {};
    for (int v = from; v <= 27; ++v) {
        if (Error err = migrateLegacyStep(s, v)) return err;
    }
    return {};
}

// Decodes text by the given version's shape and writes it out again, without touching a store. The
// version range is checked first because shapeFor throws outside it, and repeated names are
// checked on the raw text because decoding would merge or hide them. The version inside the text
// is not compared with the argument.
Result<std::string> decodeLegacyDocument(int version, std::string_view json) {
    if (version < 2 || version > 33) return Error::New("no such version");
    if (Error err = quick::checkDupJSONKeys(json)) return err;
    legacyDocument d{&shapeFor(version), "", {}};
    if (Error err = quick::jsonEncoding().Unmarshal(json, quick::RecordRef(d))) return err;
    return quick::jsonEncoding().Marshal(quick::RecordRef(d));
}

namespace {

// Appends the tree as JSON without any white space, for example {"a":[1,true]}. Numbers are
// written from their stored text, so their digits don't change, while strings and member names go
// through DumpJSON to be quoted and escaped.
void migCompact(const Value& v, std::string& out) {
    switch (v.kind) {
        case Value::Kind::Null: out += "null"; return;
        case Value::Kind::Bool: out += v.boolean ? "true" : "false"; return;
        case Value::Kind::Number: out += v.text; return;
        case Value::Kind::String: out += DumpJSON(nlohmann::json(v.text)); return;
        case Value::Kind::Array:
            out += '[';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                migCompact(v.items[i], out);
            }
            out += ']';
            return;
        case Value::Kind::Object:
            out += '{';
            for (size_t i = 0; i < v.members.size(); ++i) {
                if (i) out += ',';
                out += DumpJSON(nlohmann::json(v.members[i].key));
                out += ':';
                migCompact(v.members[i].value, out);
            }
            out += '}';
            return;
    }
}

// Held while the configuration is moved or migrated, across all servers.
struct migTransaction {
    std::unique_ptr<RWLocker> lk;
    Error err;
};

migTransaction migLock(const vorexSysMigration& m) {
    // A lock map supplied by the caller comes before the process-wide one.
    auto locks = m.locks ? m.locks : namespaceLocks();
    if (!locks) {
        // Before start-up made the process-wide map (tests): one of this process.
        static const std::shared_ptr<nsLockMap> local = newNSLock(false);
        locks = local;
    }
    migTransaction t;
    // The lock is taken on the configuration's name with ".transaction" added, not on the document
    // itself, so the object layer can still lock the document while this one is held.
    t.lk = locks->NewNSLock(Context::Background(), systemMetaBucket, std::string(configFile) + ".transaction");
    t.err = t.lk->GetLock(operationLockTimeout);
    // Dropping the lock object when the wait fails keeps a caller from unlocking something it
    // doesn't hold.
    if (t.err) t.lk.reset();
    return t;
}

}  // namespace

// The meta bucket's counterpart of migrateLegacyStep, for versions 27 to 32. It takes no lock
// itself, so a caller that shares the bucket with other servers must hold the migration lock, as
// migrateVorexSysConfig does. A missing document or another version is success with nothing
// written.
Error migrateVorexSysStep(ObjectLayer& objAPI, int from, const configEnv&,
                          const std::optional<erasureLayout>& layout) {
    if (from < 27 || from > 32) return {};
    const std::string name(configFile);
    auto probe = checkConfigVersion(objAPI, name, std::to_string(from));
    if (probe.err) {
        if (probe.err == errConfigFileNotFound) return {};
        return Error::New("Unable to load config file. " + probe.err.Message());
    }
    if (!probe.matches) return {};
    // A view into the bytes that the version check has already read, so the document isn't fetched
    // twice; `probe` has to stay alive while it is used.
    std::string_view text(reinterpret_cast<const char*>(probe.data.data()), probe.data.size());
    // Read by the new version's shape, as inPlaceOps expects; for 29 this means that "compress" is
    // already present as a zero section.
    legacyDocument old{&shapeFor(from + 1), "", {}};
    if (Error err = quick::jsonEncoding().Unmarshal(text, quick::RecordRef(old))) return err;
    migStep step;
    step.from = from;
    step.ops = inPlaceOps(from);
    auto next = migApply(step, old.doc);
    if (!next.ok()) return next.err();
    // Nothing has been written yet, so a parity failure leaves the stored document at its old
    // version.
    if (Error err = migCheckParity(*next, layout)) return err;
    std::string out;
    migCompact(*next, out);
    if (Error err = saveConfig(Context::Background(), objAPI, name,
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()))) {
        return Error::New(migFormat(migFailedText(from), err));
    }
    migrated(name, from);
    return {};
}

Error migrateVorexSysConfig(ObjectLayer& objAPI, const vorexSysMigration& m) {
    // Looks without the lock first, so a server whose document is already current doesn't wait. If
    // two servers both find an old version, the second one gets the lock later, and its steps
    // reread the document and skip the versions that are done. A missing document is returned as
    // an error here.
    auto probe = checkConfigVersion(objAPI, std::string(configFile), serverConfigVersion);
    if (probe.err) return probe.err;
    if (probe.matches) return {};
    auto t = migLock(m);
    if (t.err) return t.err;
    // Declared after `t`, so it runs before `t` is destroyed and the lock object still exists when
    // it is unlocked.
    auto unlock = makeScopeGuard([&] { t.lk->Unlock(); });
    for (int from = 27; from <= 32; ++from) {
        if (Error err = migrateVorexSysStep(objAPI, from, m.legacy.getenv, m.legacy.layout)) return err;
    }
    return {};
}

// Copies a legacy configuration into the meta bucket, or creates a fresh one when no legacy
// document exists. It does nothing when the bucket already has a configuration. The record is
// loaded straight into the version 33 type, so no version steps are run here.
Error migrateConfigToVorexSys(ObjectLayer& objAPI, const vorexSysMigration& m) {
    const auto ctx = Context::Background();
    Error err = checkConfig(ctx, objAPI, std::string(configFile));
    // No error means the document exists and the function returns success; a failure other than
    // "not found" is passed on, since it doesn't show that the bucket is empty.
    if (err != errConfigFileNotFound) return err;
    const std::string legacy = legacyName(m.legacy);
    // The locked part is a lambda so that the lock is released on each of its returns, before the
    // legacy copy is set aside below.
    auto result = [&]() -> Error {
        auto t = migLock(m);
        if (t.err) return t.err;
        auto unlock = makeScopeGuard([&] { t.lk->Unlock(); });
        // Asked again under the lock, because another server may have finished the move while this
        // one was waiting. Without this check its configuration would be overwritten.
        Error err = checkConfig(ctx, objAPI, std::string(configFile));
        if (err != errConfigFileNotFound) return err;
        serverConfigV33 cfg;
        bool found = false;
        // The names are tried in order and the first that loads is used. The ".deprecated" copy
        // lets a move be repeated after the original was renamed. A "not exist" error goes on to
        // the next name, while any other error ends the move, so a damaged document isn't passed
        // over in favour of a fresh record.
        for (const std::string& name : {legacy, legacy + ".deprecated", std::string(configFile)}) {
            auto loaded = quick::LoadConfig(name, m.legacy.etcd, quick::RecordRef(cfg));
            if (!loaded.err) {
                found = true;
                break;
            }
            if (!quick::isNotExist(loaded.err)) return loaded.err;
        }
        // This path also applies and publishes the new record, whereas the copy path below just
        // stores what it loaded.
        if (!found) return newSrvConfig(objAPI, m.legacy.getenv);
        if (m.legacy.layout) {
            if (Error err = validateParity(cfg.StorageClass.Standard.Parity, cfg.StorageClass.RRS.Parity,
                                           *m.legacy.layout)) {
                return err;
            }
        }
        return saveServerConfig(ctx, objAPI, cfg);
    }();
    // An unset error means success. This is also reached when a fresh record was made or another
    // server did the move, where there may be no legacy copy left to set aside.
    if (!result) {
        // Setting the legacy copy aside may fail: the move counts as done.
        if (m.legacy.etcd) {
            (void)deleteConfigEtcd(ctx, *m.legacy.etcd, configFile);
        } else {
            // The error_code form of rename reports failure through `ec` instead of throwing, and
            // the value is not looked at.
            std::error_code ec;
            std::filesystem::rename(legacy, legacy + ".deprecated", ec);
        }
    }
    return result;
}

// Runs a single step on text in memory, with no store, lock or parity check. The caller states the
// version, and the one inside the text is not compared with it. The result is written by the quick
// encoder with the version set to `from` + 1.
Result<std::string> migrateLegacyDocument(int from, std::string_view json) {
    if (from < 2 || from > 32) return Error::New("no such version");
    legacyDocument old{&shapeFor(from >= 26 ? from + 1 : from), "", {}};
    if (Error err = quick::jsonEncoding().Unmarshal(json, quick::RecordRef(old))) return err;
    // From 28 on the step is built directly, with empty failure texts, because nothing is loaded
    // or saved here that could need them.
    migStep step = from >= 28 ? migStep{from, "", "", inPlaceOps(from)} : legacyStep(from);
    auto next = migApply(step, old.doc);
    if (!next.ok()) return next.err();
    legacyDocument nu{&shapeFor(from + 1), std::to_string(from + 1), std::move(*next)};
    return quick::jsonEncoding().Marshal(quick::RecordRef(nu));
}

}  // namespace vorex
