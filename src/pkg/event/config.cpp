/*
 * Reads a bucket's notification configuration from XML, checks it against the server's region and
 * targets, and turns it back into XML or into a map of rules. `ParseConfig` bounds the input and
 * drives the whole path: `decodeConfig` builds the entries through nested decode functions, then
 * come validation, the region and a second search for duplicates. `decodeConfig` alone checks
 * nothing against the region or the targets. Decoding an entry stops at its first error, and child
 * elements with unknown names are skipped.
 */
#include "pkg/event/config.h"

#include <pugixml.hpp>

#include <cstdio>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/xml.h"
#include "pkg/event/target_list.h"

namespace vorex::event {
namespace {

const Error errMissingEventNames = Error::New("missing event name(s)");

// Element names are matched without their namespace prefix, as the
// document's default namespace or a prefix may qualify them.
std::string_view localName(const pugi::xml_node& n) {
    // "s3:Event" gives "Event". The view points into the node's name, so it must not outlive the
    // document.
    std::string_view name = n.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The character data directly inside an element (nested elements skipped).
std::string textOf(const pugi::xml_node& n) {
    // Nested elements split the text into several nodes, which are joined here in document order.
    std::string out;
    for (auto c : n.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    }
    return out;
}

bool isXMLChar(char32_t r) {
    return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
           (r >= 0x10000 && r <= 0x10FFFF);
}

// A character that XML cannot carry (a control character, also as a
// character reference) makes the document malformed; bytes that are not
// UTF-8 are left for the field checks.
Error checkXMLChars(std::string_view s) {
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        // The width tells a byte that does not decode from a genuine U+FFFD in the text, which
        // takes three bytes.
        const bool invalidByte = r.r == kRuneError && r.width == 1;
        if (!invalidByte && !isXMLChar(r.r)) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "XML syntax error: illegal character code U+%04X",
                          static_cast<unsigned>(r.r));
            return Error::New(buf);
        }
        s.remove_prefix(r.width);
    }
    return {};
}

// Covers attribute values as well as text, at any depth. It recurses once per nesting level, which
// is why `decodeConfig` refuses documents that are too deep first.
Error checkTree(const pugi::xml_node& n) {
    for (auto a : n.attributes()) {
        if (Error err = checkXMLChars(a.value())) return err;
    }
    for (auto c : n.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            if (Error err = checkXMLChars(c.value())) return err;
        } else if (c.type() == pugi::node_element) {
            if (Error err = checkTree(c)) return err;
        }
    }
    return {};
}

// The written form shows every byte that is not UTF-8 as U+FFFD; an entry's
// identifier is read that way too, so a stored document reads back equal.
std::string toValidUTF8(std::string_view s) {
    if (ValidUTF8(s)) return std::string(s);
    std::string out;
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        if (r.r == kRuneError && r.width == 1) {
            AppendUTF8(out, kRuneError);
        } else {
            out.append(s.substr(0, r.width));
        }
        s.remove_prefix(r.width);
    }
    return out;
}

// Calls f with the local name and node of each direct child element, in document order, and stops
// at the first error f returns.
template <class F>
Error forEachElement(const pugi::xml_node& parent, F&& f) {
    for (auto c : parent.children()) {
        if (c.type() != pugi::node_element) continue;
        if (Error err = f(localName(c), c)) return err;
    }
    return {};
}

// If a member is repeated, its last occurrence counts. The callback never fails, so the loop's
// result is dropped; the checks wait until the loop is over, since Name and Value may come in
// either order. A rule without a Name fails as an invalid name.
Error decodeFilterRule(const pugi::xml_node& node, FilterRule& rule) {
    (void)forEachElement(node, [&](std::string_view name, const pugi::xml_node& c) -> Error {
        if (name == "Name") rule.Name = textOf(c);
        if (name == "Value") rule.Value = textOf(c);
        return {};
    });
    if (rule.Name != "prefix" && rule.Name != "suffix") return ErrInvalidFilterName(rule.Name);
    return ValidateFilterRuleValue(rule.Value);
}

Error decodeS3Key(const pugi::xml_node& node, FilterRuleList& list) {
    list.Rules.clear();
    Error err = forEachElement(node, [&](std::string_view name, const pugi::xml_node& c) -> Error {
        if (name != "FilterRule") return {};
        FilterRule rule;
        if (Error e = decodeFilterRule(c, rule)) return e;
        list.Rules.push_back(std::move(rule));
        return {};
    });
    if (err) return err;
    // `decodeFilterRule` lets only two names through, so a repeated name that is not prefix must
    // be suffix, and an accepted list has at most two rules.
    std::set<std::string> seen;
    for (const auto& rule : list.Rules) {
        if (!seen.insert(rule.Name).second) {
            if (rule.Name == "prefix") return ErrFilterNamePrefix();
            return ErrFilterNameSuffix();
        }
    }
    return {};
}

Error decodeFilter(const pugi::xml_node& node, S3Key& key) {
    return forEachElement(node, [&](std::string_view name, const pugi::xml_node& c) -> Error {
        if (name != "S3Key") return {};
        FilterRuleList list;
        if (Error e = decodeS3Key(c, list)) return e;
        key.RuleList = std::move(list);
        return {};
    });
}

// Events add up over repeated elements, while a later Id, Filter or Queue replaces an earlier one.
// The event checks run after the loop, on the complete list.
Error decodeQueue(const pugi::xml_node& node, Queue& q) {
    Error err = forEachElement(node, [&](std::string_view name, const pugi::xml_node& c) -> Error {
        if (name == "Id") {
            q.ID = toValidUTF8(textOf(c));
        } else if (name == "Filter") {
            S3Key key;
            if (Error e = decodeFilter(c, key)) return e;
            q.Filter = std::move(key);
        } else if (name == "Event") {
            auto n = ParseName(textOf(c));
            if (!n.ok()) return n.err();
            q.Events.push_back(*n);
        } else if (name == "Queue") {
            auto arn = parseARN(textOf(c));
            if (!arn.ok()) return arn.err();
            q.ARN = std::move(*arn);
        }
        return {};
    });
    if (err) return err;
    if (q.Events.empty()) return errMissingEventNames;
    std::set<std::string> seen;
    for (Name n : q.Events) {
        if (!seen.insert(n.String()).second) return ErrDuplicateEventName(n);
    }
    return {};
}

// The text of the first child element named `child`, for the refused kinds.
unsupportedConfig decodeUnsupported(const pugi::xml_node& node, std::string_view child) {
    unsupportedConfig u;
    (void)forEachElement(node, [&](std::string_view name, const pugi::xml_node& c) -> Error {
        if (name == child) u.ARN = textOf(c);
        return {};
    });
    return u;
}

// Shared by `Queue::String` and `Config::ToXML`, which put different elements around it. Filter
// and S3Key are written even when there are no rules.
void writeQueueBody(XMLWriter& w, const Queue& q) {
    w.Element("Id", q.ID);
    w.Open("Filter").Open("S3Key");
    for (const auto& rule : q.Filter.RuleList.Rules) {
        w.Open("FilterRule").Element("Name", rule.Name).Element("Value", rule.Value).Close();
    }
    w.Close().Close();
    for (Name n : q.Events) w.Element("Event", n.String());
    w.Element("Queue", q.ARN.String());
}

// The first pair of equal entries, scanning in document order.
Error checkDuplicates(const std::vector<Queue>& list) {
    // The bound is written as i + 1 < size because size - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        const Queue& q1 = list[i];
        for (size_t j = i + 1; j < list.size(); ++j) {
            // The copy lets the region be cleared for this comparison without changing the list:
            // an entry with no region equals a later one for us-east-1 if all else agrees.
            Queue q2 = list[j];
            // An entry read before the server had a region matches its later twin.
            if (!q2.ARN.region.empty() && q1.ARN.region.empty()) q2.ARN.region.clear();
            if (q1 == q2) return ErrDuplicateQueueConfiguration(q1);
        }
    }
    return {};
}

}  // namespace

// A missing rule leaves its part empty. A decoded list has at most one rule per name, so the order
// of its rules does not matter.
std::string FilterRuleList::Pattern() const {
    std::string prefix, suffix;
    for (const auto& rule : Rules) {
        if (rule.Name == "prefix") prefix = rule.Value;
        if (rule.Name == "suffix") suffix = rule.Value;
    }
    return NewPattern(prefix, suffix);
}

// An empty region accepts any ARN region. Otherwise the match must be exact, so an ARN without a
// region is refused too. The region is checked before the target.
Error Queue::Validate(const std::string& region, const TargetList& targets) const {
    if (!region.empty() && ARN.region != region) return ErrUnknownRegion(ARN.region);
    if (!targets.Exists(ARN.targetID())) return ErrARNNotFound(ARN);
    return {};
}

RulesMap Queue::ToRulesMap() const {
    std::string pattern = Filter.RuleList.Pattern();
    // With neither prefix nor suffix there is nothing to restrict the keys, so an empty pattern is
    // replaced by the wildcard.
    if (pattern.empty()) pattern = "*";
    return NewRulesMap(Events, pattern, ARN.targetID());
}

std::string Queue::String() const {
    XMLWriter w;
    w.Open("Queue");
    writeQueueBody(w, *this);
    w.Close();
    return std::move(w).str();
}

Error Config::Validate(const std::string& region, const TargetList& targets) const {
    for (const auto& q : QueueList) {
        if (Error err = q.Validate(region, targets)) return err;
    }
    return {};
}

void Config::SetRegion(const std::string& region) {
    for (auto& q : QueueList) q.SetRegion(region);
}

RulesMap Config::ToRulesMap() const {
    RulesMap m;
    for (const auto& q : QueueList) m.Add(q.ToRulesMap());
    return m;
}

std::string Config::ToXML() const {
    XMLWriter w;
    if (XMLNS.empty()) {
        w.Open("NotificationConfiguration");
    } else {
        w.Open("NotificationConfiguration", {{"xmlns", XMLNS}});
    }
    for (const auto& q : QueueList) {
        w.Open("QueueConfiguration");
        writeQueueBody(w, q);
        w.Close();
    }
    w.Close();
    return std::move(w).str();
}

// Errors come in a fixed order: syntax, depth, illegal characters, root name, entries, duplicates,
// and last the refused kinds.
Result<Config> decodeConfig(std::string_view xml) {
    if (xml.empty()) return Error::New("EOF");
    pugi::xml_document doc;
    // Blank character data is kept: an event name of " " must read as " ".
    auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                               pugi::encoding_utf8);
    if (!res) {
        return Error::New("XML syntax error at offset " + std::to_string(res.offset) + ": " + res.description());
    }
    if (XMLTooDeep(doc)) return Error::New("XML syntax error: elements nested too deeply");
    pugi::xml_node root = doc.document_element();
    if (!root) return Error::New("EOF");
    if (Error err = checkTree(root)) return err;
    if (localName(root) != "NotificationConfiguration") {
        return Error::New("expected element type <NotificationConfiguration> but have <" + std::string(localName(root)) +
                          ">");
    }
    Config cfg;
    // pugixml returns empty text for an absent attribute; XMLNS is then empty and `ToXML` writes
    // no xmlns.
    cfg.XMLNS = root.attribute("xmlns").value();
    Error err = forEachElement(root, [&](std::string_view name, const pugi::xml_node& c) -> Error {
        if (name == "QueueConfiguration") {
            Queue q;
            if (Error e = decodeQueue(c, q)) return e;
            cfg.QueueList.push_back(std::move(q));
        } else if (name == "CloudFunctionConfiguration") {
            cfg.LambdaList.push_back(decodeUnsupported(c, "CloudFunction"));
        } else if (name == "TopicConfiguration") {
            cfg.TopicList.push_back(decodeUnsupported(c, "Topic"));
        }
        return {};
    });
    if (err) return err;
    if (Error dup = checkDuplicates(cfg.QueueList)) return dup;
    // The refused entries are collected, not rejected on sight, so that errors in the queues are
    // reported first. One such entry is enough to refuse the document, whatever it holds.
    if (!cfg.LambdaList.empty() || !cfg.TopicList.empty()) return ErrUnsupportedConfiguration();
    return cfg;
}

Result<Config> ParseConfig(io::Reader& r, const std::string& region, const TargetList& targets) {
    // One byte beyond the bound tells a document that is too large.
    auto limited = io::LimitReader(r, static_cast<int64_t>(maxConfigSize) + 1);
    auto data = io::ReadAll(limited);
    if (!data.ok()) return data.err();
    if (data->size() > maxConfigSize) return Error::New("notification configuration too large");
    auto cfg = decodeConfig(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!cfg.ok()) return cfg.err();
    // Validation must see the regions as the document gave them; once SetRegion has run, a wrong
    // one would go unnoticed.
    if (Error err = cfg->Validate(region, targets)) return err;
    // With an empty region, entries for us-east-1 and eu-west-1 both pass the region check and may
    // become twins here.
    cfg->SetRegion(region);
    // Entries that differed only in their regions are equal now; stored like
    // that, the document would be refused when it is read back.
    if (Error dup = checkDuplicates(cfg->QueueList)) return dup;
    return cfg;
}

// Splitting at "/" refuses only whole path segments: "a/../b" fails, "a..b" passes. The limit is
// 1024 bytes, not characters, and an empty value is valid.
Error ValidateFilterRuleValue(std::string_view value) {
    for (const auto& piece : Split(value, "/")) {
        if (piece == "." || piece == "..") return ErrInvalidFilterValue(std::string(value));
    }
    if (value.size() > 1024 || !ValidUTF8(value) || value.find('\\') != std::string_view::npos) {
        return ErrInvalidFilterValue(std::string(value));
    }
    return {};
}

// True only for the listed types, so plain-text errors such as a syntax error or missing event
// names give false, as does no error. A new class of configuration error must be added here to
// count as one.
bool IsEventError(const Error& err) {
    const ErrorBase* e = err.get();
    if (!e) return false;
    return dynamic_cast<const ErrInvalidFilterName*>(e) || dynamic_cast<const ErrFilterNamePrefix*>(e) ||
           dynamic_cast<const ErrFilterNameSuffix*>(e) || dynamic_cast<const ErrInvalidFilterValue*>(e) ||
           dynamic_cast<const ErrDuplicateEventName*>(e) || dynamic_cast<const ErrUnsupportedConfiguration*>(e) ||
           dynamic_cast<const ErrDuplicateQueueConfiguration*>(e) || dynamic_cast<const ErrUnknownRegion*>(e) ||
           dynamic_cast<const ErrARNNotFound*>(e) || dynamic_cast<const ErrInvalidARN*>(e) ||
           dynamic_cast<const ErrInvalidEventName*>(e);
}

}  // namespace vorex::event
