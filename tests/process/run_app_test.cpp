// Start-up and set-up against the fake shell, with the stand-in as the server program.
#include "shell/run_app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "shell/init_script.h"
#include "shell/setup_app.h"
#include "shell/start_page.h"
#include "support/supervisor_fixture.h"

namespace {

using testproc::SupervisorTest;

class RunApp : public SupervisorTest {
  protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        app.context = shell::app_context(platform::embedded_assets());
    }

    std::ptrdiff_t position(const std::string& event) {
        auto events = shell.events();
        auto at = std::find(events.begin(), events.end(), event);
        return at == events.end() ? -1 : at - events.begin();
    }
};

TEST_F(RunApp, SetUpMakesTheHiddenMainWindowThenTheTrayThenStartsTheServer) {
    install_stand_in();
    use_data_dir();
    ASSERT_TRUE(shell::setup_app(app));

    auto windows = shell.created_windows();
    ASSERT_EQ(windows.size(), 1u);
    const auto& main_window = windows[0];
    EXPECT_EQ(main_window.label, "main");
    EXPECT_EQ(main_window.url, "tovrane://app.invalid/index.html");
    EXPECT_EQ(main_window.title, "Tovrane OS");
    EXPECT_EQ(std::pair(main_window.width, main_window.height), std::pair(1360, 880));
    EXPECT_EQ(std::pair(main_window.min_width, main_window.min_height), std::pair(900, 600));
    EXPECT_FALSE(main_window.visible);
    EXPECT_FALSE(main_window.file_drop);
    EXPECT_EQ(main_window.init_script, shell::init_script());
    const auto& handlers = main_window.handlers;
    EXPECT_TRUE(handlers.navigation && handlers.new_window && handlers.download &&
                handlers.page_load);

    EXPECT_GE(position("create_window main"), 0);
    EXPECT_GT(position("tray_icon tray"), position("create_window main"));
    // The server-start thread takes it from there.
    auto ready = wait_for<supervisor::Ready>();
    EXPECT_TRUE(ready.url.starts_with("http://127.0.0.1:"));
}

TEST_F(RunApp, AFailedTrayEndsTheSetUpBeforeAnyThreadStarts) {
    install_stand_in();
    use_data_dir();
    shell.fail_tray("no tray here");
    auto done = shell::setup_app(app);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no tray here");
    EXPECT_TRUE(std::holds_alternative<supervisor::Starting>(status()));
    EXPECT_FALSE(std::filesystem::exists(data_dir / "server.json"));
}

TEST_F(RunApp, ExitStopsTheOwnedServerReopenAndASecondLaunchShowTheWindow) {
    install_stand_in();
    use_data_dir();
    auto hooks = shell::app_hooks(app);
    ASSERT_TRUE(hooks.setup());
    wait_for<supervisor::Ready>();
    auto child = stored_child();
    ASSERT_TRUE(child);
    auto window = shell.fake_window("main");
    // The server start has pointed the window at the server; what follows comes after.
    auto before = window->calls().size();
    auto calls_since = [&] {
        auto calls = window->calls();
        return std::vector<std::string>(calls.begin() + before, calls.end());
    };

    hooks.run_event(platform::RunEvent::exit_requested);
    EXPECT_TRUE(calls_since().empty());
    EXPECT_EQ(::kill(child->pid, 0), 0) << "an exit request alone stops nothing";

    hooks.run_event(platform::RunEvent::reopen);
    EXPECT_EQ(calls_since(), (std::vector<std::string>{"show", "unminimize", "focus"}));
    hooks.second_instance({"tovrane-os-desktop", "--ignored"}, "/somewhere");
    EXPECT_EQ(calls_since(), (std::vector<std::string>{"show", "unminimize", "focus", "show",
                                                       "unminimize", "focus"}))
        << "the page stays where it was";

    hooks.run_event(platform::RunEvent::exit);
    EXPECT_FALSE(stored_child());
    EXPECT_NE(::kill(child->pid, 0), 0) << "the server was stopped and reaped";
    EXPECT_TRUE(shell.exit_requests().empty());
}

TEST_F(RunApp, TheHandlersAnswerTheCommandsAndKeepTheMainWindowFromClosing) {
    auto hooks = shell::app_hooks(app);
    std::optional<std::string> text;
    platform::PageCall call{"status", nlohmann::json::object(), nullptr,
                            [&](std::expected<std::string, std::string> answer) {
                                if (answer) text = std::move(*answer);
                            }};
    EXPECT_TRUE(hooks.dispatch(call));
    EXPECT_EQ(text, R"({"state":"starting","data_dir":""})");
    platform::PageCall unknown{"nothing", nlohmann::json::object(), nullptr, [](auto) {}};
    EXPECT_FALSE(hooks.dispatch(unknown));

    platform::WindowEvent close{platform::WindowEventKind::close_requested};
    hooks.window_event(*main, close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"hide"}));
}

TEST(ContextThread, MakesTheCompiledInContext) {
    auto context = shell::make_context(platform::embedded_assets());
    ASSERT_TRUE(context);
    EXPECT_EQ(context->config.product_name, "Tovrane OS");
    EXPECT_EQ(context->config.identifier, "os.tovrane.app");
    EXPECT_FALSE(context->assets.assets.empty());
}

}  // namespace
