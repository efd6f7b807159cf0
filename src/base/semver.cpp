// Semantic Versioning 2.0.0: strict parsing, canonical text and precedence.
#include "base/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace base {
namespace {

// Empty text is not digits, so an empty identifier is never numeric.
bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Checks run in order: empty, a non-digit, a leading zero ("01"), then overflow past 2^64-1, which
// from_chars reports as out of range, e.g. for 18446744073709551616.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
    if (s.empty()) return std::unexpected(fmt::format("empty {} version number", what));
    if (!is_digits(s)) {
        return std::unexpected(
            fmt::format("invalid character in {} version number: \"{}\"", what, s));
    }
    if (s.size() > 1 && s[0] == '0') {
        return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::unexpected(fmt::format("{} version number is too large: {}", what, s));
    }
    return value;
}

// Splits on every dot; each piece must be non-empty and of [0-9A-Za-z-], so "1..2" or a trailing
// dot fails. Only numeric pre-release identifiers reject leading zeros: pre "01" fails, pre "0a"
// and build "007" pass.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s,
                                                                       bool pre_release) {
    std::string_view what = pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        // With no dot the count is npos, so substr takes the rest of s.
        std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (id.empty()) return std::unexpected(fmt::format("empty identifier in {}", what));
        if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
            return std::unexpected(fmt::format("invalid character in {}: \"{}\"", what, id));
        }
        if (pre_release && id.size() > 1 && id[0] == '0' && is_digits(id)) {
            return std::unexpected(fmt::format("invalid leading zero in {} identifier", what));
        }
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// Numeric identifiers compare by value and sort before alphanumeric ones; build identifiers may
// carry leading zeros, so equal values fall back to the text to keep the order total.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    // Numeric texts compare without conversion, so no overflow: after leading zeros are stripped,
    // the longer one is greater ("10" > "9"), then digit by digit. "007" and "7" strip alike and
    // fall back to the raw text, so "007" < "7".
    bool na = is_digits(a), nb = is_digits(b);
    if (na && nb) {
        auto strip = [](std::string_view s) {
            std::size_t i = s.find_first_not_of('0');
            return i == std::string_view::npos ? std::string_view() : s.substr(i);
        };
        std::string_view sa = strip(a), sb = strip(b);
        if (auto c = sa.size() <=> sb.size(); c != 0) return c;
        if (auto c = sa <=> sb; c != 0) return c;
        return a <=> b;
    }
    // A numeric identifier sorts below an alphanumeric one: "2" < "alpha".
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    // With an equal common prefix the shorter list sorts first: alpha < alpha.1.
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += '.';
        out += id;
    }
    return out;
}

}  // namespace

// Builds the text from the parsed parts: "-" before the pre-release and "+" before the build only
// when each is non-empty.
std::string Version::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) out += "-" + join(pre);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

// Build metadata is compared last, so 1.0.0+a and 1.0.0+b are ordered, not equal.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release sorts below the release it leads to.
    if (a.pre.empty() != b.pre.empty()) {
        // 1.0.0-rc.1 < 1.0.0.
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    return compare_identifiers(a.build, b.build);
}

// Drops every leading 'v': "vv1.2.3" gives "1.2.3"; text of all 'v' gives empty text, since npos
// is clamped to the size.
std::string_view without_v(std::string_view text) {
    return text.substr(std::min(text.find_first_not_of('v'), text.size()));
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    if (text.empty())
        return std::unexpected(std::string("empty text, expected a semantic version"));
    Version v;
    std::string_view rest = text;
    // The build part is cut off first, since it may hold '-': in 1.0.0+build-5 the dash is never
    // read as a pre-release.
    std::size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(rest.substr(plus + 1), false);
        if (!build) return std::unexpected(build.error());
        v.build = std::move(*build);
        rest = rest.substr(0, plus);
    }
    // The first dash before any '+' starts the pre-release, which may itself hold dashes:
    // 1.0.0-alpha-1 has pre "alpha-1".
    std::size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(rest.substr(dash + 1), true);
        if (!pre) return std::unexpected(pre.error());
        v.pre = std::move(*pre);
        rest = rest.substr(0, dash);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    const char* names[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = rest.find('.');
        // "1.2" fails here at i = 1: major "1" is read and no dot remains for the minor.
        if (i < 2 && dot == std::string_view::npos) {
            return std::unexpected(
                fmt::format("unexpected end of input while parsing {} version number", names[i]));
        }
        std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
        auto number = parse_number(part, names[i]);
        if (!number) return std::unexpected(number.error());
        *fields[i] = *number;
        if (i < 2) rest = rest.substr(dot + 1);
    }
    return v;
}

}  // namespace base
