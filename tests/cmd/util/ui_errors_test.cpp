/*
 * Checks the errors shown to a user when the server cannot go on: their texts, how another error
 * is turned into one, and how they are rendered. A maker such as uiErrAddressFlag yields a uiErr,
 * with an optional cause as its detail, and Msg can replace the message. fmtError accepts such an
 * error or a plain one and lays it out as plain, coloured or one-line text. The colour setting is
 * shared by the process, so tests of the plain and coloured forms set it first through
 * terminalColours. The last test follows an error from logger::Fatal to the captured output.
 */
#include "cmd/util/ui_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "base/io.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/util/console_colors.h"

namespace vorex {
namespace {

using logger::LoggerTestPeer;

// The console check of process initialisation, put back afterwards.
struct terminalColours {
    // The lambda captures the flag by copy, so the stored check stays valid after this constructor
    // has returned.
    explicit terminalColours(bool on) {
        initConsoleColors([on] { return on; });
    }
    // Switches colours off whatever the setting was before, so an inner instance would not bring
    // back the setting of an outer one.
    ~terminalColours() { initConsoleColors([] { return false; }); }
};

// Message() returns detail when there is one and falls back on msg otherwise, so giving a cause
// changes what generic error handling sees.
TEST(UIErr, TextIsTheDetailElseTheMessage) {
    uiErr bare = uiErrErasureSetSize();
    EXPECT_EQ(bare.msg, "Invalid erasure set size");
    EXPECT_EQ(bare.detail, "");
    EXPECT_EQ(bare.action, "Please check the passed value");
    EXPECT_EQ(bare.help, "Erasure set can only accept any of [4, 6, 8, 10, 12, 14, 16] values.");
    EXPECT_EQ(bare.Message(), "Invalid erasure set size");

    // The text of the cause lands in detail unchanged, quotes included, and takes the place of msg
    // in Message().
    uiErr withCause = uiErrErasureSetSize(Error::New("strconv.ParseUint: parsing \"x\": invalid syntax"));
    EXPECT_EQ(withCause.detail, "strconv.ParseUint: parsing \"x\": invalid syntax");
    EXPECT_EQ(withCause.Message(), withCause.detail);
}

// Msg carries detail, action and help over, so a general error can get a more specific headline
// and keep its advice.
TEST(UIErr, MsgReplacesOnlyTheMessage) {
    uiErr e = uiErrAddressFlag(Error::New("cause")).Msg("invalid port number");
    EXPECT_EQ(e.msg, "invalid port number");
    EXPECT_EQ(e.detail, "cause");
    EXPECT_EQ(e.action, "Please check --address parameter");
    EXPECT_EQ(e.help, uiErrAddressFlag().help);
    // Formatting happens only when arguments follow the text. Here a path with percent signs
    // survives, while the next call has an argument and turns "%d" into 33.
    EXPECT_EQ(uiErrErasureEndpoints().Msg("100% of /d%d").msg, "100% of /d%d");  // taken as it stands
    EXPECT_EQ(uiErrErasureEndpoints().Msg("Invalid total number of endpoints (%d) passed", 33).msg,
              "Invalid total number of endpoints (33) passed");
    // A uiErr is an error of its own kind.
    Error err = uiErrFSEndpoint().Msg("use path style endpoint for FS setup");
    // As finds the typed value again behind the general Error. This matters because action and
    // help can then still be reached after the conversion.
    ASSERT_NE(err.As<uiErr>(), nullptr);
    EXPECT_EQ(err.Message(), "use path style endpoint for FS setup");
}

// Line breaks and tabs in the help are compared too, because fmtError puts the help into its
// output without wrapping it again.
TEST(UIErr, MakerTexts) {
    EXPECT_EQ(
        uiErrAddressFlag().help,
        "--address binds to a specific ADDRESS:PORT, ADDRESS can be an IPv4/IPv6 address or hostname "
        "(default port is ':9000')\n\tExamples: --address ':443'\n\t\t  --address '172.16.34.31:9000'\n\t\t"
        "  --address '[fe80::da00:a6c8:e3ae:ddd7]:9000'");
    EXPECT_EQ(uiErrFSEndpoint().help,
              "FS mode requires only one writable disk path.\nExample 1:\n   $ vorex server /data/vorex/");
    EXPECT_EQ(uiErrErasureEndpointCount().msg, "Invalid total number of endpoints for erasure mode");
    // Both endpoint errors share one help text, so a change to it has to reach both makers.
    EXPECT_EQ(uiErrErasureEndpointCount().help, uiErrErasureEndpoints().help);
    // Only the opening words are compared; the reference after them may change without breaking
    // this test.
    EXPECT_TRUE(uiErrErasureEndpoints().help.starts_with("For more information, please refer to "));
    EXPECT_EQ(uiErrBackendNotWritable().msg, "Unable to write to the backend");
    EXPECT_EQ(uiErrBackendNotWritable().action,
              "Please ensure Vorex binary has write permissions for the backend");
}

// The order of the cases matters where an error fits two of them. A listen failure with EACCES
// fits both the port case and the permission case, so the port case has to be tried first.
TEST(ErrorToUIErr, FirstMatchWins) {
    // An error that already is a uiErr keeps its own message and is not classified again.
    uiErr u = errorToUIErr(uiErrErasureSetSize());
    EXPECT_EQ(u.msg, "Invalid erasure set size");

    // Every listen failure is a port in use, also one caused by a permission.
    u = errorToUIErr(SysError("listen", "tcp :9000", EACCES));
    // The port comes from the address in the system error with the network name cut off: "tcp
    // :9000" becomes ":9000".
    EXPECT_EQ(u.msg, "Port :9000 is already in use");
    EXPECT_EQ(u.action, "Please ensure no other program uses the same address/port");
    // The full system error is kept as detail, so the actual errno text is not lost behind the
    // headline.
    EXPECT_EQ(u.detail, "listen tcp :9000: Permission denied");

    // The permission case has to look through the wrapping to find both the errno and the path;
    // the word "opening" does not appear in the message.
    u = errorToUIErr(Wrap("opening", SysError("open", "/data", EACCES)));
    EXPECT_EQ(u.msg, "Insufficient permissions to access path, `/data`");
    EXPECT_EQ(u.action, "Please ensure the specified path can be accessed");
    // EPERM counts as a permission failure just as EACCES does, and mkdir gives the same text as
    // open.
    EXPECT_EQ(errorToUIErr(SysError("mkdir", "/data", EPERM)).msg,
              "Insufficient permissions to access path, `/data`");

    // ENOENT fits none of the special cases, so the whole error text becomes msg, while action and
    // help stay empty and add no lines when printed.
    u = errorToUIErr(SysError("open", "/data/x", ENOENT));
    EXPECT_EQ(u.msg, "open /data/x: No such file or directory");
    EXPECT_EQ(u.action, "");
    EXPECT_EQ(u.help, "");

    // The bare "unexpected EOF" would tell a user little, so it moves to detail behind a readable
    // headline.
    u = errorToUIErr(io::ErrUnexpectedEOF);
    EXPECT_EQ(u.msg, "Unexpected data content");
    EXPECT_EQ(u.detail, "unexpected EOF");
}

// The plain layout is the intro, a colon, the message and a full stop, then "> " with the action,
// then a HELP: block. The last two parts appear only when the error has them.
TEST(FmtError, PlainText) {
    LoggerTestPeer::Scope scope;
    terminalColours colours(false);
    // The detail "parse error" is absent from the expected text: the plain form prints msg as long
    // as there is one.
    EXPECT_EQ(
        fmtError("Unable to load the TLS configuration",
                 uiErrPathNoPermission(Error::New("parse error")).Msg("Invalid TLS certificate"), false),
        "Unable to load the TLS configuration: Invalid TLS certificate.\n"
        "> Please ensure the specified path can be accessed.\n");
    // Only the first line of the help is indented by two spaces, and no newline follows the help,
    // unlike the action line.
    EXPECT_EQ(fmtError("Unable to start", uiErrFSEndpoint(), false),
              "Unable to start: Invalid endpoint for standalone FS mode.\n"
              "> Please check the FS endpoint.\n"
              "HELP:\n"
              "  FS mode requires only one writable disk path.\nExample 1:\n   $ vorex server /data/vorex/");
    // A plain Error is converted first, so its text serves as the headline and no advice follows.
    EXPECT_EQ(fmtError("Unable to start", Error::New("plain failure"), false),
              "Unable to start: plain failure.\n");
    // With an empty msg the detail takes its place, so the intro is still followed by a reason.
    EXPECT_EQ(fmtError("Unable to start", uiErr("", "detail only", "", ""), false),
              "Unable to start: detail only.\n");
}

// The worked examples: a certificate that does not parse, plain and as JSON.
TEST(FmtError, InvalidCertificateExample) {
    LoggerTestPeer::Scope scope;
    terminalColours colours(false);
    const Error cause = Error::New("x509: malformed certificate");
    EXPECT_EQ(fmtError("Unable to load the TLS configuration", uiErrCertificate(cause), false),
              "Unable to load the TLS configuration: Invalid TLS certificate.\n"
              "> Please check your certificate.\n");
    // The same error in the JSON form keeps the cause that the plain form leaves out, and drops
    // the intro and the action.
    EXPECT_EQ(fmtError("Unable to load the TLS configuration", uiErrCertificate(cause), true),
              "Invalid TLS certificate: x509: malformed certificate");
    // A listen failure on a low port reads as a port in use.
    EXPECT_EQ(fmtError("Unable to start", SysError("listen", "tcp :80", EACCES), false),
              "Unable to start: Port :80 is already in use.\n"
              "> Please ensure no other program uses the same address/port.\n");
}

// Each row names a maker, called without a cause, and the texts it must give. msg has to match in
// full, action and help only from their start, and an empty helpStart demands an empty help.
TEST(UIErr, TheWholeTable) {
    struct Row {
        const uiErrFn& fn;
        std::string msg, action, helpStart;
    } rows[] = {
        {uiErrCertificateData, "Invalid TLS certificate", "Please check the content of your certificate data",
         "Only PEM (x.509) format is accepted as valid public & private certificates."},
        {uiErrCertPasswordMissing, "Missing TLS password",
         "Please set the password to environment variable `VOREX_CERT_PASSWD` so that the private key can be "
         "decrypted",
         ""},
        {uiErrCertPasswordWrong, "Unable to decrypt the private key using the provided password",
         "Please set the correct password in environment variable VOREX_CERT_PASSWD", ""},
        {uiErrCredentials, "Invalid credentials", "Please provide correct credentials",
         "Access key length should be between minimum 3 characters in length.\nSecret key should be in between 8 "
         "and 40 characters."},
        {uiErrBrowserValue, "Invalid browser value", "Please check the passed value",
         "Browser can only accept `on` and `off` values. To disable web browser access, set this value to `off`"},
        {uiErrDomainValue, "Invalid domain value", "Please check the passed value",
         "Domain can only accept DNS compatible values."},
        {uiErrCacheDrivesValue, "Invalid cache drive value", "Please check the value in this ENV variable",
         "VOREX_CACHE_DRIVES: Mounted drives or directories are delimited by `;`"},
        {uiErrCacheExcludesValue, "Invalid cache excludes value", "Please check the passed value",
         "VOREX_CACHE_EXCLUDE: Cache exclusion patterns are delimited by `;`"},
        {uiErrCacheExpiryValue, "Invalid cache expiry value", "Please check the passed value",
         "VOREX_CACHE_EXPIRY: Valid cache expiry duration is in days."},
        {uiErrCacheMaxUseValue, "Invalid cache max-use value", "Please check the passed value",
         "VOREX_CACHE_MAXUSE: Valid cache max-use value between 0-100."},
        {uiErrStorageClassValue, "Invalid storage class value", "Please check the value",
         "VOREX_STORAGE_CLASS_STANDARD: Format \"EC:<Default_Parity_Standard_Class>\" (e.g. \"EC:3\")."},
        {uiErrWormValue, "Invalid WORM value", "Please check the passed value",
         "WORM can only accept `on` and `off` values. To enable WORM, set this value to `on`"},
        {uiErrCompressIncludesValue, "Invalid compression include value", "Please check the passed value",
         "Compress extensions/mime-types are delimited by `,`. For eg, VOREX_COMPRESS_ATTR=\"A,B,C\""},
        {uiErrHTTPSWithoutCertificate,
         "HTTPS specified in endpoints, but no TLS certificate is found on the local machine",
         "Please add a certificate or switch to HTTP.", "Refer to "},
        {uiErrHTTPWithCertificate,
         "HTTP specified in endpoints, but the server in the local machine is configured with a TLS certificate",
         "Please remove the certificate in the configuration directory or switch to HTTPS", ""},
        {uiErrServerCredentialsMissing, "Credentials missing", "Please set your credentials in the environment",
         "In distributed server mode, access and secret keys should be specified via environment variables "
         "VOREX_ACCESS_KEY and VOREX_SECRET_KEY respectively."},
        {uiErrUnexpected, "Unexpected error", "Please contact Vorex at ", ""},
        {uiErrBackendTooRecent, "Backend version seems to be too recent", "Please update to the latest Vorex version",
         ""},
        {uiErrConfigValue, "Invalid value found in the configuration file",
         "Please ensure a valid value in the configuration file", "For more details, refer to "},
    };
    for (const Row& r : rows) {
        uiErr e = r.fn();
        EXPECT_EQ(e.msg, r.msg);
        // A prefix is enough for actions that end in a reference, such as "Please contact Vorex at
        // ". For the other rows it means that text added at the end goes unnoticed.
        EXPECT_TRUE(e.action.starts_with(r.action)) << e.action;
        // starts_with("") is true for every string, so the empty case needs its own check; without
        // it, a maker that gained a help text would still pass.
        if (r.helpStart.empty()) {
            EXPECT_EQ(e.help, "") << r.msg;
        } else {
            EXPECT_TRUE(e.help.starts_with(r.helpStart)) << e.help;
        }
    }
    // The storage-class help has three lines; the TLS hint ends as a sentence.
    const std::string sc = uiErrStorageClassValue().help;
    // Three lines have two newlines between them; a newline at the very end would make the count 3
    // and fail.
    EXPECT_EQ(std::count(sc.begin(), sc.end(), '\n'), 2);
    // The table compares only how a help text begins, so the endings of these two are checked
    // separately.
    EXPECT_TRUE(sc.ends_with(" for more information.")) << sc;
    EXPECT_TRUE(uiErrHTTPSWithoutCertificate().help.ends_with(
        " for information about how to load a TLS certificate in your server."));
}

TEST(FmtError, JSONIsOneLineOfMessageAndDetail) {
    LoggerTestPeer::Scope scope;
    // msg and detail are joined by ": " with no full stop or newline at the end, and the intro is
    // not used.
    EXPECT_EQ(
        fmtError("ignored", uiErrErasureSetSize(Error::New("parse error")).Msg("Invalid TLS certificate"), true),
        "Invalid TLS certificate: parse error");
    // Without a detail the separator is left out as well.
    EXPECT_EQ(fmtError("ignored", uiErrErasureSetSize(), true), "Invalid erasure set size");
}

TEST(FmtError, ColoursOnATerminal) {
    LoggerTestPeer::Scope scope;
    terminalColours colours(true);
    // The ANSI codes nest: red (31) starts at the intro and bold (1) opens inside it at the
    // message, so two resets (0) close the line. The action has black text (30) on a yellow
    // background (43), with "> " left uncoloured. HELP: is bold only, and the help itself has no
    // codes.
    EXPECT_EQ(fmtError("Intro", uiErrErasureSetSize(), false),
              "\x1b[31mIntro: \x1b[1mInvalid erasure set size.\x1b[0m\x1b[0m\n"
              "> \x1b[43m\x1b[30mPlease check the passed value.\x1b[0m\x1b[0m\n"
              "\x1b[1mHELP:\x1b[0m\n  Erasure set can only accept any of [4, 6, 8, 10, 12, 14, 16] values.");
}

TEST(FmtError, IsTheFatalPathsFormatter) {
    LoggerTestPeer::Scope scope;
    terminalColours colours(false);
    // Must come before Fatal, which takes its layout for the error from the registered function.
    logger::RegisterUIError(fmtError);
    // Has to exist before Fatal runs, so that the output goes into cap and can be compared below.
    logger::CaptureStdout cap;
    // Stays empty when no FatalExit arrives, so the comparison with 1 below fails in that case
    // too.
    std::optional<int> code;
    try {
        // The format and its argument make up the intro, "Unable to start the server", which
        // reaches fmtError as finished text. Fatal ends by throwing here, so the test can read the
        // exit code and carry on.
        logger::Fatal(uiErrFSEndpoint().Msg("use path style endpoint for FS setup"), "Unable to start %s",
                      "the server");
    } catch (const logger::FatalExit& e) {
        code = e.code;
    }
    EXPECT_EQ(code, 1);
    // The logger puts "ERROR " before the first line and six spaces before the later ones, so they
    // line up. Indents inside the help add to that: the three spaces before "$ vorex" become nine.
    // A final newline is added as well.
    EXPECT_EQ(cap.str(),
              "ERROR Unable to start the server: use path style endpoint for FS setup.\n"
              "      > Please check the FS endpoint.\n"
              "      HELP:\n"
              "        FS mode requires only one writable disk path.\n"
              "      Example 1:\n"
              "         $ vorex server /data/vorex/\n");
}

}  // namespace
}  // namespace vorex
