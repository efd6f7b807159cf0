#include <gtest/gtest.h>

#include "app.h"
#include "supervisor/server_stop.h"
#include "support/fake_shell.h"

namespace {

using supervisor::allow_server;

class AllowServerTest : public testing::Test {
  protected:
    supervisor::ServerStatus status() { return supervisor::app_state(app).status.get(); }
    std::vector<std::string> identifiers() {
        std::vector<std::string> ids;
        for (const auto& capability : shell.capabilities()) ids.push_back(capability.identifier);
        return ids;
    }

    fake::FakeShell shell;
    App app{shell};
    std::shared_ptr<fake::FakeWindow> main = shell.add_window("main");
};

TEST_F(AllowServerTest, TheCapabilityRecord) {
    allow_server(app, "http://127.0.0.1:8123/");
    auto capabilities = shell.capabilities();
    ASSERT_EQ(capabilities.size(), 1u);
    const auto& capability = capabilities[0];
    EXPECT_EQ(capability.identifier, "server-http---127-0-0-1-8123");
    EXPECT_EQ(capability.description, "");
    EXPECT_EQ(capability.remote_urls, std::vector<std::string>{"http://127.0.0.1:8123/*"});
    EXPECT_TRUE(capability.local);
    EXPECT_EQ(capability.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(capability.webviews.empty());
    EXPECT_EQ(capability.permissions,
              (std::vector<std::string>{"allow-print-page", "allow-notify"}));
    EXPECT_EQ(supervisor::app_state(app).allowed.get(), "http://127.0.0.1:8123");
}

TEST_F(AllowServerTest, KeysAreTheAddressWithoutTrailingSlashesUnparsed) {
    struct Case {
        std::string address, identifier, pattern;
    };
    const std::vector<Case> cases = {
        {"https://team.example.com///", "server-https---team-example-com",
         "https://team.example.com/*"},
        {"HTTP://LOCALHOST:8100", "server-HTTP---LOCALHOST-8100", "HTTP://LOCALHOST:8100/*"},
        {"http://[::1]:9000/", "server-http---[--1]-9000", "http://[::1]:9000/*"},
    };
    for (const auto& c : cases) {
        allow_server(app, c.address);
        EXPECT_EQ(shell.capabilities().back().identifier, c.identifier);
        EXPECT_EQ(shell.capabilities().back().remote_urls, std::vector<std::string>{c.pattern});
        EXPECT_EQ(std::get<supervisor::Ready>(status()).url, c.address);
    }
}

TEST_F(AllowServerTest, TheSameKeyTwiceAddsOneCapabilityAndSetsReadyTwice) {
    allow_server(app, "http://127.0.0.1:8123/");
    EXPECT_EQ(std::get<supervisor::Ready>(status()).url, "http://127.0.0.1:8123/");
    allow_server(app, "http://127.0.0.1:8123");
    EXPECT_EQ(identifiers(), std::vector<std::string>{"server-http---127-0-0-1-8123"});
    EXPECT_EQ(std::get<supervisor::Ready>(status()).url, "http://127.0.0.1:8123");
    EXPECT_EQ(main->navigations(),
              (std::vector<std::string>{"http://127.0.0.1:8123/", "http://127.0.0.1:8123"}));
}

TEST_F(AllowServerTest, KeysABAAddThreeCapabilities) {
    allow_server(app, "http://127.0.0.1:8123/");
    allow_server(app, "https://team.example.com/");
    allow_server(app, "http://127.0.0.1:8123/");
    EXPECT_EQ(identifiers(), (std::vector<std::string>{"server-http---127-0-0-1-8123",
                                                       "server-https---team-example-com",
                                                       "server-http---127-0-0-1-8123"}));
}

TEST_F(AllowServerTest, ARefusalIsOneLineOnStandardErrorAndTheAttachGoesOn) {
    shell.refuse_capabilities("capability already exists");
    testing::internal::CaptureStderr();
    allow_server(app, "http://127.0.0.1:8123/");
    allow_server(app, "http://127.0.0.1:8123/");  // remembered even though refused
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "couldn't allow printing and notifications: capability already exists\n");
    EXPECT_EQ(shell.capabilities().size(), 1u);
    EXPECT_EQ(std::get<supervisor::Ready>(status()).url, "http://127.0.0.1:8123/");
    EXPECT_EQ(main->url(), "http://127.0.0.1:8123/");
}

TEST_F(AllowServerTest, AnAddressThatDoesNotParseLeavesTheWindowWhereItWas) {
    shell.refuse_capabilities("bad pattern");
    testing::internal::CaptureStderr();
    allow_server(app, "not a url/");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "couldn't allow printing and notifications: bad pattern\n");
    EXPECT_EQ(shell.capabilities().at(0).identifier, "server-not a url");
    EXPECT_EQ(std::get<supervisor::Ready>(status()).url, "not a url/");
    EXPECT_TRUE(main->navigations().empty());
}

TEST_F(AllowServerTest, WithoutAMainWindowTheStatusStillBecomesReady) {
    shell.remove_window("main");
    allow_server(app, "http://127.0.0.1:8123/");
    EXPECT_EQ(std::get<supervisor::Ready>(status()).url, "http://127.0.0.1:8123/");
    EXPECT_EQ(shell.capabilities().size(), 1u);
}

TEST_F(AllowServerTest, ANavigationErrorIsIgnored) {
    main->fail_with("window gone");
    allow_server(app, "http://127.0.0.1:8123/");
    EXPECT_EQ(std::get<supervisor::Ready>(status()).url, "http://127.0.0.1:8123/");
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"http://127.0.0.1:8123/"});
}

}  // namespace
