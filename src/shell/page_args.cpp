/*
 * Reads text arguments from a page call's JSON and words the error texts the page gets back. find
 * looks up a key, returns an error for a bytes payload and returns null for a missing key.
 * required_text and optional_text then decide how a missing key or a JSON null counts. Every error
 * passes through invalid_args, and type errors describe the value found with unexpected.
 */
#include "shell/page_args.h"

#include <fmt/format.h>

namespace shell {

namespace {

// How a type error names the value found, as the JSON reader words it.
std::string unexpected(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    // Objects and discarded values leave the switch and fall through to the "map" return below.
    switch (value.type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Type::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Type::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        // fmt prints 2.0 as "2", so ".0" is added to give "2.0". An exponent such as "1e+20"
        // becomes "1e20". Texts containing "n", such as "inf" and "nan", are left as they are.
        case Type::number_float: {
            auto text = fmt::format("{}", value.get<double>());
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
            return fmt::format("floating point `{}`", text);
        }
        case Type::string:
            // dump keeps the JSON quotes and escapes, so a string 5 reads as string "5".
            return fmt::format("string {}", value.dump());
        case Type::array:
            return "sequence";
        case Type::binary:
            return "byte array";
        case Type::object:
        case Type::discarded:
            break;
    }
    return "map";
}

// For example, key "url" and command "use_server" give "invalid args `url` for command
// `use_server`: " followed by the reason.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The value under key: nothing when missing, an error for a bytes payload.
std::expected<const nlohmann::json*, std::string> find(const nlohmann::json& args,
                                                       std::string_view command,
                                                       std::string_view key) {
    // A bytes payload is refused for every key, whether or not that key would be required.
    if (args.is_binary()) {
        return std::unexpected(invalid_args(
            command, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                        "payload",
                        command, key)));
    }
    // When args is not an object, such as an array or null, every key counts as missing rather
    // than as an error.
    if (!args.is_object()) return nullptr;
    auto found = args.find(key);
    // The pointer points into args, so it is valid only while args lives.
    return found == args.end() ? nullptr : &*found;
}

std::string type_error(std::string_view command, std::string_view key,
                       const nlohmann::json& value) {
    return invalid_args(command, key,
                        fmt::format("invalid type: {}, expected a string", unexpected(value)));
}

}  // namespace

// A JSON null is not missing here: it gives "invalid type: null, expected a string".
std::expected<std::string, std::string> required_text(const nlohmann::json& args,
                                                      std::string_view command,
                                                      std::string_view key) {
    auto value = find(args, command, key);
    if (!value) return std::unexpected(value.error());
    if (*value == nullptr) {
        return std::unexpected(invalid_args(
            command, key, fmt::format("command {} missing required key {}", command, key)));
    }
    if (!(*value)->is_string()) return std::unexpected(type_error(command, key, **value));
    return (*value)->get<std::string>();
}

// Only null and a missing key give nothing; a value of 5 gives an error naming integer `5`.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& args,
                                                                     std::string_view command,
                                                                     std::string_view key) {
    auto value = find(args, command, key);
    if (!value) return std::unexpected(value.error());
    if (*value == nullptr || (*value)->is_null()) return std::nullopt;
    if (!(*value)->is_string()) return std::unexpected(type_error(command, key, **value));
    return (*value)->get<std::string>();
}

}  // namespace shell
