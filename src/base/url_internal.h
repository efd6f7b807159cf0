// Pieces shared by the URL parser's files: text encodings and host parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::url_detail {

inline bool is_ascii_alpha(char32_t c) {
    return (c | 0x20) >= U'a' && (c | 0x20) <= U'z';
}
inline bool is_ascii_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
inline bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || ((c | 0x20) >= U'a' && (c | 0x20) <= U'f');
}
inline char32_t ascii_lower(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c + 0x20 : c;
}
inline int hex_value(char32_t c) {
    return is_ascii_digit(c) ? static_cast<int>(c - U'0')
                             : static_cast<int>((c | 0x20) - U'a' + 10);
}

// The standard's percent-encode sets, each a superset of the one before it.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

void append_utf8(std::string& out, char32_t c);
std::string to_utf8(std::u32string_view text);
// Decodes as the Encoding Standard's "UTF-8 decode without BOM": each bad sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
// UTF-8 percent-encodes c when it is in the set, else appends it unchanged.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);
std::string percent_decode(std::string_view bytes);

// The host parser: the serialised host, or nothing on failure.
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque);
// Domain to ASCII with beStrict false: the ASCII domain, or nothing on failure.
std::optional<std::string> domain_to_ascii(std::u32string_view domain);

}  // namespace base::url_detail
