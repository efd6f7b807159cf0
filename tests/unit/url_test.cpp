/*
 * Checks base::Url against the URL conformance data files and a set of hand-written cases covering
 * addresses, ports, origins, international hosts and relative resolution. Each data-driven test
 * parses every case, turns any difference into a text message and passes it to Tally. Tally checks
 * that message against the known-differences list in both directions, so a listed case that starts
 * passing also fails the test. The data files are read from TEST_DATA_DIR and cleaned of lone
 * surrogates before JSON parsing.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;

// Opens in binary mode so the bytes reach the JSON parser unchanged; a missing file yields an
// empty string, which then fails in json::parse.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The data holds lone surrogates in \u escapes, which JSON parsers reject; as a browser would
// when turning them into a URL string, they become U+FFFD.
std::string replace_lone_surrogates(const std::string& text) {
    const auto surrogate_at = [&](std::size_t i, unsigned low, unsigned high) {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
        const unsigned value = std::stoul(text.substr(i + 2, 4), nullptr, 16);
        return value >= low && value <= high;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A high surrogate followed at once by a low one is a valid pair: all 12 characters are
        // copied, and i += 11 plus the loop's ++i lands just past them.
        if (surrogate_at(i, 0xD800, 0xDBFF) && surrogate_at(i + 6, 0xDC00, 0xDFFF)) {
            out += text.substr(i, 12);
            i += 11;
        } else if (surrogate_at(i, 0xD800, 0xDFFF)) {
            out += "\\uFFFD";
            i += 5;
        } else {
            // Copying the backslash together with its next character keeps an escaped backslash
            // followed by uD800 from being read as a surrogate escape.
            out += text.substr(i, 2);  // any other escape, kept whole
            ++i;
        }
    }
    return out;
}

json load_data(const std::string& name) {
    return json::parse(
        replace_lone_surrogates(read_file(std::string(TEST_DATA_DIR) + "/wpt/" + name)));
}

// Keys are built from dump() output, which escapes newlines, so the newline separators cannot be
// confused with content; a missing base is null on both the list side and the record side.
std::string case_key(const std::string& file, const json& input, const json& base) {
    return file + "\n" + input.dump() + "\n" + base.dump();
}

// Each line: ["file", input, base or null, "reason"]; "#" starts a comment.
std::map<std::string, std::string> load_known_differences() {
    std::map<std::string, std::string> known;
    std::istringstream lines(read_file(std::string(TEST_DATA_DIR) + "/wpt/known-differences.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // A malformed line throws here and fails the whole test. Field 2 must be null for cases
        // without a base, including every toascii.json case.
        const json entry = json::parse(line);
        known[case_key(entry.at(0), entry.at(1), entry.at(2))] = entry.at(3);
    }
    return known;
}

std::string describe(const json& input, const json& base) {
    return "input " + input.dump() + (base.is_null() ? "" : " base " + base.dump());
}

// Checks the outcomes over a data file against the known differences, both ways.
struct Tally {
    std::string file;
    // Held by reference, so the map must outlive the Tally; each test declares it first in the
    // same scope.
    const std::map<std::string, std::string>& known;
    int total = 0;
    int passed = 0;

    void record(const json& input, const json& base, const std::string& mismatch) {
        ++total;
        const bool listed = known.contains(case_key(file, input, base));
        if (mismatch.empty()) {
            ++passed;
            // Requiring listed cases to still fail keeps the list from holding stale entries.
            EXPECT_FALSE(listed) << file << ": listed as a known difference but passes: "
                                 << describe(input, base);
        } else {
            EXPECT_TRUE(listed) << file << ": " << describe(input, base) << ": " << mismatch;
        }
    }
};

std::string compare_url(const json& expected, const std::optional<base::Url>& url) {
    // When failure is expected, only a successful parse counts as a mismatch; none of the other
    // fields are compared.
    if (expected.value("failure", false)) return url ? "parsed as " + url->href() : "";
    if (!url) return "failed to parse";
    // Port is empty when the URL stores none, matching how the data writes a default or absent
    // port.
    const std::map<std::string, std::string> actual{
        {"href", url->href()},         {"origin", url->origin().serialize()},
        {"protocol", url->protocol()}, {"username", url->username},
        {"password", url->password},   {"host", url->host_text()},
        {"hostname", url->hostname()}, {"port", url->port ? std::to_string(*url->port) : ""},
        {"pathname", url->pathname()}, {"search", url->search()},
        {"hash", url->hash()},
    };
    std::string mismatch;
    for (const auto& [name, value] : actual) {
        // Only fields the case names are checked. Each difference is appended, e.g. `port is
        // "8080", expected ""; `.
        if (expected.contains(name) && expected[name] != value) {
            mismatch +=
                name + " is " + json(value).dump() + ", expected " + expected[name].dump() + "; ";
        }
    }
    return mismatch;
}

TEST(UrlConformance, UrlTestData) {
    const auto known = load_known_differences();
    Tally tally{"urltestdata.json", known};
    for (const auto& test : load_data("urltestdata.json")) {
        if (!test.is_object()) continue;
        // Missing and explicit-null base both give null and are parsed without a base.
        const json base_text = test.value("base", json());
        std::optional<base::Url> url;
        if (base_text.is_null()) {
            url = base::parse_url(test.at("input").get<std::string>());
        } else if (const auto base = base::parse_url(base_text.get<std::string>())) {
            url = base::parse_url(test.at("input").get<std::string>(), &*base);
        }
        tally.record(test.at("input"), base_text, compare_url(test, url));
    }
    std::cout << "urltestdata: " << tally.passed << " of " << tally.total << " cases pass\n";
    // Guards against a truncated or wrongly loaded data file in which every case could trivially
    // pass.
    EXPECT_GT(tally.total, 800);
}

// Host parsing of each domain, as the data's own harness does it: inside an https URL.
TEST(UrlConformance, ToAsciiData) {
    const auto known = load_known_differences();
    Tally tally{"toascii.json", known};
    for (const auto& test : load_data("toascii.json")) {
        if (!test.is_object()) continue;
        const auto input = test.at("input").get<std::string>();
        // The trailing /x keeps the host bounded; a null output in the data means the host must be
        // rejected.
        const auto url = base::parse_url("https://" + input + "/x");
        const json& output = test.at("output");
        std::string mismatch;
        if (output.is_null() && url) mismatch = "parsed to host " + url->hostname();
        if (!output.is_null() && !url) mismatch = "failed to parse";
        if (!output.is_null() && url && url->hostname() != output.get<std::string>()) {
            mismatch = "host is " + url->hostname();
        }
        // A null base is used so these cases key the same way as their known-differences lines.
        tally.record(test.at("input"), json(), mismatch);
    }
    std::cout << "toascii: " << tally.passed << " of " << tally.total << " cases pass\n";
    EXPECT_GT(tally.total, 80);
}

TEST(Url, ServerAddressNormalisesThroughOrigin) {
    const struct {
        const char* input;
        const char* origin;
        const char* hostname;
    } cases[] = {
        {"http://127.1:80/", "http://127.0.0.1", "127.0.0.1"},
        {"HTTPS://Example.COM:443/app/", "https://example.com", "example.com"},
        {"https://example.com:8443/x?y#z", "https://example.com:8443", "example.com"},
        {"http://[::FFFF:127.0.0.1]:8080", "http://[::ffff:7f00:1]:8080", "[::ffff:7f00:1]"},
        {"http://0x7f.1/", "http://127.0.0.1", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        const auto url = base::parse_url(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->origin().serialize(), c.origin) << c.input;
        EXPECT_EQ(url->hostname(), c.hostname) << c.input;
    }
}

// Labels past libidn2's length limits, which the standard does not impose on URL hosts.
TEST(Url, LongInternationalLabels) {
    const struct {
        std::string host;
        const char* ascii;
    } cases[] = {
        {"漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字"
         "テストテストテストテストテスト.example",
         "xn--zckaaaa7ebbbbpcccc9145oaaaaaaaaaaaaaaaaaaa6053pbabbbbbbbbbbbbbbbbbb.example"},
        {"ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉüüüüüüüüüüüüüüüüüüüüüüüüüüüüüü",
         "xn--9caaaaaaaaaaaaaaaaaaaaaaaaaaaaaa30daaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    for (const auto& c : cases) {
        const auto url = base::parse_url("https://" + c.host + "/");
        ASSERT_TRUE(url) << c.host;
        EXPECT_EQ(url->hostname(), c.ascii);
    }
}

// A NUL stays a forbidden host code point through the mapping; in a non-ASCII label it must not
// cut the label short instead.
TEST(Url, NulInInternationalLabelFails) {
    using namespace std::string_literals;
    // The s suffix keeps the literal NUL in the third input, which a plain const char* would end
    // at; both the percent-encoded and literal forms must fail, in ASCII and non-ASCII labels.
    for (const std::string& input : {"https://ñ%00x.example/"s, "https://bañk%00/"s,
                                     "https://ñ\0x.example/"s, "https://n%00x.example/"s}) {
        EXPECT_FALSE(base::parse_url(input)) << input;
    }
}

TEST(Url, SameOrigin) {
    // Dereferences without a check, so each literal here must parse.
    const auto origin = [](const char* text) { return base::parse_url(text)->origin(); };
    EXPECT_TRUE(
        base::same_origin(origin("https://a.example/x"), origin("https://A.example:443/y")));
    EXPECT_FALSE(base::same_origin(origin("https://a.example"), origin("http://a.example")));
    EXPECT_FALSE(base::same_origin(origin("https://a.example"), origin("https://a.example:8443")));
    EXPECT_FALSE(base::same_origin(origin("https://a.example"), origin("https://b.example")));
    // Opaque origins never match, not even one compared with itself.
    const auto opaque = origin("data:text/plain,hi");
    EXPECT_TRUE(opaque.opaque);
    EXPECT_EQ(opaque.serialize(), "null");
    EXPECT_FALSE(base::same_origin(opaque, opaque));
    // file URLs also give opaque origins, so two identical ones do not match.
    EXPECT_FALSE(base::same_origin(origin("file:///tmp/a"), origin("file:///tmp/a")));
}

TEST(Url, PortAndDefaultPort) {
    EXPECT_EQ(base::default_port("https"), 443);
    EXPECT_EQ(base::default_port("ws"), 80);
    EXPECT_EQ(base::default_port("file"), std::nullopt);
    EXPECT_EQ(base::default_port("gopher"), std::nullopt);
    EXPECT_EQ(base::parse_url("https://h:443/")->port, std::nullopt);
    // A leading zero still equals the default 443, so the port is dropped.
    EXPECT_EQ(base::parse_url("https://h:0443/")->port, std::nullopt);
    EXPECT_EQ(base::parse_url("http://h:443/")->port, 443);
    // One past the 16-bit range fails, and so does a number too long for any integer type instead
    // of wrapping.
    EXPECT_FALSE(base::parse_url("http://h:65536/"));
    EXPECT_FALSE(base::parse_url("http://h:99999999999999999999/"));
}

TEST(Url, ResolvesAgainstBaseAndReparsesItsOwnHref) {
    const auto base = base::parse_url("https://updates.example/feed/stable/latest.json?x=1");
    ASSERT_TRUE(base);
    const auto relative = base::parse_url("../beta/app-1.2.tar.gz#sig", &*base);
    ASSERT_TRUE(relative);
    // The path segments ../ removes latest.json and stable, the base's query is not inherited
    // because the input has a path, and the fragment is kept.
    EXPECT_EQ(relative->href(), "https://updates.example/feed/beta/app-1.2.tar.gz#sig");
    // Serialising then parsing again gives the same URL.
    const auto again = base::parse_url(relative->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->href(), relative->href());
    EXPECT_FALSE(base::parse_url("no-scheme-here"));
}

}  // namespace
