// Domain to ASCII: UTS #46 processing (non-transitional, hyphens unchecked, no DNS length limits)
// built on libidn2, whose lookup adds IDNA2008 rules and limits that UTS #46 does not have.
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/url_internal.h"

namespace base::url_detail {
namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint64_t kMaxInt = 0x7FFFFFFF;

std::uint32_t adapt(std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / 700 : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return static_cast<std::uint32_t>(k + ((kBase - kTMin + 1) * delta) / (delta + 38));
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return kTMin;
    if (k >= bias + kTMax) return kTMax;
    return k - bias;
}

char encode_digit(std::uint64_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

std::optional<std::uint32_t> decode_digit(char32_t c) {
    if (is_ascii_digit(c)) return c - U'0' + 26;
    if (c >= U'a' && c <= U'z') return c - U'a';
    if (c >= U'A' && c <= U'Z') return c - U'A';
    return std::nullopt;
}

// Counts over positions in O(log n), so long labels cost n log n rather than n squared.
class PositionCounter {
  public:
    explicit PositionCounter(std::size_t size) : tree_(size + 1, 0) {}

    void add(std::size_t position, int amount) {
        for (std::size_t i = position + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += amount;
    }
    // The sum over positions [0, end).
    std::uint64_t prefix(std::size_t end) const {
        std::int64_t sum = 0;
        for (std::size_t i = end; i > 0; i -= i & (~i + 1)) sum += tree_[i];
        return static_cast<std::uint64_t>(sum);
    }
    // The position holding the k-th (from 1) counted unit.
    std::size_t find(std::uint64_t k) const {
        std::size_t position = 0;
        std::size_t step = 1;
        while (step * 2 < tree_.size()) step *= 2;
        for (; step > 0; step /= 2) {
            if (position + step < tree_.size() &&
                static_cast<std::uint64_t>(tree_[position + step]) < k) {
                position += step;
                k -= static_cast<std::uint64_t>(tree_[position]);
            }
        }
        return position;
    }

  private:
    std::vector<std::int64_t> tree_;
};

std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string out;
    PositionCounter lower(input.size());  // positions already encoded: basic, then each round's
    std::vector<std::pair<char32_t, std::size_t>> pending;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] < 0x80) {
            out += static_cast<char>(input[i]);
            lower.add(i, 1);
        } else {
            pending.emplace_back(input[i], i);
        }
    }
    std::sort(pending.begin(), pending.end());
    const std::size_t basic = out.size();
    std::size_t handled = basic;
    if (basic > 0) out += '-';
    std::uint64_t n = 0x80;
    std::uint64_t delta = 0;
    std::uint32_t bias = 72;
    for (std::size_t group = 0; group < pending.size();) {
        const std::uint64_t m = pending[group].first;
        if ((m - n) > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        std::size_t end = group;
        while (end < pending.size() && pending[end].first == m) ++end;
        std::size_t from = 0;
        for (std::size_t k = group; k < end; ++k) {
            const std::size_t position = pending[k].second;
            delta += lower.prefix(position) - lower.prefix(from);
            if (delta > kMaxInt) return std::nullopt;
            std::uint64_t q = delta;
            for (std::uint32_t level = kBase;; level += kBase) {
                const std::uint32_t t = threshold(level, bias);
                if (q < t) break;
                out += encode_digit(t + (q - t) % (kBase - t));
                q = (q - t) / (kBase - t);
            }
            out += encode_digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
            from = position + 1;
        }
        delta += lower.prefix(input.size()) - lower.prefix(from) + 1;
        if (delta > kMaxInt) return std::nullopt;
        for (std::size_t k = group; k < end; ++k) lower.add(pending[k].second, 1);
        ++n;
        group = end;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
    // Each code point with the index it was inserted at; basic ones are inserted first, in order.
    std::vector<std::pair<char32_t, std::uint64_t>> insertions;
    std::size_t start = 0;
    if (const auto dash = input.rfind('-'); dash != std::string_view::npos) {
        for (char c : input.substr(0, dash)) {
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            insertions.emplace_back(static_cast<char32_t>(c), insertions.size());
        }
        start = dash + 1;
    }
    std::uint64_t n = 0x80;
    std::uint64_t i = 0;
    std::uint32_t bias = 72;
    for (std::size_t in = start; in < input.size();) {
        const std::uint64_t old_i = i;
        std::uint64_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return std::nullopt;
            const auto digit = decode_digit(static_cast<unsigned char>(input[in++]));
            if (!digit) return std::nullopt;
            i += *digit * w;
            if (i > kMaxInt) return std::nullopt;
            const std::uint32_t t = threshold(k, bias);
            if (*digit < t) break;
            w *= kBase - t;
            if (w > kMaxInt) return std::nullopt;
        }
        const std::uint64_t length = insertions.size() + 1;
        bias = adapt(i - old_i, length, old_i == 0);
        n += i / length;
        i %= length;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        insertions.emplace_back(static_cast<char32_t>(n), i);
        ++i;
    }
    // Placed last to first: an insertion at index i takes the (i+1)-th slot still free.
    std::u32string out(insertions.size(), U'\0');
    PositionCounter free_slots(out.size());
    for (std::size_t slot = 0; slot < out.size(); ++slot) free_slots.add(slot, 1);
    for (auto it = insertions.rbegin(); it != insertions.rend(); ++it) {
        const std::size_t slot = free_slots.find(it->second + 1);
        out[slot] = it->first;
        free_slots.add(slot, -1);
    }
    return out;
}

bool is_ascii(std::u32string_view text) {
    for (char32_t c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

std::string ascii_lowercase(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) out += static_cast<char>(ascii_lower(c));
    return out;
}

// Characters that transitional processing maps away, so it cannot stand in for non-transitional.
bool has_deviation(std::u32string_view label) {
    for (char32_t c : label) {
        if (c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D) return true;
    }
    return false;
}

// Scripts written right to left. This path skips libidn2's Bidi rule, so such labels are refused
// rather than let through unchecked.
bool has_right_to_left(std::u32string_view label) {
    for (char32_t c : label) {
        if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
            (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
            (c >= 0x1E800 && c <= 0x1EFFF)) {
            return true;
        }
    }
    return false;
}

struct Idn2Result {
    int rc;
    std::string output;
};

Idn2Result idn2_lookup(std::u32string_view text, int flags) {
    // libidn2 reads only up to a NUL, which would cut the label short. A NUL is refused anyway
    // as a forbidden domain code point.
    if (text.find(U'\0') != std::u32string_view::npos) return {IDN2_DISALLOWED, {}};
    char* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(to_utf8(text).c_str()),
                                  reinterpret_cast<std::uint8_t**>(&raw), flags);
    std::unique_ptr<char, decltype(&idn2_free)> owned(raw, &idn2_free);
    return {rc, rc == IDN2_OK && raw ? std::string(raw) : std::string()};
}

// The mapped and normalised form of a chunk, from a transitional lookup (which applies no IDNA2008
// rules) of the chunk between ASCII digits so its hyphens escape libidn2's hyphen checks.
std::optional<std::u32string> map_chunk(std::u32string_view chunk) {
    std::u32string wrapped = U"000";
    wrapped += chunk;
    wrapped += U'0';
    const auto result = idn2_lookup(wrapped, IDN2_TRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
    if (result.rc != IDN2_OK || result.output.find('.') != std::string::npos) return std::nullopt;
    std::u32string mapped;
    if (result.output.starts_with("xn--")) {
        auto decoded = punycode_decode(std::string_view(result.output).substr(4));
        if (!decoded) return std::nullopt;
        mapped = std::move(*decoded);
    } else {
        mapped.assign(result.output.begin(), result.output.end());
    }
    if (mapped.size() < 4 || !mapped.starts_with(U"000") || !mapped.ends_with(U'0')) {
        return std::nullopt;
    }
    return mapped.substr(3, mapped.size() - 4);
}

// Starters that never combine with what precedes them under normalisation, so a label can be
// cut before one: ASCII, Latin letters, kana, CJK ideographs and Hangul syllables.
bool is_chunk_boundary(char32_t c) {
    return c < 0x80 || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) ||
           (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7A3);
}

// A label libidn2's non-transitional lookup refused, processed again without its IDNA2008 rules,
// hyphen checks and length limits. Long labels go in chunks.
std::optional<std::string> fallback_label(std::u32string_view label) {
    if (has_deviation(label) || has_right_to_left(label)) return std::nullopt;
    const auto first_try = idn2_lookup(label, IDN2_TRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
    if (first_try.rc == IDN2_LEADING_COMBINING || first_try.rc == IDN2_DISALLOWED) {
        return std::nullopt;
    }
    std::u32string mapped;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= label.size(); ++i) {
        if (i < label.size() && !(i - start >= 8 && is_chunk_boundary(label[i]))) continue;
        const auto chunk = map_chunk(label.substr(start, i - start));
        if (!chunk) return std::nullopt;
        mapped += *chunk;
        start = i;
    }
    if (is_ascii(mapped)) return ascii_lowercase(mapped);
    const auto encoded = punycode_encode(mapped);
    if (!encoded) return std::nullopt;
    return "xn--" + *encoded;
}

bool starts_with_ace_prefix(std::u32string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == U'x' && ascii_lower(label[1]) == U'n' &&
           label[2] == U'-' && label[3] == U'-';
}

std::optional<std::string> label_to_ascii(std::u32string label);

// An "xn--" label must decode to a non-ASCII label that itself converts back to the same text.
std::optional<std::string> check_ace_label(std::u32string_view label) {
    if (!is_ascii(label)) return std::nullopt;
    std::string ace = ascii_lowercase(label);
    const auto decoded = punycode_decode(std::string_view(ace).substr(4));
    if (!decoded || decoded->empty() || is_ascii(*decoded)) return std::nullopt;
    const auto again = label_to_ascii(*decoded);
    if (!again || *again != ace) return std::nullopt;
    return ace;
}

std::optional<std::string> label_to_ascii(std::u32string label) {
    if (starts_with_ace_prefix(label)) return check_ace_label(label);
    if (is_ascii(label)) return ascii_lowercase(label);
    // libidn2's table maps capital sharp s to "ss"; UTS #46 now maps it to the small letter.
    for (char32_t& c : label) {
        if (c == 0x1E9E) c = 0xDF;
    }
    const auto strict = idn2_lookup(label, IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
    if (strict.rc == IDN2_OK) return strict.output;
    if (strict.rc == IDN2_BIDI || strict.rc == IDN2_CONTEXTJ ||
        strict.rc == IDN2_CONTEXTJ_NO_RULE || strict.rc == IDN2_LEADING_COMBINING) {
        return std::nullopt;
    }
    return fallback_label(label);
}

bool is_label_separator(char32_t c) {
    return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
    // An ASCII domain is only lowercased.
    if (is_ascii(domain)) return ascii_lowercase(domain);
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= domain.size(); ++i) {
        if (i < domain.size() && !is_label_separator(domain[i])) continue;
        const auto label = label_to_ascii(std::u32string(domain.substr(start, i - start)));
        if (!label) return std::nullopt;
        out += *label;
        if (i < domain.size()) out += '.';
        start = i + 1;
    }
    return out;
}

}  // namespace base::url_detail
