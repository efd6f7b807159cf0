// UTF-8 and percent-encoding as the URL Standard uses them.
#include "base/text.h"
#include "base/url_internal.h"

namespace base::url_detail {

// Writes the code point as one to four UTF-8 bytes, the count chosen by its range; the lead byte
// marks the length and each continuation byte carries six bits, so U+00E9 gives 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Four-byte form: U+1F600 gives 0xF0 0x9F 0x98 0x80.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    // Each code point takes at least one byte, so the input length is a lower bound.
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t code;
        // A positive count is the length of one valid sequence; otherwise the negated count is how
        // many bytes one U+FFFD replaces.
        int n = decode_utf8_char(bytes, code);
        if (n > 0) {
            out += code;
        } else {
            out += U'\uFFFD';
            n = -n;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

bool in_encode_set(char32_t c, EncodeSet set) {
    // Controls, DEL and every non-ASCII code point are encoded whatever the set.
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return c == U' ' || c == U'"' || c == U'<' || c == U'>' || c == U'`';
        case EncodeSet::query:
        case EncodeSet::special_query:
        case EncodeSet::path:
        case EncodeSet::userinfo:
            break;
    }
    if (c == U' ' || c == U'"' || c == U'#' || c == U'<' || c == U'>') return true;
    if (set == EncodeSet::query) return false;
    if (set == EncodeSet::special_query) return c == U'\'';
    if (c == U'?' || c == U'^' || c == U'`' || c == U'{' || c == U'}') return true;
    if (set == EncodeSet::path) return false;
    return c == U'/' || c == U':' || c == U';' || c == U'=' || c == U'@' ||
           (c >= U'[' && c <= U'^') || c == U'|';
}

}  // namespace

// Only printable ASCII can fall outside a set, so the byte appended is that character; an encoded
// code point becomes one uppercase %XX per UTF-8 byte, U+00E9 giving %C3%A9.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char byte : bytes) {
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
}

// Works on bytes without checking UTF-8: a % without two hex digits after it stays as it is, so
// "a%2Fb" gives "a/b" while "%zz" is kept, and a decoded byte may be anything, NUL included.
std::string percent_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex_digit(bytes[i + 1]) &&
            is_ascii_hex_digit(bytes[i + 2])) {
            out += static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2]));
            i += 2;
        } else {
            out += bytes[i];
        }
    }
    return out;
}

}  // namespace base::url_detail
