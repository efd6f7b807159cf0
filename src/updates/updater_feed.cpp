// Reading the update feed. Field errors name the field, in the order a reader meets them:
// version, notes, pub_date, platforms, then url and signature.
#include "updates/updater_feed.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/rfc3339.h"
#include "base/text.h"

namespace updates {
namespace {

using nlohmann::json;

// The version may carry "+", which a query would read as a space.
std::string encode_version(std::string_view version) {
    // Each byte below 0x20, the byte 0x7f and '+' become an uppercase %XX escape; every other
    // byte, spaces and '%' included, is kept as it is. For example, "1.2.0+3" becomes "1.2.0%2B3".
    std::string out;
    for (unsigned char c : version) {
        if (c < 0x20 || c == 0x7f || c == '+') {
            out += fmt::format("%{:02X}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::expected<base::Url, std::string> parse_url_field(const std::string& text,
                                                      std::string_view field) {
    // On failure the message names the field and quotes the rejected text.
    if (auto url = base::parse_url(text)) return *url;
    return std::unexpected(
        fmt::format("invalid value for `{}`: \"{}\" is not a valid URL", field, text));
}

std::string wrong_type(const json& value, std::string_view expected, std::string_view field) {
    // Builds messages such as "invalid type: number, expected a string for `version`" from the
    // JSON value's own type name.
    return fmt::format("invalid type: {}, expected {} for `{}`", value.type_name(), expected,
                       field);
}

// A string field; null and absence are the same.
std::expected<std::optional<std::string>, std::string> optional_string(const json& object,
                                                                       const char* field) {
    auto it = object.find(field);
    if (it == object.end() || it->is_null()) return std::nullopt;
    // A present string is returned even when it is empty; only a non-string value is refused.
    if (!it->is_string()) return std::unexpected(wrong_type(*it, "a string", field));
    return it->get<std::string>();
}

std::expected<PlatformEntry, std::string> parse_platform(const json& entry) {
    if (!entry.is_object()) return std::unexpected(wrong_type(entry, "an object", "platforms"));
    PlatformEntry out;
    // Both keys are checked for presence and type before either is read, so a bad `url` is
    // reported before a bad `signature`.
    for (const char* field : {"url", "signature"}) {
        auto it = entry.find(field);
        if (it == entry.end()) return std::unexpected(fmt::format("missing field `{}`", field));
        if (!it->is_string()) return std::unexpected(wrong_type(*it, "a string", field));
    }
    // Both keys were checked above, so these lookups on the const object always find a string.
    auto url = parse_url_field(entry["url"].get<std::string>(), "url");
    if (!url) return std::unexpected(url.error());
    out.url = std::move(*url);
    out.signature = entry["signature"].get<std::string>();
    return out;
}

}  // namespace

std::expected<base::Url, std::string> feed_url(const base::Url& endpoint,
                                               const FeedValues& values) {
    // Starts from the endpoint's text form, in which a parser may already have percent-encoded the
    // braces of a path placeholder.
    std::string text = endpoint.href();
    // Only the version is escaped; target, arch and bundle_type go into the address unchanged.
    const std::string version = encode_version(values.current_version);
    const std::pair<std::string_view, std::string_view> replacements[] = {
        {"%7B%7Bcurrent_version%7D%7D", version},
        {"%7B%7Btarget%7D%7D", values.target},
        {"%7B%7Barch%7D%7D", values.arch},
        {"%7B%7Bbundle_type%7D%7D", values.bundle_type},
        {"{{current_version}}", version},
        {"{{target}}", values.target},
        {"{{arch}}", values.arch},
        {"{{bundle_type}}", values.bundle_type},
    };
    // The encoded spellings are replaced first, then the plain ones. With target "linux", both
    // "/%7B%7Btarget%7D%7D" and "/{{target}}" end up as "/linux".
    for (const auto& [from, to] : replacements) base::replace_all(text, from, to);
    // The filled text is parsed again, so a value that breaks the address is refused here, quoted
    // in full.
    if (auto url = base::parse_url(text)) return *url;
    return std::unexpected(fmt::format("invalid feed address: \"{}\" is not a valid URL", text));
}

std::expected<Feed, std::string> parse_feed(std::string_view body) {
    // "name" is another spelling of "version", so giving both is a duplicate.
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    // The parser calls this for every event; it acts only on keys of the top-level object (depth
    // 1). It always returns true, so nothing is dropped from the document. Keys outside kFields
    // may repeat freely.
    auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            std::string key = parsed.get<std::string>();
            if (key == "name") key = "version";
            static const std::set<std::string> kFields = {"version",   "notes", "pub_date",
                                                          "platforms", "url",   "signature"};
            // Only the first duplicate is kept. For example, {"version":"1","name":"2"} reports a
            // duplicate `version`.
            if (kFields.contains(key) && !seen.insert(key).second && !duplicate) duplicate = key;
        }
        return true;
    };
    json doc;
    try {
        doc = json::parse(body.begin(), body.end(), watch_keys);
    } catch (const json::exception& e) {
        // Malformed JSON gives the parser's own exception text.
        return std::unexpected(fmt::format("error decoding response body: {}", e.what()));
    }
    // Duplicates are reported before anything else is checked, even before the check that the
    // document is an object.
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    if (!doc.is_object()) return std::unexpected(wrong_type(doc, "an object", "the update feed"));

    Feed feed;
    auto version_it = doc.find("version");
    // Both keys cannot be present here, since that case was refused above as a duplicate.
    if (version_it == doc.end()) version_it = doc.find("name");
    if (version_it == doc.end()) return std::unexpected(std::string("missing field `version`"));
    if (!version_it->is_string()) {
        return std::unexpected(wrong_type(*version_it, "a string", "version"));
    }
    // The view points into doc's own string and stays valid while doc lives.
    std::string_view version_text = version_it->get_ref<const std::string&>();
    auto version = base::parse_version(base::without_v(version_text));
    // A version that does not parse gives parse_version's message unchanged.
    if (!version) return std::unexpected(version.error());
    feed.version = std::move(*version);

    auto notes = optional_string(doc, "notes");
    if (!notes) return std::unexpected(notes.error());
    feed.notes = std::move(*notes);

    auto pub_date = optional_string(doc, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    // The date is only validated; Feed has no field that keeps it.
    if (*pub_date) {
        if (auto date = base::parse_rfc3339(**pub_date); !date) {
            return std::unexpected(fmt::format("invalid value for `pub_date`: {}", date.error()));
        }
    }

    // A null `platforms` counts as absent. An object counts as present even when it is empty,
    // which lifts the need for a top-level url and signature; choose_release then finds no
    // platform.
    if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) return std::unexpected(wrong_type(*it, "an object", "platforms"));
        feed.platforms.emplace();
        for (const auto& [name, entry] : it->items()) {
            auto parsed = parse_platform(entry);
            if (!parsed) return std::unexpected(parsed.error());
            feed.platforms->insert_or_assign(name, std::move(*parsed));
        }
    }

    // The top-level url and signature are still type-checked when `platforms` is given.
    auto url = optional_string(doc, "url");
    if (!url) return std::unexpected(url.error());
    if (*url) {
        auto parsed = parse_url_field(**url, "url");
        if (!parsed) return std::unexpected(parsed.error());
        feed.url = std::move(*parsed);
    }
    auto signature = optional_string(doc, "signature");
    if (!signature) return std::unexpected(signature.error());
    feed.signature = std::move(*signature);

    // The top-level pair is required only when there is no platforms map.
    if (!feed.platforms) {
        if (!feed.url) {
            return std::unexpected(
                std::string("the `url` field was not set on the updater response"));
        }
        if (!feed.signature) {
            return std::unexpected(
                std::string("the `signature` field was not set on the updater response"));
        }
    }
    return feed;
}

std::expected<std::optional<AvailableUpdate>, std::string> choose_release(
    const Feed& feed, const base::Version& current, const std::vector<std::string>& platforms) {
    // Equal versions give no release, just as lower ones do.
    if (!(feed.version > current)) return std::nullopt;
    for (const auto& name : platforms) {
        const base::Url* url = nullptr;
        const std::string* signature = nullptr;
        // With a map, names missing from it are skipped. Without a map, parse_feed guarantees both
        // top-level values, so the first name always matches.
        if (feed.platforms) {
            if (auto it = feed.platforms->find(name); it != feed.platforms->end()) {
                url = &it->second.url;
                signature = &it->second.signature;
            }
        } else if (feed.url && feed.signature) {
            url = &*feed.url;
            signature = &*feed.signature;
        }
        if (url && signature) {
            // Refused here, before an install is offered that could only fail.
            if (url->scheme != "https") return std::unexpected(std::string(kInsecureDownload));
            return AvailableUpdate{feed.version.to_string(), feed.notes, *url, *signature};
        }
    }
    std::string list;
    // For the names linux-x86_64 and linux, the list reads "linux-x86_64", "linux" (each in double
    // quotes). An empty list of names gives "[]".
    for (const auto& name : platforms) list += (list.empty() ? "\"" : ", \"") + name + "\"";
    return std::unexpected(fmt::format(
        "None of the fallback platforms `[{}]` were found in the response `platforms` object",
        list));
}

}  // namespace updates
