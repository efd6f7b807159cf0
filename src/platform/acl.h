// The permission check every page call passes before it reaches the program: permissions name
// commands, capabilities grant them to windows and page contexts, and the check matches a call's
// command, window label and page URL against the resolved grants.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "platform/shell.h"

namespace platform {

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;  // command names
    std::vector<std::string> deny;
};

// A manifest of permissions, ordered by identifier. Capabilities name its permissions without a
// prefix; identifiers with a "core:" prefix name the shell's own core set, which offers pages no
// commands on this platform and so resolves to nothing.
struct Manifest {
    std::vector<Permission> permissions;
};

// Resolved grants per command, guarded by their own lock so a call's check sees a capability
// being added either whole or not at all.
//
// Remote URL patterns: only the form "<origin>/*" is supported, an http or https origin without
// credentials, path, query or fragment. It matches a page URL of exactly that origin (scheme,
// host and port, the default port standing in for none) that carries no credentials. Any other
// pattern is refused when the capability is added. Window patterns are shell globs ("*", "?",
// "[...]") matched against the whole window label.
class Acl {
  public:
    explicit Acl(Manifest manifest) : manifest_(std::move(manifest)) {}

    // Resolves the capability and adds its grants; refuses it whole with an error text.
    // Adding a grant that is already there changes nothing.
    Result add(const Capability& capability);

    // Ok when a grant of the command matches the window label and the page URL and no matching
    // deny does; otherwise "Command {} not allowed by ACL".
    Result check(std::string_view command, std::string_view window, const base::Url& page) const;

    std::size_t grant_count(std::string_view command) const;

  private:
    struct Grant {
        bool allow = true;
        std::optional<base::Origin> remote;  // none: the app's own pages
        std::vector<std::string> windows;
        bool operator==(const Grant&) const;
    };
    bool matches(const Grant& grant, std::string_view window, const base::Url& page) const;

    Manifest manifest_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Grant>, std::less<>> grants_;
};

// Whether the URL is one of the pages the shell serves from the embedded assets.
bool is_app_page(const base::Url& url);

}  // namespace platform
