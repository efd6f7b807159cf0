// Proof that an update archive comes from the holder of the compiled-in key and was meant for
// the version the feed announces: minisign signatures, checked with libsodium.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace updates {

// Whether a trusted comment must carry the "version:" field; without it, any version is accepted.
enum class VersionBinding { optional, required };

// pubkey and signature are base64 of a minisign public-key file and signature file.
std::expected<void, std::string> verify_signature(
    std::string_view data, std::string_view signature, std::string_view pubkey,
    std::string_view feed_version, VersionBinding binding = VersionBinding::optional);

}  // namespace updates
