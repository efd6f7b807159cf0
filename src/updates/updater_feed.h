// The update feed: its address with this build's values filled in, the document it serves, and
// the choice of a release from it.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "base/url.h"
#include "updates/updater.h"

namespace updates {

struct FeedValues {
    std::string current_version;
    std::string target;
    std::string arch;
    std::string bundle_type;
};

// Replaces the placeholders, percent-encoded (as a parser writes them in a path) and plain.
std::expected<base::Url, std::string> feed_url(const base::Url& endpoint, const FeedValues& values);

struct PlatformEntry {
    base::Url url;
    std::string signature;
};

struct Feed {
    base::Version version;
    std::optional<std::string> notes;
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<base::Url> url;
    std::optional<std::string> signature;
};

std::expected<Feed, std::string> parse_feed(std::string_view body);

inline constexpr char kInsecureDownload[] =
    "The update's download URL must use a secure protocol like `https`.";

// No release unless the feed's version is above the current one; a release needs a download for
// one of the platform names, tried in order, and the first one found must be https.
std::expected<std::optional<AvailableUpdate>, std::string> choose_release(
    const Feed& feed, const base::Version& current, const std::vector<std::string>& platforms);

}  // namespace updates
