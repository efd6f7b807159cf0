/*
 * Drives the shell's navigation, new-window, page-load and window-event handlers against a
 * FakeShell, then checks what they allowed and what they handed to the outside opener. Navigation
 * is table-driven: each Case fixes a server status and a URL, then expects an allow/refuse result
 * and whether exactly that URL was opened outside. The statuses set before the server is ready
 * each get the same added cases, so the app page and local schemes stay usable while every http(s)
 * target is sent outside. The other tests check call order on fake windows through their recorded
 * call logs.
 */
#include "shell/web_policies.h"

#include <gtest/gtest.h>

#include "app.h"
#include "support/fake_shell.h"

namespace {

using namespace supervisor;

// opened_outside means the fake recorded exactly this URL's href; when false, nothing may be
// recorded, not even a refusal.
struct Case {
    const char* name;
    ServerStatus status;
    std::string url;
    bool allowed;
    bool opened_outside;
};

TEST(Navigation, FollowsTheStatusAndOrigins) {
    // Every status that is not Ready; each gets the same before-ready cases added below.
    const ServerStatus before_ready[] = {Starting{"/d"}, NeedsData{"/d", "tovrane.example"},
                                         Remote{"https://team.example"}, Failed{"no", "/d"}};
    const Ready local{"http://127.0.0.1:8100/"};
    const Ready hosted{"https://team.example"};
    std::vector<Case> cases = {
        {"same origin, other path", local, "http://127.0.0.1:8100/records?x=1", true, false},
        {"name instead of address", local, "http://localhost:8100/", false, true},
        {"https instead of http", local, "https://127.0.0.1:8100/", false, true},
        {"other port", local, "http://127.0.0.1:8101/", false, true},
        {"explicit default port", hosted, "https://team.example:443/app", true, false},
        {"http to an https server", hosted, "http://team.example/", false, true},
        {"sub-frame of another origin", hosted, "https://ads.example/frame", false, true},
        {"ipv6 written two ways", Ready{"http://[::1]:8100"}, "http://[0::1]:8100/x", true, false},
        {"foreign server", Foreign{"http://127.0.0.1:8100", "/d"}, "http://127.0.0.1:8100/a", true,
         false},
        {"status url that does not parse", Ready{"not an address"}, "http://127.0.0.1/", false,
         true},
        {"mailto", local, "mailto:someone@example.com", false, true},
        {"tel", local, "tel:+15550100", false, true},
        {"javascript", local, "javascript:alert(1)", false, false},
        {"file", local, "file:///etc/passwd", false, false},
        {"ftp", local, "ftp://127.0.0.1:8100/", false, false},
        {"app host over http while ready", local, "http://app.invalid/index.html", false, true},
    };
    // Each of the four statuses adds eight cases, so refusals before Ready are checked under every
    // non-ready state.
    for (const auto& status : before_ready) {
        cases.push_back({"before ready", status, "https://team.example/", false, true});
        cases.push_back({"before ready, local", status, "http://127.0.0.1:8100/", false, true});
        cases.push_back({"app page", status, "tovrane://app.invalid/index.html", true, false});
        // Over http(s) the app's page host is foreign: a proxy would answer for it.
        cases.push_back({"app host over http", status, "http://app.invalid/x", false, true});
        cases.push_back({"app host over https", status, "https://app.invalid/", false, true});
        // data, blob and about stay in the window under every non-ready status.
        cases.push_back({"data", status, "data:text/html,<p>hi</p>", true, false});
        cases.push_back({"blob", status, "blob:https://team.example/0f3c", true, false});
        cases.push_back({"about", status, "about:blank", true, false});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.url);
        // A fresh fake and App per case keep opened_urls limited to that case's navigation.
        fake::FakeShell fake;
        App app(fake);
        set_status(app, c.status);
        auto url = base::parse_url(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(shell::on_navigation(app, *url), c.allowed);
        auto opened = fake.opened_urls();
        if (c.opened_outside) {
            // The href is the normalised form, not c.url as written.
            EXPECT_EQ(opened, std::vector<std::string>{url->href()});
        } else {
            EXPECT_TRUE(opened.empty());
        }
    }
}

TEST(Navigation, ForeignOriginIsRefusedOnceARestartSetsStarting) {
    fake::FakeShell fake;
    App app(fake);
    auto url = *base::parse_url("http://127.0.0.1:8100/");
    set_status(app, Foreign{"http://127.0.0.1:8100", "/d"});
    // A Foreign status allows its own origin until a restart sets Starting, after which the same
    // URL is refused.
    EXPECT_TRUE(shell::on_navigation(app, url));
    set_status(app, Starting{"/d"});
    EXPECT_FALSE(shell::on_navigation(app, url));
}

TEST(NewWindow, OpensOnlyOutsideSchemesOutside) {
    fake::FakeShell fake;
    App app(fake);
    set_status(app, Ready{"http://127.0.0.1:8100/"});
    for (auto text :
         {"http://127.0.0.1:8100/same-origin", "https://example.com/", "mailto:a@example.com",
          "tel:123", "javascript:void(0)", "file:///tmp/x", "data:text/plain,x"}) {
        shell::on_new_window(app, *base::parse_url(text));
    }
    // Same-origin http is opened outside as well; javascript, file and data are dropped, and no
    // new window is ever created.
    EXPECT_EQ(fake.opened_urls(),
              (std::vector<std::string>{"http://127.0.0.1:8100/same-origin", "https://example.com/",
                                        "mailto:a@example.com", "tel:123"}));
    EXPECT_TRUE(fake.created_windows().empty());
}

TEST(PageLoad, AFinishedLoadShowsAndFocusesAHiddenWindow) {
    fake::FakeShell fake;
    auto hidden = fake.add_window("main", false);
    // started only records the load and leaves the window hidden.
    shell::on_page_load(*hidden, "tovrane://app.invalid/index.html", platform::PageLoad::started);
    EXPECT_FALSE(hidden->visible());
    shell::on_page_load(*hidden, "tovrane://app.invalid/index.html", platform::PageLoad::finished);
    EXPECT_TRUE(hidden->visible());
    // show comes before focus, and only after is_visible reported the window hidden.
    EXPECT_EQ(hidden->calls(), (std::vector<std::string>{"is_visible", "show", "focus"}));

    auto visible = fake.add_window("other", true);
    shell::on_page_load(*visible, "http://127.0.0.1:8100/", platform::PageLoad::finished);
    // An already visible window is only queried.
    EXPECT_EQ(visible->calls(), std::vector<std::string>{"is_visible"});

    // A failed visibility query does nothing further.
    auto gone = fake.add_window("gone", false);
    gone->fail_with("the window is gone");
    shell::on_page_load(*gone, "http://127.0.0.1:8100/", platform::PageLoad::finished);
    EXPECT_EQ(gone->calls(), std::vector<std::string>{"is_visible"});
}

TEST(WindowEvent, ClosingTheMainWindowHidesIt) {
    fake::FakeShell fake;
    auto main = fake.add_window("main", true);
    auto other = fake.add_window("other", true);

    platform::WindowEvent close{platform::WindowEventKind::close_requested};
    shell::on_window_event(*main, close);
    // Closing main hides it and sets prevent_close; other windows close normally, and non-close
    // events leave the flag unset.
    EXPECT_TRUE(close.prevent_close);
    EXPECT_FALSE(main->visible());

    platform::WindowEvent other_close{platform::WindowEventKind::close_requested};
    shell::on_window_event(*other, other_close);
    EXPECT_FALSE(other_close.prevent_close);
    EXPECT_TRUE(other->visible());

    platform::WindowEvent moved{platform::WindowEventKind::other};
    shell::on_window_event(*main, moved);
    EXPECT_FALSE(moved.prevent_close);
}

}  // namespace
