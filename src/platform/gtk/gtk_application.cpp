#include "platform/gtk/gtk_application.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

#include <cstdlib>

namespace platform::gtk {

namespace {

constexpr const char* kDisplayFailed = "display-failed";

struct ShellApplication {
    GtkApplication parent_instance;
};

struct ShellApplicationClass {
    GtkApplicationClass parent_class;
};

G_DEFINE_TYPE(ShellApplication, shell_application, GTK_TYPE_APPLICATION)

void shell_application_init(ShellApplication*) {}

// Only the primary instance starts up. GTK's own start-up would end the process with status 1
// when the display cannot be opened; opened here first, the failure is the program's to report.
void startup(GApplication* app) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* name = g_getenv("DISPLAY");
        auto* failed = static_cast<std::function<void(const std::string&)>*>(
            g_object_get_data(G_OBJECT(app), kDisplayFailed));
        (*failed)("cannot open display: " + std::string(name != nullptr ? name : ""));
        std::abort();
    }
    // The windows' class (WM_CLASS) is the application id, as the launcher entry's
    // StartupWMClass says, whatever name the program was started by. Opening the display set
    // a class of its own.
    gdk_set_program_class(g_application_get_application_id(app));
    G_APPLICATION_CLASS(shell_application_parent_class)->startup(app);
}

// A later launch: GTK hands over the startup id; launchers on Wayland may give only a token.
void add_platform_data(GApplication* app, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(shell_application_parent_class)->add_platform_data(app, builder);
    const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
    if (token != nullptr && *token != '\0' && g_utf8_validate(token, -1, nullptr)) {
        g_variant_builder_add(builder, "{sv}", "activation-token", g_variant_new_string(token));
    }
}

// The running instance: GTK presents the next window with the startup id of the launch being
// handled; on Wayland a launch's activation token serves as that id.
void before_emit(GApplication* app, GVariant* platform_data) {
    G_APPLICATION_CLASS(shell_application_parent_class)->before_emit(app, platform_data);
    GdkDisplay* display = gdk_display_get_default();
    const char* token = nullptr;
    if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display) &&
        !g_variant_lookup(platform_data, "desktop-startup-id", "&s", nullptr) &&
        g_variant_lookup(platform_data, "activation-token", "&s", &token)) {
        gdk_wayland_display_set_startup_notification_id(display, token);
    }
}

void shell_application_class_init(ShellApplicationClass* type) {
    auto* application = G_APPLICATION_CLASS(type);
    application->startup = startup;
    application->add_platform_data = add_platform_data;
    application->before_emit = before_emit;
}

}  // namespace

GtkApplication* make_application(const std::string& id, int flags,
                                 std::function<void(const std::string&)> display_failed) {
    auto* app = static_cast<GtkApplication*>(g_object_new(shell_application_get_type(),
                                                          "application-id", id.c_str(), "flags",
                                                          GApplicationFlags(flags), nullptr));
    g_object_set_data_full(
        G_OBJECT(app), kDisplayFailed,
        new std::function<void(const std::string&)>(std::move(display_failed)),
        [](gpointer data) { delete static_cast<std::function<void(const std::string&)>*>(data); });
    return app;
}

}  // namespace platform::gtk
