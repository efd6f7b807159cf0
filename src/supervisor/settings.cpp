/*
 * Reads and writes the settings file as JSON and works out the folders the program uses. Text is
 * parsed strictly into Settings, either as an object keyed by field name or as an array of values
 * in kFields order; one value of the wrong kind rejects the whole text, and load_settings then
 * gives every field absent. A save formats the settings as an object, writes a temporary file
 * beside the target and renames it into place, all while holding an exclusive flock on the
 * containing folder. change_settings loads, changes and writes under that same lock. The folder
 * rules fall back to "." or "/tmp" when the shell gives no folder.
 */
#include "supervisor/settings.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>

#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/os_error.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace supervisor {

namespace {

using nlohmann::json;

// This order is the array form's order and the index set_field dispatches on: 0 data_dir, 1 port,
// 2 to 4 the three texts; format_settings reaches entries 2 to 4 by offset.
constexpr std::string_view kFields[] = {"data_dir", "port", "server_url", "update_url", "updates"};

// Fills the field at index from a JSON value; false when the value has the wrong kind.
bool set_field(Settings& s, std::size_t index, const json& value) {
    // A null leaves the field absent, so {"port": null} reads the same as no port at all.
    if (value.is_null()) return true;
    if (index == 1) {
        // Whatever json_unsigned refuses under the bound 65535 rejects the whole text, so a port
        // is never silently truncated to 16 bits.
        auto port = base::json_unsigned(value, 65535);
        if (!port) return false;
        s.port = static_cast<std::uint16_t>(*port);
        return true;
    }
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    switch (index) {
        case 0:
            s.data_dir = std::filesystem::path(text);
            break;
        case 2:
            s.server_url = text;
            break;
        case 3:
            s.update_url = text;
            break;
        // Index 4, updates, lands here; the callers pass no index above 4.
        default:
            s.updates = text;
            break;
    }
    return true;
}

std::optional<Settings> parse_settings(std::string_view text) {
    auto root =
        base::parse_strict_json(text, {kFields[0], kFields[1], kFields[2], kFields[3], kFields[4]});
    if (!root) return std::nullopt;
    Settings s;
    if (root->is_object()) {
        for (std::size_t i = 0; i < std::size(kFields); ++i) {
            auto it = root->find(std::string(kFields[i]));
            if (it != root->end() && !set_field(s, i, *it)) return std::nullopt;
        }
        return s;
    }
    if (root->is_array()) {
        // Positional form: data_dir and port must both be present, and trailing fields may be left
        // off. For example ["/d", 8080] sets those two, while ["/d"] and a six-entry array are
        // rejected.
        if (root->size() < 2 || root->size() > std::size(kFields)) return std::nullopt;
        for (std::size_t i = 0; i < root->size(); ++i)
            if (!set_field(s, i, (*root)[i])) return std::nullopt;
        return s;
    }
    // Any other root, such as a bare number or string, is rejected.
    return std::nullopt;
}

std::expected<std::string, std::string> format_settings(const Settings& s) {
    std::vector<std::pair<std::string_view, std::string>> lines;
    // JSON text is Unicode: a value that is not cannot be written faithfully.
    auto text_value = [](const std::string& text) -> std::optional<std::string> {
        if (!base::valid_utf8(text)) return std::nullopt;
        std::string out;
        base::append_json_string(out, text);
        return out;
    };
    // data_dir and port are always written, as null when absent, while absent texts are left out;
    // either way they read back as absent.
    if (!s.data_dir) {
        lines.emplace_back("data_dir", "null");
    } else if (auto v = text_value(s.data_dir->native())) {
        lines.emplace_back("data_dir", *v);
    } else {
        return std::unexpected("path contains invalid UTF-8 characters");
    }
    lines.emplace_back("port", s.port ? std::to_string(*s.port) : "null");
    const std::optional<std::string>* texts[] = {&s.server_url, &s.update_url, &s.updates};
    // Entry i of texts pairs with kFields[i + 2], so each name matches its text.
    for (std::size_t i = 0; i < 3; ++i) {
        if (!*texts[i]) continue;
        auto v = text_value(**texts[i]);
        if (!v) return std::unexpected("text contains invalid UTF-8 characters");
        lines.emplace_back(kFields[i + 2], *v);
    }
    std::string out = "{\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A comma follows every entry but the last; two entries give {\n  "data_dir": null,\n
        // "port": 8080\n}.
        out += fmt::format("  \"{}\": {}{}\n", lines[i].first, lines[i].second,
                           i + 1 < lines.size() ? "," : "");
    }
    out += "}";
    return out;
}

std::optional<std::filesystem::path> folder(App& app, platform::Folder which) {
    return app.shell.folder(which);
}

}  // namespace

std::filesystem::path settings_path(App& app) {
    // Without a config folder this is ./settings.json, relative to the working folder.
    return folder(app, platform::Folder::config).value_or(".") / "settings.json";
}

Settings load_settings(const std::filesystem::path& path) {
    auto text = base::read_optional_file(path);
    // A missing file gives all fields absent, and so does text that fails to parse.
    if (!text) return {};
    return parse_settings(*text).value_or(Settings{});
}

namespace {

// Saves take turns on the settings folder's lock: two at once would share the one temporary
// file, and one could rename the other's half-written file into place. Where the file system has
// no such lock, the save goes ahead without it. The folder is made first.
std::expected<base::UniqueFd, std::string> lock_folder(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto made = base::create_dir_all(path.parent_path()); !made) {
            return std::unexpected(made.error());
        }
    }
    // A path with no parent, such as "settings.json", locks the working folder.
    base::UniqueFd folder(::open(path.has_parent_path() ? path.parent_path().c_str() : ".",
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The lock is retried only when a signal interrupts it. It lasts as long as the returned
    // descriptor stays open, which is until the caller's `lock` is destroyed.
    while (folder.get() >= 0 && ::flock(folder.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    return folder;
}

// Under the folder's lock.
std::expected<void, std::string> write_settings(const Settings& settings,
                                                const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    // "settings.json" becomes "settings.json.tmp", beside the target.
    temporary.replace_extension("json.tmp");
    auto bytes = format_settings(settings);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto written = base::write_new_file(temporary, *bytes); !written) return written;
    if (auto bad = base::unusable_path(path)) return std::unexpected(*bad);
    // rename swaps the file in one step, so a reader sees either the old file or the new one
    // whole.
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        return std::unexpected(base::last_os_error());
    return {};
}

}  // namespace

std::expected<void, std::string> save_settings(const Settings& settings,
                                               const std::filesystem::path& path) {
    // `lock` stays alive until this function returns, which is after the rename.
    auto lock = lock_folder(path);
    if (!lock) return std::unexpected(lock.error());
    return write_settings(settings, path);
}

std::expected<void, std::string> change_settings(const std::filesystem::path& path,
                                                 const std::function<void(Settings&)>& change) {
    auto lock = lock_folder(path);
    if (!lock) return std::unexpected(lock.error());
    // The load happens inside the lock, so no other save can land between reading and writing and
    // be lost.
    auto settings = load_settings(path);
    change(settings);
    return write_settings(settings, path);
}

std::optional<std::filesystem::path> data_dir_override(App& app) {
    // A data folder stored in the settings wins over TOVRANE_DATA.
    if (auto dir = load_settings(settings_path(app)).data_dir) return dir;
    // An empty value counts as unset: as a folder it would be the working folder, wherever that
    // happens to be.
    if (const char* value = std::getenv("TOVRANE_DATA"); value != nullptr && *value != '\0') {
        return std::filesystem::path(value);
    }
    return std::nullopt;
}

std::filesystem::path default_data_dir(App& app) {
    return folder(app, platform::Folder::data).value_or(".") / "data";
}

std::filesystem::path log_path(App& app) {
    auto dir = folder(app, platform::Folder::log);
    // The log folder comes first, then the temporary folder.
    if (!dir) dir = folder(app, platform::Folder::temp);
    // The shell always knows a temporary folder; /tmp stands in should it not.
    return dir.value_or("/tmp") / "server.log";
}

}  // namespace supervisor
