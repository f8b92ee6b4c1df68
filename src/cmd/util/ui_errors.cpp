/*
 * Holds the texts shown to a user when the server cannot start or run, and turns errors into
 * console or JSON output. Each uiErrFn constant is a template of message, action and help; calling
 * it with an error yields a uiErr for that cause, whose message Msg can replace. fmtError passes
 * its error through errorToUIErr, which picks a template or falls back to the plain message, and
 * then lays out the result.
 */
#include "cmd/util/ui_errors.h"

#include <cerrno>

#include "base/io.h"
#include "base/strings.h"
#include "cmd/util/console_colors.h"

namespace vorex {

// The arguments are in the order message, action, help. An empty action or help makes fmtError
// leave out that part of the console text.
uiErrFn newUIErrFn(std::string msg, std::string action, std::string help) {
    return uiErrFn(std::move(msg), std::move(action), std::move(help));
}

// The definitions live in one translation unit so that their order is fixed:
// these are plain texts, made before main and never changed.
const uiErrFn uiErrAddressFlag = newUIErrFn(
    "--address input is invalid", "Please check --address parameter",
    "--address binds to a specific ADDRESS:PORT, ADDRESS can be an IPv4/IPv6 address or hostname (default "
    "port is ':9000')\n\tExamples: --address ':443'\n\t\t  --address '172.16.34.31:9000'\n\t\t  --address "
    "'[fe80::da00:a6c8:e3ae:ddd7]:9000'");

// The std::string wrapper makes `+` a string concatenation, so the guide's address is joined into
// the help text when the constant is built.
const uiErrFn uiErrErasureEndpoints = newUIErrFn(
    "Invalid endpoint(s) in erasure mode", "Please provide correct combination of local/remote paths",
    std::string("For more information, please refer to ") + kErasureQuickstartGuideURL);

const uiErrFn uiErrErasureSetSize =
    newUIErrFn("Invalid erasure set size", "Please check the passed value",
               "Erasure set can only accept any of [4, 6, 8, 10, 12, 14, 16] values.");

// About the total number of endpoints, whereas uiErrErasureSetSize is about the size of one set: 5
// endpoints break the rule given here, being odd.
const uiErrFn uiErrErasureEndpointCount =
    newUIErrFn("Invalid total number of endpoints for erasure mode",
               "Please provide an even number of endpoints greater or equal to 4",
               std::string("For more information, please refer to ") + kErasureQuickstartGuideURL);

// The line breaks and indents inside the help are printed as they stand, so the example's layout
// is set here and not in fmtError.
const uiErrFn uiErrFSEndpoint =
    newUIErrFn("Invalid endpoint for standalone FS mode", "Please check the FS endpoint",
               "FS mode requires only one writable disk path.\nExample 1:\n   $ vorex server /data/vorex/");

const uiErrFn uiErrCertificate = newUIErrFn("Invalid TLS certificate", "Please check your certificate", "");

// Has the same message as uiErrCertificate; the action and help differ, pointing at the content of
// the data and the PEM format.
const uiErrFn uiErrCertificateData =
    newUIErrFn("Invalid TLS certificate", "Please check the content of your certificate data",
               "Only PEM (x.509) format is accepted as valid public & private certificates.");

const uiErrFn uiErrCertPasswordMissing =
    newUIErrFn("Missing TLS password",
               "Please set the password to environment variable `VOREX_CERT_PASSWD` so that the private key can "
               "be decrypted",
               "");

// For a password that was given but does not decrypt the key; uiErrCertPasswordMissing covers the
// case where none was set.
const uiErrFn uiErrCertPasswordWrong =
    newUIErrFn("Unable to decrypt the private key using the provided password",
               "Please set the correct password in environment variable VOREX_CERT_PASSWD", "");

const uiErrFn uiErrCredentials = newUIErrFn(
    "Invalid credentials", "Please provide correct credentials",
    "Access key length should be between minimum 3 characters in length.\n"
    "Secret key should be in between 8 and 40 characters.");

const uiErrFn uiErrBrowserValue = newUIErrFn(
    "Invalid browser value", "Please check the passed value",
    "Browser can only accept `on` and `off` values. To disable web browser access, set this value to `off`");

const uiErrFn uiErrDomainValue = newUIErrFn("Invalid domain value", "Please check the passed value",
                                            "Domain can only accept DNS compatible values.");

const uiErrFn uiErrCacheDrivesValue =
    newUIErrFn("Invalid cache drive value", "Please check the value in this ENV variable",
               "VOREX_CACHE_DRIVES: Mounted drives or directories are delimited by `;`");

const uiErrFn uiErrCacheExcludesValue =
    newUIErrFn("Invalid cache excludes value", "Please check the passed value",
               "VOREX_CACHE_EXCLUDE: Cache exclusion patterns are delimited by `;`");

const uiErrFn uiErrCacheExpiryValue = newUIErrFn("Invalid cache expiry value", "Please check the passed value",
                                                 "VOREX_CACHE_EXPIRY: Valid cache expiry duration is in days.");

const uiErrFn uiErrCacheMaxUseValue =
    newUIErrFn("Invalid cache max-use value", "Please check the passed value",
               "VOREX_CACHE_MAXUSE: Valid cache max-use value between 0-100.");

// The adjacent literals are joined into one before std::string takes them, so each needs its own
// trailing space or line break. In the example "EC:3", the number is the count of parity disks.
const uiErrFn uiErrStorageClassValue = newUIErrFn(
    "Invalid storage class value", "Please check the value",
    std::string("VOREX_STORAGE_CLASS_STANDARD: Format \"EC:<Default_Parity_Standard_Class>\" (e.g. \"EC:3\"). "
                "This sets the number of parity disks for Vorex server in Standard mode. Objects are stored in "
                "Standard mode, if storage class is not defined in Put request.\n"
                "VOREX_STORAGE_CLASS_RRS: Format \"EC:<Default_Parity_Reduced_Redundancy_Class>\" (e.g. "
                "\"EC:3\"). This sets the number of parity disks for Vorex server in Reduced Redundancy mode. "
                "Objects are stored in Reduced Redundancy mode, if Put request specifies RRS storage class.\n"
                "Refer to the link ") +
        kStorageClassDocURL + " for more information.");

const uiErrFn uiErrWormValue =
    newUIErrFn("Invalid WORM value", "Please check the passed value",
               "WORM can only accept `on` and `off` values. To enable WORM, set this value to `on`");

const uiErrFn uiErrCompressIncludesValue = newUIErrFn(
    "Invalid compression include value", "Please check the passed value",
    "Compress extensions/mime-types are delimited by `,`. For eg, VOREX_COMPRESS_ATTR=\"A,B,C\"");

const uiErrFn uiErrHTTPSWithoutCertificate = newUIErrFn(
    "HTTPS specified in endpoints, but no TLS certificate is found on the local machine",
    "Please add a certificate or switch to HTTP.",
    std::string("Refer to ") + kTLSGuideURL + " for information about how to load a TLS certificate in your server.");

// The reverse of uiErrHTTPSWithoutCertificate: the endpoints' scheme and the presence of a
// certificate must agree, and each text names both ways to bring them in line.
const uiErrFn uiErrHTTPWithCertificate = newUIErrFn(
    "HTTP specified in endpoints, but the server in the local machine is configured with a TLS certificate",
    "Please remove the certificate in the configuration directory or switch to HTTPS", "");

// For one key of the pair set without the other. With neither set, the configuration's credentials
// apply, as the help says.
const uiErrFn uiErrCredentialsIncomplete =
    newUIErrFn("Incomplete credentials", "Please set both VOREX_ACCESS_KEY and VOREX_SECRET_KEY, or neither",
               "The access key and the secret key are used as a pair: an access key of at least 3 characters "
               "and a secret key of at least 8. Without both, the server uses the credentials of its "
               "configuration.");

const uiErrFn uiErrServerDirectoryMissing =
    newUIErrFn("No directory given", "Please name the directory to serve, for example: vorex server /data",
               "The server needs at least one directory (or, for a distributed setup, the URLs of the "
               "directories of every node) after the word server, or in VOREX_ENDPOINTS.");

// For distributed mode, where the help asks for both keys in the environment;
// uiErrCredentialsIncomplete is about half a pair.
const uiErrFn uiErrServerCredentialsMissing =
    newUIErrFn("Credentials missing", "Please set your credentials in the environment",
               "In distributed server mode, access and secret keys should be specified via environment "
               "variables VOREX_ACCESS_KEY and VOREX_SECRET_KEY respectively.");

const uiErrFn uiErrBackendNotWritable = newUIErrFn(
    "Unable to write to the backend", "Please ensure Vorex binary has write permissions for the backend", "");

const uiErrFn uiErrUnexpected =
    newUIErrFn("Unexpected error", std::string("Please contact Vorex at ") + kSupportChatURL, "");

const uiErrFn uiErrBackendTooRecent =
    newUIErrFn("Backend version seems to be too recent", "Please update to the latest Vorex version", "");

const uiErrFn uiErrConfigValue =
    newUIErrFn("Invalid value found in the configuration file",
               "Please ensure a valid value in the configuration file",
               std::string("For more details, refer to ") + kServerConfigGuideURL);

// errorToUIErr replaces this message with one that names the address, and keeps the action.
const uiErrFn uiErrPortInUse =
    newUIErrFn("Port is already in use", "Please ensure no other program uses the same address/port", "");

// errorToUIErr uses this for EACCES and EPERM, with a message that names the path.
const uiErrFn uiErrPathNoPermission = newUIErrFn("Missing permissions to access the specified path",
                                                 "Please ensure the specified path can be accessed", "");

// Chosen by errorToUIErr when data ends too early (io::ErrUnexpectedEOF). It has the same action
// as uiErrUnexpected.
const uiErrFn uiErrDataContent =
    newUIErrFn("Unexpected data content", std::string("Please contact Vorex at ") + kSupportChatURL, "");

// Shares its message and action with uiErrConfigValue and differs only in the help's wording, so a
// change to the common text has to be made in both.
const uiErrFn uiErrInvalidConfig =
    newUIErrFn("Invalid value found in the configuration file", "Please ensure a valid value in the configuration file",
               std::string("For more details, refer to the server configuration guide at ") + kServerConfigGuideURL);

// The order of the tests matters. An error that is already a uiErr is returned as it is, so its
// specific text is not replaced by a general one. System errors come next, then the early end of
// data. Anything else keeps its own message and gets no action or help.
uiErr errorToUIErr(const Error& err) {
    if (const auto* u = err.As<uiErr>()) return *u;
    if (const auto* sys = err.As<SysError>()) {
        // Tested before the errno, so a listen that fails with EACCES is reported as a port
        // problem and not as a path without permission. With the path "tcp :9000", the message
        // becomes "Port :9000 is already in use".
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

// Gives two forms of the same error. The JSON form is plain text without colours and leaves out
// `intro`, the action and the help, but adds the detail. The console form does the opposite: it
// shows those three and leaves out the detail.
std::string fmtError(const std::string& intro, const Error& err, bool json) {
    uiErr e = errorToUIErr(err);
    // With the message "Invalid TLS certificate" and the detail "bad block", this gives "Invalid
    // TLS certificate: bad block"; without a detail there is no trailing colon.
    if (json) return e.detail.empty() ? e.msg : e.msg + ": " + e.detail;

    // A uiErr may carry an empty message; the original error's text then stands in, so the line
    // does not end right after `intro`.
    std::string msg = e.msg.empty() ? err.Message() : e.msg;
    // The line break is added outside the colour call, so it is not part of the coloured text. The
    // same holds for the action line.
    std::string text = colorRed(intro + ": " + colorBold(msg + ".")) + "\n";
    if (!e.action.empty()) text += "> " + colorBgYellow(colorBlack(e.action + ".")) + "\n";
    // Only the first help line gets the two spaces; later lines keep the indent written in their
    // text. No line break follows the help, while a text without help ends in one.
    if (!e.help.empty()) text += colorBold("HELP:") + "\n" + "  " + e.help;
    return text;
}

}  // namespace vorex
