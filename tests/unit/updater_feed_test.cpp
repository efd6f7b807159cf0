// The update feed: placeholders in its address, the document's fields and their errors, and
// the choice of a release (newer only, platform names in order).
#include "updates/updater_feed.h"

#include <gtest/gtest.h>

#include "base/rfc3339.h"
#include "support/updater_test_util.h"

namespace {

using updates::choose_release;
using updates::parse_feed;

// Fallback platform names for choose_release. Their order decides the pick: the "-app" name is
// tried before the plain one, even when the document lists the plain entry first.
const std::vector<std::string> kPlatforms = {"linux-x86_64-app", "linux-x86_64"};

// Dereferences the parse result without checking it, so it is only given well-formed texts such as
// "0.2.0".
base::Version version(const char* text) {
    return *base::parse_version(text);
}

// Each placeholder appears in both the path and the query, so substitution must work on the
// percent-encoded form and on the raw form.
TEST(UpdaterFeed, PlaceholdersInPathAndQuery) {
    auto endpoint = base::parse_url(
        "https://updates.test/{{target}}/{{arch}}/{{current_version}}/"
        "{{bundle_type}}.json?v={{current_version}}&t={{target}}&a={{arch}}&b={{bundle_type}}");
    ASSERT_TRUE(endpoint);
    // The parser percent-encodes the braces of the path and leaves those of the query.
    ASSERT_NE(endpoint->href().find("%7B%7Btarget%7D%7D"), std::string::npos);
    ASSERT_NE(endpoint->href().find("?v={{current_version}}"), std::string::npos);

    // The four values fill current_version, target, arch and bundle_type, in that order, as the
    // expected URL shows with 0.2.0, linux, x86_64 and app.
    auto url = updates::feed_url(*endpoint, {"0.2.0", "linux", "x86_64", "app"});
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(),
              "https://updates.test/linux/x86_64/0.2.0/app.json?v=0.2.0&t=linux&a=x86_64&b=app");

    // "+" would read as a space in a query.
    url = updates::feed_url(*endpoint, {"0.2.0+b.1", "linux", "aarch64", "app"});
    ASSERT_TRUE(url);
    // Both copies of 0.2.0+b.1 become 0.2.0%2Bb.1, in the path as well as in the query.
    EXPECT_EQ(url->href(),
              "https://updates.test/linux/aarch64/0.2.0%2Bb.1/app.json?v=0.2.0%2Bb.1"
              "&t=linux&a=aarch64&b=app");
}

TEST(UpdaterFeed, ReadsTheDocument) {
    // "extra" and "unknown" are keys the reader does not use, and the document must still parse.
    // The leading "vv" of the version is expected to be dropped.
    auto feed = parse_feed(R"({
        "version": "vv0.3.0-beta.1+exp", "notes": "Faster start", "pub_date": "2026-12-01T10:00:00Z",
        "platforms": {
            "linux-x86_64": {"url": "https://dl.test/a.tar.gz", "signature": "c2ln", "extra": 1},
            "darwin-aarch64": {"url": "https://dl.test/m.tar.gz", "signature": "bWFj"}
        },
        "unknown": [1, 2, 3]
    })");
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_EQ(feed->version.to_string(), "0.3.0-beta.1+exp");
    EXPECT_EQ(feed->notes, "Faster start");
    // platforms is optional. Here it is present, so the url and signature checked below come from
    // its entry.
    ASSERT_TRUE(feed->platforms);
    EXPECT_EQ(feed->platforms->at("linux-x86_64").url.href(), "https://dl.test/a.tar.gz");
    EXPECT_EQ(feed->platforms->at("linux-x86_64").signature, "c2ln");

    // "name" stands for "version"; null counts as absent for the optional keys.
    feed = parse_feed(R"({"name": "1.0.0", "notes": null, "pub_date": null, "platforms": null,
                          "url": "https://dl.test/a.tar.gz", "signature": "c2ln"})");
    // This is the flat form: url and signature sit at the top level, and platforms is null.
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_EQ(feed->version.to_string(), "1.0.0");
    // notes: null reads as an absent value, not as an empty string.
    EXPECT_FALSE(feed->notes);
    EXPECT_FALSE(feed->platforms);
    EXPECT_EQ(feed->url->href(), "https://dl.test/a.tar.gz");
}

// Each body must fail to parse with the listed message. The version and pub_date cases reuse the
// messages of base::parse_version and base::parse_rfc3339, so those wordings are defined in base.
TEST(UpdaterFeed, DocumentErrors) {
    // The top-level url and signature shared by most cases, so that each case fails only on the
    // one thing it changes.
    const std::string flat = R"("url": "https://dl.test/a.tar.gz", "signature": "c2ln")";
    struct Case {
        std::string body;
        std::string error;  // exact, or a prefix when it ends in "*"
    } cases[] = {
        {R"({"version": "0.3.0", "name": "0.3.0", )" + flat + "}", "duplicate field `version`"},
        {R"({"name": "0.3.0", "version": "0.3.0", )" + flat + "}", "duplicate field `version`"},
        {R"({"version": "0.3.0", "url": "https://dl.test/b", )" + flat + "}",
         "duplicate field `url`"},
        {"{" + flat + "}", "missing field `version`"},
        {R"({"version": "0.3", )" + flat + "}", base::parse_version("0.3").error()},
        {R"({"version": 3, )" + flat + "}",
         "invalid type: number, expected a string for `version`"},
        {R"({"version": "0.3.0", "pub_date": "2026-12-01 10:00:00", )" + flat + "}",
         "invalid value for `pub_date`: " + base::parse_rfc3339("2026-12-01 10:00:00").error()},
        {R"({"version": "0.3.0", "notes": 5, )" + flat + "}",
         "invalid type: number, expected a string for `notes`"},
        {R"({"version": "0.3.0", "url": "https://dl.test/a.tar.gz"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version": "0.3.0"})", "the `url` field was not set on the updater response"},
        {R"({"version": "0.3.0", "signature": "c2ln"})",
         "the `url` field was not set on the updater response"},
        {R"({"version": "0.3.0", "url": "not a url", "signature": "c2ln"})",
         "invalid value for `url`*"},
        {R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"url": "https://dl.test/a"}}})",
         "missing field `signature`"},
        {R"({"version": "0.3.0", "platforms": []})",
         "invalid type: array, expected an object for `platforms`"},
        {"[]", "invalid type: array*"},
        {"<html>not json</html>", "error decoding response body: *"},
        {"", "error decoding response body: *"},
    };
    // ASSERT_FALSE stops the test on a body that wrongly parses, before error() is read from a
    // result that holds a value.
    for (const auto& c : cases) {
        auto feed = parse_feed(c.body);
        ASSERT_FALSE(feed) << c.body;
        EXPECT_TRUE(updater_test::error_matches(feed.error(), c.error)) << c.body;
    }
}

// The current version is 0.2.0. Equal and older versions are not offered, and 0.2.0-rc.1 ranks
// below 0.2.0 as a pre-release. 0.2.0+build.1 differs only in build metadata, yet it is expected
// to be offered.
TEST(UpdaterFeed, OffersOnlyNewerVersions) {
    struct Case {
        const char* version;
        bool offered;
    } cases[] = {
        {"0.2.0", false}, {"0.1.9", false},       {"0.2.0-rc.1", false}, {"0.2.0+build.1", true},
        {"0.2.1", true},  {"0.3.0-beta.1", true}, {"1.0.0", true},
    };
    for (const auto& c : cases) {
        // The version is spliced into the JSON text, with notes and the flat url and signature
        // around it.
        auto feed = parse_feed(std::string(R"({"url": "https://dl.test/a", "signature": "c2ln",
                                                "notes": "n", "version": ")") +
                               c.version + "\"}");
        ASSERT_TRUE(feed) << feed.error();
        // choose_release yields an expected that holds an optional: an error for a refused feed,
        // and an empty optional when nothing newer is offered.
        auto release = choose_release(*feed, version("0.2.0"), kPlatforms);
        ASSERT_TRUE(release) << release.error();
        ASSERT_EQ(release->has_value(), c.offered) << c.version;
        if (c.offered) {
            // An offered release carries the feed's version text, including any pre-release or
            // build suffix.
            EXPECT_EQ((*release)->version, c.version);
            EXPECT_EQ((*release)->notes, "n");
            EXPECT_EQ((*release)->url.href(), "https://dl.test/a");
            EXPECT_EQ((*release)->signature, "c2ln");
        }
    }
}

TEST(UpdaterFeed, PlatformNamesAreTriedInOrder) {
    // Wraps the given entries in a feed that also has a top-level url and signature. A pick of
    // "top" would show that those were used instead of the entries.
    auto pick = [](const std::string& platforms) {
        auto feed = parse_feed(R"({"version": "0.3.0", "url": "https://dl.test/top",
                                   "signature": "top", "platforms": {)" +
                               platforms + "}}");
        // EXPECT rather than ASSERT here, because gtest's ASSERT macros can only be used in
        // functions returning void, and this lambda returns a result.
        EXPECT_TRUE(feed) << feed.error();
        return choose_release(*feed, version("0.2.0"), kPlatforms);
    };
    const std::string app =
        R"("linux-x86_64-app": {"url": "https://dl.test/app", "signature": "a"})";
    const std::string plain =
        R"("linux-x86_64": {"url": "https://dl.test/plain", "signature": "p"})";
    const std::string other =
        R"("darwin-aarch64": {"url": "https://dl.test/mac", "signature": "m"})";

    // plain is listed first in the document, yet the "-app" entry wins because kPlatforms names it
    // first.
    auto release = pick(plain + "," + app);
    ASSERT_TRUE(release && *release);
    EXPECT_EQ((*release)->url.href(), "https://dl.test/app");

    // With no "-app" entry, the second fallback name is used and the darwin entry is ignored.
    release = pick(plain + "," + other);
    ASSERT_TRUE(release && *release);
    EXPECT_EQ((*release)->url.href(), "https://dl.test/plain");
    EXPECT_EQ((*release)->signature, "p");

    // With `platforms` present, the top-level url and signature are not used.
    release = pick(other);
    // With only a non-matching platform, the result is an error, not an empty optional. The
    // message lists the fallback names in their order.
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(),
              "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were "
              "found in the response `platforms` object");
}

// Only the download actually chosen must be https. An http entry for another platform does not
// cause the release to be refused.
TEST(UpdaterFeed, TheChosenDownloadMustBeHttps) {
    struct Case {
        const char* name;
        std::string document;
        std::optional<std::string> url;  // offered; nothing: refused
    } cases[] = {
        {"file", R"("url": "file:///tmp/a.tar.gz", "signature": "s")", std::nullopt},
        {"http", R"("url": "http://dl.test/a.tar.gz", "signature": "s")", std::nullopt},
        {"another scheme", R"("url": "ftp://dl.test/a.tar.gz", "signature": "s")", std::nullopt},
        {"scheme in capitals", R"("url": "HTTPS://dl.test/a.tar.gz", "signature": "s")",
         "https://dl.test/a.tar.gz"},
        {"http in the entry chosen",
         R"("platforms": {"linux-x86_64-app": {"url": "http://dl.test/a", "signature": "s"},
                          "linux-x86_64": {"url": "https://dl.test/b", "signature": "s"}})",
         std::nullopt},
        {"http only in an entry of another platform",
         R"("platforms": {"darwin-aarch64": {"url": "http://dl.test/a", "signature": "s"},
                          "linux-x86_64": {"url": "https://dl.test/b", "signature": "s"}})",
         "https://dl.test/b"},
    };
    // SCOPED_TRACE tags every failure inside this iteration with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto feed = parse_feed(R"({"version": "0.3.0", )" + c.document + "}");
        ASSERT_TRUE(feed) << feed.error();
        auto release = choose_release(*feed, version("0.2.0"), kPlatforms);
        // A refusal is an error equal to kInsecureDownload. An upper-case HTTPS scheme is accepted
        // and comes back lower-cased in href.
        if (c.url) {
            ASSERT_TRUE(release && *release);
            EXPECT_EQ((*release)->url.href(), *c.url);
        } else {
            ASSERT_FALSE(release);
            EXPECT_EQ(release.error(), updates::kInsecureDownload);
        }
    }
    // Nothing newer: no download is looked at.
    auto same = parse_feed(R"({"version": "0.2.0", "url": "file:///a", "signature": "s"})");
    ASSERT_TRUE(same);
    // 0.2.0 is not newer than 0.2.0, so the result is an empty optional, and the file URL is never
    // checked.
    auto release = choose_release(*same, version("0.2.0"), kPlatforms);
    ASSERT_TRUE(release);
    EXPECT_FALSE(*release);
}

}  // namespace
