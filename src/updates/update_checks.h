// Update checks: the unattended loop, the check the tray menu asks for, and every dialog,
// notification and message with which an update reaches the user. Everything here blocks the
// calling thread; nothing of it is stored on disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/shell.h"
#include "updates/helper_protocol.h"

struct App;

namespace updates {

inline constexpr std::chrono::milliseconds FIRST_CHECK_DELAY = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds CHECK_INTERVAL = std::chrono::hours(6);
inline constexpr std::chrono::milliseconds FEED_REQUEST_TIMEOUT = std::chrono::seconds(60);
inline constexpr char DEFAULT_FEED_URL[] = "https://" DEFAULT_SERVER_HOST "/updates/latest.json";

// The offer shows release notes up to this many characters, then "…": a feed's notes are not
// signed, and a text of megabytes would hold the window while it is laid out.
inline constexpr std::size_t kMaxNotesChars = 2000;

enum class UpdatesMode : std::uint8_t { Ask = 0, Auto = 1, Off = 2 };

// What the updater helper gets beyond the feed request's time-out to start and answer.
inline constexpr std::chrono::milliseconds HELPER_GRACE = std::chrono::seconds(30);

// The program keeps the defaults; tests shorten them. Every wait on the updater helper ends:
// a check after the feed's time-out and the grace, an install after the longest download, the
// install time and the grace.
struct CheckTimings {
    std::chrono::milliseconds first_check_delay = FIRST_CHECK_DELAY;
    std::chrono::milliseconds check_interval = CHECK_INTERVAL;
    std::chrono::milliseconds feed_request_timeout = FEED_REQUEST_TIMEOUT;
    DownloadLimits download{};
    // How long the app waits for the download part of an install: the longest within the limits.
    std::chrono::milliseconds download_wait = longest_download(DownloadLimits{});
    std::chrono::milliseconds install_time = HelperRequest{}.install_time;
    std::chrono::milliseconds helper_grace = HELPER_GRACE;
};

// Body of the update-loop thread that the set-up starts. Returns only when the app's workers are
// stopped, which the program never does.
void update_loop_entry(App& app, const CheckTimings& timings = {});
// Body of the detached thread that each click on the tray's update item starts.
void manual_update_check_entry(App& app);

// Waits the first delay, then checks unless the mode is Off, and waits the interval after each
// pass, until the app's workers are stopped.
void update_loop(App& app, const CheckTimings& timings = {});

// The `updates` setting, even when blank, else TOVRANE_UPDATES; Ask unless the trimmed,
// ASCII-lower-cased text is exactly "auto" or "off". Reads the settings afresh.
UpdatesMode updates_mode(App& app);

// One check. Returns at once while another check runs; does not return when it restarts the
// application into the new version.
void check_for_updates(App& app, bool user_requested, const CheckTimings& timings = {});

// A dialog titled "Updates" with the one OK button; blocks until it is dismissed.
void show_updates_message(App& app, const std::string& text, platform::MessageKind kind);

// Stops the owned server, then asks the shell to end this process and launch the new program.
// The calling thread waits for the process to end; it returns only when the app's workers are
// stopped, and then nothing more of the check may happen.
void restart_for_update(App& app);

// A failed install as the text the user sees.
std::expected<void, std::string> install_error_message(std::expected<void, std::string> result);

}  // namespace updates
