#include "platform/acl.h"

#include <gtest/gtest.h>

#include "shell/app_context.h"

namespace {

constexpr const char* kStartPage = "tovrane://app.invalid/index.html";
constexpr const char* kServer = "http://127.0.0.1:8100";

platform::Capability server_capability(const std::string& address) {
    platform::Capability capability;
    capability.identifier = "server";
    capability.remote_urls = {address + "/*"};
    capability.local = true;
    capability.windows = {"main"};
    capability.permissions = {"allow-notify", "allow-print-page"};
    return capability;
}

platform::Result check(const platform::Acl& acl, const std::string& command,
                       const std::string& window, const std::string& page) {
    auto url = base::parse_url(page);
    EXPECT_TRUE(url) << page;
    return acl.check(command, window, *url);
}

struct Case {
    std::string command, window, page;
    bool before_grant, after_grant;
};

TEST(Acl, TableBeforeAndAfterTheServerGrant) {
    std::vector<Case> cases;
    for (auto command : {"status", "use_server", "use_running", "open_server", "choose_data",
                         "choose_place", "retry", "open_log"}) {
        cases.push_back({command, "main", kStartPage, true, true});
        // A server page never gets the start page's commands.
        cases.push_back({command, "main", std::string(kServer) + "/", false, false});
    }
    for (auto command : {"notify", "print_page"}) {
        cases.push_back({command, "main", kStartPage, false, true});
        cases.push_back({command, "main", std::string(kServer) + "/today#/x?y", false, true});
        cases.push_back({command, "main", "http://127.0.0.1:8101/", false, false});
        cases.push_back({command, "main", "https://127.0.0.1:8100/", false, false});
        cases.push_back({command, "main", "http://localhost:8100/", false, false});
        cases.push_back({command, "main", "http://127.0.0.1.nip.io:8100/", false, false});
        cases.push_back({command, "main", "http://user@127.0.0.1:8100/", false, false});
        cases.push_back({command, "main", "http://127.0.0.1:8100@evil.example/", false, false});
        cases.push_back({command, "main", "tovrane://other.invalid/index.html", false, false});
        cases.push_back({command, "settings", kStartPage, false, false});
        cases.push_back({command, "Main", std::string(kServer) + "/", false, false});
    }
    for (auto command :
         {"frobnicate", "plugin:dialog|message", "plugin:notification|notify", "Status", ""}) {
        cases.push_back({command, "main", kStartPage, false, false});
    }
    cases.push_back({"status", "main2", kStartPage, false, false});

    platform::Acl acl(shell::app_manifest());
    ASSERT_TRUE(acl.add(shell::static_capability()));
    auto run = [&](bool granted) {
        for (const auto& c : cases) {
            auto result = check(acl, c.command, c.window, c.page);
            bool expected = granted ? c.after_grant : c.before_grant;
            EXPECT_EQ(result.has_value(), expected)
                << c.command << " from " << c.page << " in " << c.window << " granted " << granted;
            if (!result) {
                EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
            }
        }
    };
    run(false);
    ASSERT_TRUE(acl.add(server_capability(kServer)));
    run(true);
}

TEST(Acl, LookAlikeHostsOfALocalhostGrant) {
    platform::Acl acl(shell::app_manifest());
    ASSERT_TRUE(acl.add(server_capability("http://localhost:8100")));
    EXPECT_TRUE(check(acl, "notify", "main", "http://localhost:8100/a"));
    EXPECT_TRUE(check(acl, "notify", "main", "http://LOCALHOST:8100/a"));
    for (auto page : {"http://localhost.evil.com:8100/", "http://evil.com/localhost:8100/",
                      "http://user@localhost:8100/", "http://127.0.0.1:8100/"}) {
        EXPECT_FALSE(check(acl, "notify", "main", page)) << page;
    }
}

TEST(Acl, DefaultPortStandsInForNone) {
    platform::Acl acl(shell::app_manifest());
    ASSERT_TRUE(acl.add(server_capability("https://team.example")));
    EXPECT_TRUE(check(acl, "print_page", "main", "https://team.example:443/x"));
    EXPECT_FALSE(check(acl, "print_page", "main", "http://team.example/x"));
    EXPECT_FALSE(check(acl, "print_page", "main", "https://team.example.evil/x"));
}

TEST(Acl, SameGrantTwiceAddsNothingAndAddressesAccumulate) {
    platform::Acl acl(shell::app_manifest());
    ASSERT_TRUE(acl.add(server_capability(kServer)));
    auto count = acl.grant_count("notify");
    ASSERT_TRUE(acl.add(server_capability(kServer)));
    EXPECT_EQ(acl.grant_count("notify"), count);
    ASSERT_TRUE(acl.add(server_capability("http://127.0.0.1:8200")));
    EXPECT_TRUE(check(acl, "notify", "main", std::string(kServer) + "/"));
    EXPECT_TRUE(check(acl, "notify", "main", "http://127.0.0.1:8200/"));
}

TEST(Acl, RefusedCapabilitiesLeaveTheGrantsAsTheyWere) {
    platform::Acl acl(shell::app_manifest());
    for (auto pattern : {"http://127.0.0.1:8100/path/*", "http://127.0.0.1:8100", "ftp://h/*",
                         "http://*.example/*", "http://u@h/*", "not a url/*"}) {
        auto capability = server_capability("");
        capability.remote_urls = {pattern};
        EXPECT_FALSE(acl.add(capability)) << pattern;
    }
    auto unknown = server_capability(kServer);
    unknown.permissions.push_back("allow-frobnicate");
    auto refused = acl.add(unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission allow-frobnicate not found");
    EXPECT_EQ(acl.grant_count("notify"), 0u);
}

TEST(Acl, DenyWinsOverAllow) {
    platform::Acl acl(shell::app_manifest());
    ASSERT_TRUE(acl.add(shell::static_capability()));
    platform::Capability deny;
    deny.windows = {"main"};
    deny.permissions = {"deny-status"};
    ASSERT_TRUE(acl.add(deny));
    EXPECT_FALSE(check(acl, "status", "main", kStartPage));
    EXPECT_TRUE(check(acl, "retry", "main", kStartPage));
}

TEST(Acl, WindowPatternsAreGlobs) {
    platform::Acl acl(shell::app_manifest());
    auto capability = shell::static_capability();
    capability.windows = {"pane-*"};
    ASSERT_TRUE(acl.add(capability));
    EXPECT_TRUE(check(acl, "status", "pane-1", kStartPage));
    EXPECT_FALSE(check(acl, "status", "main", kStartPage));
}

}  // namespace
