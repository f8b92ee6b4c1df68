/*
 * Checks how errors become log entries, how a call site and its outer frames become a source
 * trace, and how names are trimmed, hashed or cut out of signatures. Most logging tests build a
 * Fixture, which resets the process-wide logger state and registers a capturing target, then log
 * and compare the recorded entries or their JSON. The scope turns stack walking off, so an entry's
 * trace holds just its call site unless a test turns walking on. logFromHere and frame share
 * logLine, so an expected frame can be built only after the logging call.
 */
#include "cmd/logger/logger.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/storage/storage_errors.h"

namespace vorex::logger {
namespace {

constexpr Time kNow = Time::FromUnix(1577836800, 123456789);  // 2020-01-01T00:00:00.123456789Z

// The scope comes first so that it saves the settings before Init, setClock and AddTarget change
// them. It also empties the target lists, which makes target the first and at the start the sole
// receiver of entries.
struct Fixture {
    LoggerTestPeer::Scope scope;
    ManualClock clock{kNow};
    std::shared_ptr<CaptureTarget> target = std::make_shared<CaptureTarget>();
    Fixture() {
        LoggerTestPeer::setClock(clock);
        Init("", buildToolchainRoot);
        AddTarget(target);
    }
};

// Line of the LogIf call in logFromHere, written on each run of that function and read by frame.
int logLine = 0;
// Out of line, so that a stack walk finds its call of LogIf.
[[gnu::noinline]] void logFromHere(const Context& ctx, const Error& err) {
    // Adds one to its own line number, so LogIf must remain the very next line.
    logLine = static_cast<int>(std::source_location::current().line()) + 1;
    LogIf(ctx, err);
    asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

// Call this after logFromHere; before that logLine is still 0. Repeated calls of logFromHere give
// the same frame, since they all log from the same line.
std::string frame() {
    return "tests/cmd/logger/logger_test.cpp:" + std::to_string(logLine) +
           ":vorex::logger::{anonymous}::logFromHere()";
}

// The object name holds <, > and & so that the expected JSON shows each of them escaped.
Context requestContext() {
    auto info = NewReqInfo({.RemoteHost = "10.0.0.1",
                            .UserAgent = "aws-cli/2",
                            .RequestID = "16A1",
                            .API = "PutObject",
                            .BucketName = "photos",
                            .ObjectName = "a<b>&c.jpg"},
                           {{"disk", "/d1"}, {"host", "h"}});
    // The key "disk" exists already, so its value changes from /d1 to /d2 in place and no second
    // tag appears.
    info->AppendTags("disk", "/d2");
    return SetReqInfo(Context(), info);
}

TEST(LogIf, EntryWithRequestInfoTagsAndDeploymentID) {
    Fixture f;
    SetDeploymentID("dep-1");
    logFromHere(requestContext(), Error::New("boom"));
    auto json = f.target->JSON();
    ASSERT_EQ(json.size(), 1u);
    // The request's tags end up as "variables" inside the error object, while its other fields are
    // spread over "api" and the top level. All nine digits of the clock's fraction are printed.
    EXPECT_EQ(json[0],
              R"({"deploymentid":"dep-1","level":"ERROR","time":"2020-01-01T00:00:00.123456789Z",)"
              R"("api":{"name":"PutObject","args":{"bucket":"photos","object":"a\u003cb\u003e\u0026c.jpg"}},)"
              R"("remotehost":"10.0.0.1","requestID":"16A1","userAgent":"aws-cli/2",)"
              R"("error":{"message":"boom","source":[")" +
                  frame() + R"("],"variables":{"disk":"/d2","host":"h"}}})");
}

TEST(LogIf, RequestDeploymentIDWinsOverTheLoggers) {
    Fixture f;
    SetDeploymentID("dep-1");
    // The request brings its own deployment ID, which is used for this entry in place of the one
    // set on the logger.
    auto info = NewReqInfo({.DeploymentID = "dep-req", .API = "GetObject"});
    LogIf(SetReqInfo(Context(), info), Error::New("x"));
    auto entries = f.target->LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].DeploymentID, "dep-req");
}

TEST(LogIf, EntryWithoutRequestInfoIsASystemEntry) {
    Fixture f;
    // Logged before an ID is set, so this entry has no "deploymentid" field at all, rather than an
    // empty one.
    logFromHere(Context(), Error::New("boom"));
    SetDeploymentID("dep-2");
    logFromHere(Context(), Error::New("boom"));
    auto json = f.target->JSON();
    ASSERT_EQ(json.size(), 2u);
    // Both entries share this tail, because they come from the same LogIf line at the same frozen
    // time. Request fields such as "remotehost" are left out when the context carries no request
    // info.
    std::string rest = R"("level":"ERROR","time":"2020-01-01T00:00:00.123456789Z",)"
                       R"("api":{"name":"SYSTEM","args":{}},"error":{"message":"boom","source":[")" +
                       frame() + R"("]}})";
    EXPECT_EQ(json[0], "{" + rest);
    EXPECT_EQ(json[1], R"({"deploymentid":"dep-2",)" + rest);
}

TEST(LogIf, WhatIsNotLogged) {
    Fixture f;
    LogIf(Context(), Error());
    LogIf(Context(), errDiskNotFound);
    LogIf(Context(), Error::New("disk not found"));  // compared by text, not identity
    // Suspension also holds back LogAlwaysIf, which otherwise skips just the filter on known
    // errors. Entries made meanwhile are dropped, not queued: after Resume the list holds only
    // what is logged from then on.
    Suspend();
    LogIf(Context(), Error::New("while suspended"));
    LogAlwaysIf(Context(), Error::New("while suspended"));
    EXPECT_TRUE(f.target->Entries().empty());
    Resume();
    // The final full stop makes this a different text from errDiskNotFound, so the filter lets it
    // through.
    LogIf(Context(), Error::New("disk not found."));
    LogAlwaysIf(Context(), errDiskNotFound);
    LogAlwaysIf(Context(), Error());
    auto entries = f.target->LogEntries();
    // The two are the text with the full stop and the filtered error sent through LogAlwaysIf. The
    // empty error is dropped by both functions.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Trace->Message, "disk not found.");
    EXPECT_EQ(entries[1].Trace->Message, "disk not found");
}

TEST(LogIf, EveryTargetGetsTheEntryInOrder) {
    Fixture f;
    auto second = std::make_shared<CaptureTarget>();
    AddTarget(second);
    ASSERT_EQ(Targets()->size(), 2u);
    EXPECT_EQ((*Targets())[0], f.target);
    LogIf(Context(), Error::New("e"));
    // Compares the full JSON, so the targets must agree on time and trace as well as on the
    // message.
    EXPECT_EQ(f.target->JSON(), second->JSON());
    EXPECT_EQ(second->Entries().size(), 1u);
}

TEST(CriticalIf, LogsThenThrows) {
    Fixture f;
    // An empty error neither throws nor logs, which is why a single entry is expected at the end.
    EXPECT_NO_THROW(CriticalIf(Context(), Error()));
    Error err = Error::New("random source failed");
    try {
        CriticalIf(Context(), err);
        FAIL() << "CriticalIf returned";
    } catch (const CriticalError& e) {
        // The exception carries the very error that was passed in, so a handler higher up can
        // still inspect it.
        EXPECT_EQ(e.err(), err);
    }
    auto entries = f.target->LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Trace->Message, "random source failed");
}

TEST(LogIf, AnonymousModeHashesNamesAndHidesTexts) {
    Fixture f;
    EnableAnonymous();
    auto info = NewReqInfo({.API = "PutObject", .BucketName = "photos"}, {{"k", "secret"}});
    LogIf(SetReqInfo(Context(), info), Error::New("object photos/a is gone"));
    auto entries = f.target->LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.API->Args->Bucket, hashString("photos"));
    // No object name or remote host was given, yet both fields hold a digest instead of being left
    // empty.
    EXPECT_EQ(e.API->Args->Object, hashString(""));
    EXPECT_EQ(e.RemoteHost, hashString(""));
    // The message is replaced by the error's type name, since its text could quote a bucket or
    // object, as this one does.
    EXPECT_EQ(e.Trace->Message, "vorex::TextError");
    EXPECT_TRUE(e.Trace->Variables.empty());
    std::string json = f.target->JSON()[0];
    EXPECT_EQ(json.find("variables"), std::string::npos);
    EXPECT_EQ(json.find("secret"), std::string::npos);
    // Covers two ways for the name to leak: the bucket field and the error text.
    EXPECT_EQ(json.find("photos"), std::string::npos);
    EXPECT_NE(json.find(R"("object":")" + hashString("") + "\""), std::string::npos);
}

TEST(HashString, StableLowerHexDigestPerProcess) {
    std::string a = hashString("photos");
    // 64 hex digits are a digest of 32 bytes, whatever the length of the input.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a, hashString("photos"));
    EXPECT_NE(a, hashString("photos2"));
    EXPECT_EQ(hashString("").size(), 64u);
}

TEST(TrimTrace, RemovesEveryMatchingPrefixInListOrder) {
    LoggerTestPeer::Scope scope;
    // The first argument is a colon-separated list of roots and the second a toolchain root. Each
    // one is matched together with the "src/" directory below it.
    Init("/home/dev/work:/opt/tree", "/usr/local/tool");
    // A prefix counts only at the start of the path, so /elsewhere/src/ stays. Prefixes are tried
    // one after another on what is left: /home/dev/work/src/src/pkg/a.cpp first becomes
    // src/pkg/a.cpp, and the program's own "src/" then leaves pkg/a.cpp.
    struct Case {
        const char* file;
        const char* want;
    } cases[] = {
        {"/home/dev/work/src/cmd/server-main", "cmd/server-main"},
        {"/usr/local/tool/src/runtime/proc", "runtime/proc"},
        {"/usr/src/cmd/x.cpp", "cmd/x.cpp"},                     // the build's own toolchain root
        {"src/cmd/logger/logger.cpp", "cmd/logger/logger.cpp"},  // the program's tree
        {"/home/dev/work/src/src/pkg/a.cpp", "pkg/a.cpp"},       // under two prefixes: loses both
        {"/elsewhere/src/cmd/a.cpp", "/elsewhere/src/cmd/a.cpp"},
        {"tests/cmd/a.cpp", "tests/cmd/a.cpp"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimTrace(c.file), c.want) << c.file;
}

TEST(TrimTrace, EmptyListEntryTrimsTheTree) {
    LoggerTestPeer::Scope scope;
    // Even with no roots given, the relative "src/" prefix of the program's tree is still removed.
    Init("", "");
    EXPECT_EQ(trimTrace("src/cmd/server/server_main.cpp"), "cmd/server/server_main.cpp");
}

TEST(FunctionName, FromCompilerSignatures) {
    // The return type, the parameter list, trailing qualifiers and a "[with ...]" note are cut
    // off. The hard cases are blanks and commas inside template arguments, the unpaired < of
    // operator<, and a lambda's name, whose inner parentheses belong to it and must stay.
    struct Case {
        const char* sig;
        const char* want;
    } cases[] = {
        {"void vorex::serverMain(vorex::cli::Context&)", "vorex::serverMain"},
        {"int main()", "main"},
        {"virtual void vorex::X_Test::TestBody()", "vorex::X_Test::TestBody"},
        {"void vorex::K::h() const", "vorex::K::h"},
        {"void vorex::{anonymous}::S::f(T) [with T = int]", "vorex::{anonymous}::S::f"},
        {"std::vector<std::pair<int, int> > vorex::f(int, char)", "vorex::f"},
        {"vorex::S::f<int>(int)::<lambda(int, char)>", "vorex::S::f<int>(int)::<lambda(int, char)>"},
        {"bool vorex::K::operator<(const vorex::K&) const", "vorex::K::operator<"},
        {"vorex::Error vorex::xlStorage::CreateFile(const vorex::Context&, std::string_view) &&",
         "vorex::xlStorage::CreateFile"},
    };
    for (const auto& c : cases) EXPECT_EQ(functionName(c.sig), c.want) << c.sig;
}

// A call site two calls below the test, kept out of line so that the walk sees
// each frame.
[[gnu::noinline]] std::vector<std::string> traceHere(int& line) {
    // One line: the walk must find this call at the call site's line.
    line = __LINE__; std::vector<std::string> t = traceFromFrames(std::source_location::current(), callerFrames());  // clang-format off
    asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
    return t;
}
// Gives the trace a known second frame between the call site and the test body.
[[gnu::noinline]] std::vector<std::string> traceFromOuter(int& line) {
    auto t = traceHere(line);
    asm volatile("" ::: "memory");
    return t;
}

TEST(GetTrace, WalksOutwardFromTheCallSite) {
    LoggerTestPeer::Scope scope;
    Init("", buildToolchainRoot);
    int line = 0;
    auto trace = traceFromOuter(line);
    ASSERT_GE(trace.size(), 1u);
    // Checked before the skip below, because the first frame comes from the source location and
    // does not depend on the stack walk.
    EXPECT_EQ(trace[0], "tests/cmd/logger/logger_test.cpp:" + std::to_string(line) +
                            ":vorex::logger::{anonymous}::traceHere()");
    if (callerFrames().empty()) GTEST_SKIP() << "no stack walker in this build";
    ASSERT_GE(trace.size(), 3u);
    EXPECT_TRUE(trace[1].starts_with("tests/cmd/logger/logger_test.cpp:")) << trace[1];
    EXPECT_TRUE(trace[1].ends_with(":vorex::logger::{anonymous}::traceFromOuter()")) << trace[1];
    EXPECT_TRUE(trace[2].ends_with("GetTrace_WalksOutwardFromTheCallSite_Test::TestBody()")) << trace[2];
    for (const auto& f : trace) EXPECT_FALSE(f.starts_with("/")) << "platform frames are left out: " << f;
}

TEST(LogIf, EntryTraceReachesTheCaller) {
    Fixture f;
    // The scope has switched walking off, so it must be turned on before the entry is logged.
    LoggerTestPeer::setWalkStack(true);
    if (callerFrames().empty()) GTEST_SKIP() << "no stack walker in this build";
    // Holds the number of the next line, so the logFromHere call must directly follow.
    const int callLine = __LINE__ + 1;
    logFromHere(Context(), Error::New("boom"));
    auto entries = f.target->Entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& source = std::get<log::Entry>(entries[0]).Trace->Source;
    // Frames beyond the second belong to whatever runs the test, so only a lower bound is checked.
    ASSERT_GE(source.size(), 2u);
    EXPECT_EQ(source[0], frame());
    EXPECT_EQ(source[1], "tests/cmd/logger/logger_test.cpp:" + std::to_string(callLine) +
                             ":vorex::logger::{anonymous}::LogIf_EntryTraceReachesTheCaller_Test::TestBody()");
}

TEST(GetTrace, FromFrames) {
    LoggerTestPeer::Scope scope;
    Init("", buildToolchainRoot);
    auto loc = std::source_location::current();
    const std::string file = "tests/cmd/logger/logger_test.cpp";
    // Cases put this file and line into a made-up frame to mark where the call site lies in the
    // walk.
    const int line = static_cast<int>(loc.line());
    const std::string site = getSource(loc);
    // Frames up to the one with the call site's file and line are dropped, and site takes their
    // place. The match ignores the function name, as "vorex::whatever()" shows. If no frame
    // matches, the outer frames cannot be placed and site stands alone. A stop function such as
    // Router::ServeHTTP is still included, but the frames outside it, here serveOne, are not.
    struct Case {
        const char* name;
        std::vector<CallFrame> frames;
        std::vector<std::string> want;
    } cases[] = {
        {"no frames: the call site alone", {}, {site}},
        {"no frame at the call site", {{"src/cmd/x.cpp", 3, "vorex::f()"}}, {site}},
        {"outer frames after the call site, platform and unknown ones skipped",
         {{"src/cmd/logger/logger.cpp", 10, "vorex::logger::logIf(int)"},
          {file, line, "vorex::whatever()"},
          {"/usr/include/c++/12/bits/std_function.h", 290, "std::_Function_handler::_M_invoke"},
          {"", 0, ""},
          {"../sysdeps/nptl/libc_start_call_main.h", 58, "__libc_start_call_main"},
          {"src/cmd/a.cpp", 7, "vorex::a(int)"},
          {"src/cmd/b.cpp", 9, "vorex::b()::{lambda()#1}::operator()() const"}},
         {site, "cmd/a.cpp:7:vorex::a()", "cmd/b.cpp:9:vorex::b()::{lambda()#1}::operator()()"}},
        {"an entry point ends the trace",
         {{file, line, "x"},
          {"src/cmd/h.cpp", 4, "vorex::handler(int)"},
          {"src/base/http/router.cpp", 412, "vorex::http::Router::ServeHTTP(vorex::http::ResponseWriter&) const"},
          {"src/base/http/server.cpp", 99, "vorex::http::serveOne()"}},
         {site, "cmd/h.cpp:4:vorex::handler()", "base/http/router.cpp:412:vorex::http::Router::ServeHTTP()"}},
        {"the server's main function ends it too",
         {{file, line, "x"}, {"src/cmd/server/server_main.cpp", 20, "vorex::serverMain(vorex::cli::Context&)"},
          {"src/cli/app.cpp", 5, "vorex::cli::App::Run()"}},
         {site, "cmd/server/server_main.cpp:20:vorex::serverMain()"}},
    };
    for (const auto& c : cases) EXPECT_EQ(traceFromFrames(loc, c.frames), c.want) << c.name;
    // The whole name has to match: one more letter at the end and the function no longer stops the
    // trace.
    EXPECT_TRUE(isTraceStop("vorex::webAPIHandlers::DownloadZip"));
    EXPECT_FALSE(isTraceStop("vorex::webAPIHandlers::DownloadZipX"));
}

TEST(GetSource, FrameOfTheCallSite) {
    LoggerTestPeer::Scope scope;
    Init("", buildToolchainRoot);
    auto loc = std::source_location::current();
    std::string want = "tests/cmd/logger/logger_test.cpp:" + std::to_string(loc.line()) +
                       ":vorex::logger::{anonymous}::GetSource_FrameOfTheCallSite_Test::TestBody()";
    // loc itself is passed on, so its own line is expected, with no offset.
    EXPECT_EQ(getSource(loc), want);
    // With walking off, the trace is the call site's frame and nothing else.
    EXPECT_EQ(getTrace(loc), std::vector<std::string>{want});
}

}  // namespace
}  // namespace vorex::logger
