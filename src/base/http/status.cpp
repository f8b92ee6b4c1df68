/*
 * Maps status codes to their reason phrases and builds the code-and-phrase text that the answer
 * writer puts into its status line. StatusText is the only table; StatusLine relies on its empty
 * result to notice a code without a phrase and fills in a generic one.
 */
#include "base/http/status.h"

namespace vorex::http {

// The views point at string literals, so they stay valid for the whole run and nothing is
// allocated. The parameter is a plain int, so a handler may pass a number that Status doesn't
// list. A new enumerator needs its own case here as well; without one it is treated as unknown,
// though the code itself is still sent.
std::string_view StatusText(int code) {
    switch (code) {
        case StatusContinue: return "Continue";
        case StatusSwitchingProtocols: return "Switching Protocols";
        case StatusProcessing: return "Processing";
        case StatusEarlyHints: return "Early Hints";
        case StatusOK: return "OK";
        case StatusCreated: return "Created";
        case StatusAccepted: return "Accepted";
        case StatusNonAuthoritativeInfo: return "Non-Authoritative Information";
        case StatusNoContent: return "No Content";
        case StatusResetContent: return "Reset Content";
        case StatusPartialContent: return "Partial Content";
        case StatusMultiStatus: return "Multi-Status";
        case StatusAlreadyReported: return "Already Reported";
        case StatusIMUsed: return "IM Used";
        case StatusMultipleChoices: return "Multiple Choices";
        case StatusMovedPermanently: return "Moved Permanently";
        case StatusFound: return "Found";
        case StatusSeeOther: return "See Other";
        case StatusNotModified: return "Not Modified";
        case StatusUseProxy: return "Use Proxy";
        case StatusTemporaryRedirect: return "Temporary Redirect";
        case StatusPermanentRedirect: return "Permanent Redirect";
        case StatusBadRequest: return "Bad Request";
        case StatusUnauthorized: return "Unauthorized";
        case StatusPaymentRequired: return "Payment Required";
        case StatusForbidden: return "Forbidden";
        case StatusNotFound: return "Not Found";
        case StatusMethodNotAllowed: return "Method Not Allowed";
        case StatusNotAcceptable: return "Not Acceptable";
        case StatusProxyAuthRequired: return "Proxy Authentication Required";
        case StatusRequestTimeout: return "Request Timeout";
        case StatusConflict: return "Conflict";
        case StatusGone: return "Gone";
        case StatusLengthRequired: return "Length Required";
        case StatusPreconditionFailed: return "Precondition Failed";
        // This phrase and the next keep the older wording; newer HTTP standards renamed both.
        // Clients go by the number, but text compared elsewhere would notice a change.
        case StatusRequestEntityTooLarge: return "Request Entity Too Large";
        case StatusRequestURITooLong: return "Request URI Too Long";
        case StatusUnsupportedMediaType: return "Unsupported Media Type";
        case StatusRequestedRangeNotSatisfiable: return "Requested Range Not Satisfiable";
        case StatusExpectationFailed: return "Expectation Failed";
        case StatusTeapot: return "I'm a teapot";
        case StatusMisdirectedRequest: return "Misdirected Request";
        case StatusUnprocessableEntity: return "Unprocessable Entity";
        case StatusLocked: return "Locked";
        case StatusFailedDependency: return "Failed Dependency";
        case StatusTooEarly: return "Too Early";
        case StatusUpgradeRequired: return "Upgrade Required";
        case StatusPreconditionRequired: return "Precondition Required";
        case StatusTooManyRequests: return "Too Many Requests";
        case StatusRequestHeaderFieldsTooLarge: return "Request Header Fields Too Large";
        case StatusUnavailableForLegalReasons: return "Unavailable For Legal Reasons";
        case StatusInternalServerError: return "Internal Server Error";
        case StatusNotImplemented: return "Not Implemented";
        case StatusBadGateway: return "Bad Gateway";
        case StatusServiceUnavailable: return "Service Unavailable";
        case StatusGatewayTimeout: return "Gateway Timeout";
        case StatusHTTPVersionNotSupported: return "HTTP Version Not Supported";
        case StatusVariantAlsoNegotiates: return "Variant Also Negotiates";
        case StatusInsufficientStorage: return "Insufficient Storage";
        case StatusLoopDetected: return "Loop Detected";
        case StatusNotExtended: return "Not Extended";
        case StatusNetworkAuthenticationRequired: return "Network Authentication Required";
        // Reached for gaps within a class too, such as 306 or 509, not just for numbers outside
        // 100 to 511. The empty view is the signal StatusLine tests for, so a placeholder text
        // here would disable its fallback.
        default: return "";
    }
}

// Gives neither the protocol version nor a line end: HTTP1Writer::commit puts "HTTP/1.1 " before
// it and "\r\n" after it, and error texts can use it as it is. The code isn't range-checked, so 0
// gives "0 status code 0".
std::string StatusLine(int code) {
    std::string_view text = StatusText(code);
    std::string out = std::to_string(code);
    // The space belongs to the status line's syntax and separates the code from whatever phrase
    // follows, so it is added before the two cases part.
    out += ' ';
    // Repeating the number keeps the phrase from being empty, which helps where the text is shown
    // to a person: 299 becomes "299 status code 299".
    if (text.empty()) {
        out += "status code ";
        out += std::to_string(code);
    } else {
        out += text;
    }
    return out;
}

}  // namespace vorex::http
