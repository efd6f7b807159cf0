// The window shell on GTK 3 and WebKitGTK 4.1: GtkApplication for the loop and single instance,
// GtkWindow + WebKitWebView for windows, custom schemes for the app's pages and the page bridge,
// libnotify, libayatana-appindicator3, and the freedesktop services for the rest.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/acl.h"
#include "platform/gtk/main_thread.h"
#include "platform/shell.h"
#include "platform/shell_config.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitPrintOperation WebKitPrintOperation;
typedef struct _GtkWidget GtkWidget;

namespace platform::gtk {

class GtkWebWindow;
struct Tray;

// The program's file as it was at start-up, or nothing when it cannot be resolved.
std::optional<std::filesystem::path> executable_path();

class GtkShell final : public Shell {
  public:
    // Draws the per-run invoke key. Construct on the main thread.
    explicit GtkShell(ShellConfig config);
    ~GtkShell() override;

    // Runs the application on the calling thread, which becomes the main thread, and returns the
    // exit code once the loop has ended and the exit event has run. A later launch forwards its
    // arguments and working folder to the running instance and returns 0 without running hooks
    // or opening a display.
    int run(AppHooks hooks, int argc, char** argv);

    const std::string& invoke_key() const { return invoke_key_; }

    std::optional<std::filesystem::path> folder(Folder which) override;
    std::expected<std::shared_ptr<Window>, std::string> create_window(
        WindowOptions options) override;
    std::shared_ptr<Window> window(const std::string& label) override;
    Result add_capability(const Capability& capability) override;
    Result create_tray_icon(TrayIcon icon) override;
    Result set_tray_menu(const std::string& icon_id, const Menu& menu) override;
    bool message_dialog(const MessageDialog& dialog) override;
    void pick_folder(const std::string& title, std::shared_ptr<Window> parent,
                     std::function<void(std::optional<std::filesystem::path>)> done) override;
    Result notify(const std::string& title, const std::string& body) override;
    Result open_url(const std::string& url) override;
    Result reveal(const std::filesystem::path& path) override;
    std::expected<bool, std::string> autostart_enabled() override;
    Result enable_autostart() override;
    Result disable_autostart() override;
    void request_exit(int code) override;
    void restart() override;
    void run_on_main_thread(std::function<void()> fn) override;

    // Internal to the backend.
    MainThread& main_thread() { return main_thread_; }
    void serve_app_page(WebKitURISchemeRequest* request);
    void serve_page_call(WebKitURISchemeRequest* request);
    void window_closed(const std::string& label);
    std::shared_ptr<GtkWebWindow> window_for(WebKitWebView* view);
    AppHooks& hooks() { return hooks_; }
    // The one print dialog, on the main thread: shown for the operation over parent, and back at
    // once. done, when given, gets the outcome once the dialog is dismissed (printing goes on
    // from there), or at once the refusal while another dialog is open.
    void open_print_dialog(WebKitPrintOperation* operation, GtkWidget* parent,
                           std::function<void(Result)> done);
    void print_dialog_closed() { print_dialog_open_ = false; }
    // One more page call waiting for its answer, unless kMaxCallsWaiting are; call_answered once
    // it has been answered.
    bool call_waits();
    void call_answered() { --calls_waiting_; }

  private:
    std::filesystem::path autostart_path() const;
    // The end of the run: the exit event, clean-up, and the relaunch when one was asked for.
    void finish();
    [[noreturn]] void start_failed(const std::string& error);

    ShellConfig config_;
    std::string policy_;
    std::string invoke_key_;
    Acl acl_;
    AppHooks hooks_;
    GtkApplication* app_ = nullptr;
    // The connection that holds the single-instance name; GLib hands it out only while the
    // application is registered, which ends with the run.
    GDBusConnection* bus_ = nullptr;
    MainThread main_thread_;
    std::vector<std::string> argv_;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> relaunch_{false};
    bool primary_ = false;  // this process runs the loop, not a later launch
    bool quitting_ = false;
    bool finished_ = false;
    bool print_dialog_open_ = false;  // main thread only
    std::atomic<int> calls_waiting_{0};
    std::mutex notify_mutex_;  // libnotify is not thread-safe

    std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<GtkWebWindow>> windows_;
    std::map<std::string, std::unique_ptr<Tray>> trays_;  // main thread only
};

}  // namespace platform::gtk
