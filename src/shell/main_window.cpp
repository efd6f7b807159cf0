#include "shell/main_window.h"

#include <nlohmann/json.hpp>

#include "app.h"

namespace shell {

std::shared_ptr<platform::Window> main_window(App& app) {
    auto window = app.shell.window(kMainWindowLabel);
    // The shell gives each window one web view under the window's label; anything else is
    // not the plain main window.
    if (!window || window->label() != kMainWindowLabel) return nullptr;
    return window;
}

void show_main_window(App& app, const std::optional<std::string>& hash) {
    auto window = main_window(app);
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    if (hash) {
        // A JSON string is a JavaScript string literal, so the hash cannot break out of it.
        auto literal =
            nlohmann::json(*hash).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        (void)window->eval("location.hash = " + literal);
    }
}

}  // namespace shell
