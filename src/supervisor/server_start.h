// The server start: decides where the main window's server comes from, starts the server
// program when needed and walks the status through that decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/server_stop.h"

struct App;

namespace supervisor {

inline constexpr std::uint16_t DEFAULT_PORT = 8100;
inline constexpr int PORT_SEARCH_SPAN = 20;
inline constexpr int RECORD_WAIT_ROUNDS = 50;
inline constexpr std::chrono::milliseconds RECORD_WAIT_INTERVAL{100};
inline constexpr std::chrono::milliseconds READY_POLL_INTERVAL{150};
inline constexpr std::chrono::milliseconds READY_TIMEOUT{60000};
inline constexpr int EXIT_FOLDER_TAKEN = 3;
inline constexpr int LISTEN_BACKLOG = 128;

// The waits of a start; the program always runs with these values, tests shorten them.
struct StartTimings {
    int record_wait_rounds = RECORD_WAIT_ROUNDS;
    std::chrono::milliseconds record_wait_interval = RECORD_WAIT_INTERVAL;
    std::chrono::milliseconds ready_poll_interval = READY_POLL_INTERVAL;
    std::chrono::milliseconds ready_timeout = READY_TIMEOUT;
    std::chrono::milliseconds stop_grace = STOP_GRACE;
};

// One run of the server start; blocks its thread for as long as it waits.
void start_server(App& app, const StartTimings& timings = {});
// The body of a server-start thread.
void server_start_entry(App& app);

// The program and its arguments: --data <folder> serve --no-browser --port <n> --parent-pid <pid>.
std::vector<std::string> server_command_line(const std::filesystem::path& program,
                                             const std::filesystem::path& data_dir,
                                             std::uint16_t port);

// TOVRANE_PORT: an optional "+" and one or more decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port_variable(std::string_view text);
// The settings' port, else TOVRANE_PORT, else DEFAULT_PORT.
std::uint16_t preferred_port(App& app);
// The first of PORT_SEARCH_SPAN ports from the preferred one, 65535 the last there is, that can be
// bound and listened on; 0 when none can.
std::uint16_t find_free_port(std::uint16_t preferred);
// How a waited-for process ended, as "exit status: 1" or "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);

}  // namespace supervisor
