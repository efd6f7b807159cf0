#include "supervisor/server_stop.h"

#include <fmt/core.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "app.h"
#include "base/url.h"
#include "shell/main_window.h"

namespace supervisor {

namespace {

void wait_for(ServerChild& child) {
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(child.pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    if (result == child.pid) child.wait_status = status;
}

}  // namespace

bool child_exited(ServerChild& child) {
    if (child.wait_status) return true;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(child.pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result != child.pid) return false;
    child.wait_status = status;
    return true;
}

void stop_server_child(ServerChild& child, std::chrono::milliseconds grace) {
    if (child.pid <= 0 || child_exited(child)) return;
    ::kill(child.pid, SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < grace) {
        if (child_exited(child)) return;
        std::this_thread::sleep_for(STOP_POLL_INTERVAL);
    }
    // A signal to a pid we have reaped could hit a recycled pid: only an unreaped child is killed.
    if (!child.wait_status) {
        ::kill(child.pid, SIGKILL);
        wait_for(child);
    }
}

void stop_server(App& app) {
    auto& state = app_state(app);
    // A start stores its child only while current, checked under the `server` lock taken below:
    // either it stored before this and the child is found, or it sees itself superseded.
    supersede_runs(app);
    state.server.with([&](std::optional<ServerChild>& server) {
        if (server) {
            ServerChild child = *server;
            server.reset();
            stop_server_child(child);
        }
    });
    // Quitting must not leave behind a server that a start was still waiting for.
    state.starting.with([&](std::map<std::uint64_t, ServerChild>& awaited) {
        for (auto& [generation, child] : awaited) stop_server_child(child);
        awaited.clear();
    });
}

platform::Capability server_capability(const std::string& key) {
    std::string identifier = "server-" + key;
    for (char& c : identifier) {
        if (c == ':' || c == '/' || c == '.') c = '-';
    }
    platform::Capability capability;
    capability.identifier = std::move(identifier);
    capability.remote_urls = {key + "/*"};
    capability.local = true;
    capability.windows = {shell::kMainWindowLabel};
    capability.permissions = {"allow-print-page", "allow-notify"};
    return capability;
}

void allow_server(App& app, const std::string& address, std::optional<std::uint64_t> run) {
    State& state = app_state(app);
    std::string key = address;
    while (!key.empty() && key.back() == '/') key.pop_back();
    // A run's check that it is current and its Ready are one step under the `status` lock,
    // where generations change. The window's move belongs to that step because every navigation
    // runs on the main thread: a restart that supersedes the run just after it queues its move
    // to the start page behind this task.
    app.shell.run_on_main_thread([&] {
        if (run && state.start_generation != *run) return;  // nor any grant for it
        // The check and the grant are one step under `allowed`; the shell takes its own
        // permission lock inside add_capability, always after this one.
        state.allowed.with([&](std::optional<std::string>& allowed) {
            if (allowed == key) return;
            if (auto added = app.shell.add_capability(server_capability(key)); !added) {
                fmt::print(stderr, "couldn't allow printing and notifications: {}\n",
                           added.error());
            }
            allowed = key;
        });
        if (!run) {
            set_status(app, Ready{address});
        } else if (!set_status_for_run(app, *run, Ready{address})) {
            return;
        }
        auto window = shell::main_window(app);
        if (window && base::parse_url(address)) (void)window->navigate(address);
    });
}

}  // namespace supervisor
