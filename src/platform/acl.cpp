/*
 * Resolves capabilities into per-command allow and deny grants and checks page calls against them.
 * add pairs each permission's commands with every context the capability names and merges them
 * into grants_ only once all have resolved; check, under the same lock, lets a call through when
 * some grant matches and no matching one denies.
 */
#include "platform/acl.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>

#include "platform/assets.h"

namespace platform {

namespace {

std::expected<base::Origin, std::string> parse_remote_pattern(const std::string& pattern) {
    auto refused = [&] {
        return std::unexpected(fmt::format("unsupported remote URL pattern {}", pattern));
    };
    if (!pattern.ends_with("/*")) return refused();
    auto url = base::parse_url(pattern);
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->username.empty() ||
        !url->password.empty() || url->path != std::vector<std::string>{"*"} || url->query ||
        url->fragment || !url->host || url->host->find('*') != std::string::npos) {
        return refused();
    }
    return url->origin();
}

}  // namespace

bool is_app_page(const base::Url& url) {
    return url.scheme == kAppScheme && url.host && *url.host == kAppHost;
}

// Origins compare by their serialised form and window patterns as ordered lists, so the same
// patterns in another order make a separate grant.
bool Acl::Grant::operator==(const Grant& other) const {
    auto same_remote = remote.has_value() == other.remote.has_value() &&
                       (!remote || remote->serialize() == other.remote->serialize());
    return allow == other.allow && same_remote && windows == other.windows;
}

Result Acl::add(const Capability& capability) {
    if (!capability.webviews.empty()) {
        return std::unexpected("web-view patterns are not supported");
    }
    std::vector<std::optional<base::Origin>> contexts;
    // An empty context stands for the app's own pages.
    if (capability.local) contexts.emplace_back();
    for (const auto& pattern : capability.remote_urls) {
        auto origin = parse_remote_pattern(pattern);
        if (!origin) return std::unexpected(origin.error());
        contexts.emplace_back(std::move(*origin));
    }
    // Resolve everything before touching the grants so a refusal leaves them as they were.
    std::vector<std::pair<std::string, Grant>> resolved;
    for (const auto& identifier : capability.permissions) {
        // Skipped before the lookup, so such an identifier never raises the not-found error.
        if (identifier.starts_with("core:")) continue;
        auto it = std::find_if(manifest_.permissions.begin(), manifest_.permissions.end(),
                               [&](const Permission& p) { return p.identifier == identifier; });
        if (it == manifest_.permissions.end()) {
            return std::unexpected(fmt::format("Permission {} not found", identifier));
        }
        // Every context gets every command: local plus two remote patterns with three allowed and
        // one denied command make twelve grants; with no context nothing is added, yet an unknown
        // permission still refuses.
        for (const auto& context : contexts) {
            for (const auto& command : it->allow) {
                resolved.push_back({command, Grant{true, context, capability.windows}});
            }
            for (const auto& command : it->deny) {
                resolved.push_back({command, Grant{false, context, capability.windows}});
            }
        }
    }
    std::lock_guard lock(mutex_);
    for (auto& [command, grant] : resolved) {
        auto& list = grants_[command];
        // Duplicates are dropped, so adding a capability twice leaves grant_count unchanged.
        if (std::find(list.begin(), list.end(), grant) == list.end()) {
            list.push_back(std::move(grant));
        }
    }
    return {};
}

bool Acl::matches(const Grant& grant, std::string_view window, const base::Url& page) const {
    std::string label(window);
    // Flags 0 let "*" match across "/"; the label is copied because fnmatch needs a terminated
    // string, and a grant without window patterns matches nothing.
    bool window_ok = std::any_of(grant.windows.begin(), grant.windows.end(), [&](auto& pattern) {
        return fnmatch(pattern.c_str(), label.c_str(), 0) == 0;
    });
    if (!window_ok) return false;
    if (!grant.remote) return is_app_page(page);
    // Credentials in a page URL are a classic disguise for another host; never let them match.
    if (!page.username.empty() || !page.password.empty()) return false;
    if (page.scheme != "http" && page.scheme != "https") return false;
    return base::same_origin(*grant.remote, page.origin());
}

Result Acl::check(std::string_view command, std::string_view window, const base::Url& page) const {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(command);
    bool allowed = false;
    if (it != grants_.end()) {
        for (const auto& grant : it->second) {
            if (!matches(grant, window, page)) continue;
            // A matching deny refuses whatever order the grants are in; no grant or no match
            // refuses as well.
            if (!grant.allow) {
                allowed = false;
                break;
            }
            allowed = true;
        }
    }
    if (allowed) return {};
    return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
}

// Counts distinct grants, one per context and kind, and 0 for a command never granted.
std::size_t Acl::grant_count(std::string_view command) const {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(command);
    return it == grants_.end() ? 0 : it->second.size();
}

}  // namespace platform
