#include "supervisor/restart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "shell/start_page.h"
#include "supervisor/discovery.h"
#include "supervisor/server_start.h"
#include "support/supervisor_fixture.h"

namespace {

using supervisor::Ready;

class RestartTest : public testproc::SupervisorTest {
  protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        supervisor::Settings settings;
        settings.data_dir = data_dir;
        settings.port = 0;
        save(settings);
    }

    // Starts a run on a thread of the test's own; `done` turns true when it returns.
    std::thread start_in_background() {
        return std::thread([this] {
            supervisor::start_server(app);
            done = true;
        });
    }
    // The pid of the child that a run under way is waiting for.
    pid_t awaited_child() {
        pid_t pid = -1;
        EXPECT_TRUE(testproc::wait_until([&] {
            supervisor::app_state(app).starting.with([&](auto& children) {
                if (!children.empty()) pid = children.begin()->second.pid;
            });
            return pid > 0;
        }));
        return pid;
    }

    std::atomic<bool> done = false;
};

TEST_F(RestartTest, TheChildStopsBeforeTheWindowGoesBackToTheStartPage) {
    install_stand_in();
    supervisor::start_server(app);
    ASSERT_TRUE(std::holds_alternative<Ready>(status()));
    const pid_t first = stored_child()->pid;
    std::optional<bool> running_at_start_page;
    main->on_navigate([&](const std::string& url) {
        if (url == shell::kStartPageUrl) running_at_start_page = testproc::running(first);
    });

    supervisor::restart_server(app);
    EXPECT_EQ(running_at_start_page, false);
    auto events = shell.events();
    auto menu = std::find(events.begin(), events.end(), "tray_menu tray");
    auto start_page = std::find(events.begin(), events.end(),
                                std::string("navigate main ") + shell::kStartPageUrl);
    EXPECT_LT(menu, start_page);
    ASSERT_NE(start_page, events.end());

    // The new run finds the folder free and starts a new child.
    ASSERT_TRUE(testproc::wait_until([&] {
        auto child = stored_child();
        return child && child->pid != first && std::holds_alternative<Ready>(status());
    }));
    EXPECT_EQ(testproc::live_descendants(), std::vector<pid_t>{stored_child()->pid});
}

TEST_F(RestartTest, ARestartSupersedesAStartStillUnderWay) {
    install_odd_server("--mode silent");  // never answers
    std::thread pending = start_in_background();
    const pid_t silent = awaited_child();

    install_stand_in();
    supervisor::restart_server(app);
    bool failed_seen = false;
    ASSERT_TRUE(testproc::wait_until([&] {
        auto now = status();
        failed_seen = failed_seen || std::holds_alternative<supervisor::Failed>(now);
        return std::holds_alternative<Ready>(now) && done;
    }));
    pending.join();
    EXPECT_FALSE(failed_seen);  // the superseded run reported nothing of its child's end
    EXPECT_FALSE(testproc::running(silent));
    EXPECT_EQ(testproc::live_descendants(), std::vector<pid_t>{stored_child()->pid});
}

// A restart that lands while a run hands its server over (the hook puts it inside the grant,
// between the run's last look at its generation and its Ready) leaves the status and the window
// to the newer run.
TEST_F(RestartTest, ARestartDuringTheHandOverLeavesStatusAndWindowToTheNewerRun) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> arrange;
    };
    const Case cases[] = {
        {"a live holder of the folder",
         [&](const auto& folder) {
             start_stand_in(folder);
             ASSERT_TRUE(testproc::wait_until([&] {
                 auto record = supervisor::read_announced(folder);
                 return record && record->url;
             }));
         }},
        {"its own child", [&](const auto&) { install_stand_in(); }},
    };
    for (const auto& c : cases) {
        const auto folder = data_dir / c.name;
        supervisor::Settings settings;
        settings.data_dir = folder;
        settings.port = 0;
        save(settings);
        c.arrange(folder);

        bool restarted = false;
        shell.on_capability([&](const platform::Capability&) {
            shell.on_capability(nullptr);
            // What use_server does: settings naming a hosted server, then a restart, whose run
            // reports before the superseded run goes on.
            supervisor::Settings hosted;
            hosted.server_url = "https://team.example.com";
            save(hosted);
            supervisor::restart_server(app);
            restarted = true;
            wait_for<supervisor::Remote>();
        });
        supervisor::start_server(app);
        ASSERT_TRUE(restarted) << c.name;
        EXPECT_FALSE(std::holds_alternative<Ready>(status()))
            << c.name << ": the superseded run's Ready came after the newer run's status";
        EXPECT_TRUE(std::holds_alternative<supervisor::Remote>(status())) << c.name;
        EXPECT_EQ(main->url(), shell::kStartPageUrl) << c.name;
        EXPECT_FALSE(stored_child()) << c.name;
    }
}

TEST_F(RestartTest, QuittingStopsAChildStillAwaited) {
    install_odd_server("--mode silent");
    std::thread pending = start_in_background();
    const pid_t silent = awaited_child();
    supervisor::stop_server(app);  // what the exit handler does
    EXPECT_FALSE(testproc::running(silent));
    ASSERT_TRUE(testproc::wait_until([&] { return done.load(); }));
    pending.join();
    EXPECT_TRUE(std::holds_alternative<supervisor::Starting>(status()));
    EXPECT_FALSE(stored_child());
}

}  // namespace
