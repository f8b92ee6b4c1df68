/*
 * Pins down how errors compare, wrap and carry extra data, and how Result and CriticalError
 * transport them. Fixed errors are matched by identity, typed ones are recovered with As, and both
 * Is and errnoOf look through Wrap.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace vorex {
namespace {

const Error errSample = Error::New("sample failure");

// An error type with a field of its own, used to check that the concrete object survives
// conversion to Error and to Result.
class NamedError : public ErrorBase {
public:
    explicit NamedError(std::string name) : Name(std::move(name)) {}
    std::string Message() const override { return "named: " + Name; }
    const std::string Name;
};

TEST(Error, EmptyMeansNoError) {
    Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Message(), "");
    EXPECT_TRUE(Is(none, Error()));
}

TEST(Error, FixedValuesCompareByIdentityNotText) {
    Error same = errSample;
    Error lookalike = Error::New("sample failure");
    EXPECT_EQ(same, errSample);
    EXPECT_NE(lookalike, errSample);
    EXPECT_EQ(lookalike.Message(), errSample.Message());
}

TEST(Error, TypedErrorsAndWrapping) {
    Error typed = NamedError("x");
    ASSERT_NE(typed.As<NamedError>(), nullptr);
    EXPECT_EQ(typed.As<NamedError>()->Name, "x");
    EXPECT_EQ(typed.As<SysError>(), nullptr);

    Error wrapped = Wrap("context", errSample);
    EXPECT_EQ(wrapped.Message(), "context: sample failure");
    EXPECT_TRUE(Is(wrapped, errSample));
    // Matching runs one way: a wrapper matches what it wraps, but the inner error does not match
    // its wrapper.
    EXPECT_FALSE(Is(errSample, wrapped));
    // Wrapping an empty error stays empty, so a caller may wrap a result unconditionally without
    // turning success into failure.
    EXPECT_FALSE(Wrap("context", Error()));
}

TEST(Error, SysErrorCarriesErrno) {
    Error e = SysError("open", "/a/b", ENOENT);
    EXPECT_EQ(e.Message(), "open /a/b: No such file or directory");
    EXPECT_EQ(errnoOf(e), ENOENT);
    EXPECT_EQ(errnoOf(Wrap("outer", e)), ENOENT);
    // 0 stands for an error that carries no errno.
    EXPECT_EQ(errnoOf(errSample), 0);
}

TEST(Result, HoldsValueOrError) {
    Result<int> v = 7;
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, 7);
    Result<int> f = errSample;
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(f.err(), errSample);
    EXPECT_EQ(f.value_or(3), 3);
    Result<std::string> s = "text";
    EXPECT_EQ(s->size(), 4u);
    Result<std::string> t = NamedError("y");
    ASSERT_NE(t.err().As<NamedError>(), nullptr);
}

TEST(CriticalError, CarriesTheError) {
    try {
        throw CriticalError(errSample);
    } catch (const CriticalError& c) {
        EXPECT_EQ(c.err(), errSample);
        EXPECT_STREQ(c.what(), "sample failure");
    }
}

}  // namespace
}  // namespace vorex
