/*
 * Implements the fake window and shell. Each call is appended to one EventLog shared by the shell
 * and every window it makes, added to the object's own lists, and answered from scripted state: an
 * error set by fail_with, fail_* or refuse_capabilities, or the next queued dialog or folder
 * answer. Windows are kept by label, and a later window with the same label replaces the earlier
 * one. A hook is copied under the lock and run after the lock is released, so it can call back
 * into the fake without deadlocking on the non-recursive mutex. Completion callbacks and
 * run_on_main_thread run inline before the call returns.
 */
#include "support/fake_shell.h"

namespace fake {

// The log has its own mutex because the shell and every window append to it from any thread.
void EventLog::add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

// Returns a copy, so the caller can read it while other threads keep logging.
std::vector<std::string> EventLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

FakeWindow::FakeWindow(std::string label, std::string url, bool visible,
                       std::shared_ptr<EventLog> log)
    : label_(std::move(label)), log_(std::move(log)), url_(std::move(url)), visible_(visible) {}

std::string FakeWindow::label() const {
    return label_;
}

// The call is recorded before the scripted error is checked, so calls() also lists the calls that
// failed.
platform::Result FakeWindow::record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    if (error_) return std::unexpected(*error_);
    return {};
}

// visible_ changes only when the call succeeds, but the event is logged either way.
platform::Result FakeWindow::show() {
    auto result = record("show");
    if (result) {
        std::lock_guard lock(mutex_);
        visible_ = true;
    }
    log_->add("show " + label_);
    return result;
}

platform::Result FakeWindow::hide() {
    auto result = record("hide");
    if (result) {
        std::lock_guard lock(mutex_);
        visible_ = false;
    }
    log_->add("hide " + label_);
    return result;
}

platform::Result FakeWindow::unminimize() {
    auto result = record("unminimize");
    if (result) {
        std::lock_guard lock(mutex_);
        minimized_ = false;
    }
    log_->add("unminimize " + label_);
    return result;
}

// Logs before recording, which leaves no state to update. A failure still appears in the log.
platform::Result FakeWindow::set_focus() {
    log_->add("focus " + label_);
    return record("focus");
}

// Gives the scripted error if one is set. Otherwise it gives visible_, which holds the
// constructor's value or the result of the last successful show or hide.
std::expected<bool, std::string> FakeWindow::is_visible() {
    if (auto result = record("is_visible"); !result) return std::unexpected(result.error());
    std::lock_guard lock(mutex_);
    return visible_;
}

// The hook runs before record, so a hook that calls fail_with makes this same navigation fail.
// navigations_ keeps every attempted URL, while url_ moves only on success.
platform::Result FakeWindow::navigate(const std::string& url) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = navigate_hook_;
    }
    if (hook) hook(url);
    auto result = record("navigate " + url);
    {
        std::lock_guard lock(mutex_);
        navigations_.push_back(url);
        if (result) url_ = url;
    }
    log_->add("navigate " + label_ + " " + url);
    return result;
}

// The script is kept even when the call fails, so scripts() matches what was attempted.
platform::Result FakeWindow::eval(const std::string& script) {
    auto result = record("eval " + script);
    {
        std::lock_guard lock(mutex_);
        scripts_.push_back(script);
    }
    log_->add("eval " + label_ + " " + script);
    return result;
}

// No dialog is shown: done runs on the caller's thread before print returns. prints_ counts only
// the successful prints.
void FakeWindow::print(std::function<void(platform::Result)> done) {
    auto result = record("print");
    if (result) {
        std::lock_guard lock(mutex_);
        ++prints_;
    }
    log_->add("print " + label_);
    done(result);  // the dialog is dismissed at once
}

// Passing nullopt makes later calls succeed again.
void FakeWindow::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

// An empty function turns the hook off, because navigate runs it only when it is set.
void FakeWindow::on_navigate(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    navigate_hook_ = std::move(hook);
}

// Test-side only: nothing is added to calls() or the log. unminimize clears it.
void FakeWindow::minimize() {
    std::lock_guard lock(mutex_);
    minimized_ = true;
}

std::string FakeWindow::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

// This getter and the others below return copies taken under the lock, not references to the live
// lists.
std::vector<std::string> FakeWindow::navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
}

std::vector<std::string> FakeWindow::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

std::vector<std::string> FakeWindow::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FakeWindow::visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

bool FakeWindow::minimized() const {
    std::lock_guard lock(mutex_);
    return minimized_;
}

int FakeWindow::prints() const {
    std::lock_guard lock(mutex_);
    return prints_;
}

FakeShell::FakeShell() = default;

// A folder stored as nullopt answers the same as one never set.
void FakeShell::set_folder(platform::Folder which, std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    folders_[which] = std::move(path);
}

// Unlike create_window, this adds nothing to the log or to created_windows. A pointer already held
// to an earlier window with the same label stays valid.
std::shared_ptr<FakeWindow> FakeShell::add_window(const std::string& label, bool visible,
                                                  const std::string& url) {
    auto window = std::make_shared<FakeWindow>(label, url, visible, log_);
    std::lock_guard lock(mutex_);
    windows_[label] = window;
    return window;
}

// Later window(label) calls give nullptr. Holders of the shared pointer keep the window.
void FakeShell::remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
}

void FakeShell::refuse_capabilities(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    capability_error_ = std::move(error);
}

void FakeShell::on_capability(std::function<void(const platform::Capability&)> hook) {
    std::lock_guard lock(mutex_);
    capability_hook_ = std::move(hook);
}

// Appends to the answers still queued rather than replacing them: answering {true} and then
// {false} gives true, then false, then false for every later dialog.
void FakeShell::answer_dialogs(std::vector<bool> answers) {
    std::lock_guard lock(mutex_);
    dialog_answers_.insert(dialog_answers_.end(), answers.begin(), answers.end());
}

void FakeShell::on_dialog(std::function<void(const platform::MessageDialog&)> hook) {
    std::lock_guard lock(mutex_);
    dialog_hook_ = std::move(hook);
}

void FakeShell::on_desktop_service(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    service_hook_ = std::move(hook);
}

// A nullopt entry answers that picker as cancelled.
void FakeShell::answer_folder_picks(std::vector<std::optional<std::filesystem::path>> answers) {
    std::lock_guard lock(mutex_);
    pick_answers_.insert(pick_answers_.end(), answers.begin(), answers.end());
}

// nullopt makes notifications succeed again. The other fail_* methods below work the same way.
void FakeShell::fail_notifications(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    notify_error_ = std::move(error);
}

void FakeShell::fail_open(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
}

void FakeShell::fail_tray(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    tray_error_ = std::move(error);
}

void FakeShell::fail_autostart(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    autostart_error_ = std::move(error);
}

// Sets the state directly, with no log entry, unlike enable_autostart and disable_autostart.
void FakeShell::set_autostart(bool enabled) {
    std::lock_guard lock(mutex_);
    autostart_ = enabled;
}

// Gives nullptr for a label that was never added or has been removed.
std::shared_ptr<FakeWindow> FakeShell::fake_window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second;
}

// Holds only the windows made through create_window, in call order, with their options as passed.
std::vector<platform::WindowOptions> FakeShell::created_windows() const {
    std::lock_guard lock(mutex_);
    return created_;
}

std::vector<platform::Capability> FakeShell::capabilities() const {
    std::lock_guard lock(mutex_);
    return capabilities_;
}

std::vector<platform::MessageDialog> FakeShell::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

std::vector<std::string> FakeShell::folder_pick_titles() const {
    std::lock_guard lock(mutex_);
    return pick_titles_;
}

std::vector<std::string> FakeShell::folder_pick_parents() const {
    std::lock_guard lock(mutex_);
    return pick_parents_;
}

std::vector<Notification> FakeShell::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::vector<std::string> FakeShell::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::filesystem::path> FakeShell::reveals() const {
    std::lock_guard lock(mutex_);
    return reveals_;
}

std::vector<platform::TrayIcon> FakeShell::tray_icons() const {
    std::lock_guard lock(mutex_);
    return tray_icons_;
}

std::vector<TrayMenuChange> FakeShell::tray_menus() const {
    std::lock_guard lock(mutex_);
    return tray_menus_;
}

std::vector<int> FakeShell::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exits_;
}

int FakeShell::restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

bool FakeShell::autostart() const {
    std::lock_guard lock(mutex_);
    return autostart_;
}

std::vector<std::string> FakeShell::events() const {
    return log_->events();
}

// A folder that was never set gives nullopt.
std::optional<std::filesystem::path> FakeShell::folder(platform::Folder which) {
    std::lock_guard lock(mutex_);
    auto found = folders_.find(which);
    return found == folders_.end() ? std::nullopt : found->second;
}

// Never fails. The window is built before the lock is taken, and it replaces any window with the
// same label.
std::expected<std::shared_ptr<platform::Window>, std::string> FakeShell::create_window(
    platform::WindowOptions options) {
    auto window = std::make_shared<FakeWindow>(options.label, options.url, options.visible, log_);
    log_->add("create_window " + options.label);
    std::lock_guard lock(mutex_);
    windows_[options.label] = window;
    created_.push_back(std::move(options));
    return window;
}

// Gives the same object as fake_window, as the platform base type.
std::shared_ptr<platform::Window> FakeShell::window(const std::string& label) {
    return fake_window(label);
}

// The hook runs first, and the capability is recorded before the refusal is checked, so
// capabilities() holds refused ones too.
platform::Result FakeShell::add_capability(const platform::Capability& capability) {
    std::function<void(const platform::Capability&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = capability_hook_;
    }
    if (hook) hook(capability);
    log_->add("capability " + capability.identifier);
    std::lock_guard lock(mutex_);
    capabilities_.push_back(capability);
    if (capability_error_) return std::unexpected(*capability_error_);
    return {};
}

// A refused icon is logged but not kept in tray_icons_. set_tray_menu below handles a refused menu
// the same way.
platform::Result FakeShell::create_tray_icon(platform::TrayIcon icon) {
    log_->add("tray_icon " + icon.id);
    std::lock_guard lock(mutex_);
    if (tray_error_) return std::unexpected(*tray_error_);
    tray_icons_.push_back(std::move(icon));
    return {};
}

platform::Result FakeShell::set_tray_menu(const std::string& icon_id, const platform::Menu& menu) {
    log_->add("tray_menu " + icon_id);
    std::lock_guard lock(mutex_);
    if (tray_error_) return std::unexpected(*tray_error_);
    tray_menus_.push_back({icon_id, menu});
    return {};
}

// The hook sees the dialog while it is "open", before it is recorded. With no queued answers left,
// the dialog answers false.
bool FakeShell::message_dialog(const platform::MessageDialog& dialog) {
    log_->add("dialog " + dialog.title);
    std::function<void(const platform::MessageDialog&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = dialog_hook_;
    }
    if (hook) hook(dialog);
    std::lock_guard lock(mutex_);
    dialogs_.push_back(dialog);
    if (dialog_answers_.empty()) return false;
    bool answer = dialog_answers_.front();
    dialog_answers_.pop_front();
    return answer;
}

// A null parent is recorded as "". After answer_folder_picks({"/a", nullopt}), the first pick gets
// /a and every later one is cancelled. done runs after the lock is released, so it may call back
// into the shell.
void FakeShell::pick_folder(const std::string& title, std::shared_ptr<platform::Window> parent,
                            std::function<void(std::optional<std::filesystem::path>)> done) {
    log_->add("pick_folder " + title);
    std::optional<std::filesystem::path> answer;
    {
        std::lock_guard lock(mutex_);
        pick_titles_.push_back(title);
        pick_parents_.push_back(parent ? parent->label() : "");
        if (!pick_answers_.empty()) {
            answer = pick_answers_.front();
            pick_answers_.pop_front();
        }
    }
    done(std::move(answer));
}

// Copies the hook under the lock and calls it unlocked, so a slow hook does not hold up other
// threads' calls.
void FakeShell::call_service_hook(const std::string& what) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = service_hook_;
    }
    if (hook) hook(what);
}

// The service hook runs even when notifications are set to fail. notifications_ holds only the
// ones that succeeded.
platform::Result FakeShell::notify(const std::string& title, const std::string& body) {
    log_->add("notify " + title);
    call_service_hook("notify");
    std::lock_guard lock(mutex_);
    if (notify_error_) return std::unexpected(*notify_error_);
    notifications_.push_back({title, body});
    return {};
}

// Shares open_error_ with reveal, but does not run the service hook.
platform::Result FakeShell::open_url(const std::string& url) {
    log_->add("open_url " + url);
    std::lock_guard lock(mutex_);
    if (open_error_) return std::unexpected(*open_error_);
    opened_.push_back(url);
    return {};
}

platform::Result FakeShell::reveal(const std::filesystem::path& path) {
    log_->add("reveal " + path.string());
    call_service_hook("reveal");
    std::lock_guard lock(mutex_);
    if (open_error_) return std::unexpected(*open_error_);
    reveals_.push_back(path);
    return {};
}

// A scripted error takes precedence over the stored state.
std::expected<bool, std::string> FakeShell::autostart_enabled() {
    std::lock_guard lock(mutex_);
    if (autostart_error_) return std::unexpected(*autostart_error_);
    return autostart_;
}

// While autostart is set to fail, the stored state stays as it was. disable_autostart below works
// the same way.
platform::Result FakeShell::enable_autostart() {
    log_->add("enable_autostart");
    std::lock_guard lock(mutex_);
    if (autostart_error_) return std::unexpected(*autostart_error_);
    autostart_ = true;
    return {};
}

platform::Result FakeShell::disable_autostart() {
    log_->add("disable_autostart");
    std::lock_guard lock(mutex_);
    if (autostart_error_) return std::unexpected(*autostart_error_);
    autostart_ = false;
    return {};
}

// Only records the code, and the process keeps running.
void FakeShell::request_exit(int code) {
    log_->add("exit " + std::to_string(code));
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
}

void FakeShell::restart() {
    log_->add("restart");
    std::lock_guard lock(mutex_);
    ++restarts_;
}

// There is no main thread: fn runs at once on the calling thread, before this returns.
void FakeShell::run_on_main_thread(std::function<void()> fn) {
    fn();
}

}  // namespace fake
