// Windows and tray registries, dialogs, notifications, the opener and the login item.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <future>

#include "base/files.h"
#include "base/text.h"
#include "platform/desktop_entry.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/gtk_window.h"

namespace platform::gtk {

namespace {

Result from_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
}

}  // namespace

std::expected<std::shared_ptr<Window>, std::string> GtkShell::create_window(WindowOptions options) {
    std::expected<std::shared_ptr<Window>, std::string> result =
        std::unexpected("the event loop has ended");
    main_thread_.run([&] {
        {
            std::lock_guard lock(windows_mutex_);
            if (windows_.contains(options.label)) {
                result = std::unexpected(
                    fmt::format("a window with the label {} already exists", options.label));
                return;
            }
        }
        auto window = GtkWebWindow::create(*this, std::move(options));
        std::lock_guard lock(windows_mutex_);
        windows_[window->label()] = window;
        result = window;
    });
    return result;
}

std::shared_ptr<Window> GtkShell::window(const std::string& label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<GtkWebWindow> GtkShell::window_for(WebKitWebView* view) {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, window] : windows_) {
        if (view != nullptr && window->view() == view) return window;
    }
    return nullptr;
}

void GtkShell::window_closed(const std::string& label) {
    std::shared_ptr<GtkWebWindow> gone;  // released after the lock
    std::lock_guard lock(windows_mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
        gone = std::move(it->second);
        windows_.erase(it);
    }
}

Result GtkShell::create_tray_icon(TrayIcon icon) {
    Result result = std::unexpected("the event loop has ended");
    main_thread_.run([&] {
        if (trays_.contains(icon.id)) {
            result = std::unexpected(fmt::format("a tray icon with the id {} exists", icon.id));
            return;
        }
        TrayTheme theme{.app_id = config_.identifier, .folder = {}};
        if (auto resources = folder(Folder::resource)) theme.folder = *resources / "icons";
        auto tray = make_tray(std::move(icon), theme, main_thread_);
        if (!tray) {
            result = std::unexpected(tray.error());
            return;
        }
        auto id = (*tray)->id;
        trays_[id] = std::move(*tray);
        result = {};
    });
    return result;
}

Result GtkShell::set_tray_menu(const std::string& icon_id, const Menu& menu) {
    Result result = std::unexpected("the event loop has ended");
    main_thread_.run([&] {
        auto it = trays_.find(icon_id);
        if (it == trays_.end()) {
            result = std::unexpected(fmt::format("no tray icon with the id {}", icon_id));
            return;
        }
        result = set_menu(*it->second, menu);
    });
    return result;
}

namespace {

// A dialog's text may quote what a server sent (an error that names a feed's value): laying out
// megabytes would hold the main loop for minutes, so no more than this is shown.
constexpr std::size_t kMaxDialogChars = 4000;

// Half the height of the screen's usable area, where it can be found.
int half_screen_height() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return 300;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return std::max(area.height / 2, 100);
}

// The text scrolls within the dialog once it is taller than half the screen, so the buttons stay
// on it; a shorter text takes its natural size as before. A long word breaks between characters
// rather than widening the dialog past the screen.
void scroll_long_text(GtkMessageDialog* dialog) {
    GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    GtkWidget* label = children != nullptr ? GTK_WIDGET(children->data) : nullptr;
    g_list_free(children);
    if (label == nullptr || !GTK_IS_LABEL(label)) return;
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    // The focus stays with the buttons, so Enter still answers the dialog.
    gtk_widget_set_can_focus(scrolled, FALSE);
    GtkScrolledWindow* view = GTK_SCROLLED_WINDOW(scrolled);
    gtk_scrolled_window_set_policy(view, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(view, TRUE);
    gtk_scrolled_window_set_propagate_natural_height(view, TRUE);
    gtk_scrolled_window_set_max_content_height(view, half_screen_height());
    g_object_ref(label);
    gtk_container_remove(GTK_CONTAINER(area), label);
    gtk_container_add(GTK_CONTAINER(scrolled), label);
    g_object_unref(label);
    gtk_box_pack_start(GTK_BOX(area), scrolled, TRUE, TRUE, 0);
    gtk_box_reorder_child(GTK_BOX(area), scrolled, 0);
    gtk_widget_show(scrolled);
}

GtkWidget* new_message_dialog(const MessageDialog& dialog) {
    GtkMessageType type = dialog.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                          : dialog.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
    const std::string text = base::cut_text(dialog.text, kMaxDialogChars);
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", text.c_str());
    scroll_long_text(GTK_MESSAGE_DIALOG(widget));
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    if (dialog.buttons) {
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons->second.c_str(),
                              GTK_RESPONSE_REJECT);
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons->first.c_str(),
                              GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(widget), "OK", GTK_RESPONSE_ACCEPT);
    }
    return widget;
}

// The answer of a dialog shown for another thread; a dialog destroyed unanswered declines.
struct PendingAnswer {
    bool two_buttons = false;
    bool answered = false;
    std::promise<bool> accepted;
    ~PendingAnswer() {
        if (!answered) accepted.set_value(false);
    }
};

void on_message_response(GtkDialog* widget, int response, gpointer data) {
    auto* pending = static_cast<PendingAnswer*>(data);
    pending->answered = true;
    pending->accepted.set_value(pending->two_buttons && response == GTK_RESPONSE_ACCEPT);
    g_signal_handlers_disconnect_by_data(widget, data);
    gtk_widget_destroy(GTK_WIDGET(widget));
}

}  // namespace

bool GtkShell::message_dialog(const MessageDialog& dialog) {
    if (main_thread_.here()) {
        // The answer is wanted before this returns, which only a nested loop can give.
        GtkWidget* widget = new_message_dialog(dialog);
        int response = gtk_dialog_run(GTK_DIALOG(widget));
        gtk_widget_destroy(widget);
        return dialog.buttons && response == GTK_RESPONSE_ACCEPT;
    }
    // From another thread the dialog is only shown: the main loop runs on undisturbed (no page
    // call is handled inside a nested loop, and the exit signals still end the program) while
    // this thread waits for the answer.
    std::future<bool> answer;
    main_thread_.run([&] {
        auto* pending = new PendingAnswer;
        pending->two_buttons = dialog.buttons.has_value();
        answer = pending->accepted.get_future();
        GtkWidget* widget = new_message_dialog(dialog);
        g_object_set_data_full(G_OBJECT(widget), "pending-answer", pending,
                               [](gpointer data) { delete static_cast<PendingAnswer*>(data); });
        g_signal_connect(widget, "response", G_CALLBACK(on_message_response), pending);
        gtk_widget_show(widget);
    });
    // The event loop had already ended: nobody was asked.
    if (!answer.valid()) return false;
    return answer.get();
}

void GtkShell::pick_folder(const std::string& title, std::shared_ptr<Window> parent,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
    main_thread_.post([title, parent = std::move(parent), done = std::move(done)]() mutable {
        GtkWindow* owner = nullptr;
        if (auto* window = dynamic_cast<GtkWebWindow*>(parent.get()); window && window->widget()) {
            owner = GTK_WINDOW(window->widget());
        }
        auto* chooser = gtk_file_chooser_native_new(
            title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        // GTK's own dialog would open on its list of recent files, where no folder can be
        // chosen.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
        auto* callback =
            new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
        g_signal_connect(
            chooser, "response",
            G_CALLBACK((+[](GtkNativeDialog* native, int response, gpointer data) {
                std::unique_ptr<std::function<void(std::optional<std::filesystem::path>)>> done(
                    static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data));
                std::optional<std::filesystem::path> folder;
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
                        folder = path;
                        g_free(path);
                    }
                }
                g_object_unref(native);
                (*done)(folder);
            })),
            callback);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

namespace {

// Whether the service reads a body as markup; one that does not shows it as it is.
bool takes_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = g_list_find_custom(caps, "body-markup",
                                     reinterpret_cast<GCompareFunc>(g_strcmp0)) != nullptr;
    g_list_free_full(caps, g_free);
    return markup;
}

}  // namespace

Result GtkShell::notify(const std::string& title, const std::string& body) {
    // libnotify keeps its connection and its list of live notifications without a lock, and
    // workers notify at the same time (page calls, finished downloads, update checks): one at a
    // time, or that list is corrupted.
    std::lock_guard lock(notify_mutex_);
    if (!notify_is_initted() && !notify_init(config_.product_name.c_str())) {
        return std::unexpected("the notification service cannot be reached");
    }
    // The title is plain text to every service; the body is escaped for one that renders
    // markup, so a page's text never becomes a link, an image of a local file or formatting.
    const std::string text = takes_body_markup() ? base::escape_markup(body) : body;
    NotifyNotification* notification =
        notify_notification_new(title.c_str(), text.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) return from_error(error);
    return {};
}

Result GtkShell::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return from_error(error);
    return {};
}

Result GtkShell::reveal(const std::filesystem::path& path) {
    std::error_code code;
    auto canonical = std::filesystem::canonical(path, code);
    if (code)
        return std::unexpected(code.message() + " (os error " + std::to_string(code.value()) + ")");
    gchar* uri = g_filename_to_uri(canonical.c_str(), nullptr, nullptr);
    if (uri == nullptr) return std::unexpected("the path cannot be written as a URI");
    std::string file_uri = uri;
    g_free(uri);
    GError* error = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        const gchar* items[] = {file_uri.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return {};
        }
        g_clear_error(&error);
    }
    // No file manager on the bus: open the folder that holds the item.
    gchar* folder = g_filename_to_uri(canonical.parent_path().c_str(), nullptr, nullptr);
    bool opened = folder != nullptr && g_app_info_launch_default_for_uri(folder, nullptr, &error);
    g_free(folder);
    if (!opened) return from_error(error);
    return {};
}

std::filesystem::path GtkShell::autostart_path() const {
    return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
           (config_.identifier + ".desktop");
}

std::expected<bool, std::string> GtkShell::autostart_enabled() {
    std::error_code code;
    bool exists = std::filesystem::exists(autostart_path(), code);
    if (code) return std::unexpected(code.message());
    if (!exists) return false;
    // The desktop's own settings turn the entry off in place rather than removing it.
    auto text = base::read_optional_file(autostart_path(), kAutostartEntryMaxBytes);
    if (!text) return std::unexpected("the autostart entry cannot be read");
    return autostart_entry_enabled(*text);
}

Result GtkShell::enable_autostart() {
    auto exe = executable_path();
    if (!exe) return std::unexpected("the program's own file cannot be found");
    auto entry = autostart_entry(config_.product_name, *exe);
    if (!entry) return std::unexpected(entry.error());
    std::error_code code;
    auto path = autostart_path();
    std::filesystem::create_directories(path.parent_path(), code);
    if (code) return std::unexpected(code.message());
    auto temporary = path;
    temporary += ".tmp";
    if (!base::write_new_file(temporary, *entry)) {
        return std::unexpected("the autostart entry cannot be written");
    }
    std::filesystem::rename(temporary, path, code);
    if (code) return std::unexpected(code.message());
    return {};
}

Result GtkShell::disable_autostart() {
    std::error_code code;
    std::filesystem::remove(autostart_path(), code);
    if (code) return std::unexpected(code.message());
    return {};
}

}  // namespace platform::gtk
