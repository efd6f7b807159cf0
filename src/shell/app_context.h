// The compiled-in configuration the window shell is built with. Nothing of it is read from a
// file and nothing of it changes while the program runs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "platform/acl.h"
#include "platform/assets.h"
#include "platform/shell.h"
#include "platform/shell_config.h"

namespace shell {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src ipc: http://ipc.localhost https: http://localhost:* "
    "http://127.0.0.1:*";

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;
    std::vector<platform::WindowOptions> windows;
    std::optional<platform::TrayIcon> tray_icon;
    std::vector<std::string> bundle_icons;
    std::string frontend_dist;
    nlohmann::json plugins = nlohmann::json::object();
};

struct PackageInfo {
    std::string name;
    base::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    // 32 x 32 straight RGBA, rows from the top.
    std::span<const std::uint8_t> default_window_icon;
    platform::Manifest manifest;
    platform::Capability static_capability;
    platform::AssetTable assets;
};

// The program's own permissions: allow-<command> and deny-<command> for each page command.
platform::Manifest app_manifest();
// Opens the start page's eight commands to the app's own pages in the main window.
platform::Capability static_capability();

AppContext app_context(platform::AssetTable assets);

// What the window shell is built with, taken from the context.
platform::ShellConfig shell_config(const AppContext& context);

}  // namespace shell
