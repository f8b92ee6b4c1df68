// Start-up errors: what went wrong, its cause, what to do about it and a
// longer hint, for the person who started the server.
//
// A `uiErrFn` is made once per kind of start-up failure; called with the
// underlying error (or none) it gives a `uiErr` whose detail is that error's
// text. Raisers that have a more specific headline replace the message:
//
//   return uiErrErasureSetSize().Msg("Invalid set drive count ...");
//
// `fmtError` renders any error as the text of a fatal start-up message; the
// server registers it as the logger's UI-error formatter.
//
// The kinds are made from fixed texts only, so they exist before any code
// runs and depend on no other value.
//
// Thread safety: immutable values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/util/help_urls.h"
#include "console/format.h"

namespace vorex {

class uiErr : public ErrorBase {
public:
    uiErr(std::string msg_, std::string detail_, std::string action_, std::string help_)
        : msg(std::move(msg_)),
          detail(std::move(detail_)),
          action(std::move(action_)),
          help(std::move(help_)) {}

    // `detail` when it is not empty, else `msg`.
    std::string Message() const override { return detail.empty() ? msg : detail; }

    // A copy whose `msg` is the format filled with the arguments; without
    // arguments the text is taken as it stands (a percent sign is a character).
    template <class... A>
    uiErr Msg(std::string_view format, const A&... args) const {
        if constexpr (sizeof...(A) == 0) {
            return uiErr(std::string(format), detail, action, help);
        } else {
            return uiErr(console::Sprintf(format, {console::FormatArg(args)...}), detail, action, help);
        }
    }

    std::string msg;
    std::string detail;
    std::string action;
    std::string help;
};

// The maker of one kind of start-up error.
class uiErrFn {
public:
    uiErrFn(std::string msg, std::string action, std::string help)
        : msg_(std::move(msg)), action_(std::move(action)), help_(std::move(help)) {}

    // The uiErr with this kind's texts and, as detail, the error's text
    // (empty without an error).
    uiErr operator()(const Error& err = {}) const { return uiErr(msg_, err.Message(), action_, help_); }

private:
    std::string msg_;
    std::string action_;
    std::string help_;
};

uiErrFn newUIErrFn(std::string msg, std::string action, std::string help);

// ---- the start-up error kinds ------------------------------------------------------

extern const uiErrFn uiErrAddressFlag;
extern const uiErrFn uiErrErasureEndpoints;
extern const uiErrFn uiErrErasureSetSize;
extern const uiErrFn uiErrErasureEndpointCount;
extern const uiErrFn uiErrFSEndpoint;
extern const uiErrFn uiErrCertificate;
extern const uiErrFn uiErrCertificateData;
extern const uiErrFn uiErrCertPasswordMissing;
extern const uiErrFn uiErrCertPasswordWrong;
extern const uiErrFn uiErrCredentials;
extern const uiErrFn uiErrBrowserValue;
extern const uiErrFn uiErrDomainValue;
extern const uiErrFn uiErrCacheDrivesValue;
extern const uiErrFn uiErrCacheExcludesValue;
extern const uiErrFn uiErrCacheExpiryValue;
extern const uiErrFn uiErrCacheMaxUseValue;
extern const uiErrFn uiErrStorageClassValue;
extern const uiErrFn uiErrWormValue;
extern const uiErrFn uiErrCompressIncludesValue;
extern const uiErrFn uiErrHTTPSWithoutCertificate;
extern const uiErrFn uiErrHTTPWithCertificate;
extern const uiErrFn uiErrCredentialsIncomplete;
extern const uiErrFn uiErrServerDirectoryMissing;
extern const uiErrFn uiErrServerCredentialsMissing;
extern const uiErrFn uiErrBackendNotWritable;
extern const uiErrFn uiErrUnexpected;
extern const uiErrFn uiErrBackendTooRecent;
extern const uiErrFn uiErrConfigValue;
extern const uiErrFn uiErrPortInUse;
extern const uiErrFn uiErrPathNoPermission;
extern const uiErrFn uiErrDataContent;
// A configuration that cannot be loaded.
extern const uiErrFn uiErrInvalidConfig;

// The uiErr of any error, first match wins: a uiErr as it is; a listen
// failure as "Port <address> is already in use"; a path error caused by a
// missing permission as "Insufficient permissions to access path, `<path>`";
// an unexpected end of data as uiErrDataContent; any other error as a uiErr
// whose message is its text.
uiErr errorToUIErr(const Error& err);

// The text of a fatal start-up message. JSON mode: the message, and ": " with
// the detail when there is one. Otherwise the intro, ": " and the message
// with a full stop (red, the message bold), then "> " and the action, then
// "HELP:" and the help indented by two spaces, each only when not empty.
std::string fmtError(const std::string& intro, const Error& err, bool json);

}  // namespace vorex
