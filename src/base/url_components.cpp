// Serialising a parsed URL: href, the getters, and its origin.
#include <array>

#include "base/url.h"

namespace base {
namespace {

// Pairs a special scheme with its default port; "file" is special but has no default port.
struct SpecialScheme {
    std::string_view scheme;
    std::optional<std::uint16_t> port;
};

// Looked up by exact, case-sensitive match, so a scheme must already be lower case to be found.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& special : kSpecialSchemes) {
        if (special.scheme == scheme) return &special;
    }
    return nullptr;
}

}  // namespace

// For example, "https" gives 443, while "file" and any non-special scheme give nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    const auto* special = find_special(scheme);
    return special ? special->port : std::nullopt;
}

bool Url::is_special() const {
    return find_special(scheme) != nullptr;
}

std::string Url::protocol() const {
    return scheme + ":";
}

std::string Url::hostname() const {
    return host.value_or("");
}

// The port is only present when it differs from the default, so host "a.test" with port 8080 gives
// "a.test:8080", and https on 443 gives just "a.test".
std::string Url::host_text() const {
    if (!host) return "";
    return port ? *host + ":" + std::to_string(*port) : *host;
}

std::string Url::pathname() const {
    if (has_opaque_path) return opaque_path;
    std::string out;
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

// A present but empty query gives "" here, although href() still writes the "?".
std::string Url::search() const {
    return query && !query->empty() ? "?" + *query : "";
}

std::string Url::hash() const {
    return fragment && !fragment->empty() ? "#" + *fragment : "";
}

std::string Url::href() const {
    std::string out = protocol();
    if (host) {
        out += "//";
        // Credentials are written only when there is a host; the ":" appears only with a non-empty
        // password.
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host_text();
    } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
        // Without it the path's leading "//" would read back as an authority.
        out += "/.";
    }
    out += pathname();
    // Unlike search() and hash(), a present but empty query or fragment still adds its "?" or "#".
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Origin Url::origin() const {
    if (scheme == "blob") {
        // A blob URL carries the origin of the http(s) URL in its path.
        const auto inner = parse_url(pathname());
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        // Any other inner scheme, including another blob URL, gives an opaque origin.
        return {};
    }
    // File URLs and non-special schemes get the default opaque origin.
    if (!is_special() || scheme == "file") return {};
    return Origin{.opaque = false, .scheme = scheme, .host = host.value_or(""), .port = port};
}

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

bool same_origin(const Origin& a, const Origin& b) {
    // Opaque origins compare unequal even when a and b are the same object.
    if (a.opaque || b.opaque) return false;
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace base
