#include "cmd/util/ui_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/io.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/logger_test_peer.h"

namespace vorex {
namespace {

using logger::LoggerTestPeer;

TEST(UIErr, TextIsTheDetailElseTheMessage) {
    uiErr bare = uiErrBadSetSize();
    EXPECT_EQ(bare.msg, "Invalid erasure set size");
    EXPECT_EQ(bare.detail, "");
    EXPECT_EQ(bare.action, "Please check the passed value");
    EXPECT_EQ(bare.help, "Erasure set can only accept any of [4, 6, 8, 10, 12, 14, 16] values.");
    EXPECT_EQ(bare.Message(), "Invalid erasure set size");

    uiErr withCause = uiErrBadSetSize(Error::New("strconv.ParseUint: parsing \"x\": invalid syntax"));
    EXPECT_EQ(withCause.detail, "strconv.ParseUint: parsing \"x\": invalid syntax");
    EXPECT_EQ(withCause.Message(), withCause.detail);
}

TEST(UIErr, MsgReplacesOnlyTheMessage) {
    uiErr e = uiErrBadAddress(Error::New("cause")).Msg("invalid port number");
    EXPECT_EQ(e.msg, "invalid port number");
    EXPECT_EQ(e.detail, "cause");
    EXPECT_EQ(e.action, "Please check --address parameter");
    EXPECT_EQ(e.help, uiErrBadAddress().help);
    EXPECT_EQ(uiErrBadErasureEndpoints().Msg("100% of /d%d").msg, "100% of /d%d");  // taken as it stands
    EXPECT_EQ(uiErrBadErasureEndpoints().Msg("Invalid total number of endpoints (%d) passed", 33).msg,
              "Invalid total number of endpoints (33) passed");
    // A uiErr is an error of its own kind.
    Error err = uiErrBadFSEndpoint().Msg("use path style endpoint for FS setup");
    ASSERT_NE(err.As<uiErr>(), nullptr);
    EXPECT_EQ(err.Message(), "use path style endpoint for FS setup");
}

TEST(UIErr, MakerTexts) {
    EXPECT_EQ(
        uiErrBadAddress().help,
        "--address binds to a specific ADDRESS:PORT, ADDRESS can be an IPv4/IPv6 address or hostname "
        "(default port is ':9000')\n\tExamples: --address ':443'\n\t\t  --address '172.16.34.31:9000'\n\t\t"
        "  --address '[fe80::da00:a6c8:e3ae:ddd7]:9000'");
    EXPECT_EQ(uiErrBadFSEndpoint().help,
              "FS mode requires only one writable disk path.\nExample 1:\n   $ vorex server /data/vorex/");
    EXPECT_EQ(uiErrBadEndpointCount().msg, "Invalid total number of endpoints for erasure mode");
    EXPECT_EQ(uiErrBadEndpointCount().help, uiErrBadErasureEndpoints().help);
    EXPECT_TRUE(uiErrBadErasureEndpoints().help.starts_with("For more information, please refer to "));
    EXPECT_EQ(uiErrBackendNotWritable().msg, "Unable to write to the backend");
    EXPECT_EQ(uiErrBackendNotWritable().action,
              "Please ensure Vorex binary has write permissions for the backend");
}

TEST(ErrorToUIErr, FirstMatchWins) {
    uiErr u = errorToUIErr(uiErrBadSetSize());
    EXPECT_EQ(u.msg, "Invalid erasure set size");

    // Every listen failure is a port in use, also one caused by a permission.
    u = errorToUIErr(SysError("listen", "tcp :9000", EACCES));
    EXPECT_EQ(u.msg, "Port :9000 is already in use");
    EXPECT_EQ(u.action, "Please ensure no other program uses the same address/port");
    EXPECT_EQ(u.detail, "listen tcp :9000: Permission denied");

    u = errorToUIErr(Wrap("opening", SysError("open", "/data", EACCES)));
    EXPECT_EQ(u.msg, "Insufficient permissions to access path, `/data`");
    EXPECT_EQ(u.action, "Please ensure the specified path can be accessed");
    EXPECT_EQ(errorToUIErr(SysError("mkdir", "/data", EPERM)).msg,
              "Insufficient permissions to access path, `/data`");

    u = errorToUIErr(SysError("open", "/data/x", ENOENT));
    EXPECT_EQ(u.msg, "open /data/x: No such file or directory");
    EXPECT_EQ(u.action, "");
    EXPECT_EQ(u.help, "");

    u = errorToUIErr(io::ErrUnexpectedEOF);
    EXPECT_EQ(u.msg, "Unexpected data content");
    EXPECT_EQ(u.detail, "unexpected EOF");
}

TEST(FmtError, PlainText) {
    LoggerTestPeer::Scope scope;
    EXPECT_EQ(
        fmtError("Unable to load the TLS configuration",
                 uiErrPathNoPermission(Error::New("parse error")).Msg("Invalid TLS certificate"), false),
        "Unable to load the TLS configuration: Invalid TLS certificate.\n"
        "> Please ensure the specified path can be accessed.\n");
    EXPECT_EQ(fmtError("Unable to start", uiErrBadFSEndpoint(), false),
              "Unable to start: Invalid endpoint for standalone FS mode.\n"
              "> Please check the FS endpoint.\n"
              "HELP:\n"
              "  FS mode requires only one writable disk path.\nExample 1:\n   $ vorex server /data/vorex/");
    EXPECT_EQ(fmtError("Unable to start", Error::New("plain failure"), false),
              "Unable to start: plain failure.\n");
    EXPECT_EQ(fmtError("Unable to start", uiErr("", "detail only", "", ""), false),
              "Unable to start: detail only.\n");
}

TEST(FmtError, JSONIsOneLineOfMessageAndDetail) {
    LoggerTestPeer::Scope scope;
    EXPECT_EQ(
        fmtError("ignored", uiErrBadSetSize(Error::New("parse error")).Msg("Invalid TLS certificate"), true),
        "Invalid TLS certificate: parse error");
    EXPECT_EQ(fmtError("ignored", uiErrBadSetSize(), true), "Invalid erasure set size");
}

TEST(FmtError, ColoursOnATerminal) {
    LoggerTestPeer::Scope scope;
    LoggerTestPeer::setTerminal(true);
    EXPECT_EQ(fmtError("Intro", uiErrBadSetSize(), false),
              "\x1b[31mIntro: \x1b[1mInvalid erasure set size.\x1b[0m\x1b[0m\n"
              "> \x1b[43m\x1b[30mPlease check the passed value.\x1b[0m\x1b[0m\n"
              "\x1b[1mHELP:\x1b[0m\n  Erasure set can only accept any of [4, 6, 8, 10, 12, 14, 16] values.");
}

TEST(FmtError, IsTheFatalPathsFormatter) {
    LoggerTestPeer::Scope scope;
    logger::RegisterUIError(fmtError);
    logger::CaptureStdout cap;
    std::optional<int> code;
    try {
        logger::Fatal(uiErrBadFSEndpoint().Msg("use path style endpoint for FS setup"), "Unable to start %s",
                      "the server");
    } catch (const logger::FatalExit& e) {
        code = e.code;
    }
    EXPECT_EQ(code, 1);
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
