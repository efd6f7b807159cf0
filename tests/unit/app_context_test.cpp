#include "shell/app_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

TEST(AppContext, CompiledInValues) {
    auto context = shell::app_context({});
    const auto& config = context.config;
    EXPECT_EQ(config.product_name, "Tovrane OS");
    EXPECT_EQ(config.identifier, "os.tovrane.app");
    EXPECT_EQ(config.identifier.size(), 14u);
    EXPECT_EQ(config.content_security_policy.size(), 178u);
    EXPECT_TRUE(config.content_security_policy.starts_with("default-src 'self';"));
    EXPECT_TRUE(config.content_security_policy.ends_with("http://127.0.0.1:*"));
    EXPECT_TRUE(config.windows.empty());
    EXPECT_FALSE(config.tray_icon);
    EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(config.frontend_dist, "../ui");

    ASSERT_EQ(config.plugins.size(), 1u);
    ASSERT_EQ(config.plugins.at("updater").size(), 1u);
    const auto& pubkey = config.plugins.at("updater").at("pubkey");
    ASSERT_TRUE(pubkey.is_string());
    EXPECT_EQ(pubkey.get<std::string>().size(), 152u);

    const auto& package = context.package;
    EXPECT_EQ(package.name, "Tovrane OS");
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 2u);
    EXPECT_EQ(package.version.patch, 0u);
    EXPECT_TRUE(package.version.pre.empty());
    EXPECT_TRUE(package.version.build.empty());
    EXPECT_EQ(package.version.to_string(), "0.2.0");
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description.size(), 69u);
    EXPECT_EQ(package.package_name, "tovrane-os-desktop");

    EXPECT_EQ(context.default_window_icon.size(), 4096u);
}

TEST(AppContext, DefaultIconShowsATileInATransparentMargin) {
    auto icon = shell::app_context({}).default_window_icon;
    auto alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    // The mark is lighter than the dark tile around it.
    auto red = [&](int x, int y) { return icon[(y * 32 + x) * 4]; };
    EXPECT_GT(red(16, 14), 150);
    EXPECT_LT(red(6, 16), 40);
}

TEST(AppContext, ManifestHasAnAllowAndADenyPerCommand) {
    auto manifest = shell::app_manifest();
    ASSERT_EQ(manifest.permissions.size(), 20u);
    std::set<std::string> ids;
    for (const auto& p : manifest.permissions) {
        ids.insert(p.identifier);
        EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << p.identifier;
        const auto& command = p.allow.empty() ? p.deny.front() : p.allow.front();
        std::string name = command;
        std::replace(name.begin(), name.end(), '_', '-');
        EXPECT_EQ(p.identifier, (p.allow.empty() ? "deny-" : "allow-") + name);
    }
    EXPECT_EQ(ids.size(), 20u);
    EXPECT_TRUE(std::is_sorted(manifest.permissions.begin(), manifest.permissions.end(),
                               [](auto& a, auto& b) { return a.identifier < b.identifier; }));
}

TEST(AppContext, StaticCapabilityOpensEightCommandsToTheMainWindow) {
    auto capability = shell::static_capability();
    EXPECT_EQ(capability.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(capability.local);
    EXPECT_TRUE(capability.remote_urls.empty());
    platform::Acl acl(shell::app_manifest());
    ASSERT_TRUE(acl.add(capability));
    std::size_t granted = 0;
    for (auto command : {"choose_data", "choose_place", "notify", "open_log", "open_server",
                         "print_page", "retry", "status", "use_running", "use_server"}) {
        granted += acl.grant_count(command);
    }
    EXPECT_EQ(granted, 8u);
    EXPECT_EQ(acl.grant_count("notify"), 0u);
    EXPECT_EQ(acl.grant_count("print_page"), 0u);
}

}  // namespace
