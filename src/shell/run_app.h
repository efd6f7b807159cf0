// The program's own main: builds the application on the window shell and runs its event loop.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

#include "app.h"
#include "platform/assets.h"
#include "platform/shell.h"
#include "shell/app_context.h"

namespace shell {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// The body of the context thread.
AppContext context_thread_entry(platform::AssetTable assets);

// Runs context_thread_entry on a thread of its own with a CONTEXT_THREAD_STACK stack and waits
// for it; the error text when the thread cannot be started.
std::expected<AppContext, std::string> make_context(platform::AssetTable assets);

// What building the application needs beyond the loop itself: the login item's path to the
// running executable. The error's description when it cannot be resolved.
platform::Result check_build();

// Writes the report to standard error and ends the process by the abort signal.
[[noreturn]] void abort_with(const std::string& message);

// Exit stops the owned server; reopen brings the main window forward; the rest is ignored.
void on_run_event(App& app, platform::RunEvent event);

// A later launch: its arguments and folder are ignored, the main window comes forward.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

// The handlers run_app installs, bound to app.
platform::AppHooks app_hooks(App& app);

// Never returns: the process ends when the event loop has ended, or by an abort. Backend is
// the window shell, built from the context (drawing the per-run invoke key) and run with the
// hooks; main picks it, so this layer never sees the platform's toolkit. A failure to build the
// application (the backend's start_failed among them) aborts with "couldn't start Tovrane OS".
template <class Backend>
[[noreturn]] void run_app(int argc, char** argv) {
    auto context = make_context(platform::embedded_assets());
    if (!context) abort_with("unable to create thread with 8MiB stack: " + context.error());
    if (auto built = check_build(); !built) {
        abort_with("couldn't start Tovrane OS: " + built.error());
    }
    // The App, with its two state records, lives until the process ends: nothing here is
    // ever destroyed, since detached threads may still use it while the process exits.
    auto* backend = new Backend(shell_config(*context));
    auto* app = new App(*backend, std::move(*context));
    int code = backend->run(app_hooks(*app), argc, argv);
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace shell
