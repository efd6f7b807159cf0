/*
 * Runs update checks on the app side. update_loop calls check_for_updates on a timer, and the tray
 * item calls it once with user_requested set. check_for_updates uses the checking flag in
 * UpdateState to allow one check at a time. run_check then finds the feed address, gets a release
 * from the updater that app_updater builds, offers it or not according to the mode and the
 * declined list, and installs it. The app then either restarts into the new version or records it
 * in UpdateState.installed, after which later checks only offer the restart. Errors come back as
 * text: they are always printed, and shown in a dialog only when the user asked.
 */
#include "updates/update_checks.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "app.h"
#include "base/text.h"
#include "base/url.h"
#include "shell/tray_menu.h"
#include "supervisor/server_stop.h"
#include "supervisor/settings.h"
#include "updates/app_updater.h"
#include "updates/update_state.h"

namespace updates {

namespace {

constexpr char kNotSetUp[] =
    "Updates aren't set up for this copy of Tovrane OS: it has no address to ask. See README.md "
    "(Updates).";

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    // A value that is not valid UTF-8 is treated as if it were unset.
    const char* value = std::getenv(name);
    if (value == nullptr || !base::valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Only the first candidate that is not blank is tried; when it does not parse, the hosted
// server's feed is the fallback.
std::optional<base::Url> feed_address(App& app) {
    // Candidates are tried in order: the settings' update_url, then TOVRANE_UPDATE_URL, then
    // DEFAULT_FEED_URL. A malformed but non-blank setting therefore skips both the environment and
    // the default, and goes straight to the server's /updates/latest.json.
    const auto settings = supervisor::load_settings(supervisor::settings_path(app));
    const std::optional<std::string> candidates[] = {
        settings.update_url, env_text("TOVRANE_UPDATE_URL"), std::string(DEFAULT_FEED_URL)};
    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        const auto trimmed = base::trim(*candidate);
        if (trimmed.empty()) continue;
        if (auto url = base::parse_url(trimmed)) return url;
        break;
    }
    // The path is appended to the server's address. When that gives nothing, no feed is known and
    // the caller reports kNotSetUp.
    if (auto server = supervisor::server_address(app)) {
        return base::parse_url(*server + "/updates/latest.json");
    }
    return std::nullopt;
}

// Blank or absent notes add nothing at all, not even an empty "What's new" heading.
std::string notes_section(const std::optional<std::string>& notes) {
    if (!notes) return {};
    const auto trimmed = base::trim(*notes);
    if (trimmed.empty()) return {};
    return "\n\nWhat's new:\n" + base::cut_text(trimmed, kMaxNotesChars);
}

bool declined(UpdateState& state, const std::string& version) {
    return state.declined.with([&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), version) != list.end();
    });
}

// Everything between the busy flag's set and clear; gives the error to report, if any.
std::optional<std::string> run_check(App& app, bool user_requested, const CheckTimings& timings) {
    auto& state = update_state(app);
    auto& shell = app.shell;
    const std::string current = app.context.package.version.to_string();

    // No feed request while an installed version waits for its restart.
    if (auto waiting = state.installed.get()) {
        // Only a user request gets the restart offer. The unattended loop returns silently each
        // pass until the app restarts.
        if (user_requested &&
            shell.message_dialog(
                {.title = "Restart to update",
                 .text =
                     fmt::format("Tovrane OS {} is installed. Restart now to use it?", *waiting),
                 .kind = platform::MessageKind::info,
                 .buttons = std::pair{"Restart", "Later"}})) {
            restart_for_update(app);
        }
        return std::nullopt;
    }

    const auto address = feed_address(app);
    if (!address) {
        if (user_requested) show_updates_message(app, kNotSetUp, platform::MessageKind::info);
        return std::nullopt;
    }

    // A failure to build the updater and a failed check both come back as the error text for
    // check_for_updates to report.
    const auto updater = app_updater(app, *address, timings);
    if (!updater) return updater.error();
    const auto release = updater->check();
    if (!release) return release.error();
    if (!*release) {
        if (user_requested) {
            show_updates_message(app, fmt::format("Tovrane OS {} is the latest version.", current),
                                 platform::MessageKind::info);
        }
        return std::nullopt;
    }
    const AvailableUpdate& update = **release;

    // The declined list comes before the mode, so a version put off stays off after a switch
    // to Auto.
    bool chosen = true;
    // A user request skips the declined list, so a version put off can still be installed by hand.
    // Unattended, a declined version ends the check silently. Otherwise only Auto skips the
    // dialog, so Ask, and also Off if the mode has changed since update_loop read it, still shows
    // the offer.
    if (!user_requested) {
        if (declined(state, update.version)) return std::nullopt;
        chosen = updates_mode(app) != UpdatesMode::Auto;
    }
    if (chosen) {
        const bool install = shell.message_dialog(
            {.title = "Update available",
             .text = fmt::format("Tovrane OS {} is available (you have {}).{}\n\nInstalling "
                                 "restarts the app; the server restarts with it. Nothing in your "
                                 "data folder changes.",
                                 update.version, current, notes_section(update.notes)),
             .kind = platform::MessageKind::info,
             .buttons = std::pair{"Install and restart", "Later"}});
        // "Later", or closing the dialog, records the version so that unattended checks skip it
        // from then on. A user request that is declined again adds a duplicate, which find
        // ignores.
        if (!install) {
            state.declined.with(
                [&](std::vector<std::string>& list) { list.push_back(update.version); });
            return std::nullopt;
        }
    }

    (void)shell.notify("Tovrane OS", fmt::format("Downloading {}\u2026", update.version));
    if (auto installed = install_error_message(updater->download_and_install(update)); !installed) {
        return installed.error();
    }
    // A version the user chose restarts the app at once. One installed unattended in Auto mode is
    // only recorded and announced, and the tray menu is refreshed once state.installed has
    // changed.
    if (chosen) {
        restart_for_update(app);
        return std::nullopt;
    }

    state.installed.set(update.version);
    shell::refresh_tray_menu(app);
    (void)shell.notify(
        "Tovrane OS updated",
        fmt::format("{} is installed. Restart from the menu bar to use it.", update.version));
    return std::nullopt;
}

}  // namespace

void update_loop_entry(App& app, const CheckTimings& timings) {
    update_loop(app, timings);
}

void manual_update_check_entry(App& app) {
    check_for_updates(app, true);
}

void update_loop(App& app, const CheckTimings& timings) {
    // sleep_for gives false once the workers stop. That ends the loop either before the first
    // check or between passes.
    if (!app.workers.sleep_for(timings.first_check_delay)) return;
    do {
        // The mode is read afresh each pass; the interval runs from the end of the pass.
        if (updates_mode(app) != UpdatesMode::Off) {
            check_for_updates(app, false, timings);
        }
    } while (app.workers.sleep_for(timings.check_interval));
}

UpdatesMode updates_mode(App& app) {
    const auto settings = supervisor::load_settings(supervisor::settings_path(app));
    // A blank setting still wins over the environment.
    const auto text = settings.updates ? settings.updates : env_text("TOVRANE_UPDATES");
    if (!text) return UpdatesMode::Ask;
    // Lowering by hand touches only ASCII letters and ignores the locale. For example, " Auto "
    // becomes "auto" and gives Auto, while "disabled" gives Ask.
    std::string word(base::trim(*text));
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (word == "off") return UpdatesMode::Off;
    if (word == "auto") return UpdatesMode::Auto;
    return UpdatesMode::Ask;
}

void check_for_updates(App& app, bool user_requested, const CheckTimings& timings) {
    auto& state = update_state(app);
    // The flag is tested and set under one lock, so of two simultaneous callers exactly one goes
    // on. The other returns without any message, even when the user asked.
    const bool busy = state.checking.with([](bool& checking) {
        if (checking) return true;
        checking = true;
        return false;
    });
    if (busy) return;

    // This may not return at all when run_check restarts the app, and then the flag is never
    // cleared.
    const auto error = run_check(app, user_requested, timings);

    // Cleared before the error dialog, so a new check may start while it is open.
    state.checking.set(false);
    if (!error) return;
    // Unattended errors are only printed, never shown.
    fmt::print(stderr, "update check: {}\n", *error);
    if (user_requested) {
        show_updates_message(app, "Couldn't check for updates: " + *error,
                             platform::MessageKind::error);
    }
}

void show_updates_message(App& app, const std::string& text, platform::MessageKind kind) {
    (void)app.shell.message_dialog(
        {.title = "Updates", .text = text, .kind = kind, .buttons = std::nullopt});
}

void restart_for_update(App& app) {
    // The server is stopped before the shell is asked to restart, so it is down before the new
    // program starts.
    supervisor::stop_server(app);
    app.shell.restart();
    // The shell ends the process from the main thread once the event loop has ended.
    app.workers.wait_for_stop();
}

std::expected<void, std::string> install_error_message(std::expected<void, std::string> result) {
    if (result) return result;
    // Success passes through unchanged. A failure text "x" becomes "the update couldn't be
    // installed: x".
    return std::unexpected("the update couldn't be installed: " + result.error());
}

}  // namespace updates
