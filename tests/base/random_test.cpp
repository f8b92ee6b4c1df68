/*
 * Checks the random sources: cryptographic bytes, UUIDs made from random data, and the jitter
 * numbers, which come either from a shared source or from a JitterSource object that can be
 * seeded. Random output cannot be compared with fixed values, so the tests check its form, its
 * range, that draws differ, and that equal seeds give equal sequences. UUID text is also parsed
 * and formatted back, and the last test draws UUIDs on several threads and in a forked child to
 * show that none is handed out twice.
 */
#include "base/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace vorex {
namespace {

TEST(CryptoRandom, FillsBuffers) {
    std::array<uint8_t, 32> a{}, b{};
    ASSERT_FALSE(CryptoRandom(a));
    ASSERT_FALSE(CryptoRandom(b));
    EXPECT_NE(a, b);
    // An empty span is a valid request and reports no error.
    EXPECT_FALSE(CryptoRandom(std::span<uint8_t>()));
}

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

TEST(UUID, NewIsVersion4CanonicalText) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto r = NewUUID();
        ASSERT_TRUE(r.ok()) << r.err().Message();
        const std::string& s = *r;
        ASSERT_EQ(s.size(), 36u);
        for (size_t k = 0; k < s.size(); ++k) {
            // The 32 digits stand in groups of 8, 4, 4, 4 and 12, which puts the dashes at 8, 13,
            // 18 and 23 and makes 36 characters.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(s[k], '-') << s;
            } else {
                EXPECT_TRUE(isLowerHex(s[k])) << s;
            }
        }
        EXPECT_EQ(s[14], '4') << s;                                                    // version
        // The variant's top two bits are 10, so the digit can only be binary 1000 to 1011, which
        // is 8, 9, a or b.
        EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;  // variant
        EXPECT_TRUE(seen.insert(s).second) << "repeated " << s;

        auto parsed = ParseUUID(s);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(FormatUUID(*parsed), s);
    }
}

// Upper case, missing dashes and a pair of double quotes all lead to the same 16 bytes. The
// version is not checked: the sample has a 1 in that place, and the nil UUID is accepted as well.
TEST(UUID, ParseAcceptedForms) {
    const UUID want = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                       0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    for (const char* s : {
             "123e4567-e89b-12d3-a456-426614174000",
             "123E4567-E89B-12D3-A456-426614174000",
             "123e4567e89b12d3a456426614174000",
             "\"123e4567-e89b-12d3-a456-426614174000\"",
             "\"123E4567E89B12D3A456426614174000\"",
         }) {
        auto r = ParseUUID(s);
        ASSERT_TRUE(r.ok()) << s << ": " << r.err().Message();
        EXPECT_EQ(*r, want) << s;
    }
    auto nil = ParseUUID("00000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(nil.ok());
    EXPECT_EQ(*nil, UUID{});
}

// Several inputs have an accepted length, so that length alone cannot refuse them. The braced form
// has 38 characters like the quoted one, and the one with a leading space has 36 like the plain
// one.
TEST(UUID, ParseRefusals) {
    for (const char* s : {
             "",
             "\"\"",
             "123e4567-e89b-12d3-a456-42661417400",     // 35 characters
             "123e4567-e89b-12d3-a456-4266141740000",   // 37 characters
             "123e4567e89b-12d3-a456-4266141740000",    // dash misplaced
             "123e4567-e89b-12d3-a456_426614174000",    // wrong separator
             "123e4567-e89b-12d3-a456-42661417400g",    // not hexadecimal
             "{123e4567-e89b-12d3-a456-426614174000}",  // braces
             "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
             "\"123e4567-e89b-12d3-a456-426614174000",  // one quote
             "123e4567-e89b-12d3-a456-426614174000\"",
             " 123e4567-e89b-12d3-a456-42661417400",
             "123e4567e89b12d3a45642661417400",  // 31 digits
             "123e4567e89b12d3a45642661417400z",
         }) {
        auto r = ParseUUID(s);
        EXPECT_FALSE(r.ok()) << s;
    }
    EXPECT_EQ(ParseUUID("abc").err().Message(), "invalid UUID length: \"abc\"");
    EXPECT_EQ(ParseUUID("123e4567-e89b-12d3-a456-42661417400g").err().Message(),
              "invalid UUID format: \"123e4567-e89b-12d3-a456-42661417400g\"");
    // The length is judged before the characters, so this input fails on its three characters and
    // not on the newline. The message shows the newline escaped, which keeps it on one line.
    EXPECT_EQ(ParseUUID("a\nb").err().Message(), "invalid UUID length: \"a\\x0ab\"");
}

TEST(Jitter, SharedSourceRanges) {
    for (int i = 0; i < 10000; ++i) {
        double f = JitterFloat();
        ASSERT_GE(f, 0.0);
        ASSERT_LT(f, 1.0);
        ASSERT_LT(JitterUint64n(7), 7u);
    }
    // A bound of 0 has no value below it, and the call returns 0 instead of failing. A bound of 1
    // leaves 0 as the only result.
    EXPECT_EQ(JitterUint64n(0), 0u);
    EXPECT_EQ(JitterUint64n(1), 0u);
    EXPECT_NE(JitterUint64(), JitterUint64());  // a repeat has probability 2^-64
    std::array<uint8_t, 16> a{}, b{};
    JitterFill(a);
    JitterFill(b);
    EXPECT_NE(a, b);
}

TEST(Jitter, SharedSourceIsSafeAcrossThreads) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so no element moves, and each thread adds only to its own.
    // The jitter source is all they share.
    std::vector<uint64_t> sums(8);
    for (size_t t = 0; t < sums.size(); ++t) {
        threads.emplace_back([&sums, t] {
            for (int i = 0; i < 2000; ++i) sums[t] += JitterUint64n(1000) + (JitterFloat() < 1.0 ? 1 : 0);
        });
    }
    for (auto& th : threads) th.join();
    // The float part adds 1 in each of 2000 rounds, exactly 2000, so a larger sum needs at least
    // one draw above 0.
    for (uint64_t s : sums) EXPECT_GT(s, 2000u);
}

TEST(JitterSource, SeededIsReproducible) {
    const uint64_t seed = 20240501;
    JitterSource a(seed), b(seed), c(seed + 1);
    for (int i = 0; i < 100; ++i) {
        uint64_t x = a.Uint64();
        EXPECT_EQ(x, b.Uint64());
        (void)c.Uint64();
    }
    // This takes a 101st number from a but none from b, which has to catch up before the fills are
    // compared.
    EXPECT_NE(a.Uint64(), c.Uint64());
    // Thirteen bytes are not a multiple of eight, so the shorter tail after a whole 64-bit number
    // must be reproducible too.
    std::array<uint8_t, 13> fa{}, fb{};
    a.Fill(fa);
    b.Uint64();  // keep b in step with a before filling
    b.Fill(fb);
    EXPECT_EQ(fa, fb);
}

TEST(JitterSource, BoundedDrawsCoverTheRange) {
    // The fixed seed gives the same counts on every run, so the bounds below cannot fail by
    // chance.
    JitterSource src(7);
    std::array<int, 10> hits{};
    for (int i = 0; i < 5000; ++i) {
        uint64_t v = src.Uint64n(10);
        ASSERT_LT(v, 10u);
        ++hits[v];
        double f = src.Float();
        ASSERT_GE(f, 0.0);
        ASSERT_LT(f, 1.0);
    }
    // Expected 500 each; a fair generator stays far inside these bounds.
    for (int h : hits) {
        // The standard deviation is about 21, the root of 5000 * 0.1 * 0.9, so 150 away from the
        // mean is some seven deviations.
        EXPECT_GT(h, 350);
        EXPECT_LT(h, 650);
    }
    EXPECT_LT(src.Uint64n(UINT64_MAX), UINT64_MAX);
    JitterSource unseeded1, unseeded2;
    EXPECT_NE(unseeded1.Uint64(), unseeded2.Uint64());
}

TEST(MustGetUUID, VersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        std::string u = mustGetUUID();
        ASSERT_EQ(u.size(), 36u) << u;
        for (size_t k : {8, 13, 18, 23}) EXPECT_EQ(u[k], '-') << u;
        EXPECT_EQ(u[14], '4') << u;                                               // version
        EXPECT_NE(std::string_view("89ab").find(u[19]), std::string::npos) << u;  // variant
        for (char ch : u) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// UUID bytes are drawn from per-thread blocks: threads must not share a block,
// and a forked child must not hand out what its parent's block still holds.
TEST(UUID, DistinctAcrossThreadsAndFork) {
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kEach; ++i) drawn[t].push_back(mustGetUUID());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> seen;
    for (const auto& d : drawn) seen.insert(d.begin(), d.end());
    EXPECT_EQ(seen.size(), size_t{kThreads * kEach});

    (void)mustGetUUID();  // this thread's block is now partly drawn
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string u = mustGetUUID();
        ssize_t n = write(fds[1], u.data(), u.size());
        // Leaves at once, without running the exit handlers or flushing the stdio buffers the
        // child copied from the test process.
        _exit(n == static_cast<ssize_t>(u.size()) ? 0 : 1);
    }
    // With the parent's write end closed, the read returns 0 if the child dies before writing,
    // instead of blocking forever.
    close(fds[1]);
    std::string child(36, '\0');
    ssize_t n = read(fds[0], child.data(), child.size());
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(n, 36);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Parent and child each draw their next UUID after the fork. From the same inherited block
    // both would get the same bytes.
    EXPECT_NE(child, mustGetUUID());
}

}  // namespace
}  // namespace vorex
