#include "cmd/util/ui_errors.h"

#include <cerrno>

#include "base/io.h"
#include "base/strings.h"
#include "cmd/logger/color.h"

namespace vorex {

uiErrFn newUIErrFn(std::string msg, std::string action, std::string help) {
    return uiErrFn(std::move(msg), std::move(action), std::move(help));
}

// The definitions live in one translation unit so that their order is fixed:
// these are plain texts, made before main and never changed.
const uiErrFn uiErrBadAddress = newUIErrFn(
    "--address input is invalid", "Please check --address parameter",
    "--address binds to a specific ADDRESS:PORT, ADDRESS can be an IPv4/IPv6 address or hostname (default "
    "port "
    "is ':9000')\n\tExamples: --address ':443'\n\t\t  --address '172.16.34.31:9000'\n\t\t  --address "
    "'[fe80::da00:a6c8:e3ae:ddd7]:9000'");

const uiErrFn uiErrBadErasureEndpoints = newUIErrFn(
    "Invalid endpoint(s) in erasure mode", "Please provide correct combination of local/remote paths",
    std::string("For more information, please refer to ") + kErasureQuickstartGuideURL);

const uiErrFn uiErrBadSetSize =
    newUIErrFn("Invalid erasure set size", "Please check the passed value",
               "Erasure set can only accept any of [4, 6, 8, 10, 12, 14, 16] values.");

const uiErrFn uiErrBadEndpointCount =
    newUIErrFn("Invalid total number of endpoints for erasure mode",
               "Please provide an even number of endpoints greater or equal to 4",
               std::string("For more information, please refer to ") + kErasureQuickstartGuideURL);

const uiErrFn uiErrBadFSEndpoint =
    newUIErrFn("Invalid endpoint for standalone FS mode", "Please check the FS endpoint",
               "FS mode requires only one writable disk path.\nExample 1:\n   $ vorex server /data/vorex/");

const uiErrFn uiErrBackendNotWritable = newUIErrFn(
    "Unable to write to the backend", "Please ensure Vorex binary has write permissions for the backend", "");

const uiErrFn uiErrBackendTooRecent =
    newUIErrFn("Backend version seems to be too recent", "Please update to the latest Vorex version", "");

const uiErrFn uiErrPortInUse =
    newUIErrFn("Port is already in use", "Please ensure no other program uses the same address/port", "");

const uiErrFn uiErrPathNoPermission = newUIErrFn("Missing permissions to access the specified path",
                                                 "Please ensure the specified path can be accessed", "");

const uiErrFn uiErrDataContent =
    newUIErrFn("Unexpected data content", std::string("Please contact Vorex at ") + kSupportChatURL, "");

uiErr errorToUIErr(const Error& err) {
    if (const auto* u = err.As<uiErr>()) return *u;
    if (const auto* sys = err.As<SysError>()) {
        if (sys->Op == "listen") {
            // Every listen failure reads as a port in use, whatever its cause.
            std::string addr(TrimPrefix(sys->Path, "tcp "));
            return uiErrPortInUse(err).Msg("Port " + addr + " is already in use");
        }
        if (sys->Errno == EACCES || sys->Errno == EPERM) {
            return uiErrPathNoPermission(err).Msg("Insufficient permissions to access path, `" + sys->Path +
                                                  "`");
        }
    }
    if (Is(err, io::ErrUnexpectedEOF)) return uiErrDataContent(err);
    return uiErr(err.Message(), "", "", "");
}

std::string fmtError(const std::string& intro, const Error& err, bool json) {
    uiErr e = errorToUIErr(err);
    if (json) return e.detail.empty() ? e.msg : e.msg + ": " + e.detail;

    std::string msg = e.msg.empty() ? err.Message() : e.msg;
    std::string text = logger::ColorRed(intro + ": " + logger::ColorBold(msg + ".")) + "\n";
    if (!e.action.empty()) {
        // Black on yellow.
        text += "> " + logger::Colorize({43}, logger::Colorize({30}, e.action + ".")) + "\n";
    }
    if (!e.help.empty()) text += logger::ColorBold("HELP:") + "\n" + "  " + e.help;
    return text;
}

}  // namespace vorex
