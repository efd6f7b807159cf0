// WHATWG URL Standard parser: absolute URLs, with relative resolution against a base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// An origin as the URL Standard defines it: a tuple (scheme, host, port) or an opaque origin.
// Two opaque origins are never equal, not even to themselves, as a page cannot rely on them.
struct Origin {
    bool opaque = true;
    std::string scheme;
    std::string host;  // serialised host
    std::optional<std::uint16_t> port;

    // ASCII serialisation: "scheme://host[:port]", or "null" when opaque.
    std::string serialize() const;
};
bool same_origin(const Origin& a, const Origin& b);

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;    // serialised: domain, dotted IPv4, "[v6]", opaque or ""
    std::optional<std::uint16_t> port;  // absent when none was given or it is the default
    bool has_opaque_path = false;
    std::vector<std::string> path;  // segments, when the path is not opaque
    std::string opaque_path;        // the path, when it is opaque
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    std::string href() const;
    std::string protocol() const;  // scheme followed by ":"
    std::string host_text() const;  // host and, when present, ":" and port
    std::string hostname() const;   // host, or "" when there is none
    std::string pathname() const;
    std::string search() const;  // "?query", or "" when the query is absent or empty
    std::string hash() const;    // "#fragment", or "" when absent or empty
    Origin origin() const;
};

// Parses input (leading and trailing C0 controls and spaces are stripped, as the standard says)
// against an optional base. Gives nothing when the standard reports failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace base
