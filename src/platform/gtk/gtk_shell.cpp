#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/assets.h"
#include "platform/bridge.h"
#include "platform/gtk/gtk_application.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/gtk_window.h"

namespace platform::gtk {

// Read once, at start-up: an update replaces the program's folder, after which /proc/self/exe
// names the removed old file, while the relaunch must start the new one at the same path.
std::optional<std::filesystem::path> executable_path() {
    static const std::optional<std::filesystem::path> path =
        []() -> std::optional<std::filesystem::path> {
        std::error_code error;
        auto exe = std::filesystem::canonical("/proc/self/exe", error);
        if (error) return std::nullopt;
        return exe;
    }();
    return path;
}

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (std::string_view(webkit_uri_scheme_request_get_scheme(request)) == kIpcScheme) {
        shell->serve_page_call(request);
    } else {
        shell->serve_app_page(request);
    }
}

int on_exit_signal(gpointer self) {
    static_cast<GtkShell*>(self)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

GtkShell::GtkShell(ShellConfig config)
    : config_(std::move(config)),
      policy_(page_policy(config_.content_security_policy, config_.assets.script_hashes)),
      invoke_key_(make_invoke_key()),
      acl_(config_.manifest) {
    (void)executable_path();
    // The compiled-in capability is valid by construction.
    if (auto added = acl_.add(config_.static_capability); !added) {
        std::fprintf(stderr, "compiled-in capability refused: %s\n", added.error().c_str());
        std::abort();
    }
}

GtkShell::~GtkShell() {
    if (bus_ != nullptr) g_object_unref(bus_);
    if (app_ != nullptr) g_object_unref(app_);
}

int GtkShell::run(AppHooks hooks, int argc, char** argv) {
    hooks_ = std::move(hooks);
    main_thread_.bind();
    argv_.assign(argv, argv + argc);
    std::signal(SIGPIPE, SIG_IGN);
    app_ = make_application(config_.identifier, G_APPLICATION_HANDLES_COMMAND_LINE,
                            [this](const std::string& error) { start_failed(error); });

    g_signal_connect(
        app_, "startup", G_CALLBACK((+[](GApplication* app, gpointer data) {
            auto* self = static_cast<GtkShell*>(data);
            self->primary_ = true;
            g_application_hold(app);  // a tray app lives on with no window
            for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
                g_unix_signal_add(signal, on_exit_signal, self);
            }
            notify_init(self->config_.product_name.c_str());
            auto* pixbuf = gdk_pixbuf_new_from_data(self->config_.default_window_icon.data(),
                                                    GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                    nullptr, nullptr);
            gtk_window_set_default_icon(pixbuf);
            g_object_unref(pixbuf);

            auto* web = webkit_web_context_get_default();
            auto* security = webkit_web_context_get_security_manager(web);
            webkit_security_manager_register_uri_scheme_as_secure(security,
                                                                  std::string(kAppScheme).c_str());
            webkit_security_manager_register_uri_scheme_as_secure(security,
                                                                  std::string(kIpcScheme).c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(
                security, std::string(kIpcScheme).c_str());
            for (auto scheme : {kAppScheme, kIpcScheme}) {
                webkit_web_context_register_uri_scheme(web, std::string(scheme).c_str(),
                                                       on_scheme_request, self, nullptr);
            }
            connect_downloads(*self, web);

            // Set-up runs once the loop turns, as the program expects.
            self->main_thread_.post([self] {
                if (!self->hooks_.setup) return;
                if (auto done = self->hooks_.setup(); !done) {
                    std::fprintf(stderr, "set-up failed: %s\n", done.error().c_str());
                    std::abort();
                }
            });
        })),
        this);

    g_signal_connect(app_, "command-line",
                     G_CALLBACK((+[](GApplication*, GApplicationCommandLine* line, gpointer data) {
                         auto* self = static_cast<GtkShell*>(data);
                         if (!g_application_command_line_get_is_remote(line)) return 0;
                         int count = 0;
                         gchar** args = g_application_command_line_get_arguments(line, &count);
                         std::vector<std::string> list(args, args + count);
                         g_strfreev(args);
                         const gchar* cwd = g_application_command_line_get_cwd(line);
                         if (self->hooks_.second_instance) {
                             self->hooks_.second_instance(list, cwd != nullptr ? cwd : "");
                         }
                         return 0;
                     })),
                     this);

    // A launcher activating the running application is the reopen event.
    g_signal_connect(app_, "activate", G_CALLBACK((+[](GApplication*, gpointer data) {
                         auto* self = static_cast<GtkShell*>(data);
                         if (self->hooks_.run_event) self->hooks_.run_event(RunEvent::reopen);
                     })),
                     this);

    // Registered before the run, which would end the process with status 1 on a refusal: an
    // instance that cannot have the single-instance name (a bus policy, a running instance that
    // does not answer) runs alone. Without a session bus GLib runs it alone by itself.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
        g_clear_error(&error);
        g_application_set_flags(
            G_APPLICATION(app_),
            GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
        if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
            start_failed(error->message);
        }
    }
    if (auto* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
        bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    }
    int status = g_application_run(G_APPLICATION(app_), argc, argv);
    if (!primary_) return status;  // a later launch handed over to the running instance
    finish();
    return exit_code_;
}

void GtkShell::start_failed(const std::string& error) {
    if (hooks_.start_failed) hooks_.start_failed(error);
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
}

void GtkShell::finish() {
    if (finished_) return;
    finished_ = true;
    main_thread_.end();
    if (hooks_.run_event) hooks_.run_event(RunEvent::exit);
    trays_.clear();
    {
        std::lock_guard lock(windows_mutex_);
        windows_.clear();
    }
    if (!relaunch_) return;
    // The single-instance name must be gone first, or the new process would hand over to this
    // one. GLib asks the bus to drop it as the run ends, without waiting for the answer; the
    // answer to a release of our own on the same connection comes after that one's.
    if (bus_ != nullptr) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", config_.identifier.c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
    }
    auto exe = executable_path();
    if (!exe) return;
    std::vector<gchar*> args;
    std::string exe_text = exe->string();
    args.push_back(exe_text.data());
    for (std::size_t i = 1; i < argv_.size(); ++i) args.push_back(argv_[i].data());
    args.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       &error)) {
        std::fprintf(stderr, "relaunch failed: %s\n", error->message);
        g_error_free(error);
    }
}

void GtkShell::request_exit(int code) {
    exit_code_ = code;
    main_thread_.post([this] {
        if (quitting_ || app_ == nullptr) return;
        quitting_ = true;
        if (hooks_.run_event) hooks_.run_event(RunEvent::exit_requested);
        g_application_quit(G_APPLICATION(app_));
    });
}

void GtkShell::restart() {
    relaunch_ = true;
    request_exit(0);
}

void GtkShell::run_on_main_thread(std::function<void()> fn) {
    main_thread_.run(std::move(fn));
}

std::optional<std::filesystem::path> GtkShell::folder(Folder which) {
    const auto& id = config_.identifier;
    switch (which) {
        case Folder::config:
            return std::filesystem::path(g_get_user_config_dir()) / id;
        case Folder::data:
            return std::filesystem::path(g_get_user_data_dir()) / id;
        case Folder::log:
            return std::filesystem::path(g_get_user_state_dir()) / id;
        case Folder::resource: {
            auto exe = executable_path();
            if (!exe) return std::nullopt;
            return exe->parent_path();
        }
        case Folder::downloads: {
            // Without a user-dirs entry GLib knows none; the desktop's default is ~/Downloads.
            const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
            if (dir == nullptr) return std::filesystem::path(g_get_home_dir()) / "Downloads";
            return std::filesystem::path(dir);
        }
        case Folder::temp:
            return std::filesystem::path(g_get_tmp_dir());
        case Folder::cache:
            return std::filesystem::path(g_get_user_cache_dir()) / id;
    }
    return std::nullopt;
}

Result GtkShell::add_capability(const Capability& capability) {
    return acl_.add(capability);
}

}  // namespace platform::gtk
