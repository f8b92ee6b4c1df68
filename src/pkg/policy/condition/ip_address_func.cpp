// IpAddress and NotIpAddress: the client address against CIDR networks.

#include <algorithm>

#include "base/strings.h"
#include "pkg/policy/condition/func.h"
#include "pkg/policy/condition/func_internal.h"

namespace vorex::condition {
namespace {

// Three outcomes instead of a bool, because "not an address" must stay distinct from "outside":
// each operator holds for exactly one of the first two, and neither holds for the third.
enum class ipMatch { inNetwork, outside, noAddress };

// Serves IpAddress directly and is the base of NotIpAddress. The derived class replaces only
// evaluate and name; String calls name() virtually, so the inherited text still carries the right
// operator name.
class ipAddressFunc : public Function {
public:
    ipAddressFunc(Key k, std::vector<net::IPNet> values) : k_(std::move(k)), values_(std::move(values)) {}

    bool evaluate(const ConditionValues& values) const override { return match(values) == ipMatch::inNetwork; }
    bool undecided(const ConditionValues& values) const override { return match(values) == ipMatch::noAddress; }
    Key key() const override { return k_; }
    condition::name name() const override { return ipAddress; }
    std::string String() const override { return name().String() + ":" + k_.String() + ":" + listText(texts()); }
    std::map<Key, ValueSet> toMap() const override {
        std::map<Key, ValueSet> m;
        if (!k_.IsValid()) return m;
        ValueSet vs;
        for (const std::string& t : texts()) vs.Add(Value::NewString(t));
        m.emplace(k_, std::move(vs));
        return m;
    }

protected:
    // A request value that is not an address (the client address may come
    // from a forwarding header) makes neither operator hold, so it can never
    // open an Allow statement; a Deny statement takes it as undecided and
    // applies.
    ipMatch match(const ConditionValues& values) const {
        // Becomes true once a request value lies in a network and then stays true, so one value
        // inside and one outside give inNetwork. A request without values skips the loop and
        // counts as outside, so NotIpAddress holds and IpAddress does not.
        bool in = false;
        for (const std::string& v : lookupValues(k_, values)) {
            std::optional<net::IP> ip = net::IP::Parse(v);
            // Returns at once, even if an earlier value matched: a single unreadable value makes
            // the whole list undecided. For the same reason the loop does not stop at the first
            // match, since later values must still be parsed.
            if (!ip) return ipMatch::noAddress;
            in = in || std::any_of(values_.begin(), values_.end(), [&](const net::IPNet& n) { return n.Contains(*ip); });
        }
        return in ? ipMatch::inNetwork : ipMatch::outside;
    }

private:
    // Sorted so that the printed and JSON forms do not depend on the order in which the networks
    // were given.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        out.reserve(values_.size());
        for (const net::IPNet& n : values_) out.push_back(n.String());
        std::sort(out.begin(), out.end());
        return out;
    }

    const Key k_;
    const std::vector<net::IPNet> values_;
};

// Compares with outside rather than negating the base's evaluate; a negation would also hold for
// noAddress and let an unreadable address satisfy an Allow statement.
class notIPAddressFunc : public ipAddressFunc {
public:
    using ipAddressFunc::ipAddressFunc;
    bool evaluate(const ConditionValues& values) const override { return match(values) == ipMatch::outside; }
    condition::name name() const override { return notIPAddress; }
};

// All or nothing: the first value that is not a string, or not a CIDR text, ends the conversion
// with an error. The name serves only the message.
Result<std::vector<net::IPNet>> valuesToNetworks(const ValueSet& values, const name& n) {
    std::vector<net::IPNet> out;
    for (const Value& v : values.Sorted()) {
        Result<std::string> s = v.GetString();
        if (!s.ok()) {
            return Error::New("value " + v.String() + " must be string representation of CIDR for " + n.String() +
                              " condition");
        }
        std::optional<net::IPNet> net = net::IPNet::ParseCIDR(*s);
        if (!net) return Error::New("value " + *s + " must be CIDR string for " + n.String() + " condition");
        out.push_back(*net);
    }
    return out;
}

// Shared key check of both operators. F decides the behaviour and n only the error text, so
// callers must pass the name that belongs to F.
template <class F>
Result<FunctionPtr> makeIPFunc(const Key& key, const std::vector<net::IPNet>& values, const name& n) {
    if (key != AWSSourceIP) {
        return Error::New("only " + AWSSourceIP.String() + " key is allowed for " + n.String() + " condition");
    }
    return FunctionPtr(std::make_shared<const F>(key, values));
}

}  // namespace

Result<FunctionPtr> NewIPAddressFunc(const Key& key, const std::vector<net::IPNet>& values) {
    return makeIPFunc<ipAddressFunc>(key, values, ipAddress);
}

Result<FunctionPtr> NewNotIPAddressFunc(const Key& key, const std::vector<net::IPNet>& values) {
    return makeIPFunc<notIPAddressFunc>(key, values, notIPAddress);
}

// Values are converted before the key is checked, so when both are wrong the value error is the
// one returned.
Result<FunctionPtr> newIPAddressFunc(const Key& key, const ValueSet& values) {
    Result<std::vector<net::IPNet>> nets = valuesToNetworks(values, ipAddress);
    if (!nets.ok()) return nets.err();
    return NewIPAddressFunc(key, *nets);
}

Result<FunctionPtr> newNotIPAddressFunc(const Key& key, const ValueSet& values) {
    Result<std::vector<net::IPNet>> nets = valuesToNetworks(values, notIPAddress);
    if (!nets.ok()) return nets.err();
    return NewNotIPAddressFunc(key, *nets);
}

}  // namespace vorex::condition
