/*
 * Splits URL text into parts, decodes them, and writes them back so that the result reads as the
 * same URL. Parsing cuts off the fragment, then the scheme, query, authority and path, with a
 * check per part. Each part has an Encoding mode, and shouldEscape is the one place that says
 * which bytes that mode escapes; the tables, the decoder's host checks and the writers all follow
 * it. Where decoding loses how a path or fragment was written, the raw text is kept beside it and
 * used again only while it still decodes to the same value.
 */
#include "base/url.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace vorex {

namespace {

// The parts of a URL differ in which characters they may hold unescaped.
enum class Encoding { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character must have passed isHex; anything else gives a meaningless number. unescape checks
// every escape before it gets here.
unsigned char unhex(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return static_cast<unsigned char>(c - 'A' + 10);
}

bool in(std::string_view set, unsigned char c) {
    return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// The order matters: the host rule has to come before the reserved set, which would otherwise
// claim characters such as ":" that a host may hold.
bool shouldEscape(unsigned char c, Encoding mode) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
    // Sub-delims may appear in a registered name; ":" and "[]" belong to
    // "[ipv6]:port"; "<", ">" and '"' are left alone because a host cannot
    // %-encode ASCII bytes, so escaping them would make it unreadable.
    if ((mode == Encoding::Host || mode == Encoding::Zone) && in("!$&'()*+,;=:[]<>\"", c)) return false;
    if (in("-_.~", c)) return false;  // unreserved
    if (in("$&+,/:;=?@", c)) {        // reserved: each part lets a few through
        switch (mode) {
            case Encoding::Path:
                // The path is handled as a whole, so only "?" would end it early.
                return c == '?';
            // Inside a single segment "/" would start another one and "?" the query, while ";" and
            // "," may separate parameters.
            case Encoding::PathSegment: return in("/;,?", c);
            case Encoding::UserPassword:
                // ":" separates the password, "@" ends the userinfo.
                return in("@/?:", c);
            // "&" and "=" separate pairs and "+" decodes to a space, so a literal one must be
            // escaped.
            case Encoding::QueryComponent: return true;
            case Encoding::Fragment: return false;
            default: break;
        }
    }
    if (mode == Encoding::Fragment && in("!()*", c)) return false;
    // What is left is escaped in every mode that gets here: "%" itself, spaces, control bytes and
    // bytes from 0x80 up.
    return true;
}

Error escapeError(std::string_view s) {
    return Error::New("invalid URL escape " + quote(s));
}

// Works in two passes: the first checks, the second decodes without checks. Text with nothing to
// decode is copied at once, except for hosts, whose plain characters need checking too.
Result<std::string> unescape(std::string_view s, Encoding mode) {
    // Most paths and query values hold no escape at all.
    if (mode != Encoding::Host && mode != Encoding::Zone) {
        // "+" stands for a space in query text alone; elsewhere it is an ordinary character.
        const bool plus = mode == Encoding::QueryComponent;
        if (std::none_of(s.begin(), s.end(), [plus](char c) { return c == '%' || (plus && c == '+'); }))
            return std::string(s);
    }
    // Check every escape before decoding anything.
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '%') {
            // An escape needs two more characters, so "%2" at the end fails here before it is
            // read. substr shortens the quoted text when fewer than three are left.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
                return escapeError(s.substr(i, 3));
            }
            // A first hex digit below 8 means an ASCII byte, so "%41" is refused in a host while
            // "%C3" passes.
            std::string_view esc = s.substr(i, 3);
            // A host may %-encode only non-ASCII bytes, and "%25" (the percent
            // that starts an IPv6 zone).
            if (mode == Encoding::Host && unhex(s[i + 1]) < 8 && esc != "%25") return escapeError(esc);
            if (mode == Encoding::Zone) {
                // Escapes in a zone may only stand for bytes a host could hold as
                // they are: non-ASCII ones (written escaped by String) and the
                // space some systems put in zone names.
                unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
                if (esc != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, Encoding::Host))
                    return escapeError(esc);
            }
            i += 3;
        } else {
            unsigned char c = static_cast<unsigned char>(s[i]);
            // Bytes from 0x80 up pass unescaped; the ASCII ones must be those shouldEscape leaves
            // alone in this mode.
            if ((mode == Encoding::Host || mode == Encoding::Zone) && c < 0x80 && shouldEscape(c, mode)) {
                return Error::New("invalid character " + quote(s.substr(i, 1)) + " in host name");
            }
            ++i;
        }
    }
    std::string out;
    // Decoding never lengthens the text, so one allocation is enough.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '%') {
            // The first pass has made sure that two hex digits follow. "%2F" gives 2 << 4 | 15 =
            // 0x2F, a slash.
            out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            i += 3;
        } else if (s[i] == '+' && mode == Encoding::QueryComponent) {
            out += ' ';
            ++i;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// shouldEscape as one table per mode: escaping runs over every byte of the
// paths and queries of every request.
using EscapeTable = std::array<bool, 256>;

const EscapeTable& escapeTable(Encoding mode) {
    // Counts the modes from the last enumerator, so a mode added after Fragment would fall outside
    // the tables. Static initialisation builds them once, even when threads arrive together.
    static constexpr size_t kModes = static_cast<size_t>(Encoding::Fragment) + 1;
    static const std::array<EscapeTable, kModes> tables = [] {
        std::array<EscapeTable, kModes> t{};
        for (size_t m = 0; m < kModes; ++m) {
            for (size_t c = 0; c < 256; ++c)
                t[m][c] = shouldEscape(static_cast<unsigned char>(c), static_cast<Encoding>(m));
        }
        return t;
    }();
    return tables[static_cast<size_t>(mode)];
}

// Appends the escaped form of `s` to `out`, runs of plain bytes at once.
void escapeInto(std::string& out, std::string_view s, Encoding mode) {
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    const EscapeTable& esc = escapeTable(mode);
    size_t i = 0;
    while (i < s.size()) {
        // j runs to the next byte that needs escaping, and the plain bytes before it are appended
        // in one go.
        size_t j = i;
        while (j < s.size() && !esc[static_cast<unsigned char>(s[j])]) ++j;
        out.append(s.data() + i, j - i);
        if (j == s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[j]);
        // "a b" becomes "a+b" in a query and "a%20b" elsewhere; unescape turns "+" back into a
        // space for the query mode alone.
        if (c == ' ' && mode == Encoding::QueryComponent) {
            out += '+';
        } else {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 0xF];
        }
        i = j + 1;
    }
}

std::string escape(std::string_view s, Encoding mode) {
    std::string out;
    // A lower bound: the text grows by two bytes for each %-escape.
    out.reserve(s.size());
    escapeInto(out, s, mode);
    return out;
}

// Whether s is a usable escaped form in the given part: every byte either
// allowed as it is or part of an escape.
bool validEncoded(std::string_view s, Encoding mode) {
    // "%" passes here without a look at the digits after it; callers run unescape next, which does
    // check them.
    const EscapeTable& esc = escapeTable(mode);
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (!esc[c]) continue;
        // Sub-delims, ":" and "@" are fine in a path; "[]" are left alone by
        // browsers; "%" starts an escape that decodes.
        if (!in("!$&'()*+,;=:@[]%", c)) return false;
    }
    return true;
}

// Accepts nothing at all, a lone ":" and ":" with digits, so "host:" is valid with an empty port.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool validUserinfo(std::string_view s) {
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        // "@" may appear because the authority is split at its last "@": "a@b@host" has the user
        // info "a@b".
        if (!in("-._:~!$&'()*+,;=%@", c)) return false;
    }
    return true;
}

bool containsCTLByte(std::string_view s) {
    for (char c : s) {
        // char may be signed; without the cast, bytes from 0x80 up would be negative and count as
        // control bytes.
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

// Both parts are views into the text given to getScheme and must not outlive it.
struct SchemeSplit {
    std::string_view scheme;
    std::string_view rest;
};

// A leading "scheme:"; letters first, then letters, digits, "+", "-", ".".
Result<SchemeSplit> getScheme(std::string_view raw) {
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            // A scheme starts with a letter, so "1a:b" has none and the whole text is returned as
            // the rest.
            if (i == 0) return SchemeSplit{{}, raw};
            continue;
        }
        if (c == ':') {
            if (i == 0) return Error::New("missing protocol scheme");
            return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
        }
        break;  // not a scheme character: the whole text is a reference without scheme
    }
    return SchemeSplit{{}, raw};
}

Result<std::string> parseHost(std::string_view host) {
    if (host.starts_with("[")) {
        // An IP literal, optionally with a zone introduced by "%25" and a port.
        size_t close = host.rfind(']');
        if (close == std::string_view::npos) return Error::New("missing ']' in host");
        // Whatever follows the bracket must be a port or nothing. The colons inside the brackets
        // belong to the address and are not looked at.
        std::string_view colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort)) {
            return Error::New("invalid port " + quote(colonPort) + " after host");
        }
        size_t zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            // The three pieces follow different rules. "[fe80::1%25en0]:80" splits into
            // "[fe80::1", "%25en0" and "]:80", and decodes to "[fe80::1%en0]:80".
            Result<std::string> h1 = unescape(host.substr(0, zone), Encoding::Host);
            if (!h1.ok()) return h1.err();
            Result<std::string> h2 = unescape(host.substr(zone, close - zone), Encoding::Zone);
            if (!h2.ok()) return h2.err();
            Result<std::string> h3 = unescape(host.substr(close), Encoding::Host);
            if (!h3.ok()) return h3.err();
            return *h1 + *h2 + *h3;
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        // The last colon starts the port, so "h:x" is an error and not a host name.
        std::string_view colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort)) {
            return Error::New("invalid port " + quote(colonPort) + " after host");
        }
    }
    return unescape(host, Encoding::Host);
}

Error parseAuthority(std::string_view authority, URL& u) {
    // The last "@" ends the user info, so earlier ones stay part of it.
    size_t at = authority.rfind('@');
    Result<std::string> host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host.ok()) return host.err();
    u.Host = std::move(*host);
    if (at == std::string_view::npos) return {};
    std::string_view info = authority.substr(0, at);
    if (!validUserinfo(info)) return Error::New("net/url: invalid userinfo");
    Userinfo user;
    // The first ":" ends the name, so "u:p:q" has the password "p:q". The split comes before
    // decoding, so an escaped colon in the name does not count.
    CutResult parts = Cut(info, ":");
    Result<std::string> name = unescape(parts.before, Encoding::UserPassword);
    if (!name.ok()) return name.err();
    user.Username = std::move(*name);
    if (parts.found) {
        Result<std::string> password = unescape(parts.after, Encoding::UserPassword);
        if (!password.ok()) return password.err();
        user.Password = std::move(*password);
        // Tells "u:@h", an empty password, from "u@h", which has none; Userinfo::String writes the
        // colon back accordingly.
        user.PasswordSet = true;
    }
    u.User = std::move(user);
    return {};
}

// Path decoded; the escaped form is kept only when the default encoding would differ.
Error setPath(URL& u, std::string_view p) {
    if (p.find('%') == std::string_view::npos) {
        // Nothing to decode: the path is the text, which needs a raw form
        // only when the default encoding would write some byte of it escaped.
        const EscapeTable& esc = escapeTable(Encoding::Path);
        const bool plain =
            std::none_of(p.begin(), p.end(), [&esc](char c) { return esc[static_cast<unsigned char>(c)]; });
        u.Path = std::string(p);
        u.RawPath = plain ? std::string() : std::string(p);
        return {};
    }
    Result<std::string> path = unescape(p, Encoding::Path);
    if (!path.ok()) return path.err();
    u.Path = std::move(*path);
    // "/a%2Fb" decodes to "/a/b", which would be written without the escape, so the raw form is
    // kept. "/a%20b" decodes to "/a b" and is escaped to the same text, so none is needed.
    u.RawPath = escape(u.Path, Encoding::Path) == p ? std::string() : std::string(p);
    return {};
}

// Follows the rule of setPath: the raw text is kept only if escaping the decoded fragment would
// not give it back.
Error setFragment(URL& u, std::string_view f) {
    Result<std::string> frag = unescape(f, Encoding::Fragment);
    if (!frag.ok()) return frag.err();
    u.Fragment = std::move(*frag);
    u.RawFragment = escape(u.Fragment, Encoding::Fragment) == f ? std::string() : std::string(f);
    return {};
}

// viaRequest is the stricter reading for a request target: it must be "*", start with "/" or have
// a scheme, and without a scheme "//a/b" is a path and not a host.
Result<URL> parse(std::string_view raw, bool viaRequest) {
    // This looks at raw bytes alone; an escape such as "%0A" in a path passes and is decoded
    // later.
    if (containsCTLByte(raw)) return Error::New("net/url: invalid control character in URL");
    if (raw.empty() && viaRequest) return Error::New("empty url");
    URL u;
    // The target that stands for the server as a whole; without this, a request parse would refuse
    // it for lacking a leading "/".
    if (raw == "*") {
        u.Path = "*";
        return u;
    }
    Result<SchemeSplit> split = getScheme(raw);
    if (!split.ok()) return split.err();
    // Schemes ignore case, so they are stored in one form.
    u.Scheme = ToLower(split->scheme);
    std::string_view rest = split->rest;

    if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
        u.ForceQuery = true;
        rest.remove_suffix(1);
    } else {
        CutResult q = Cut(rest, "?");
        rest = q.before;
        u.RawQuery = std::string(q.after);
    }

    if (!rest.starts_with("/")) {
        if (!u.Scheme.empty()) {
            // A rootless path after a scheme is opaque ("mailto:x").
            u.Opaque = std::string(rest);
            return u;
        }
        // Without a scheme, a request target has to start with "/".
        if (viaRequest) return Error::New("invalid URI for request");
        // "a:b/c" without a scheme would read back as one: refuse it.
        if (Contains(Cut(rest, "/").before, ":")) {
            return Error::New("first path segment in URL cannot contain colon");
        }
    }

    if ((!u.Scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        if (Error err = parseAuthority(authority, u)) return err;
    } else if (!u.Scheme.empty() && rest.starts_with("/")) {
        // Remembers that "file:/x" had no "//", so that String does not add one.
        u.OmitHost = true;
    }
    if (Error err = setPath(u, rest)) return err;
    return u;
}

Error parseQueryInto(Values& m, std::string_view query) {
    // A bad pair is skipped and the rest are still read. The first error is returned, and the
    // caller chooses between it and the pairs collected.
    Error first;
    while (!query.empty()) {
        CutResult pair = Cut(query, "&");
        query = pair.after;
        std::string_view kv = pair.before;
        if (Contains(kv, ";")) {
            if (!first) first = Error::New("invalid semicolon separator in query");
            continue;
        }
        // Skips the gap in "a=1&&b=2".
        if (kv.empty()) continue;
        // The first "=" divides the pair, and it is cut before decoding: "a=b=c" has the value
        // "b=c". A key without "=" gets an empty value.
        CutResult parts = Cut(kv, "=");
        Result<std::string> key = QueryUnescape(parts.before);
        if (!key.ok()) {
            if (!first) first = key.err();
            continue;
        }
        Result<std::string> value = QueryUnescape(parts.after);
        if (!value.ok()) {
            if (!first) first = value.err();
            continue;
        }
        // A repeated key adds to its list, so its values keep the order they have in the query.
        m.try_emplace(std::move(*key)).first->second.push_back(std::move(*value));
    }
    return first;
}

// Host and port of "host:port", "[v6]:port", "host"; the port only when valid.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
    std::string_view host = hostPort, port;
    size_t colon = host.rfind(':');
    // For "[::1]" the last colon starts ":1]", which is no port, so the host stays whole until the
    // brackets come off below. "[::1]:80" gives "::1" and "80".
    if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, port};
}

}  // namespace

// ---- Userinfo, Values ----------------------------------------------------------

std::string Userinfo::String() const {
    // A ":" or "@" within the name or the password is escaped, so the result can be split again at
    // the same places.
    std::string s = escape(Username, Encoding::UserPassword);
    if (PasswordSet) s += ":" + escape(Password, Encoding::UserPassword);
    return s;
}

std::string Values::Get(std::string_view key) const {
    auto it = find(key);
    // A missing key, an empty list and an empty first value all give ""; Has tells whether the key
    // is there.
    if (it == end() || it->second.empty()) return "";
    return it->second.front();
}

void Values::Set(std::string_view key, std::string value) {
    auto it = find(key);
    if (it == end()) it = emplace(std::string(key), std::vector<std::string>()).first;
    // Replaces the whole list, however many values it had, where Add appends to it.
    it->second.assign(1, std::move(value));
}

void Values::Add(std::string_view key, std::string value) {
    auto it = find(key);
    if (it == end()) it = emplace(std::string(key), std::vector<std::string>()).first;
    it->second.push_back(std::move(value));
}

void Values::Del(std::string_view key) {
    auto it = find(key);
    if (it != end()) erase(it);
}

bool Values::Has(std::string_view key) const {
    return find(key) != end();
}

std::string Values::Encode() const {
    std::string out;
    for (const auto& [k, vs] : *this) {
        for (const std::string& v : vs) {
            // An empty `out` means that this is the first pair, because a written pair contains at
            // least "=". A key with no values writes nothing.
            if (!out.empty()) out += '&';
            escapeInto(out, k, Encoding::QueryComponent);
            out += '=';
            escapeInto(out, v, Encoding::QueryComponent);
        }
    }
    return out;
}

// ---- URL -----------------------------------------------------------------------

std::string URLError::Message() const {
    return Op + " " + quote(Url) + ": " + Err.Message();
}

std::string URL::Hostname() const {
    return std::string(splitHostPort(Host).first);
}

std::string URL::Port() const {
    return std::string(splitHostPort(Host).second);
}

std::string URL::EscapedPath() const {
    // The raw form serves only while it still decodes to Path. If a caller changes Path after
    // parsing, the stale RawPath is passed over and the new path is escaped.
    if (!RawPath.empty() && validEncoded(RawPath, Encoding::Path)) {
        Result<std::string> p = unescape(RawPath, Encoding::Path);
        if (p.ok() && *p == Path) return RawPath;
    }
    // The general escaping would turn this into "%2A".
    if (Path == "*") return "*";
    return escape(Path, Encoding::Path);
}

std::string URL::EscapedFragment() const {
    // As with the path, a raw form that no longer matches Fragment is ignored.
    if (!RawFragment.empty() && validEncoded(RawFragment, Encoding::Fragment)) {
        Result<std::string> f = unescape(RawFragment, Encoding::Fragment);
        if (f.ok() && *f == Fragment) return RawFragment;
    }
    return escape(Fragment, Encoding::Fragment);
}

std::string URL::String() const {
    std::string out;
    if (!Scheme.empty()) {
        out += Scheme;
        out += ':';
    }
    // An opaque URL has no authority or path to write, so the query or fragment follows directly.
    if (!Opaque.empty()) {
        out += Opaque;
    } else {
        bool authority = false;
        if (!Scheme.empty() || !Host.empty() || User) {
            // OmitHost counts only while there is neither a host nor a user; setting one of them
            // later brings the "//" back.
            if (!(OmitHost && Host.empty() && !User)) {
                if (!Host.empty() || !Path.empty() || User) {
                    out += "//";
                    authority = true;
                }
                if (User) {
                    out += User->String();
                    out += '@';
                }
                // The "%" of a decoded zone is escaped again: "[fe80::1%en0]" becomes
                // "[fe80::1%25en0]", which parseHost accepts.
                if (!Host.empty()) out += escape(Host, Encoding::Host);
            }
        }
        std::string path = EscapedPath();
        // Keeps a path without a leading slash from running into the host: host "h" and path "a"
        // give "//h/a".
        if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
        // Without an authority, a path starting "//" would read back as one
        // (a reference without scheme only from "///" on): its second "/" is
        // written escaped instead.
        if (!authority && path.starts_with("//") && (!Scheme.empty() || !path.starts_with("///"))) {
            path.replace(1, 1, "%2F");
        }
        // A relative reference whose first segment holds ":" would read back
        // as a scheme: those colons are written escaped.
        if (out.empty()) {
            // Without a slash the whole path is the first segment. For "a:b/c" the end is 3.
            size_t end = std::min(path.find('/'), path.size());
            for (size_t i = 0; i < end; ++i) {
                if (path[i] != ':') continue;
                path.replace(i, 1, "%3A");
                // The replacement is two characters longer, so the end of the segment moves along
                // with it: "a%3Ab/c" has it at 5.
                end += 2;
            }
        }
        out += path;
    }
    if (ForceQuery || !RawQuery.empty()) {
        out += '?';
        out += RawQuery;
    }
    if (!Fragment.empty()) {
        out += '#';
        out += EscapedFragment();
    }
    return out;
}

std::string URL::Redacted() const {
    if (!User || !User->PasswordSet) return String();
    // The password is changed in a copy, so this URL keeps its own.
    URL copy = *this;
    copy.User->Password = "xxxxx";
    return copy.String();
}

Values URL::Query() const {
    Values v;
    ignoreError(parseQueryInto(v, RawQuery), "Query() keeps the well-formed pairs by contract");
    return v;
}

std::string URL::RequestURI() const {
    std::string result = Opaque;
    if (result.empty()) {
        result = EscapedPath();
        if (result.empty()) result = "/";
    } else if (result.starts_with("//")) {
        // Opaque text that starts with "//" needs its scheme in front to form an absolute URL.
        // parse never stores such text, so it comes from a URL built by hand.
        result = Scheme + ":" + result;
    }
    if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
    return result;
}

// ---- parsing and escaping -------------------------------------------------------

Result<URL> ParseURL(std::string_view raw) {
    // The fragment goes first because it may contain "?" and "/", which would otherwise be taken
    // for a query or path: "/p#a?b" has no query.
    CutResult frag = Cut(raw, "#");
    Result<URL> u = parse(frag.before, false);
    if (!u.ok()) return URLError("parse", std::string(frag.before), u.err());
    // A bare "#" at the end gives no fragment, and String does not write it back.
    if (frag.after.empty()) return u;
    if (Error err = setFragment(*u, frag.after)) return URLError("parse", std::string(raw), err);
    return u;
}

Result<URL> ParseRequestURI(std::string_view raw) {
    // No fragment is split off here: a "#" stays in the path or query, and EscapedPath writes one
    // in the path as "%23".
    Result<URL> u = parse(raw, true);
    if (!u.ok()) return URLError("parse", std::string(raw), u.err());
    return u;
}

Result<Values> ParseQuery(std::string_view query) {
    Values v;
    // One malformed pair fails the whole call, while URL::Query returns the pairs that could be
    // read.
    if (Error err = parseQueryInto(v, query)) return err;
    return v;
}

std::string QueryEscape(std::string_view s) {
    return escape(s, Encoding::QueryComponent);
}

Result<std::string> QueryUnescape(std::string_view s) {
    return unescape(s, Encoding::QueryComponent);
}

std::string PathEscape(std::string_view s) {
    // "a/b" becomes "a%2Fb", so the value stays one segment.
    return escape(s, Encoding::PathSegment);
}

Result<std::string> PathUnescape(std::string_view s) {
    // "+" stays as it is here, unlike in QueryUnescape.
    return unescape(s, Encoding::PathSegment);
}

}  // namespace vorex
