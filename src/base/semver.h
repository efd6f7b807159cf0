// Semantic versions (major.minor.patch, pre-release, build) and their precedence, used to decide
// whether an update feed offers something newer than the running program.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers after "-"
    std::vector<std::string> build;  // dot-separated identifiers after "+"

    // Canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5".
    std::string to_string() const;

    // Precedence: major, minor, patch numerically, a pre-release below its release, pre-release
    // identifiers one by one; when all of that is equal the build parts decide, so that two
    // versions compare equal only when they are the same version.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) = default;
};

// Strict parse of one version text; the error names what is wrong.
std::expected<Version, std::string> parse_version(std::string_view text);

// The text without the leading "v"s that release names often carry ("v0.3.0").
std::string_view without_v(std::string_view text);

}  // namespace base
