// The settings file and every rule that says where things are.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

struct App;

namespace supervisor {

struct Settings {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::uint16_t> port;
    std::optional<std::string> server_url;
    std::optional<std::string> update_url;
    std::optional<std::string> updates;
    bool operator==(const Settings&) const = default;
};

std::filesystem::path settings_path(App& app);
Settings load_settings(const std::filesystem::path& path);  // never fails: all absent instead
// The error is the text shown to the user ("... (os error N)").
std::expected<void, std::string> save_settings(const Settings& settings,
                                               const std::filesystem::path& path);
// Loads the settings, applies change and saves them, with no other save in between, so that
// two changes at once each keep the other's field.
std::expected<void, std::string> change_settings(const std::filesystem::path& path,
                                                 const std::function<void(Settings&)>& change);

std::expected<std::string, std::string> normalize_server_address(std::string_view text);
std::optional<std::string> server_address(App& app);
// The settings' data folder as stored, else TOVRANE_DATA unless it is empty, else none.
std::optional<std::filesystem::path> data_dir_override(App& app);
std::filesystem::path default_data_dir(App& app);
std::filesystem::path log_path(App& app);

}  // namespace supervisor
