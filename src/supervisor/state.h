// The state the supervisor shares with the desktop shell: one lock per field.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/guarded.h"

struct App;

namespace supervisor {

struct Starting {
    std::string data_dir;
};
struct NeedsData {
    std::string suggested;
    std::string server_hint;
};
struct Foreign {
    std::string url;
    std::string data_dir;
};
struct Remote {
    std::string url;
};
struct Failed {
    std::string message;
    std::string data_dir;
};
struct Ready {
    std::string url;
};
using ServerStatus = std::variant<Starting, NeedsData, Foreign, Remote, Failed, Ready>;

// The server process this program started. It is never reaped by anything but its own pid.
struct ServerChild {
    pid_t pid = -1;
    std::optional<int> wait_status;  // raw waitpid status, once collected
};

struct State {
    base::Guarded<ServerStatus> status{Starting{}};
    base::Guarded<std::optional<ServerChild>> server;
    base::Guarded<std::unordered_map<std::string, std::filesystem::path>> downloads;
    base::Guarded<std::optional<std::string>> allowed;

    // Server starts under way, kept apart from the shared record above. Each run takes a new
    // generation; stopping the server, or a newer run, supersedes the runs before it. The
    // generation changes only under the `status` lock, so a run's check that it is still the
    // current one and its status change are one step. A child that a run still awaits is kept
    // in `starting` under that run's generation, so a stop can reach it; only the holder of
    // that lock reaps it. Lock order: `starting`, then `server`.
    std::atomic<std::uint64_t> start_generation{0};
    base::Guarded<std::map<std::uint64_t, ServerChild>> starting;
};

State& app_state(App& app);
void set_status(App& app, ServerStatus status);
// Sets the status unless a newer run has superseded the run of `generation`; true when set.
bool set_status_for_run(App& app, std::uint64_t generation, ServerStatus status);
// Supersedes every run under way and gives the new generation.
std::uint64_t supersede_runs(App& app);

}  // namespace supervisor
