/*
 * Converts values that have no field list of their own to and from the peer record encoding, with
 * one encodeValue/decodeValue pair per type. The two halves of a pair must agree on the form: a
 * number, a string, a map or nil. Decoders return the error, or an empty one on success. Those for
 * single values decode into locals and leave the target alone on failure; the ones for the rules
 * map, the header and the shared pointer clear it first.
 */
#include "cmd/peer/peer_rest_common.h"

#include <utility>

namespace vorex::rest {

// The count goes out bare, without its unit, so both nodes must use the same tick for Duration.
void encodeValue(Encoder& e, Duration v) {
    e.Int(v.count());
}

Error decodeValue(Decoder& d, Duration& v) {
    auto r = d.Int();
    if (!r.ok()) return r.err();
    v = Duration(*r);
    return {};
}

void encodeValue(Encoder& e, BackendType v) {
    e.Int(static_cast<int>(v));
}

Error decodeValue(Decoder& d, BackendType& v) {
    int n = 0;
    if (Error err = decodeValue(d, n)) return err;
    // A cast would accept any integer, so the number is checked first. This relies on Unknown
    // being the lowest enumerator and Erasure the highest: one added past Erasure is refused until
    // the bound moves.
    if (n < static_cast<int>(BackendType::Unknown) || n > static_cast<int>(BackendType::Erasure))
        return rangeError("backend type");
    v = static_cast<BackendType>(n);
    return {};
}

void encodeValue(Encoder& e, net::Port v) {
    e.Uint(v.Value);
}

Error decodeValue(Decoder& d, net::Port& v) {
    uint16_t n = 0;
    if (Error err = decodeValue(d, n)) return err;
    v = net::Port(n);
    return {};
}

void encodeValue(Encoder& e, const event::Name& v) {
    e.Str(v.String());
}

Error decodeValue(Decoder& d, event::Name& v) {
    auto s = d.Str();
    if (!s.ok()) return s.err();
    auto n = event::ParseName(*s);
    if (!n.ok()) return n.err();
    v = *n;
    return {};
}

// An event without a name (a record that lacked it) has no JSON form: it
// travels as nil and comes back as the empty event, which receivers refuse.
void encodeValue(Encoder& e, const event::Event& v) {
    if (v.EventName == event::Name()) return e.Nil();
    e.Str(event::MarshalEvent(v));
}

Error decodeValue(Decoder& d, event::Event& v) {
    // Nil has to be tried before Str. It counts as success, so callers must check EventName
    // themselves.
    if (d.TakeNil()) {
        v = event::Event();
        return {};
    }
    auto s = d.Str();
    if (!s.ok()) return s.err();
    auto ev = event::UnmarshalEvent(*s);
    if (!ev.ok()) return ev.err();
    v = std::move(*ev);
    return {};
}

// Event name -> pattern -> the targets of that pattern.
void encodeValue(Encoder& e, const event::RulesMap& v) {
    // A map is its entry count followed by that many pairs, so each loop must write exactly what
    // its header announced.
    e.MapHeader(static_cast<uint32_t>(v.names().size()));
    for (const auto& [name, rules] : v.names()) {
        e.Str(name.String());
        e.MapHeader(static_cast<uint32_t>(rules.patterns().size()));
        for (const auto& [pattern, ids] : rules.patterns()) {
            e.Str(pattern);
            encodeValue(e, ids.ToSlice());
        }
    }
}

Error decodeValue(Decoder& d, event::RulesMap& v) {
    v = event::RulesMap();
    // Gathered as text first. The first name that does not parse ends the decode, with the rules
    // before it already in v.
    std::map<std::string, std::map<std::string, std::vector<event::TargetID>>> raw;
    if (Error err = decodeValue(d, raw)) return err;
    for (const auto& [nameText, patterns] : raw) {
        auto name = event::ParseName(nameText);
        if (!name.ok()) return name.err();
        for (const auto& [pattern, ids] : patterns) {
            for (const auto& id : ids) v.add({*name}, pattern, id);
        }
    }
    return {};
}

void encodeValue(Encoder& e, const policy::Policy& v) {
    auto text = v.MarshalJSON();
    // A policy that does not marshal is not a policy a store could hold: it
    // goes as the empty text and the receiver refuses it.
    e.Str(text.ok() ? *text : std::string());
}

Error decodeValue(Decoder& d, policy::Policy& v) {
    auto s = d.Str();
    if (!s.ok()) return s.err();
    policy::Policy p;
    if (Error err = p.UnmarshalJSON(*s)) return err;
    v = std::move(p);
    return {};
}

void encodeValue(Encoder& e, const http::Header& v) {
    e.MapHeader(static_cast<uint32_t>(v.Len()));
    for (const auto& f : v) {
        e.Str(f.Key);
        encodeValue(e, f.Values);
    }
}

Error decodeValue(Decoder& d, http::Header& v) {
    v.Clear();
    std::map<std::string, std::vector<std::string>> raw;
    if (Error err = decodeValue(d, raw)) return err;
    for (const auto& [k, vals] : raw) {
        // AddExact never runs for a key without values, so the key is kept with one empty value:
        // an empty list comes back as a list holding "".
        if (vals.empty()) v.SetExact(k, "");
        for (const auto& x : vals) v.AddExact(k, x);
    }
    return {};
}

void encodeValue(Encoder& e, const std::shared_ptr<ServerInfoData>& v) {
    if (!v) return e.Nil();
    encodeValue(e, *v);
}

Error decodeValue(Decoder& d, std::shared_ptr<ServerInfoData>& v) {
    // Reset first, so that nil and a failed decode both leave v null.
    v.reset();
    if (d.TakeNil()) return {};
    auto data = std::make_shared<ServerInfoData>();
    if (Error err = decodeValue(d, *data)) return err;
    v = std::move(data);
    return {};
}

}  // namespace vorex::rest
