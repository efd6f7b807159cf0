// A window shell for tests: records every call and answers from a script, with no display.
// Safe to call from any thread; calls meant for the main thread run inline on the caller's.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace fake {

// One ordered record of what happened across the shell and its windows, such as
// "navigate main http://127.0.0.1:8123/" or "capability server-http---127-0-0-1-8123".
class EventLog {
  public:
    void add(std::string event);
    std::vector<std::string> events() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class FakeWindow : public platform::Window {
  public:
    FakeWindow(std::string label, std::string url, bool visible, std::shared_ptr<EventLog> log);

    std::string label() const override;
    platform::Result show() override;
    platform::Result hide() override;
    platform::Result unminimize() override;
    platform::Result set_focus() override;
    std::expected<bool, std::string> is_visible() override;
    platform::Result navigate(const std::string& url) override;
    platform::Result eval(const std::string& script) override;
    void print(std::function<void(platform::Result)> done) override;

    // Every call answers this error from now on, as a window that has gone does.
    void fail_with(std::optional<std::string> error);
    // Runs on every navigation before it is recorded, on the navigating thread.
    void on_navigate(std::function<void(const std::string& url)> hook);
    void minimize();

    std::string url() const;  // the page it shows now
    std::vector<std::string> navigations() const;
    std::vector<std::string> scripts() const;
    std::vector<std::string> calls() const;  // "show", "hide", "unminimize", "focus", ...
    bool visible() const;
    bool minimized() const;
    int prints() const;

  private:
    platform::Result record(const std::string& call);

    const std::string label_;
    const std::shared_ptr<EventLog> log_;
    mutable std::mutex mutex_;
    std::string url_;
    bool visible_;
    bool minimized_ = false;
    std::optional<std::string> error_;
    std::function<void(const std::string&)> navigate_hook_;
    std::vector<std::string> navigations_;
    std::vector<std::string> scripts_;
    std::vector<std::string> calls_;
    int prints_ = 0;
};

struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification&) const = default;
};

struct TrayMenuChange {
    std::string icon_id;
    platform::Menu menu;
};

class FakeShell : public platform::Shell {
  public:
    FakeShell();

    // Script.
    void set_folder(platform::Folder which, std::optional<std::filesystem::path> path);
    std::shared_ptr<FakeWindow> add_window(const std::string& label, bool visible = false,
                                           const std::string& url = "");
    void remove_window(const std::string& label);
    // Every later add_capability is refused with this text (nothing: accepted again).
    void refuse_capabilities(std::optional<std::string> error);
    // Runs on every add_capability before it is recorded, on the calling thread.
    void on_capability(std::function<void(const platform::Capability&)> hook);
    // Answers for the next message dialogs, in order; once used up, every dialog answers false.
    void answer_dialogs(std::vector<bool> answers);
    // Runs on every message dialog while it is "open", on the calling thread, before it answers.
    void on_dialog(std::function<void(const platform::MessageDialog&)> hook);
    // Answers for the next folder pickers, in order; once used up, the picker is cancelled.
    void answer_folder_picks(std::vector<std::optional<std::filesystem::path>> answers);
    // Runs on every notify and reveal before it answers, on the calling thread, as a desktop
    // service that takes its time; given "notify" or "reveal".
    void on_desktop_service(std::function<void(const std::string&)> hook);
    void fail_notifications(std::optional<std::string> error);
    void fail_open(std::optional<std::string> error);  // open_url and reveal
    void fail_tray(std::optional<std::string> error);  // create_tray_icon and set_tray_menu
    void fail_autostart(std::optional<std::string> error);
    void set_autostart(bool enabled);

    // Records.
    std::shared_ptr<FakeWindow> fake_window(const std::string& label) const;
    std::vector<platform::WindowOptions> created_windows() const;
    std::vector<platform::Capability> capabilities() const;  // accepted and refused alike
    std::vector<platform::MessageDialog> dialogs() const;
    std::vector<std::string> folder_pick_titles() const;
    std::vector<std::string> folder_pick_parents() const;  // labels; "" for none
    std::vector<Notification> notifications() const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::filesystem::path> reveals() const;
    std::vector<platform::TrayIcon> tray_icons() const;
    std::vector<TrayMenuChange> tray_menus() const;
    std::vector<int> exit_requests() const;
    int restarts() const;
    bool autostart() const;
    std::vector<std::string> events() const;  // the shared event log, in order

    // platform::Shell
    std::optional<std::filesystem::path> folder(platform::Folder which) override;
    std::expected<std::shared_ptr<platform::Window>, std::string> create_window(
        platform::WindowOptions options) override;
    std::shared_ptr<platform::Window> window(const std::string& label) override;
    platform::Result add_capability(const platform::Capability& capability) override;
    platform::Result create_tray_icon(platform::TrayIcon icon) override;
    platform::Result set_tray_menu(const std::string& icon_id, const platform::Menu& menu) override;
    bool message_dialog(const platform::MessageDialog& dialog) override;
    void pick_folder(const std::string& title, std::shared_ptr<platform::Window> parent,
                     std::function<void(std::optional<std::filesystem::path>)> done) override;
    platform::Result notify(const std::string& title, const std::string& body) override;
    platform::Result open_url(const std::string& url) override;
    platform::Result reveal(const std::filesystem::path& path) override;
    std::expected<bool, std::string> autostart_enabled() override;
    platform::Result enable_autostart() override;
    platform::Result disable_autostart() override;
    void request_exit(int code) override;
    void restart() override;
    void run_on_main_thread(std::function<void()> fn) override;

  private:
    void call_service_hook(const std::string& what);

    const std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
    mutable std::mutex mutex_;
    std::map<platform::Folder, std::optional<std::filesystem::path>> folders_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::vector<platform::WindowOptions> created_;
    std::optional<std::string> capability_error_;
    std::function<void(const platform::Capability&)> capability_hook_;
    std::vector<platform::Capability> capabilities_;
    std::deque<bool> dialog_answers_;
    std::function<void(const platform::MessageDialog&)> dialog_hook_;
    std::vector<platform::MessageDialog> dialogs_;
    std::deque<std::optional<std::filesystem::path>> pick_answers_;
    std::vector<std::string> pick_titles_;
    std::vector<std::string> pick_parents_;
    std::function<void(const std::string&)> service_hook_;
    std::optional<std::string> notify_error_;
    std::vector<Notification> notifications_;
    std::optional<std::string> open_error_;
    std::vector<std::string> opened_;
    std::vector<std::filesystem::path> reveals_;
    std::optional<std::string> tray_error_;
    std::vector<platform::TrayIcon> tray_icons_;
    std::vector<TrayMenuChange> tray_menus_;
    std::optional<std::string> autostart_error_;
    bool autostart_ = false;
    std::vector<int> exits_;
    int restarts_ = 0;
};

}  // namespace fake
