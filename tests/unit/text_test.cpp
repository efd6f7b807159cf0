/*
 * Covers the text helpers in base: Unicode-aware trimming, lossy UTF-8 decoding with its matching
 * validity check, character-based cutting, one-line cleanup, markup escaping and OS error text. It
 * also tests the strict JSON parser and its integer reader. Each test is a table of inputs with
 * the exact expected bytes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/strict_json.h"

namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  my server  ", "my server"},
        // NEL, NBSP, ogham space, en quad, hair space, line and paragraph separators,
        // narrow NBSP, medium math space, ideographic space.
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", "x"},
        {"\xE2\x80\xAF\xE2\x81\x9Fx y\xE3\x80\x80", "x y"},
        // Zero-width space and the byte-order mark are not White_Space.
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
        // Undecodable bytes stop trimming and are kept.
        {" \xFF x \xA0", "\xFF x \xA0"},
        {"\xC3\xA9 ", "\xC3\xA9"},
    };
    // Trimming works on decoded characters from both ends, so a multi-byte space is removed whole
    // and a multi-byte letter beside a space is kept intact.
    for (auto [in, out] : cases) EXPECT_EQ(base::trim(in), out) << in;
}

TEST(Text, DecodesLossilyOneReplacementPerMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain \xC3\xA9\xF0\x9F\x98\x80", "plain \xC3\xA9\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // truncated three-byte sequence: one subpart
        {"\xE2\x82x", r + "x"},
        {"\xED\xA0\x80", r + r + r},          // surrogate: each byte on its own
        {"\xC0\xAF", r + r},                  // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF0\x9F\x98", r},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base::lossy_utf8(in), out) << in;
        // valid_utf8 must be true exactly when lossy decoding changes nothing, which ties both
        // functions to one definition of a valid sequence.
        EXPECT_EQ(base::valid_utf8(in), in == out) << in;
    }
    // display_path decodes the path's bytes lossily, so the stray byte shows as one replacement
    // character.
    EXPECT_EQ(base::display_path(std::filesystem::path("/data/\xFFx")), "/data/" + r + "x");
}

TEST(Text, CutsAfterSoManyCharactersNeverInsideOne) {
    const std::string e = "\xC3\xA9", emoji = "\xF0\x9F\x98\x80", more = "\xE2\x80\xA6";
    // 4 << 20 is 4194304 x's after one two-byte character. With max 2000, the cut keeps that
    // character plus 1999 x's, 2000 characters, and then appends the ellipsis.
    const std::string huge = e + std::string(4 << 20, 'x');
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        std::string cut;
    } cases[] = {
        {"short", "abc", 4, "abc"},
        {"empty", "", 0, ""},
        {"exactly at the cap", "abcd", 4, "abcd"},
        {"one over", "abcde", 4, "abcd" + more},
        {"nothing kept", "a", 0, more},
        {"two-byte characters counted once", e + e + e + e, 4, e + e + e + e},
        {"four-byte character at the boundary", "abc" + emoji + "d", 4, "abc" + emoji + more},
        {"cut before a four-byte character", "abcd" + emoji, 4, "abcd" + more},
        {"an undecodable byte is one character",
         "ab\xFF"
         "cd",
         3, "ab\xFF" + more},
        {"4 MiB", huge, 2000, e + std::string(1999, 'x') + more},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ellipsis is appended only when something is dropped, so a max of 0 on non-empty text
        // yields the ellipsis alone.
        EXPECT_EQ(base::cut_text(c.text, c.max), c.cut);
    }
}

TEST(Text, OneLineReplacesEveryControlCharacter) {
    const std::string fffd = "\uFFFD";
    // Newline, carriage return, tab, ESC and DEL each become U+FFFD, while the printable [0m after
    // the ESC stays.
    EXPECT_EQ(base::one_line("a\nb\r\tc\x1b[0m\x7f"),
              "a" + fffd + "b" + fffd + fffd + "c" + fffd + "[0m" + fffd);
    EXPECT_EQ(base::one_line("\u0085 \u009b \u00a0 \u00e9"), fffd + " " + fffd + " \u00a0 \u00e9")
        << "C1 controls too; the characters after them stay";
    EXPECT_EQ(base::one_line("ab\xff\xc2"), "ab\xff\xc2") << "undecodable bytes are no controls";
}

TEST(Text, EscapesMarkupSoTextShowsAsItIs) {
    // Only <, > and & are escaped, so quotes pass through even inside attributes. An existing
    // entity is escaped again rather than kept.
    EXPECT_EQ(base::escape_markup(R"(<a href="file:///etc">x</a> & <img src=a.png/> "q" 'é')"),
              R"(&lt;a href="file:///etc"&gt;x&lt;/a&gt; &amp; &lt;img src=a.png/&gt; "q" 'é')");
    EXPECT_EQ(base::escape_markup("&amp;"), "&amp;amp;");
    EXPECT_EQ(base::escape_markup(""), "");
}

TEST(Text, OsErrorTextNamesTheNumber) {
    EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
    errno = EACCES;
    // last_os_error reads errno, so setting errno directly gives a known message.
    EXPECT_EQ(base::last_os_error(), "Permission denied (os error 13)");
}

TEST(StrictJson, RejectsRepeatsAndTrailingText) {
    EXPECT_FALSE(base::parse_strict_json(R"({"a": {"b": 1, "b": 2}})"));
    EXPECT_FALSE(base::parse_strict_json(R"([{"a": 1, "a": 1}])"));
    EXPECT_TRUE(base::parse_strict_json(R"({"a": {"b": 1}, "b": {"a": 1}})"));
    EXPECT_TRUE(base::parse_strict_json(R"({"a": {"b": 1, "b": 2}})", {"b"}))
        << "only the root's named keys are checked";
    EXPECT_FALSE(base::parse_strict_json(R"({"b": 1, "b": 2})", {"b"}));
    // A second value or a comment after the first is rejected, while white space around the value
    // is allowed, as the last check shows.
    EXPECT_FALSE(base::parse_strict_json("1 2"));
    EXPECT_FALSE(base::parse_strict_json("1 // c"));
    EXPECT_EQ(*base::parse_strict_json("\n[1, \"x\"]\r\n"), nlohmann::json::parse(R"([1, "x"])"));
}

TEST(StrictJson, IntegersOnly) {
    auto value = [](const char* text) { return *base::parse_strict_json(text); };
    // The second argument is the largest accepted value. An integer from zero up to it is
    // accepted, and -0 counts as zero. A fraction, an exponent, a non-number or a value past the
    // maximum or past 64 bits is refused.
    EXPECT_EQ(base::json_unsigned(value("4294967295"), 4294967295u), 4294967295u);
    EXPECT_EQ(base::json_unsigned(value("-0"), 10), 0u);
    for (const char* bad :
         {"4294967296", "-1", "12.0", "1e1", "\"12\"", "true", "null", "18446744073709551616"})
        EXPECT_FALSE(base::json_unsigned(value(bad), 4294967295u)) << bad;
}

}  // namespace
