// The start page's files, compiled into the program Brotli-compressed, and what serving them
// needs: the app's own scheme and page host, lookups that answer only exact keys, decoding, and
// the page policy with the script hashes added.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The app's own pages live at tovrane://app.invalid/: a host that can never resolve, so a rule
// that lets the app's own page host through opens nothing on the network.
inline constexpr std::string_view kAppScheme = "tovrane";
inline constexpr std::string_view kAppHost = "app.invalid";
inline constexpr std::string_view kStartPage = "tovrane://app.invalid/index.html";

struct Asset {
    std::string_view key;  // path in the app's scheme, "/index.html"
    std::string_view content_type;  // a bare MIME type: the engine takes no parameters here
    std::span<const std::uint8_t> brotli;
};

struct AssetTable {
    std::vector<Asset> assets;
    // Policy source expressions for script-src, "'sha256-<base64>'".
    std::vector<std::string> script_hashes;
};

// The table generated from ui/ at build time.
AssetTable embedded_assets();

// The asset stored under exactly this path, or null. Paths are compared byte for byte, so
// dot segments and percent-encoded forms never reach a file.
const Asset* find_asset(const AssetTable& table, std::string_view path);

std::expected<std::string, std::string> decode_asset(const Asset& asset);

// The policy with each hash appended to its script-src directive.
std::string page_policy(std::string_view policy, const std::vector<std::string>& script_hashes);

}  // namespace platform
