/*
 * Builds what run_app needs before the event loop starts: the application context, made on a
 * thread of its own with a large stack; a check that the running executable's path resolves; and
 * the hooks the window shell calls back into. make_context moves the asset table into a ContextJob
 * on its own stack, starts context_thread on that job and joins it before reading the result.
 * Every hook captures the App by reference, which works only because run_app never destroys that
 * App.
 */
#include "shell/run_app.h"

#include <pthread.h>

#include <cstring>
#include <filesystem>

#include "shell/main_window.h"
#include "shell/page_commands.h"
#include "shell/setup_app.h"
#include "shell/web_policies.h"
#include "supervisor/server_stop.h"

namespace shell {

namespace {

// The thread's input and output in one block: the assets are moved in before the thread starts,
// and the thread fills context, which is read only after the join.
struct ContextJob {
    platform::AssetTable assets;
    AppContext context;
};

void* context_thread(void* job) {
    auto* j = static_cast<ContextJob*>(job);
    j->context = context_thread_entry(std::move(j->assets));
    return nullptr;
}

}  // namespace

void abort_with(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

AppContext context_thread_entry(platform::AssetTable assets) {
    return app_context(std::move(assets));
}

std::expected<AppContext, std::string> make_context(platform::AssetTable assets) {
    ContextJob job{std::move(assets), {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // If the stack size is refused, pthread_create is skipped and that same error code becomes the
    // strerror text returned below.
    int error = pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK);
    pthread_t thread;
    if (error == 0) error = pthread_create(&thread, &attributes, context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) return std::unexpected(std::string(std::strerror(error)));
    // The join must come before the move below: job lives on this stack frame, and the thread
    // writes job.context until it returns.
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

platform::Result check_build() {
    std::error_code error;
    (void)std::filesystem::canonical("/proc/self/exe", error);
    // Only failure matters here. The resolved path is discarded, and the error code's message
    // becomes the Result's error.
    if (error) return std::unexpected(error.message());
    return {};
}

void on_run_event(App& app, platform::RunEvent event) {
    switch (event) {
        case platform::RunEvent::exit:
            supervisor::stop_server(app);
            break;
        case platform::RunEvent::reopen:
            show_main_window(app);
            break;
        // exit_requested does nothing here; the owned server is stopped only when the exit event
        // itself arrives.
        case platform::RunEvent::exit_requested:
            break;
    }
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
    show_main_window(app);
}

platform::AppHooks app_hooks(App& app) {
    platform::AppHooks hooks;
    // Each hook holds a reference to app, so the App must outlive the backend's event loop.
    hooks.dispatch = [&app](platform::PageCall& call) { return dispatch_command(app, call); };
    hooks.setup = [&app] { return setup_app(app); };
    hooks.window_event = on_window_event;
    hooks.run_event = [&app](platform::RunEvent event) { on_run_event(app, event); };
    hooks.second_instance = [&app](const std::vector<std::string>& args, const std::string& cwd) {
        on_second_instance(app, args, cwd);
    };
    hooks.start_failed = [](const std::string& error) {
        abort_with("couldn't start Tovrane OS: " + error);
    };
    return hooks;
}

}  // namespace shell
