/*
 * Turns what the app and its updater helper send each other into JSON text and back.
 * encode_request and parse_request carry a HelperRequest, encode_answer and the two parse_*_answer
 * functions carry a check or install result, and encode_header with parse_header carry the
 * privileged install's one-line header. Every reader parses strictly, then requires an object with
 * exactly the expected keys through has_exactly, reads each field with text or millis, and refuses
 * the whole message on any mismatch. A refusal carries a fixed message and never the offending
 * text; an answer of the form {"error": text} is the one exception, and its text is passed through
 * as the error.
 */
#include "updates/helper_protocol.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "base/strict_json.h"

namespace updates {
namespace {

using nlohmann::json;

// Indent -1 gives compact one-line output, and ensure_ascii false keeps non-ASCII as is. With the
// replace handler, an invalid UTF-8 sequence becomes U+FFFD instead of making dump throw.
std::string dump(const json& value) {
    // Error texts may quote bytes that are not UTF-8 (archive names): they are replaced.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An object with exactly these keys.
bool has_exactly(const json& value, std::initializer_list<const char*> keys) {
    // Because the sizes are compared first, the loop only has to find each listed key: an equal
    // count with every listed key present leaves no room for extra keys. This holds as long as the
    // list itself has no repeats. A non-object such as null or an array always fails.
    if (!value.is_object() || value.size() != keys.size()) return false;
    for (const char* key : keys) {
        if (!value.contains(key)) return false;
    }
    return true;
}

// Every caller runs has_exactly first, so the key is present and at() does not throw. A key that
// is present but not a string gives nullopt.
std::optional<std::string> text(const json& object, const char* key) {
    const auto& value = object.at(key);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::chrono::milliseconds> millis(const json& object, const char* key) {
    // The 2^40 ceiling, about 35 years in milliseconds, keeps the value well inside
    // milliseconds::rep, which the standard makes at least 45 signed bits. This is what makes the
    // cast below lossless. Any value json_unsigned rejects makes the field unreadable.
    auto value = base::json_unsigned(object.at(key), std::uint64_t{1} << 40);
    if (!value) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*value));
}

// Absent notes are written as JSON null rather than left out, so the four-key check in
// parse_update also passes for an update without notes.
json update_json(const AvailableUpdate& update) {
    return {{"version", update.version},
            {"notes", update.notes ? json(*update.notes) : json(nullptr)},
            {"url", update.url.href()},
            {"signature", update.signature}};
}

// Mirror of update_json: three fields must be strings and the url must parse. Notes must be a
// string or null; notes of any other type refuse the whole update rather than being dropped.
std::optional<AvailableUpdate> parse_update(const json& value) {
    if (!has_exactly(value, {"version", "notes", "url", "signature"})) return std::nullopt;
    auto version = text(value, "version");
    auto url_text = text(value, "url");
    auto signature = text(value, "signature");
    if (!version || !url_text || !signature) return std::nullopt;
    auto url = base::parse_url(*url_text);
    if (!url) return std::nullopt;
    AvailableUpdate update{*version, std::nullopt, *url, *signature};
    if (const auto& notes = value.at("notes"); notes.is_string()) {
        update.notes = notes.get<std::string>();
    } else if (!notes.is_null()) {
        return std::nullopt;
    }
    return update;
}

// {"error": text} of either answer.
std::optional<std::string> error_of(const json& answer) {
    // An answer counts as an error only when "error" is its sole key and holds a string. Something
    // like {"error": 5} gives nullopt here and then fails the caller's own shape check as
    // unreadable.
    if (!has_exactly(answer, {"error"})) return std::nullopt;
    return text(answer, "error");
}

}  // namespace

// The install-only keys are added only for install, so the output matches one of the two exact key
// sets that parse_request accepts. An install request without an update is still encoded, with
// "update" set to null, and parse_request then refuses it.
std::string encode_request(const HelperRequest& request) {
    json out = {{"pubkey", request.pubkey},
                {"current_version", request.current_version.to_string()},
                {"endpoint", request.endpoint},
                {"feed_timeout_ms", request.feed_timeout.count()}};
    if (request.command == HelperCommand::check) {
        out["command"] = "check";
    } else {
        out["command"] = "install";
        out["update"] = request.update ? update_json(*request.update) : json(nullptr);
        out["low_speed_bytes"] = request.download.low_speed_bytes;
        out["low_speed_ms"] = request.download.low_speed_time.count();
        out["install_time_ms"] = request.install_time.count();
    }
    return dump(out);
}

std::expected<HelperRequest, std::string> parse_request(std::string_view text_in) {
    const std::string refused = "the updater helper's request could not be read";
    auto doc = base::parse_strict_json(text_in);
    // This is checked before at("command") so that at() cannot throw on a missing key. A command
    // that is not a string compares unequal to both names below and is refused.
    if (!doc || !doc->is_object() || !doc->contains("command")) return std::unexpected(refused);
    HelperRequest request;
    const json& command = doc->at("command");
    if (command == "check" && has_exactly(*doc, {"command", "pubkey", "current_version", "endpoint",
                                                 "feed_timeout_ms"})) {
        request.command = HelperCommand::check;
    } else if (command == "install" &&
               has_exactly(*doc,
                           {"command", "pubkey", "current_version", "endpoint", "feed_timeout_ms",
                            "update", "low_speed_bytes", "low_speed_ms", "install_time_ms"})) {
        request.command = HelperCommand::install;
        request.update = parse_update(doc->at("update"));
        // The same 2^40 ceiling as millis; a zero is refused below.
        auto bytes = base::json_unsigned(doc->at("low_speed_bytes"), std::uint64_t{1} << 40);
        auto low_speed = millis(*doc, "low_speed_ms");
        auto install_time = millis(*doc, "install_time_ms");
        // Without a low-speed limit a download that stalls would never end.
        if (!request.update || !bytes || *bytes == 0 || !low_speed || low_speed->count() == 0 ||
            !install_time) {
            return std::unexpected(refused);
        }
        // DownloadLimits is filled in field order: bytes a second, then the time.
        request.download = {*bytes, *low_speed};
        request.install_time = *install_time;
    } else {
        return std::unexpected(refused);
    }
    // The fields both commands share are read after the branch, so check and install validate them
    // the same way. No scheme check is made on endpoint here.
    auto pubkey = text(*doc, "pubkey");
    auto version = text(*doc, "current_version");
    auto endpoint = text(*doc, "endpoint");
    auto timeout = millis(*doc, "feed_timeout_ms");
    if (!pubkey || !version || !endpoint || !timeout) return std::unexpected(refused);
    request.endpoint = *endpoint;
    request.feed_timeout = *timeout;
    // current_version must be a string and must also parse as a version; otherwise the request is
    // refused.
    auto parsed = base::parse_version(*version);
    if (!parsed) return std::unexpected(refused);
    request.pubkey = *pubkey;
    request.current_version = *parsed;
    return request;
}

std::string encode_error(const std::string& error) {
    return dump(json{{"error", error}});
}

std::string encode_answer(const CheckResult& result) {
    // A failure becomes {"error": text}. Success with no release becomes {"release": null}, which
    // parse_check_answer turns back into an empty optional.
    if (!result) return encode_error(result.error());
    return dump(json{{"release", *result ? update_json(**result) : json(nullptr)}});
}

std::string encode_answer(const InstallResult& result) {
    if (!result) return encode_error(result.error());
    // {"installed": true} is the only success shape that parse_install_answer accepts.
    return dump(json{{"installed", true}});
}

CheckResult parse_check_answer(std::string_view text_in) {
    auto doc = base::parse_strict_json(text_in);
    if (!doc) return std::unexpected(std::string(kUnreadableAnswer));
    // The error form is tried before the regular shape, so the helper's own error text reaches the
    // caller unchanged.
    if (auto error = error_of(*doc)) return std::unexpected(*error);
    if (!has_exactly(*doc, {"release"})) return std::unexpected(std::string(kUnreadableAnswer));
    const json& release = doc->at("release");
    // A null release means nothing newer. A release object that does not parse is an error, not
    // "no update".
    if (release.is_null()) return std::nullopt;
    auto update = parse_update(release);
    if (!update) return std::unexpected(std::string(kUnreadableAnswer));
    return update;
}

InstallResult parse_install_answer(std::string_view text_in) {
    auto doc = base::parse_strict_json(text_in);
    if (!doc) return std::unexpected(std::string(kUnreadableAnswer));
    if (auto error = error_of(*doc)) return std::unexpected(*error);
    // The value is compared with JSON true, so 1 or "true" is refused.
    if (!has_exactly(*doc, {"installed"}) || doc->at("installed") != true) {
        return std::unexpected(std::string(kUnreadableAnswer));
    }
    return {};
}

std::string encode_header(const ArchiveHeader& header) {
    // A compact dump escapes any newline inside a string, so the appended "\n" is the only newline
    // and marks where the archive bytes begin.
    return dump(json{{"version", header.version}, {"signature", header.signature}}) + "\n";
}

std::expected<ArchiveHeader, std::string> parse_header(std::string_view line) {
    auto doc = base::parse_strict_json(line);
    if (doc && has_exactly(*doc, {"version", "signature"})) {
        auto version = text(*doc, "version");
        auto signature = text(*doc, "signature");
        if (version && signature) return ArchiveHeader{*version, *signature};
    }
    // Every kind of failure gives the same kUnreadableInput text.
    return std::unexpected(std::string(kUnreadableInput));
}

}  // namespace updates
