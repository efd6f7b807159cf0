#include "platform/gtk/gtk_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/acl.h"
#include "platform/bridge.h"
#include "platform/gtk/gtk_shell.h"

namespace platform::gtk {

namespace {

constexpr const char* kGone = "the window is gone";

std::optional<base::Url> parse(const char* uri) {
    if (uri == nullptr) return std::nullopt;
    return base::parse_url(uri);
}

void add_script(WebKitUserContentManager* manager, const std::string& source) {
    auto* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

bool is_attachment(WebKitURIResponse* response) {
    auto* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr) return false;
    const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
    return disposition != nullptr && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    const auto& handlers = self->handlers();
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            auto url =
                parse(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
            if (!url) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            if (handlers.navigation && !handlers.navigation(*url)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            auto url =
                parse(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
            if (url && handlers.new_window) handlers.new_window(*url);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
                return FALSE;
            }
            auto* response = webkit_response_policy_decision_get_response(response_decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) ||
                is_attachment(response)) {
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            // Early enough for the page that replaces the current one, whoever navigated.
            self->fit_settings(webkit_uri_response_get_uri(response));
            return FALSE;
        }
        default:
            return FALSE;
    }
}

// window.open(): the shell never opens a window; the address goes to the new-window handler.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    auto url = parse(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (url && self->handlers().new_window) self->handlers().new_window(*url);
    return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED) {
        // The engine's error page is loaded under the failed address; it stands in for the
        // failed load and is no page having loaded either.
        self->load_failed =
            !self->error_page_for.empty() && uri != nullptr && self->error_page_for == uri;
        self->error_page_for.clear();
        if (self->load_failed) return;
    }
    if (!self->handlers().page_load) return;
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    // The engine ends a failed load with "finished" too; that is no page having loaded.
    if (event == WEBKIT_LOAD_FINISHED && self->load_failed) return;
    self->handlers().page_load(
        *self, uri != nullptr ? uri : "",
        event == WEBKIT_LOAD_STARTED ? PageLoad::started : PageLoad::finished);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->load_failed = true;
    // A load given up for another one shows no error page.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return TRUE;
    }
    // A hidden window keeps the page it had rather than come up over an error. A visible one
    // shows the engine's error page, so the user sees why the page did not come.
    if (!gtk_widget_get_visible(self->widget())) return TRUE;
    self->error_page_for = uri != nullptr ? uri : "";
    return FALSE;
}

// A page's own window.print() (a frame's, or a page without the program's replacement) goes to
// the one dialog too, rather than to the engine's, which would run a nested loop.
gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->shell().open_print_dialog(operation, self->widget(), nullptr);
    return TRUE;
}

// Pages get no desktop notifications of their own; the program offers its own command.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        webkit_permission_request_deny(request);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

std::shared_ptr<GtkWebWindow> GtkWebWindow::create(GtkShell& shell, WindowOptions options) {
    // options.file_drop: this shell has no file-drop handling of its own, so drops always stay
    // with the web view and the page.
    std::shared_ptr<GtkWebWindow> self(new GtkWebWindow(shell, options.label));
    self->handlers_ = std::move(options.handlers);

    auto* manager = webkit_user_content_manager_new();
    // The bridge first, so the init script finds it.
    add_script(manager, bridge_script(shell.invoke_key()));
    if (!options.init_script.empty()) add_script(manager, options.init_script);
    self->view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager,
                                     "web-context", webkit_web_context_get_default(), nullptr));
    g_object_unref(manager);
    self->default_acceleration_ =
        webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(self->view_));

    self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(self->window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(self->window_), options.width, options.height);
    if (options.min_width > 0 || options.min_height > 0) {
        gtk_widget_set_size_request(GTK_WIDGET(self->view_), options.min_width, options.min_height);
    }
    gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
    gtk_widget_show(GTK_WIDGET(self->view_));
    if (auto* app = g_application_get_default()) {
        gtk_application_add_window(GTK_APPLICATION(app), GTK_WINDOW(self->window_));
    }
    self->connect_signals();
    // The view's web process starts with the first load: given the first page's mode now, it
    // starts in it, rather than being switched out of the engine's default before its first
    // paint.
    self->fit_settings(options.url.c_str());
    webkit_web_view_load_uri(self->view_, options.url.c_str());
    if (options.visible) gtk_widget_show(self->window_);
    return self;
}

// Without a GPU the engine composites in software, and then every step of the start page's
// ellipsis redraws the whole window: several times the cost of painting the few pixels that
// changed. The app's own pages are small and need nothing the compositor gives, so they are drawn
// without it; every other page keeps the engine's default.
void GtkWebWindow::fit_settings(const char* uri) {
    auto url = parse(uri);
    auto policy = url && is_app_page(*url)
                      ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                      : static_cast<WebKitHardwareAccelerationPolicy>(default_acceleration_);
    auto* settings = webkit_web_view_get_settings(view_);
    if (webkit_settings_get_hardware_acceleration_policy(settings) != policy) {
        webkit_settings_set_hardware_acceleration_policy(settings, policy);
    }
}

void GtkWebWindow::connect_signals() {
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view_, "print", G_CALLBACK(on_print), this);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* self = static_cast<GtkWebWindow*>(data);
                         WindowEvent event{WindowEventKind::close_requested};
                         auto& hooks = self->shell().hooks();
                         if (hooks.window_event) hooks.window_event(*self, event);
                         return event.prevent_close;
                     })),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GtkWebWindow*>(data);
                         g_signal_handlers_disconnect_by_data(self->view_, self);
                         self->window_ = nullptr;
                         self->view_ = nullptr;
                         self->shell().window_closed(self->label_);
                     })),
                     this);
}

GtkWebWindow::~GtkWebWindow() {
    // Windows end with the process or after their destroy signal; a window still standing here
    // is torn down on the main thread at exit.
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
}

Result GtkWebWindow::on_ui(const std::function<Result()>& fn) {
    Result result = std::unexpected(kGone);
    shell_.run_on_main_thread([&] {
        if (window_ != nullptr) result = fn();
    });
    return result;
}

Result GtkWebWindow::show() {
    return on_ui([&]() -> Result {
        gtk_widget_show(window_);
        return {};
    });
}

Result GtkWebWindow::hide() {
    return on_ui([&]() -> Result {
        gtk_widget_hide(window_);
        return {};
    });
}

Result GtkWebWindow::unminimize() {
    return on_ui([&]() -> Result {
        gtk_window_deiconify(GTK_WINDOW(window_));
        return {};
    });
}

Result GtkWebWindow::set_focus() {
    return on_ui([&]() -> Result {
        gtk_window_present(GTK_WINDOW(window_));
        return {};
    });
}

std::expected<bool, std::string> GtkWebWindow::is_visible() {
    bool visible = false;
    auto result = on_ui([&]() -> Result {
        visible = gtk_widget_get_visible(window_);
        return {};
    });
    if (!result) return std::unexpected(result.error());
    return visible;
}

Result GtkWebWindow::navigate(const std::string& url) {
    return on_ui([&]() -> Result {
        webkit_web_view_load_uri(view_, url.c_str());
        return {};
    });
}

Result GtkWebWindow::eval(const std::string& script) {
    return on_ui([&]() -> Result {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return {};
    });
}

void GtkWebWindow::print(std::function<void(Result)> done) {
    shell_.run_on_main_thread([&] {
        if (window_ == nullptr) return done(std::unexpected(kGone));
        auto* operation = webkit_print_operation_new(view_);
        shell_.open_print_dialog(operation, window_, std::move(done));
        g_object_unref(operation);
    });
}

namespace {

struct DownloadTrack {
    GtkShell* shell;
    std::string label;
    bool failed = false;
};

std::string download_url(WebKitDownload* download) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    return uri != nullptr ? uri : "";
}

void deliver_end(WebKitDownload* download, DownloadTrack* track) {
    auto window = track->shell->window(track->label);
    auto* gtk_window = static_cast<GtkWebWindow*>(window.get());
    if (gtk_window == nullptr || !gtk_window->handlers().download) return;
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::finished;
    event.url = download_url(download);
    event.success = !track->failed;
    if (const char* destination = webkit_download_get_destination(download)) {
        if (gchar* path = g_filename_from_uri(destination, nullptr, nullptr)) {
            event.destination = path;
            g_free(path);
        }
    }
    gtk_window->handlers().download(*gtk_window, event);
}

}  // namespace

void connect_downloads(GtkShell& shell, WebKitWebContext* context) {
    g_signal_connect(
        context, "download-started",
        G_CALLBACK((+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
            auto* shell = static_cast<GtkShell*>(data);
            auto* view = webkit_download_get_web_view(download);
            auto window = shell->window_for(view);
            if (!window) return;
            auto* track = new DownloadTrack{shell, window->label()};
            g_object_set_data_full(G_OBJECT(download), "track", track,
                                   [](gpointer p) { delete static_cast<DownloadTrack*>(p); });
            g_signal_connect(
                download, "decide-destination",
                G_CALLBACK((+[](WebKitDownload* download, gchar* suggested, gpointer data) {
                    auto* track = static_cast<DownloadTrack*>(data);
                    auto window = track->shell->window(track->label);
                    auto* gtk_window = static_cast<GtkWebWindow*>(window.get());
                    DownloadEvent event;
                    event.url = download_url(download);
                    auto folder = track->shell->folder(Folder::downloads);
                    if (!folder) folder = track->shell->folder(Folder::temp);
                    if (suggested != nullptr && *suggested != '\0' && folder) {
                        event.destination = *folder / suggested;
                    }
                    bool go = true;
                    if (gtk_window != nullptr && gtk_window->handlers().download) {
                        go = gtk_window->handlers().download(*gtk_window, event);
                    }
                    if (!go) {
                        webkit_download_cancel(download);
                        return TRUE;
                    }
                    if (event.destination) {
                        gchar* uri =
                            g_filename_to_uri(event.destination->c_str(), nullptr, nullptr);
                        if (uri != nullptr) webkit_download_set_destination(download, uri);
                        g_free(uri);
                    }
                    return TRUE;
                })),
                track);
            g_signal_connect(download, "failed",
                             G_CALLBACK((+[](WebKitDownload*, GError*, gpointer data) {
                                 static_cast<DownloadTrack*>(data)->failed = true;
                             })),
                             track);
            // "finished" follows "failed" too, so the end is announced once, from here.
            g_signal_connect(download, "finished",
                             G_CALLBACK((+[](WebKitDownload* download, gpointer data) {
                                 deliver_end(download, static_cast<DownloadTrack*>(data));
                             })),
                             track);
        })),
        &shell);
}

}  // namespace platform::gtk
