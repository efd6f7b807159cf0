// The state the supervisor shares with the desktop shell: one lock per field.
#pragma once

#include <sys/types.h>

#include <filesystem>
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
};

State& app_state(App& app);
void set_status(App& app, ServerStatus status);

}  // namespace supervisor
