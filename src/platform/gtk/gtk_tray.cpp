#include "platform/gtk/gtk_tray.h"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-gtk/parser.h>

#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "platform/gtk/main_thread.h"

namespace platform::gtk {

namespace {

// "CmdOrCtrl+Q" and the like in GTK's accelerator syntax, "<Control>q".
std::string gtk_accelerator(const std::string& text) {
    std::string out, part;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (plus == std::string::npos) break;
        std::string lower = part;
        for (char& c : lower) c = g_ascii_tolower(c);
        if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" ||
            lower == "control" || lower == "cmd" || lower == "command") {
            out += "<Control>";
        } else if (lower == "shift") {
            out += "<Shift>";
        } else if (lower == "alt" || lower == "option") {
            out += "<Alt>";
        } else if (lower == "super" || lower == "meta") {
            out += "<Super>";
        }
        start = plus + 1;
    }
    return out + (part.size() == 1 ? std::string(1, g_ascii_tolower(part[0])) : part);
}

// A label whose "_" stand for themselves. Given as a mnemonic label, the menu's exporter takes
// it as it is; a plain label it escapes with a regular expression, which loads a regex engine
// into the process for the few characters of a menu.
std::string literal_mnemonic(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// The indicator falls back to an XEmbed tray icon where no StatusNotifier host runs. Only X11
// has XEmbed: elsewhere (Wayland) GTK's status icon has no widget to draw in and asserts on
// every update of its image, so there the indicator stays without a fallback. Nor is one made
// while no XEmbed tray runs (stock GNOME on X11): drawing an icon that nobody shows costs the
// image loaders, several MiB. It is made when a tray announces itself, as the panel of a
// session that starts the program before it does.
struct TrayIndicator {
    AppIndicator parent_instance;
    GtkStatusIcon* late_icon;  // the fallback made when a tray appeared
    bool awaiting_tray;        // fell back while no tray ran
    bool watching;             // the root window's filter is in place
};

struct TrayIndicatorClass {
    AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

// The selection an XEmbed tray of the default screen owns.
Atom tray_selection(GdkDisplay* display) {
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    return gdk_x11_get_xatom_by_name_for_display(
        display, fmt::format("_NET_SYSTEM_TRAY_S{}", screen).c_str());
}

AppIndicatorClass* parent_class() {
    return APP_INDICATOR_CLASS(tray_indicator_parent_class);
}

void withdraw_late_icon(TrayIndicator* self) {
    self->awaiting_tray = false;
    if (self->late_icon == nullptr) return;
    parent_class()->unfallback(APP_INDICATOR(self), self->late_icon);
    self->late_icon = nullptr;
}

// A new tray broadcasts MANAGER to the root window, naming the selection it took.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<TrayIndicator*>(data);
    const auto* event = static_cast<XEvent*>(xevent);
    GdkDisplay* display = gdk_display_get_default();
    if (event->type == ClientMessage && self->awaiting_tray &&
        event->xclient.message_type == gdk_x11_get_xatom_by_name_for_display(display, "MANAGER") &&
        static_cast<Atom>(event->xclient.data.l[1]) == tray_selection(display)) {
        self->awaiting_tray = false;
        self->late_icon = parent_class()->fallback(APP_INDICATOR(self));
    }
    return GDK_FILTER_CONTINUE;
}

GtkStatusIcon* fallback(AppIndicator* indicator) {
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return nullptr;
    if (XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), tray_selection(display)) != None) {
        return parent_class()->fallback(indicator);
    }
    auto* self = reinterpret_cast<TrayIndicator*>(indicator);
    if (!self->watching) {
        gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, self);
        self->watching = true;
    }
    self->awaiting_tray = true;
    return nullptr;
}

// Called when a StatusNotifier host appears, with the fallback the indicator knows of, if any.
void unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    withdraw_late_icon(reinterpret_cast<TrayIndicator*>(indicator));
    if (icon != nullptr) parent_class()->unfallback(indicator, icon);
}

// The indicator withdraws only a fallback it knows of; a host that appears takes over from the
// late one too.
void on_connection_changed(AppIndicator* indicator, gboolean connected, gpointer) {
    if (connected) withdraw_late_icon(reinterpret_cast<TrayIndicator*>(indicator));
}

void tray_indicator_init(TrayIndicator* self) {
    g_signal_connect(self, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(on_connection_changed), nullptr);
}

void tray_indicator_dispose(GObject* object) {
    auto* self = reinterpret_cast<TrayIndicator*>(object);
    if (self->watching) {
        gdk_window_remove_filter(gdk_get_default_root_window(), on_root_event, self);
        self->watching = false;
    }
    withdraw_late_icon(self);
    G_OBJECT_CLASS(tray_indicator_parent_class)->dispose(object);
}

void tray_indicator_class_init(TrayIndicatorClass* type) {
    G_OBJECT_CLASS(type)->dispose = tray_indicator_dispose;
    APP_INDICATOR_CLASS(type)->fallback = fallback;
    APP_INDICATOR_CLASS(type)->unfallback = unfallback;
}

// What app_indicator_new makes, of the class above; a theme folder, when given, holds the icon.
// The description is what screen readers say for the icon.
AppIndicator* new_indicator(const std::string& id, const std::string& icon,
                            const char* theme_folder, const std::string& description) {
    auto* indicator = APP_INDICATOR(
        g_object_new(tray_indicator_get_type(), "id", id.c_str(), "category", "ApplicationStatus",
                     "icon-name", icon.c_str(), "icon-theme-path", theme_folder, nullptr));
    app_indicator_set_icon_full(indicator, icon.c_str(), description.c_str());
    return indicator;
}

struct Activation {
    Tray* tray;
    std::string id;
};

// The host stamps a click with the X server's time of the user's click. Taken as the time of
// the user's last input, as GTK takes that of a click in a window, it lets a window that the
// click brings forward past focus-stealing prevention. A time later than the server's own is
// not a real click's and is left out.
gboolean on_host_event(DbusmenuMenuitem*, gchar*, GVariant*, guint timestamp, gpointer) {
    GdkDisplay* display = gdk_display_get_default();
    if (timestamp == 0 || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return FALSE;
    std::vector<GdkWindow*> shown;  // realized top-level windows
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(at->data));
        if (window != nullptr &&
            gtk_window_get_window_type(GTK_WINDOW(at->data)) == GTK_WINDOW_TOPLEVEL) {
            shown.push_back(window);
        }
    }
    g_list_free(windows);
    if (shown.empty()) return FALSE;
    const guint32 ahead = timestamp - gdk_x11_get_server_time(shown.front());
    if (ahead != 0 && ahead < 0x80000000u) return FALSE;  // X server times wrap around
    for (GdkWindow* window : shown) gdk_x11_window_set_user_time(window, timestamp);
    return FALSE;  // the item goes on to its own handling
}

// Also gives the indicator its activation target: where the host lets the icon itself be
// activated (a middle click on most hosts), that chooses the menu's first plain enabled item.
GtkWidget* build_menu(Tray& tray, const Menu& menu, GtkWidget*& target) {
    GtkWidget* gtk_menu = gtk_menu_new();
    target = nullptr;
    GtkAccelGroup* accel_group = gtk_accel_group_new();
    gtk_menu_set_accel_group(GTK_MENU(gtk_menu), accel_group);
    // The menu lets go of its group while it is disposed, before its items' labels let go of
    // their accelerators; held until the menu is finalised, the group outlives them.
    g_object_set_data_full(G_OBJECT(gtk_menu), "tray-accel-group", accel_group, g_object_unref);
    for (const auto& item : menu) {
        GtkWidget* widget = nullptr;
        switch (item.kind) {
            case MenuItem::Kind::separator:
                widget = gtk_separator_menu_item_new();
                break;
            case MenuItem::Kind::check:
                widget = gtk_check_menu_item_new_with_mnemonic(literal_mnemonic(item.text).c_str());
                // Before the handler is connected: setting the mark emits "activate".
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                break;
            case MenuItem::Kind::item:
                widget = gtk_menu_item_new_with_mnemonic(literal_mnemonic(item.text).c_str());
                break;
        }
        gtk_widget_set_sensitive(widget, item.enabled);
        if (item.accelerator && item.kind != MenuItem::Kind::separator) {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(gtk_accelerator(*item.accelerator).c_str(), &key, &mods);
            if (key != 0) {
                // Shown beside the item, and exported over D-Bus from the label's closure; the
                // group is attached to no window, so the key itself triggers nothing.
                gtk_widget_add_accelerator(widget, "activate", accel_group, key, mods,
                                           GTK_ACCEL_VISIBLE);
            }
        }
        if (item.kind != MenuItem::Kind::separator) {
            auto* activation = new Activation{&tray, item.id};
            g_signal_connect_data(
                widget, "activate", G_CALLBACK((+[](GtkMenuItem*, gpointer data) {
                    auto* activation = static_cast<Activation*>(data);
                    // After the menu's own signal has run: the handler may replace the menu.
                    auto* tray = activation->tray;
                    auto id = activation->id;
                    tray->main_thread->post([tray, id] {
                        if (tray->on_menu) tray->on_menu(id);
                    });
                })),
                activation, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                GConnectFlags{});
        }
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
        if (target == nullptr && item.kind == MenuItem::Kind::item && item.enabled) target = widget;
    }
    return gtk_menu;
}

// The image as a file for the indicator, in a new folder of the user's runtime folder (private
// to the user, and emptied when the session ends should the program not get to remove it).
// The image is decoded only here, where it is the one shown: the theme's icon needs no PNG codec.
std::expected<std::filesystem::path, std::string> write_image(std::span<const std::uint8_t> png,
                                                              const std::string& app_id,
                                                              const std::string& icon_id) {
    GError* error = nullptr;
    std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(
        gdk_pixbuf_loader_new_with_type("png", &error), g_object_unref);
    if (!loader || !gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error) ||
        !gdk_pixbuf_loader_close(loader.get(), &error)) {
        std::string text = error ? error->message : "the image cannot be decoded";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    const std::filesystem::path runtime = g_get_user_runtime_dir();
    if (g_mkdir_with_parents(runtime.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("{}: {}", runtime.string(), g_strerror(errno)));
    }
    std::string pattern = (runtime / (app_id + "-" + icon_id + "-XXXXXX")).string();
    if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
        return std::unexpected(fmt::format("{}: {}", pattern, g_strerror(errno)));
    }
    const auto image = std::filesystem::path(pattern) / (icon_id + ".png");
    if (!gdk_pixbuf_save(gdk_pixbuf_loader_get_pixbuf(loader.get()), image.c_str(), "png", &error,
                         nullptr)) {
        std::string text = error->message;
        g_error_free(error);
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        return std::unexpected(text);
    }
    return image;
}

}  // namespace

Tray::~Tray() {
    if (indicator != nullptr) {
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator);
    }
    std::error_code ignored;
    if (!image_dir.empty()) std::filesystem::remove_all(image_dir, ignored);
}

std::expected<std::unique_ptr<Tray>, std::string> make_tray(TrayIcon icon, const TrayTheme& theme,
                                                            MainThread& main_thread) {
    auto tray = std::make_unique<Tray>();
    tray->id = icon.id;
    tray->on_menu = std::move(icon.on_menu);
    tray->on_icon = std::move(icon.on_icon);
    tray->main_thread = &main_thread;

    const std::string symbolic = theme.app_id + "-" + icon.id + "-symbolic";
    std::error_code ignored;
    if (icon.template_image && !theme.folder.empty() &&
        std::filesystem::is_regular_file(
            theme.folder / "hicolor" / "scalable" / "apps" / (symbolic + ".svg"), ignored)) {
        tray->indicator = new_indicator(icon.id, symbolic, theme.folder.c_str(), icon.tooltip);
    } else {
        auto image = write_image(icon.png, theme.app_id, icon.id);
        if (!image) return std::unexpected(image.error());
        tray->image_dir = image->parent_path();
        tray->indicator = new_indicator(icon.id, image->string(), nullptr, icon.tooltip);
    }
    app_indicator_set_title(tray->indicator, icon.tooltip.c_str());
    if (auto menu = set_menu(*tray, icon.menu); !menu) return std::unexpected(menu.error());
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

Result set_menu(Tray& tray, const Menu& menu) {
    GtkWidget* target = nullptr;
    GtkWidget* gtk_menu = build_menu(tray, menu, target);
    app_indicator_set_menu(tray.indicator, GTK_MENU(gtk_menu));
    app_indicator_set_secondary_activate_target(tray.indicator, target);
    // The indicator has exported the menu; its items now carry the host's clicks.
    GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu));
    for (GList* at = items; at != nullptr; at = at->next) {
        if (auto* exported = dbusmenu_gtk_parse_get_cached_item(GTK_WIDGET(at->data))) {
            g_signal_connect(exported, "event::" DBUSMENU_MENUITEM_EVENT_ACTIVATED,
                             G_CALLBACK(on_host_event), nullptr);
        }
    }
    g_list_free(items);
    return {};
}

}  // namespace platform::gtk
