// Reading a page call's text arguments, with the texts the page sees when one is wrong.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// A key that is missing, or whose value is not a string (null included), is an error.
std::expected<std::string, std::string> required_text(const nlohmann::json& args,
                                                      std::string_view command,
                                                      std::string_view key);
// A missing key or null is nothing; a value that is neither null nor a string is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& args,
                                                                     std::string_view command,
                                                                     std::string_view key);

}  // namespace shell
