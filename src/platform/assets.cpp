/*
 * Serves the embedded start-page files: find_asset picks one by exact key, decode_asset inflates
 * its Brotli data, and page_policy adds the script hashes to the policy text.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

namespace platform {

// A linear scan; on duplicate keys the first one wins.
const Asset* find_asset(const AssetTable& table, std::string_view path) {
    for (const auto& asset : table.assets) {
        if (asset.key == path) return &asset;
    }
    return nullptr;
}

std::expected<std::string, std::string> decode_asset(const Asset& asset) {
    std::string out;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::unexpected("out of memory");
    size_t available_in = asset.brotli.size();
    const std::uint8_t* next_in = asset.brotli.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buffer[16384];
    // Output passes through a 16 KiB buffer, each pass appending what the decoder wrote; any
    // result other than needing more output ends the loop.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Truncated data stops while needing more input, and bytes after the stream's end leave
    // available_in above zero; both count as corrupt.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
        return std::unexpected("corrupt asset " + std::string(asset.key));
    }
    return out;
}

std::string page_policy(std::string_view policy, const std::vector<std::string>& script_hashes) {
    std::string out;
    bool found = false;
    // Directives are separated by ";"; only the script-src one grows.
    std::size_t start = 0;
    // The <= keeps an empty last piece, so a trailing ";" survives; with hash H, "default-src
    // 'self'; script-src 'self'" becomes "default-src 'self'; script-src 'self' H".
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string directive(policy.substr(start, end - start));
        std::size_t name_start = directive.find_first_not_of(' ');
        // The name must be followed by a space and matches case-sensitively; every such directive
        // grows.
        if (name_start != std::string::npos &&
            directive.compare(name_start, 11, "script-src ") == 0) {
            for (const auto& hash : script_hashes) directive += " " + hash;
            found = true;
        }
        out += directive;
        if (end == policy.size()) break;
        out += ';';
        start = end + 1;
    }
    // Without a script-src directive one is appended, so an empty policy gives "; script-src H".
    if (!found && !script_hashes.empty()) {
        out += "; script-src";
        for (const auto& hash : script_hashes) out += " " + hash;
    }
    return out;
}

}  // namespace platform
