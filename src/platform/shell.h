// The window shell: every platform service the program uses, behind one interface, so the
// subsystems never see GTK and run against a recording fake in tests.
//
// Threads. Every method may be called from any thread unless its comment says otherwise. Work
// that needs the UI runs on the main thread: a call from another thread is carried there and the
// caller waits for its result; a call on the main thread runs inline. The one documented way onto
// the UI thread for the program's own code is `run_on_main_thread`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.h"

namespace platform {

using Result = std::expected<void, std::string>;

// cache: the application's own cache folder. downloads: the user's Downloads folder, which may
// not exist yet.
enum class Folder { config, data, log, resource, downloads, temp, cache };

// A web-view window. The shell gives each window one web view carrying the window's label.
// Operations on a window that has gone report an error; they never crash.
class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual Result show() = 0;
    virtual Result hide() = 0;
    virtual Result unminimize() = 0;
    virtual Result set_focus() = 0;
    virtual std::expected<bool, std::string> is_visible() = 0;
    virtual Result navigate(const std::string& url) = 0;
    virtual Result eval(const std::string& script) = 0;  // fire and forget
    // Opens the print dialog for this web view's page and returns without waiting for it; done
    // gets the outcome once the dialog is dismissed, or at once the refusal, such as "a print
    // dialog is already open" while one is. No nested event loop runs meanwhile.
    virtual void print(std::function<void(Result)> done) = 0;
};

enum class PageLoad { started, finished };

struct DownloadEvent {
    enum class Kind { requested, finished };
    Kind kind = Kind::requested;
    std::string url;  // full text
    // requested: the proposed destination, which the handler may replace;
    // finished: the path the engine reports, if any.
    std::optional<std::filesystem::path> destination;
    bool success = false;  // finished only
};

struct WindowHandlers {
    std::function<bool(const base::Url&)> navigation;  // true allows; main frame and sub-frames
    std::function<void(const base::Url&)> new_window;  // the shell never opens the window
    std::function<bool(Window&, DownloadEvent&)> download;  // false cancels a requested download
    std::function<void(Window&, const std::string& url, PageLoad)> page_load;
};

struct WindowOptions {
    std::string label;
    std::string url;  // first page
    std::string title;
    int width = 800, height = 600;  // inner size, logical units
    int min_width = 0, min_height = 0;
    bool visible = false;
    bool file_drop = false;  // the shell's own file-drop handling
    std::string init_script;  // document start, top frame only, after the page bridge
    WindowHandlers handlers;
};

enum class WindowEventKind { close_requested, other };
struct WindowEvent {
    WindowEventKind kind = WindowEventKind::other;
    bool prevent_close = false;  // set by the handler to keep the window open
};

// A run-time capability: which commands pages may call from which windows and origins.
struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> remote_urls;  // URL patterns; "<origin>/*" is the supported form
    bool local = true;  // also applies to the app's own pages
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;  // "allow-<command>" / "deny-<command>"
};

// One call of a native command from a page. `answer` takes exactly one answer, from any thread:
// the JSON text of the value that resolves the page's promise, or as the error the JSON text of
// the value that rejects it. The text reaches the page byte for byte, so key order is kept.
struct PageCall {
    std::string command;
    nlohmann::json args;  // the argument object the page passed
    std::shared_ptr<Window> webview;  // the calling web view
    std::function<void(std::expected<std::string, std::string>)> answer;
};

// The JSON text of a value for `PageCall::answer`; bytes that are not UTF-8 become U+FFFD rather
// than throwing.
inline std::string answer_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct MenuItem {
    enum class Kind { item, check, separator };
    Kind kind = Kind::item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;  // e.g. "CmdOrCtrl+Q"
};
using Menu = std::vector<MenuItem>;

struct TrayEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    Kind kind = Kind::click;
    Button button = Button::left;
    bool button_up = true;  // clicks only
};

struct TrayIcon {
    std::string id;
    std::vector<std::uint8_t> png;
    bool template_image = true;
    std::string tooltip;
    Menu menu;
    bool menu_on_left_click = true;
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayEvent&)> on_icon;
};

enum class MessageKind { info, warning, error };
struct MessageDialog {
    std::string title;
    std::string text;
    MessageKind kind = MessageKind::info;
    // Two labels, the first accepting; none gives the one default OK button.
    std::optional<std::pair<std::string, std::string>> buttons;
};

enum class RunEvent { exit_requested, exit, reopen };

// The program's handlers, installed when the shell is built; all run on the main thread except
// second_instance, which may run on a worker.
struct AppHooks {
    std::function<Result()> setup;  // once the event loop is ready; an error is fatal
    // Takes over a permitted page call and answers it, or returns false when it does not know
    // the command, which the shell rejects with "Command {} not found".
    std::function<bool(PageCall&)> dispatch;
    std::function<void(Window&, WindowEvent&)> window_event;
    std::function<void(RunEvent)> run_event;
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>
        second_instance;
    // The application cannot be built (its display cannot be opened, say); the shell ends the
    // process by the abort signal once this returns.
    std::function<void(const std::string& error)> start_failed;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Standard folders; nothing when the platform cannot resolve one. Never blocks.
    virtual std::optional<std::filesystem::path> folder(Folder which) = 0;

    // Windows. create_window runs on the main thread (blocking when called elsewhere).
    virtual std::expected<std::shared_ptr<Window>, std::string> create_window(
        WindowOptions options) = 0;
    virtual std::shared_ptr<Window> window(const std::string& label) = 0;  // null when none

    // Adds grants beside the compiled-in ones, under the shell's own permission lock; an error
    // text when refused. Never removed.
    virtual Result add_capability(const Capability& capability) = 0;

    // Tray icon, found by id. Menus are replaced whole.
    virtual Result create_tray_icon(TrayIcon icon) = 0;
    virtual Result set_tray_menu(const std::string& icon_id, const Menu& menu) = 0;

    // Blocks until dismissed; true only when the first of two buttons was chosen. From the main
    // thread it runs a nested loop; from another thread it is shown there without one and the
    // caller waits. A dialog that ends unanswered answers false.
    virtual bool message_dialog(const MessageDialog& dialog) = 0;
    // Shows a folder picker on the main thread, on the user's home folder and in front of
    // `parent` when one is given; `done` gets the folder, or nothing when cancelled, on the main
    // thread. Returns at once.
    virtual void pick_folder(const std::string& title, std::shared_ptr<Window> parent,
                             std::function<void(std::optional<std::filesystem::path>)> done) = 0;

    // Title and body are plain text, shown as such whatever markup the service renders.
    virtual Result notify(const std::string& title, const std::string& body) = 0;
    virtual Result open_url(const std::string& url) = 0;
    // Shows the path's folder in the file viewer with the item selected; the path must exist.
    virtual Result reveal(const std::filesystem::path& path) = 0;

    // The login item that starts this executable at login.
    virtual std::expected<bool, std::string> autostart_enabled() = 0;
    virtual Result enable_autostart() = 0;
    virtual Result disable_autostart() = 0;

    // Ends the event loop: the exit run event runs, then the process exits with the code.
    virtual void request_exit(int code) = 0;
    // Like request_exit(0), then starts the application again once this process has let go
    // of its single-instance name. Returns at once, as request_exit does.
    virtual void restart() = 0;

    // Runs fn on the main thread and waits for it (inline when already there).
    virtual void run_on_main_thread(std::function<void()> fn) = 0;
};

}  // namespace platform
