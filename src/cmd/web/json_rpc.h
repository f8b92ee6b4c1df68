// A small JSON-RPC 2.0 server over HTTP POST: one request object per body,
// methods named "Service.Method", their argument and reply records as JSON
// objects. Answers are always status 200 with a JSON body (a result or an
// error object); only an unsupported media type (415) and a failed write
// (500) are plain text. A request without "id" is a notification: it runs,
// and its answer has no body (except a parse error, which is always written).
//
// Argument records are read leniently, as browsers send them: keys the
// record lacks are ignored, missing keys stay empty, a key matches a field
// whatever its letter case, and "params" may be the object itself or a
// one-element array holding it.
//
// Thread safety: methods are registered before serving; serving is safe from
// any number of tasks.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/result.h"

namespace vorex::jsonrpc {

// Codes of the protocol's own failures.
inline constexpr int codeParseError = -32700;
inline constexpr int codeInvalidRequest = -32600;
inline constexpr int codeServerError = -32000;

// The largest request body read; a longer one is refused as an invalid request.
inline constexpr size_t maxRequestBytes = 4 << 20;

struct ErrorObject {
    int code = 0;
    std::string message;
    nlohmann::json data;  // null unless set
};

// An error that carries its own error object, sent as it is.
class RPCError final : public ErrorBase {
public:
    explicit RPCError(ErrorObject obj) : obj_(std::move(obj)) {}
    std::string Message() const override { return obj_.message; }
    std::string_view Kind() const override { return "JSONRPCError"; }
    const ErrorObject& Object() const { return obj_; }

private:
    ErrorObject obj_;
};

// The value of `key` in `obj`: the exact key first, else the first key equal
// to it when letter case is ignored; null when absent.
const nlohmann::json& field(const nlohmann::json& obj, std::string_view key);
// Typed readers over field: absent or null leaves `out` as it is; another
// type is an error naming the key.
Error readString(const nlohmann::json& obj, std::string_view key, std::string& out);
Error readStrings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out);
Error readInt(const nlohmann::json& obj, std::string_view key, int64_t& out);

// A decoded request object.
struct Request {
    std::string service;
    std::string method;
    nlohmann::json params;  // the argument object (null when absent)
    nlohmann::json id;
    bool hasID = false;
};

// Decodes one request body: the request, or the error object to answer with
// (and whether the body carried an id, and which).
struct Decoded {
    std::optional<Request> request;
    std::optional<ErrorObject> error;
    nlohmann::json id;
    bool hasID = false;
};
Decoded DecodeRequest(std::string_view body);

// The answer's JSON text: "result" or "error", never both.
std::string EncodeResult(const nlohmann::json& result, const nlohmann::json& id);
std::string EncodeError(const ErrorObject& err, const nlohmann::json& id);

// A method: fills `reply` from the request and the argument object, or
// returns an error (an RPCError is sent as it is, any other as code -32000
// with its text).
using Method = std::function<Error(http::Request& r, const nlohmann::json& params, nlohmann::json& reply)>;
// Turns params into an argument record; a record type provides
// `static Result<Args> FromJSON(const nlohmann::json& obj)` (obj is an object).
template <class Args>
Result<Args> decodeArgs(const nlohmann::json& params) {
    if (params.is_null()) return Args{};
    if (params.is_object()) return Args::FromJSON(params);
    if (params.is_array() && params.size() == 1 && params[0].is_object()) return Args::FromJSON(params[0]);
    if (params.is_array() && params.size() == 1 && params[0].is_null()) return Args{};
    return Error::New("params must be an object or an array holding one object");
}

class Server {
public:
    // Media types (compared in lower case, without parameters).
    void RegisterCodec(std::string mediaType);
    // `service`.`name` -> method. Registering a name twice is an error.
    Error Register(const std::string& service, const std::string& name, Method m);

    // Registers a method with typed argument and reply records: Args as for
    // decodeArgs, Reply with `nlohmann::json ToJSON() const`.
    template <class Args, class Reply>
    Error RegisterTyped(const std::string& service, const std::string& name,
                        std::function<Error(http::Request&, Args&, Reply&)> fn) {
        return Register(service, name, [fn](http::Request& r, const nlohmann::json& params, nlohmann::json& out) {
            auto args = decodeArgs<Args>(params);
            if (!args.ok()) return Error(RPCError({codeInvalidRequest, args.err().Message(), params}));
            Reply reply{};
            if (Error err = fn(r, *args, reply)) return err;
            out = reply.ToJSON();
            return Error();
        });
    }

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

private:
    std::vector<std::string> codecs_;
    std::map<std::string, Method> methods_;  // "Service.Method"
};

}  // namespace vorex::jsonrpc
