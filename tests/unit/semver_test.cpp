// Semantic versions: what parses, the canonical text, and precedence (build parts included).
#include "base/semver.h"

#include <gtest/gtest.h>

namespace {

using base::parse_version;

TEST(Semver, ParsesAndWritesCanonicalText) {
    // Parsing and writing back must give the same text, with build parts kept as written; the
    // largest major accepted is the 64-bit unsigned maximum.
    for (const char* text : {"0.2.0", "1.2.3-rc.1", "1.2.3-0.a-b.7+build.007", "10.20.30+x",
                             "18446744073709551615.0.0"}) {
        auto v = parse_version(text);
        ASSERT_TRUE(v) << text << ": " << v.error();
        EXPECT_EQ(v->to_string(), text);
    }
    auto v = parse_version("0.3.0-beta.2+sha.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 3u);
    EXPECT_EQ(v->patch, 0u);
    EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "2"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"sha", "5"}));
}

TEST(Semver, RefusesMalformedText) {
    // Refused: other than three numbers, a v prefix, leading zeros in core numbers or numeric
    // pre-release parts, empty parts, characters other than letters, digits and hyphen,
    // surrounding spaces, a minus sign and a major one past the 64-bit maximum.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-",
                             "1.2.3+", "1.2.3-a..b", "1.2.3-01", "1.2.3-a_b", " 1.2.3", "1.2.3 ",
                             "1.2.-3", "18446744073709551616.0.0", "a.b.c"}) {
        auto v = parse_version(text);
        EXPECT_FALSE(v) << '"' << text << "\" parsed as " << (v ? v->to_string() : "");
        if (!v) {
            EXPECT_FALSE(v.error().empty());
        }
    }
    // Build identifiers may carry leading zeros; pre-release numbers may not.
    EXPECT_TRUE(parse_version("1.2.3+01"));
}

// Build parts count in precedence here: a version without build sorts before any with one. Numeric
// build parts compare as numbers (2 < 10) and before alphanumeric ones, and a longer list beats
// its own prefix.
TEST(Semver, PrecedenceIncludesBuildParts) {
    // Each version is strictly lower than the next.
    const char* ordered[] = {"0.1.9",      "0.2.0-alpha",  "0.2.0-alpha.1", "0.2.0-alpha.beta",
                             "0.2.0-beta", "0.2.0-beta.2", "0.2.0-beta.11", "0.2.0-rc.1",
                             "0.2.0",      "0.2.0+1",      "0.2.0+2",       "0.2.0+10",
                             "0.2.0+a",    "0.2.0+a.1",    "0.2.1",         "0.3.0-rc.1",
                             "0.3.0",      "0.10.0",       "1.0.0",         "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = parse_version(ordered[i]), b = parse_version(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
        EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(*b, *a) << ordered[i + 1] << " > " << ordered[i];
    }
    // Versions are equal only when their build text matches: 07 and 7 are different build parts,
    // so the versions differ although their numbers agree.
    EXPECT_EQ(*parse_version("1.0.0+007"), *parse_version("1.0.0+007"));
    EXPECT_NE(*parse_version("1.0.0+07"), *parse_version("1.0.0+7"));
}

}  // namespace
