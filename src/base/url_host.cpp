// The host parser: domains, IPv4 in all its numeric forms, IPv6, and opaque hosts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/url_internal.h"

namespace base::url_detail {
namespace {

// Any of these code points makes an opaque host fail.
bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case U'\0':
        case U'\t':
        case U'\n':
        case U'\r':
        case U' ':
        case U'#':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'@':
        case U'[':
        case U'\\':
        case U']':
        case U'^':
        case U'|':
            return true;
        default:
            return false;
    }
}

// Adds C0 controls, "%" and DEL to the host set; applied to domains after percent-decoding, so
// "%2F" fails as "/".
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == U'%' || c == 0x7F;
}

// Always gives at least one part: "" gives one empty part, "a..b" gives "a", "", "b", and a
// trailing dot gives an empty last part.
std::vector<std::u32string_view> split_on_dots(std::u32string_view text) {
    std::vector<std::u32string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find(U'.', start);
        if (dot == std::u32string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x" prefix). Values are
// clamped above 2^32, which any caller rejects anyway, so long inputs cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    // A lone "0" stays decimal; "0x" leaves an empty input, so the loop is skipped and it gives 0.
    if (input.size() >= 2 && input[0] == U'0' && (input[1] == U'x' || input[1] == U'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == U'0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char32_t c : input) {
        int digit = -1;
        if (radix == 16 && is_ascii_hex_digit(c)) digit = hex_value(c);
        if (radix == 10 && is_ascii_digit(c)) digit = static_cast<int>(c - U'0');
        if (radix == 8 && c >= U'0' && c <= U'7') digit = static_cast<int>(c - U'0');
        if (digit < 0) return std::nullopt;
        // The clamp at 2^33 keeps every over-large value above the 2^32 limit, and 2^33 * 16 + 15
        // still fits in 64 bits. For example, "0x1F" gives 31 and "010" gives 8.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
    }
    return value;
}

bool ends_in_a_number(std::u32string_view input) {
    auto parts = split_on_dots(input);
    // The back is always valid, as split_on_dots never gives an empty list; only one trailing
    // empty part is dropped.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::u32string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of(U"0123456789") == std::u32string_view::npos) {
        return true;
    }
    // For example, "a.0x1f" ends in a number, while "example.com" does not.
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::u32string_view input) {
    auto parts = split_on_dots(input);
    // Only one trailing empty part is ignored; any other empty part fails in parse_ipv4_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last number fills the bytes the others left: below 2^8 with four numbers and below 2^32
    // with one. For example, "1.65536" gives 1 << 24 plus 65536, which is 1.1.0.0.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    // Number i goes into byte 3 - i, counting from the low byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out += '.';
    }
    return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::u32string_view input) {
    Ipv6 address{};
    int piece_index = 0;
    std::optional<int> compress;
    std::size_t pointer = 0;
    // at() gives 0 past the end, so one code point of lookahead never reads out of range.
    const auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : 0; };
    const auto eof = [&] { return pointer >= input.size(); };

    // A leading colon must begin "::"; compress records the piece that follows it.
    if (at(pointer) == U':') {
        if (at(pointer + 1) != U':') return std::nullopt;
        pointer += 2;
        compress = ++piece_index;
    }
    while (!eof()) {
        // All eight pieces are already filled, yet input remains.
        if (piece_index == 8) return std::nullopt;
        if (at(pointer) == U':') {
            if (compress) return std::nullopt;
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits are read; a fifth one then fails below, because what follows is
        // not ":".
        while (length < 4 && !eof() && is_ascii_hex_digit(at(pointer))) {
            value = value * 0x10 + hex_value(at(pointer));
            ++pointer;
            ++length;
        }
        if (at(pointer) == U'.' && !eof()) {
            // An IPv4 address in the last two pieces.
            if (length == 0) return std::nullopt;
            // The hex digits are rewound and read again as the first decimal number.
            pointer -= length;
            // The embedded IPv4 needs two free pieces, 6 and 7.
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == U'.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                if (eof() || !is_ascii_digit(at(pointer))) return std::nullopt;
                while (!eof() && is_ascii_digit(at(pointer))) {
                    const unsigned number = at(pointer) - U'0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                // Two numbers fill one piece, so "1.2" gives 0x0102.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (!eof() && at(pointer) == U':') {
            ++pointer;
            // A colon that ends the input fails, as in "1::2:".
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // The pieces after the compression move to the end. For "1::2", compress is 1 and
        // piece_index is 2, so address[7] and address[1] are swapped, which gives 1:0:0:0:0:0:0:2.
        int swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1;
    // Starting at 1 means only runs of two or more zeros are compressed, and the strict ">" keeps
    // the first run among equals.
    int best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        // Zeros inside the compressed run are skipped until the first non-zero piece clears the
        // flag.
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // After piece 0 the previous piece already wrote its ":", so only one more is needed.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        // Lower-case hex without leading zeros; a zero piece gives "0".
        for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4) {
            piece.insert(piece.begin(), kHex[value & 0xF]);
        }
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

std::optional<std::string> parse_opaque_host(std::u32string_view input) {
    std::string out;
    for (char32_t c : input) {
        if (is_forbidden_host_code_point(c)) return std::nullopt;
        // Code points in the C0 control set, such as controls above DEL and non-ASCII ones, are
        // UTF-8 percent-encoded; all others are kept.
        append_percent_encoded(out, c, EncodeSet::c0_control);
    }
    return out;
}

}  // namespace

std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == U'[') {
        // A lone "[" fails here too, because its last code point is not "]".
        if (input.back() != U']' || input.size() < 2) return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (is_opaque) return parse_opaque_host(input);
    // Percent-decoding comes before domain_to_ascii, so "%41" becomes "A" and then "a".
    const std::u32string domain = decode_utf8(percent_decode(to_utf8(input)));
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain || ascii_domain->empty()) return std::nullopt;
    // The check runs on the ASCII result, so code points that came from decoding or mapping are
    // checked as well.
    for (char c : *ascii_domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    const std::u32string wide(ascii_domain->begin(), ascii_domain->end());
    if (ends_in_a_number(wide)) {
        const auto ipv4 = parse_ipv4(wide);
        if (!ipv4) return std::nullopt;
        return serialize_ipv4(*ipv4);
    }
    return ascii_domain;
}

}  // namespace base::url_detail
