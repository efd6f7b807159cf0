/*
 * Works out which remote server address to use: stored settings win over the TOVRANE_SERVER
 * environment variable, and either one counts only once it passes normalize_server_address.
 */
#include <fmt/core.h>

#include <cstdlib>

#include "base/text.h"
#include "base/url.h"
#include "supervisor/settings.h"

namespace supervisor {

namespace {

// A documentation-style host for the hint in the error text.
constexpr std::string_view kSampleHost = "team.example.com";

}  // namespace

std::expected<std::string, std::string> normalize_server_address(std::string_view text) {
    std::string t(base::trim(text));
    std::string s = t.find("://") != std::string::npos ? t : "https://" + t;
    auto url = base::parse_url(s);
    if (!url) return std::unexpected(fmt::format("{} isn't an address", t));
    bool local = url->host && (*url->host == "localhost" || *url->host == "127.0.0.1");
    if (!(url->scheme == "https" || (url->scheme == "http" && local)))
        return std::unexpected("the address must start with https://");
    if (!url->host)
        return std::unexpected(fmt::format("the address needs a name, like {}", kSampleHost));
    return url->origin().serialize();
}

std::optional<std::string> server_address(App& app) {
    if (auto stored = load_settings(settings_path(app)).server_url) {
        auto address = normalize_server_address(*stored);
        // A stored address that fails to normalize gives no address, without falling back to the
        // environment variable.
        if (!address) return std::nullopt;
        return *address;
    }
    const char* value = std::getenv("TOVRANE_SERVER");
    // An unset variable or one that isn't valid UTF-8 means no remote server.
    if (!value || !base::valid_utf8(value)) return std::nullopt;
    auto address = normalize_server_address(value);
    if (!address) return std::nullopt;
    return *address;
}

}  // namespace supervisor
