/*
 * Builds the program's fixed configuration as an AppContext and derives from it the
 * platform-facing ShellConfig. app_context fills the program settings and package details, then
 * attaches the window icon, the permission manifest from app_manifest, the capability from
 * static_capability and the page assets passed in. shell_config only reads a finished context, so
 * it must be called after app_context has built one.
 */
#include "shell/app_context.h"

#include <algorithm>

#include "shell/window_icon.h"

namespace shell {

namespace {

// Each entry gets exactly one allow and one deny permission in app_manifest, so adding a page
// command here also adds its two permissions.
constexpr std::string_view kCommands[] = {"choose_data", "choose_place", "notify", "open_log",
                                          "open_server", "print_page",   "retry",  "status",
                                          "use_running", "use_server"};

// Only underscores are changed, for example "use_running" becomes "use-running".
std::string permission_name(std::string_view command) {
    std::string name(command);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

}  // namespace

// All allow entries come first and all deny entries after, so the ten commands give twenty
// permissions, for example {"allow-open-log", {"open_log"}, {}} and {"deny-open-log", {},
// {"open_log"}}.
platform::Manifest app_manifest() {
    platform::Manifest manifest;
    for (auto command : kCommands) {
        manifest.permissions.push_back(
            {"allow-" + permission_name(command), {std::string(command)}, {}});
    }
    for (auto command : kCommands) {
        manifest.permissions.push_back(
            {"deny-" + permission_name(command), {}, {std::string(command)}});
    }
    return manifest;
}

// Of the ten commands, notify and print_page have no allow entry here; the other eight are granted
// alongside the listed core defaults.
platform::Capability static_capability() {
    platform::Capability capability;
    capability.identifier = "default";
    capability.description = "The start page's commands in the main window";
    capability.local = true;
    capability.windows = {"main"};
    capability.permissions = {"allow-choose-data",  "allow-choose-place",
                              "allow-open-log",     "allow-open-server",
                              "allow-retry",        "allow-status",
                              "allow-use-running",  "allow-use-server",
                              "core:app:default",   "core:event:default",
                              "core:image:default", "core:menu:default",
                              "core:path:default",  "core:resources:default",
                              "core:tray:default",  "core:webview:default",
                              "core:window:default"};
    return capability;
}

// The asset table is taken by value and moved into the context, so the caller's copy is given up.
AppContext app_context(platform::AssetTable assets) {
    AppContext context;
    auto& config = context.config;
    config.product_name = "Tovrane OS";
    config.version = TOVRANE_VERSION;
    config.identifier = "os.tovrane.app";
    config.content_security_policy = std::string(kContentSecurityPolicy);
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};
    config.frontend_dist = "../ui";
    config.plugins = {{"updater", {{"pubkey", UPDATER_PUBKEY}}}};

    auto& package = context.package;
    package.name = config.product_name;
    // The build checks that the version is a semantic version.
    package.version = base::parse_version(config.version).value();
    package.description = "Tovrane OS for the desktop: the app in a window, the server beside it";
    package.package_name = "tovrane-os-desktop";

    context.default_window_icon = kDefaultWindowIcon;
    context.manifest = app_manifest();
    context.static_capability = static_capability();
    context.assets = std::move(assets);
    return context;
}

// The context is const, so every field, including the manifest, capability and assets, is copied
// into the returned config rather than moved.
platform::ShellConfig shell_config(const AppContext& context) {
    return {
        .identifier = context.config.identifier,
        .product_name = context.config.product_name,
        .content_security_policy = context.config.content_security_policy,
        .default_window_icon = context.default_window_icon,
        .manifest = context.manifest,
        .static_capability = context.static_capability,
        .assets = context.assets,
    };
}

}  // namespace shell
