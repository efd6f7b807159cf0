// What governs the main window for the life of the process: where it may go, what opens
// outside, downloads, showing it when a page has loaded and hiding it instead of closing.
#pragma once

#include <string>

#include "base/url.h"
#include "platform/shell.h"

struct App;

namespace shell {

// Hands http, https, mailto and tel addresses to the system's default application; drops the rest.
void open_outside(App& app, const base::Url& url);

// True allows: the app's own pages, data/blob/about, and the origin of a Ready or Foreign
// server. Every refusal goes to open_outside.
bool on_navigation(App& app, const base::Url& url);

// Pages never get a window of their own.
void on_new_window(App& app, const base::Url& url);

// A finished load in a hidden window shows and focuses it.
void on_page_load(platform::Window& window, const std::string& url, platform::PageLoad load);

// Closing the main window hides it.
void on_window_event(platform::Window& window, platform::WindowEvent& event);

// The main window's navigation, new-window, download and page-load handlers, each bound to app.
platform::WindowHandlers window_handlers(App& app);

}  // namespace shell
