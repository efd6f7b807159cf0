// minisign files: a public key is a comment line and base64 of "Ed", an 8-byte key id and a
// 32-byte Ed25519 key; a signature adds a signature line ("Ed" over the data, "ED" over its
// BLAKE2b-512), a trusted comment and a global signature over both.
#include "updates/updater_signature.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/semver.h"
#include "base/text.h"

namespace updates {
namespace {

// One message for every structural fault, so the caller is not told which line or field was
// malformed.
constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::size_t kKeyIdBytes = 8;

using Bytes = std::vector<unsigned char>;

std::expected<Bytes, std::string> decode_base64(std::string_view text) {
    // Every 4 base64 characters give at most 3 bytes, and the extra 3 leave room for a final
    // partial group. For 44 characters that is 36 bytes; the real length comes back in `length`
    // and the vector is trimmed to it.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are ignored, so whitespace counts as a bad symbol. The `end` check also
    // rejects text that sodium stopped short of decoding.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        // The offset where decoding stopped, or 0 when sodium gives no stopping point.
        std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
        return std::unexpected(
            fmt::format("invalid base64: bad symbol or padding at offset {}", at));
    }
    out.resize(length);
    return out;
}

// The lines of a minisign file: "\n" or "\r\n" ends a line, and the last line may end the file.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // For example, "a\r\nb\n" gives "a" and "b". A final newline adds no empty line because
        // the loop stops on empty text, but "a\n\nb" keeps the empty middle line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The key id and the raw Ed25519 key taken from the key line. The id only has to match the
// signature's; it is never verified.
struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> key_id;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
    std::array<char, 2> algorithm;
    std::array<unsigned char, kKeyIdBytes> key_id;
    std::array<unsigned char, crypto_sign_BYTES> signature;
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

// Base64, then text: both the key and the signature travel as base64 of a whole file.
std::expected<std::string, std::string> decode_file(std::string_view base64,
                                                    std::string_view what) {
    auto bytes = decode_base64(base64);
    if (!bytes) return std::unexpected(bytes.error());
    // Bytes that are not UTF-8 mean the key or signature was passed in another form than the text
    // of its file, which gets its own message.
    if (!base::valid_utf8(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
        return std::unexpected(fmt::format(
            "failed to decode the {0}: it must be the contents of the {0} file as a string", what));
    }
    return std::string(bytes->begin(), bytes->end());
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64) {
    auto text = decode_file(base64, "public key");
    if (!text) return std::unexpected(text.error());
    auto lines = split_lines(*text);
    // Exactly two lines: a third, even an empty one from "a\nb\n\n", is refused.
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
        return std::unexpected(std::string(kInvalidEncoding));
    }
    auto raw = decode_base64(lines[1]);
    // 2 algorithm bytes + 8 key id bytes + 32 key bytes = 42 bytes.
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) {
        return std::unexpected(std::string(kInvalidEncoding));
    }
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return std::unexpected(
            std::string("This signature algorithm is not supported by this implementation"));
    }
    PublicKey key;
    std::copy_n(raw->begin() + 2, kKeyIdBytes, key.key_id.begin());
    std::copy_n(raw->begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view base64) {
    auto text = decode_file(base64, "signature");
    if (!text) return std::unexpected(text.error());
    auto lines = split_lines(*text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    // The lines must come in this order: untrusted comment, signature, trusted comment, global
    // signature.
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with(kTrusted)) {
        return std::unexpected(std::string(kInvalidEncoding));
    }
    auto raw = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // The signature line decodes to 2 + 8 + 64 = 74 bytes, and the global signature to 64 bytes
    // alone.
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
        global->size() != crypto_sign_BYTES) {
        return std::unexpected(std::string(kInvalidEncoding));
    }
    Signature sig;
    // The algorithm is only copied here; verify_signature decides whether it is supported.
    sig.algorithm = {static_cast<char>((*raw)[0]), static_cast<char>((*raw)[1])};
    std::copy_n(raw->begin() + 2, kKeyIdBytes, sig.key_id.begin());
    std::copy_n(raw->begin() + 2 + kKeyIdBytes, crypto_sign_BYTES, sig.signature.begin());
    // Only the text after the exact prefix, and this text is what the global signature covers.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy_n(global->begin(), crypto_sign_BYTES, sig.global_signature.begin());
    return sig;
}

// The first "version:" field of the trusted comment binds the signature to that release.
std::expected<void, std::string> check_version_binding(std::string_view trusted_comment,
                                                       std::string_view feed_version,
                                                       VersionBinding binding) {
    std::size_t start = 0;
    // Fields are separated by tabs, and `<=` lets an empty last field after a trailing tab be
    // examined. For example, "file:app.tar.gz\tversion:v1.4.0" yields the field "version:v1.4.0"
    // and the signed version "v1.4.0".
    while (start <= trusted_comment.size()) {
        std::size_t tab = trusted_comment.find('\t', start);
        std::string_view field = trusted_comment.substr(start, tab - start);
        if (field.starts_with("version:")) {
            std::string_view signed_version = field.substr(8);
            std::string_view a = base::without_v(signed_version), b = base::without_v(feed_version);
            auto va = base::parse_version(a), vb = base::parse_version(b);
            // When both sides parse as versions, "v1.4.0" and "1.4.0" compare equal. Otherwise the
            // texts without their leading v must match exactly.
            bool same = va && vb ? *va == *vb : a == b;
            // Only the first version field decides; any later one is never looked at.
            if (same) return {};
            return std::unexpected(fmt::format(
                "The update was signed for version {} but the update endpoint announced version "
                "{}. The endpoint response may have been tampered with to force installing a "
                "different release.",
                signed_version, feed_version));
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // With no version field at all, only an optional binding is accepted.
    if (binding == VersionBinding::required) {
        return std::unexpected(std::string(
            "the signature does not name the version it was made for, which an install with "
            "administrator rights requires"));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  std::string_view pubkey,
                                                  std::string_view feed_version,
                                                  VersionBinding binding) {
    // sodium_init returns 0 or 1 once the library is ready, so calling it on every verification is
    // allowed; only a negative result is a failure.
    if (sodium_init() < 0) return std::unexpected(std::string("could not start libsodium"));
    auto key = parse_public_key(pubkey);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature(signature);
    if (!sig) return std::unexpected(sig.error());

    // "ED" signs the BLAKE2b-512 digest of the data, "Ed" signs the data itself; any other pair is
    // refused.
    bool prehashed = sig->algorithm == std::array{'E', 'D'};
    if (!prehashed && sig->algorithm != std::array{'E', 'd'}) {
        return std::unexpected(
            std::string("This signature algorithm is not supported by this implementation"));
    }
    // Comparing key ids first gives a clearer message than a failed verification would.
    if (sig->key_id != key->key_id) {
        return std::unexpected(
            std::string("The signature was created with a different key than the one provided"));
    }

    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t message_size = data.size();
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
    if (prehashed) {
        // crypto_generichash is BLAKE2b, and the maximum output size gives the 64-byte digest that
        // "ED" signatures are made over.
        crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
        message = digest.data();
        message_size = digest.size();
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment, so
    // changing the comment invalidates it.
    Bytes global_message(sig->signature.begin(), sig->signature.end());
    global_message.insert(global_message.end(), sig->trusted_comment.begin(),
                          sig->trusted_comment.end());
    // Both checks must pass; one failure message covers either.
    if (crypto_sign_verify_detached(sig->signature.data(), message, message_size,
                                    key->key.data()) != 0 ||
        crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(),
                                    global_message.size(), key->key.data()) != 0) {
        return std::unexpected(std::string("The signature verification failed"));
    }
    // The version binding is checked only after both signatures hold, so the trusted comment it
    // reads is proven.
    return check_version_binding(sig->trusted_comment, feed_version, binding);
}

}  // namespace updates
