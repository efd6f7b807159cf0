// A GtkWindow holding one WebKitWebView, with the page bridge and the program's handlers.
#pragma once

#include <memory>
#include <string>

#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace platform::gtk {

class GtkShell;

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
  public:
    // On the main thread.
    static std::shared_ptr<GtkWebWindow> create(GtkShell& shell, WindowOptions options);
    ~GtkWebWindow() override;

    std::string label() const override { return label_; }
    Result show() override;
    Result hide() override;
    Result unminimize() override;
    Result set_focus() override;
    std::expected<bool, std::string> is_visible() override;
    Result navigate(const std::string& url) override;
    Result eval(const std::string& script) override;
    void print(std::function<void(Result)> done) override;

    // Main thread only.
    WebKitWebView* view() const { return view_; }
    GtkWidget* widget() const { return window_; }
    const WindowHandlers& handlers() const { return handlers_; }
    GtkShell& shell() { return shell_; }
    bool load_failed = false;  // the current load failed; main thread only
    // Sets the engine settings that suit the page at uri, before it replaces the current page.
    void fit_settings(const char* uri);

  private:
    GtkWebWindow(GtkShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
    Result on_ui(const std::function<Result()>& fn);
    void connect_signals();

    GtkShell& shell_;
    std::string label_;
    WindowHandlers handlers_;
    GtkWidget* window_ = nullptr;  // null once destroyed
    WebKitWebView* view_ = nullptr;
    int default_acceleration_ = 0;  // the engine's own policy, for every page but the app's
};

// Routes the engine's downloads to the handlers of the window they came from.
void connect_downloads(GtkShell& shell, WebKitWebContext* context);

}  // namespace platform::gtk
