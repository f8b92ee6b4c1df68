/*
 * Serves JSON-RPC calls sent as HTTP bodies. ServeHTTP checks the media type, reads a bounded body
 * and lets DecodeRequest turn it into a request or an error object; it then looks the method up by
 * "Service.Method", runs it and encodes the reply or the error. The method table and the media
 * types are filled without a lock, so registration must end before serving begins. The field
 * readers serve argument records and report a wrong type as an error instead of throwing.
 */
#include "cmd/web/json_rpc.h"

#include <algorithm>

#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"

namespace vorex::jsonrpc {

namespace {

// Lives as long as the program, so `field` can return a reference to it when a key is absent.
const nlohmann::json nullValue;

std::string mediaTypeOf(std::string_view contentType) {
    // Without a semicolon `semi` is npos and substr takes the whole text. "Application/JSON;
    // charset=utf-8" gives "application/json".
    const size_t semi = contentType.find(';');
    return ToLower(TrimSpace(contentType.substr(0, semi)));
}

}  // namespace

// The reference points into `obj` unless it is the shared null, so it must not outlive `obj`; do
// not pass a temporary and keep the result.
const nlohmann::json& field(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullValue;
    if (auto it = obj.find(key); it != obj.end()) return *it;
    // Reached only without an exact match. Keys are visited in sorted order, so of "NAME" and
    // "Name" the former is taken for "name".
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (EqualFold(it.key(), key)) return *it;
    }
    return nullValue;
}

Error readString(const nlohmann::json& obj, std::string_view key, std::string& out) {
    const nlohmann::json& v = field(obj, key);
    if (v.is_null()) return {};
    if (!v.is_string()) return Error::New("\"" + std::string(key) + "\" must be a string");
    out = v.get<std::string>();
    return {};
}

Error readStrings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
    const nlohmann::json& v = field(obj, key);
    if (v.is_null()) return {};
    auto bad = [&] { return Error::New("\"" + std::string(key) + "\" must be a list of strings"); };
    if (!v.is_array()) return bad();
    // Collected aside, so a wrong element in the middle of the list leaves `out` unchanged.
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) return bad();
        list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return {};
}

Error readInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
    const nlohmann::json& v = field(obj, key);
    if (v.is_null()) return {};
    // A number written as 3.0 is parsed as floating point and refused, just like the string "3".
    if (!v.is_number_integer()) return Error::New("\"" + std::string(key) + "\" must be an integer");
    out = v.get<int64_t>();
    return {};
}

Decoded DecodeRequest(std::string_view body) {
    Decoded d;
    nlohmann::json doc;
    // Checked on the text itself, so a deeply nested tree is never built.
    if (JSONTooDeep(body)) {
        d.error = ErrorObject{codeParseError, "the request nests too deeply", nullptr};
        return d;
    }
    try {
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        d.error = ErrorObject{codeParseError, e.what(), nullptr};
        return d;
    }
    // This also refuses a protocol batch, which arrives as an array.
    if (!doc.is_object()) {
        d.error = ErrorObject{codeParseError, "the request is not a JSON object", nullptr};
        return d;
    }
    // Read before the version and method checks so that their errors can carry it. An explicit
    // "id": null counts as having an id, so such a call is answered.
    if (auto it = doc.find("id"); it != doc.end()) {
        d.id = *it;
        d.hasID = true;
    }
    const auto version = doc.find("jsonrpc");
    if (version == doc.end() || !version->is_string() || version->get<std::string>() != "2.0") {
        d.error = ErrorObject{codeInvalidRequest, "jsonrpc must be \"2.0\"", nullptr};
        return d;
    }
    const auto method = doc.find("method");
    if (method == doc.end() || !method->is_string()) {
        d.error = ErrorObject{codeInvalidRequest, "method must be a string", nullptr};
        return d;
    }
    const std::string name = method->get<std::string>();
    const size_t dot = name.find('.');
    // Exactly one dot is required: "Web.Login" splits into "Web" and "Login", while "Web" and
    // "a.b.c" are refused. "Web." passes here but finds no method, as Register takes no empty
    // names.
    if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos) {
        d.error = ErrorObject{codeServerError, "rpc: service/method request ill-formed: " + name, nullptr};
        return d;
    }
    Request req;
    req.service = name.substr(0, dot);
    req.method = name.substr(dot + 1);
    // Moving is fine because `doc` is not read again. Without the key the params stay null, which
    // decodeArgs turns into a default record.
    if (auto it = doc.find("params"); it != doc.end()) req.params = std::move(*it);
    req.id = d.id;
    req.hasID = d.hasID;
    d.request = std::move(req);
    return d;
}

std::string EncodeResult(const nlohmann::json& result, const nlohmann::json& id) {
    nlohmann::json answer = {{"jsonrpc", "2.0"}, {"result", result}, {"id", id}};
    // Invalid UTF-8 in a reply is replaced instead of making dump throw, so an answer can still be
    // sent.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EncodeError(const ErrorObject& err, const nlohmann::json& id) {
    nlohmann::json answer = {{"jsonrpc", "2.0"},
                             {"error", {{"code", err.code}, {"message", err.message}, {"data", err.data}}},
                             {"id", id}};
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Server::RegisterCodec(std::string mediaType) {
    // Brought to the same form as the request's header, so ServeHTTP can compare with plain
    // equality.
    codecs_.push_back(ToLower(mediaTypeOf(mediaType)));
}

Error Server::Register(const std::string& service, const std::string& name, Method m) {
    // Neither part should contain a dot: DecodeRequest refuses names with two, so such a method
    // could not be reached.
    const std::string key = service + "." + name;
    if (service.empty() || name.empty() || !m) return Error::New("rpc: a method needs a service, a name and a body");
    // emplace does not overwrite, so after a duplicate the first method stays in force.
    if (!methods_.emplace(key, std::move(m)).second) return Error::New("rpc: method already defined: " + key);
    return {};
}

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    const std::string media = mediaTypeOf(r.Header.Get("Content-Type"));
    if (std::find(codecs_.begin(), codecs_.end(), media) == codecs_.end()) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(415);
        ignoreError(w.WriteString("rpc: unrecognized Content-Type: " + r.Header.Get("Content-Type")).err,
                    "the client is gone");
        return;
    }

    std::string answer;
    // Starts as true so that failures found before an id is known are answered, with a null id.
    bool withBody = true;
    // A lambda, so that its early returns all lead to the common header and write step below.
    [&] {
        std::vector<uint8_t> body;
        if (r.Body) {
            // Reads one byte past the limit: a body of exactly 4194304 bytes passes, and a longer
            // one is noticed rather than silently cut.
            auto limited = io::LimitReader(*r.Body, static_cast<int64_t>(maxRequestBytes) + 1);
            if (Error err = io::ReadAllInto(limited, body)) {
                answer = EncodeError({codeParseError, "rpc: reading the request: " + err.Message(), nullptr}, nullptr);
                return;
            }
        }
        if (body.size() > maxRequestBytes) {
            answer = EncodeError({codeInvalidRequest, "rpc: the request is larger than allowed", nullptr}, nullptr);
            return;
        }
        Decoded d = DecodeRequest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        if (d.error) {
            // A parse error is always answered; the others follow the id rule.
            withBody = d.error->code == codeParseError || d.hasID;
            answer = EncodeError(*d.error, d.id);
            return;
        }
        // Set before the lookup, so an unknown method called without an id also gets an empty
        // body.
        withBody = d.request->hasID;
        auto it = methods_.find(d.request->service + "." + d.request->method);
        if (it == methods_.end()) {
            answer = EncodeError(
                {codeServerError, "rpc: can't find method " + d.request->service + "." + d.request->method, nullptr},
                d.id);
            return;
        }
        nlohmann::json reply;
        Error err = it->second(r, d.request->params, reply);
        w.Header().Set("X-Content-Type-Options", "nosniff");
        // When the method fails, whatever it had put in `reply` is dropped and only the error
        // object is sent.
        if (!err) {
            answer = EncodeResult(reply, d.id);
        } else if (auto* own = err.As<RPCError>()) {
            answer = EncodeError(own->Object(), d.id);
        } else {
            answer = EncodeError({codeServerError, err.Message(), nullptr}, d.id);
        }
    }();

    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    // For a notification the answer was encoded too but is discarded here; the client sees only
    // the status and headers.
    if (withBody) ignoreError(w.WriteString(answer).err, "the client is gone");
}

}  // namespace vorex::jsonrpc
