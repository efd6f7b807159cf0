#include "shell/web_policies.h"

#include "app.h"
#include "shell/downloads.h"
#include "shell/main_window.h"
#include "shell/start_page.h"
#include "supervisor/state.h"

namespace shell {

namespace {

// The origin of the server the status names, when the window may show it.
bool is_server_origin(App& app, const base::Url& url) {
    return supervisor::app_state(app).status.with([&](const supervisor::ServerStatus& status) {
        const std::string* server = nullptr;
        if (auto* ready = std::get_if<supervisor::Ready>(&status)) server = &ready->url;
        if (auto* foreign = std::get_if<supervisor::Foreign>(&status)) server = &foreign->url;
        if (!server) return false;
        auto parsed = base::parse_url(*server);
        return parsed && base::same_origin(url.origin(), parsed->origin());
    });
}

}  // namespace

void open_outside(App& app, const base::Url& url) {
    const auto& scheme = url.scheme;
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
        (void)app.shell.open_url(url.href());
    }
}

bool on_navigation(App& app, const base::Url& url) {
    const auto& scheme = url.scheme;
    if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == kAppScheme) {
        return true;
    }
    // The app's page host is the app's own only under its own scheme; over http(s) a proxy
    // could answer for it, so there it is a foreign host like any other.
    if ((scheme == "http" || scheme == "https") && is_server_origin(app, url)) return true;
    open_outside(app, url);
    return false;
}

void on_new_window(App& app, const base::Url& url) {
    open_outside(app, url);
}

void on_page_load(platform::Window& window, const std::string&, platform::PageLoad load) {
    if (load != platform::PageLoad::finished) return;
    auto visible = window.is_visible();
    if (!visible || *visible) return;
    (void)window.show();
    (void)window.set_focus();
}

void on_window_event(platform::Window& window, platform::WindowEvent& event) {
    if (event.kind != platform::WindowEventKind::close_requested ||
        window.label() != kMainWindowLabel) {
        return;
    }
    event.prevent_close = true;
    (void)window.hide();
}

platform::WindowHandlers window_handlers(App& app) {
    return {
        .navigation = [&app](const base::Url& url) { return on_navigation(app, url); },
        .new_window = [&app](const base::Url& url) { on_new_window(app, url); },
        .download = [&app](
                        platform::Window& window,
                        platform::DownloadEvent& event) { return on_download(app, window, event); },
        .page_load = on_page_load,
    };
}

}  // namespace shell
