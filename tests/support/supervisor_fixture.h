// A supervisor under test: a fake shell whose standard folders lie in a fresh temporary folder,
// the application handle over it, and a server program of the test's choosing in the resource
// folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "supervisor/settings.h"
#include "supervisor/state.h"
#include "support/fake_shell.h"
#include "support/processes.h"

namespace testproc {

// A port that nothing listens on at the moment of asking.
std::uint16_t unused_port();

// A listener held on 127.0.0.1:port for as long as it lives; fd is -1 when another listener has
// the port.
struct Listener {
    explicit Listener(std::uint16_t port);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int fd = -1;
};

class SupervisorTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The program at <resources>/tovrane-server/tovrane-server: the stand-in itself, a shell
    // script, or the test servers of tests/data/servers/odd_server.py in a mode.
    void install_stand_in();
    void install_script(const std::string& body);
    void install_odd_server(const std::string& mode_args);

    void save(const supervisor::Settings& settings);
    // Port 0 keeps the start off the default port, where a parallel test may run a server of
    // its own (an unclaimed one would make this start report Foreign).
    void use_data_dir() {
        supervisor::Settings settings;
        settings.data_dir = data_dir;
        settings.port = 0;
        save(settings);
    }
    // Settings holding only the port.
    void save_port(std::uint16_t port) {
        supervisor::Settings settings;
        settings.port = port;
        save(settings);
    }

    supervisor::ServerStatus status();
    // Waits until the status holds the variant and the condition on it.
    template <class T>
    T wait_for(std::function<bool(const T&)> also = nullptr,
               std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        T found{};
        bool reached = wait_until(
            [&] {
                auto now = status();
                auto* value = std::get_if<T>(&now);
                if (!value || (also && !also(*value))) return false;
                found = *value;
                return true;
            },
            deadline);
        EXPECT_TRUE(reached) << "status never reached the expected state";
        return found;
    }
    std::optional<supervisor::ServerChild> stored_child();
    // A helper process stopped in tear-down.
    pid_t start_helper(const std::vector<std::string>& argv);
    std::vector<std::string> odd_server_command(const std::vector<std::string>& args);
    // The stand-in serving `folder` on its own, as another instance would.
    pid_t start_stand_in(const std::filesystem::path& folder,
                         const std::vector<std::string>& flags = {}, std::uint16_t port = 0);
    std::string log_text();

    std::filesystem::path root, config, data_home, logs, resources, data_dir;
    fake::FakeShell shell;
    App app{shell};
    std::shared_ptr<fake::FakeWindow> main;
    std::vector<pid_t> helpers;
};

}  // namespace testproc
