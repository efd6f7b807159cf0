// JSON reading stricter than a DOM parse: the whole text must be valid UTF-8 holding one value
// and nothing after it but JSON white space (no byte-order mark), and repeated keys are errors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace base {

// Any key repeated in any object makes the text invalid.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// Only the named keys of the root object must not repeat; any other repeated key is let through
// (its last value stays), as a reader that skips unknown keys never looks at them.
std::optional<nlohmann::json> parse_strict_json(std::string_view text,
                                                std::initializer_list<std::string_view> fields);

// A JSON integer written without fraction or exponent, from 0 to max; nothing otherwise.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value, std::uint64_t max);

}  // namespace base
