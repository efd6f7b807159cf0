/*
 * UTF-8 helpers built on one decoder, decode_utf8_char, which reads a single character or, on
 * ill-formed input, reports the length of its maximal subpart. valid_utf8, lossy_utf8, trim,
 * cut_text and one_line walk text through that decoder and decide per character whether to keep
 * it, replace it or stop. trim also walks backwards by retrying the decoder on the last one to
 * four bytes. display_path uses lossy_utf8. replace_all and escape_markup work on bytes alone, and
 * none of the functions share state.
 */
#include "base/text.h"

#include <cstdint>

namespace base {

namespace {

// The characters with the Unicode White_Space property, by scalar value. Only trim uses it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

// Takes the length from the lead byte, then checks each continuation byte against its range. For
// some lead bytes the second byte's range is narrowed, so overlong forms, surrogates and values
// above U+10FFFF are refused. On failure it returns minus the count of bytes accepted so far:
// "\xE2\x82A" gives -2 and a lone "\x80" gives -1. The view must not be empty.
int decode_utf8_char(std::string_view s, char32_t& code) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = byte(0);
    if (b0 < 0x80) {
        code = b0;
        return 1;
    }
    int length;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        code = b0 & 0x0F;
        // E0 with a second byte below A0 would encode a value that fits in two bytes.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        code = b0 & 0x07;
        // F0 with a second byte below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // When the text ends inside a character, the bytes read so far form the subpart.
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        std::uint8_t b = byte(i);
        std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) return -i;
        code = (code << 6) | (b & 0x3F);
    }
    return length;
}

bool valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        char32_t code;
        int n = decode_utf8_char(bytes, code);
        if (n < 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// Each failing subpart becomes one U+FFFD and is skipped by its own length, so three stray
// continuation bytes give three replacements.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t code;
        int n = decode_utf8_char(bytes, code);
        if (n > 0) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(-n);
        }
    }
    return out;
}

// Runs the path's native representation through lossy_utf8, so undecodable bytes show as U+FFFD.
std::string display_path(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

std::string_view trim(std::string_view text) {
    // Leading: decode forwards until a character that is not white space.
    while (!text.empty()) {
        char32_t code;
        int n = decode_utf8_char(text, code);
        if (n < 0 || !is_white_space(code)) break;
        text.remove_prefix(n);
    }
    // Trailing: find the start of the last character (at most 4 bytes back) and test it.
    while (!text.empty()) {
        bool removed = false;
        // Tries the last 1 to 4 bytes, and the first length that decodes to exactly that many
        // bytes is the last character. Example: text ending in "\xC2\xA0" fails at length 1 (a
        // continuation byte) and matches at length 2 as U+00A0, which is removed. If no length
        // matches, trimming stops.
        for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
            std::string_view last = text.substr(text.size() - len);
            char32_t code;
            int n = decode_utf8_char(last, code);
            if (n == static_cast<int>(len)) {
                if (is_white_space(code)) {
                    text.remove_suffix(len);
                    removed = true;
                }
                break;
            }
        }
        if (!removed) break;
    }
    return text;
}

// Counts characters while advancing end, and an undecodable subpart counts as one. Example:
// "héllo" with max_chars 2 stops after "hé" and returns "hé…". A text of exactly max_chars
// characters reaches its end first and comes back unchanged, while max_chars 0 on non-empty text
// gives "…" alone.
std::string cut_text(std::string_view text, std::size_t max_chars) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size(); ++chars) {
        if (chars == max_chars) return std::string(text.substr(0, end)) + "\u2026";
        char32_t code;
        const int n = decode_utf8_char(text.substr(end), code);
        end += static_cast<std::size_t>(n < 0 ? -n : n);
    }
    return std::string(text);
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t code = 0;
        const int n = decode_utf8_char(text, code);
        const auto length = static_cast<std::size_t>(n < 0 ? -n : n);
        // Only decoded characters are tested. C0 is below 0x20, and DEL and C1 span 0x7F to 0x9F.
        // A replaced character's whole byte sequence goes, so the two bytes of U+0085 become one
        // U+FFFD.
        if (n > 0 && (code < 0x20 || (code >= 0x7f && code <= 0x9f))) {
            out += "\uFFFD";
        } else {
            out += text.substr(0, length);
        }
        text.remove_prefix(length);
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The next search starts after the inserted text, so a replacement containing from is not
    // scanned again. Replacing "a" with "aa" in "aa" gives "aaaa".
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte. Bytes inside multi-byte UTF-8 sequences never equal these ASCII values,
    // so those characters pass through intact.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace base
