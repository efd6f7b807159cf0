/*
 * Checks shell::main_window and shell::show_main_window against a fake shell. The lookup finds
 * only a window labelled "main", and showing does nothing when there is none. Otherwise it runs
 * show, unminimize and focus in that order, then sets location.hash through a script only when a
 * hash is given. Each case reads what the fake window recorded.
 */
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include "app.h"
#include "support/fake_shell.h"

namespace {

class MainWindowTest : public testing::Test {
  protected:
    fake::FakeShell shell;
    App app{shell};
};

TEST_F(MainWindowTest, NoneBeforeTheWindowExists) {
    shell.add_window("other");
    EXPECT_EQ(shell::main_window(app), nullptr);
    shell::show_main_window(app, "#/today");  // nothing to do, nothing to fail
    EXPECT_TRUE(shell.fake_window("other")->calls().empty());
}

TEST_F(MainWindowTest, FindsTheWindowLabelledMain) {
    auto window = shell.add_window("main");
    EXPECT_EQ(shell::main_window(app), window);
}

TEST_F(MainWindowTest, ShowsUnminimisesAndFocusesInOrderWithoutTouchingTheHash) {
    auto window = shell.add_window("main");
    window->minimize();
    shell::show_main_window(app);
    EXPECT_EQ(window->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_TRUE(window->visible());
    EXPECT_FALSE(window->minimized());
    EXPECT_TRUE(window->scripts().empty());
}

TEST_F(MainWindowTest, SetsTheHashAsAJsonString) {
    struct Case {
        std::string hash;
        std::string script;
    };
    const std::vector<Case> cases = {
        {"#/attention", R"(location.hash = "#/attention")"},
        {"#/today", R"(location.hash = "#/today")"},
        {"#\"; alert(1); \"", R"(location.hash = "#\"; alert(1); \"")"},
        {"#\\\n\x01", R"(location.hash = "#\\\n\u0001")"},
        {"#/\xC3\xA9", "location.hash = \"#/\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        // Each case adds its own main window and expects that window to get the eval as its last
        // call and exactly one script.
        auto window = shell.add_window("main");
        shell::show_main_window(app, c.hash);
        EXPECT_EQ(window->calls().back(), "eval " + c.script) << c.hash;
        EXPECT_EQ(window->scripts(), std::vector<std::string>{c.script});
    }
}

TEST_F(MainWindowTest, ErrorsOfEachStepAreDroppedAndTheRestStillRuns) {
    auto window = shell.add_window("main");
    // Every step of the fake window fails here, yet all four steps must still be attempted in
    // order; a failing step does not stop the ones after it.
    window->fail_with("window gone");
    shell::show_main_window(app, "#/today");
    EXPECT_EQ(window->calls(), (std::vector<std::string>{"show", "unminimize", "focus",
                                                         "eval location.hash = \"#/today\""}));
}

}  // namespace
