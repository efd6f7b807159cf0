// Stopping the server this program started, and opening a server's pages to printing and
// notifications before the main window goes there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/shell.h"
#include "supervisor/state.h"

struct App;

namespace supervisor {

inline constexpr std::chrono::milliseconds STOP_GRACE{8000};
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{100};

// Asks without blocking whether the child has ended, reaping it if so. Already collected counts
// as ended; an error of the question counts as still running.
bool child_exited(ServerChild& child);

// SIGTERM, up to `grace` of 100 ms polls, then SIGKILL and a blocking wait. Errors are ignored.
void stop_server_child(ServerChild& child, std::chrono::milliseconds grace = STOP_GRACE);

// Stops the owned server child and any child a server start still awaits, superseding every
// start under way. Holds the `server` lock while its child stops.
void stop_server(App& app);

// The run-time capability for a server address key (the address without trailing "/").
platform::Capability server_capability(const std::string& key);

// Grants the server's pages printing and notifications once per address, sets `Ready` with the
// address as given and points the main window at it, on the main thread (waiting for it). Given
// the generation of the server start that attaches, it does nothing once a newer run or a stop
// has superseded that start, and a restart cannot come between its check and the window's move.
void allow_server(App& app, const std::string& address,
                  std::optional<std::uint64_t> run = std::nullopt);

}  // namespace supervisor
