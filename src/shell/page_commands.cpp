#include "shell/page_commands.h"

#include <filesystem>
#include <future>
#include <memory>
#include <utility>

#include "app.h"
#include "base/text.h"
#include "shell/main_window.h"
#include "shell/page_args.h"
#include "shell/status_json.h"
#include "shell/tray_icon.h"
#include "supervisor/discovery.h"
#include "supervisor/restart.h"
#include "supervisor/server_stop.h"
#include "supervisor/settings.h"
#include "supervisor/state.h"

namespace shell {

namespace {

using nlohmann::json;
using platform::PageCall;

constexpr std::string_view PICKER_TITLE = "Choose the Tovrane OS data folder";

void resolve(PageCall& call, const json& value) {
    call.answer(platform::answer_text(value));
}
void reject(PageCall& call, const std::string& text) {
    call.answer(std::unexpected(platform::answer_text(text)));
}

// Runs the command on a thread of its own, which owns the call and answers it when it ends.
template <class Command>
void run_on_worker(App& app, PageCall& call, Command command) {
    app.workers.start([&app, command = std::move(command), owned = std::move(call)]() mutable {
        command(app, owned);
    });
}

// Stopping the old server may take its whole grace, which the window, the tray and the exit
// path must not wait for: a worker owns the call and answers it once the restart is under way.
void restart_and_answer(App& app, PageCall& call, json answer) {
    run_on_worker(app, call, [answer = std::move(answer)](App& app, PageCall& owned) {
        supervisor::restart_server(app);
        resolve(owned, answer);
    });
}

// Changes one field of the settings as they are on disk; only a saved change restarts the
// server, and a failed save is the call's answer. The save stays on the calling thread, so
// saves keep the order of the calls.
template <class Change>
void save_and_restart(App& app, PageCall& call, Change change, json answer) {
    if (auto saved = supervisor::change_settings(supervisor::settings_path(app), change); !saved) {
        return reject(call, saved.error());
    }
    restart_and_answer(app, call, std::move(answer));
}

void status(App& app, PageCall& call) {
    auto copy = supervisor::app_state(app).status.get();
    // Hand-written text keeps the status keys in their order, which a json value would sort.
    call.answer(status_json(copy));
}

void use_server(App& app, PageCall& call) {
    auto url = optional_text(call.args, call.command, "url");
    if (!url) return reject(call, url.error());

    std::optional<std::string> address;
    if (*url && !base::trim(**url).empty()) {
        // The normaliser trims the same white space itself.
        auto normalized = supervisor::normalize_server_address(**url);
        if (!normalized) return reject(call, normalized.error());
        address = std::move(*normalized);
    }

    save_and_restart(
        app, call,
        [&](supervisor::Settings& settings) { settings.server_url = std::move(address); }, nullptr);
}

void use_running(App& app, PageCall& call) {
    auto url = required_text(call.args, call.command, "url");
    if (!url) return reject(call, url.error());
    // The probe may take its whole time-outs, which the window, the tray and the exit path
    // must not wait for: a worker owns the call and answers it when the probe ends.
    app.workers.start([&app, owned = std::move(call), url = std::move(*url)]() mutable {
        if (supervisor::probe_server(url) != supervisor::ProbeOutcome::NotOurs) {
            supervisor::allow_server(app, url);
        }
        resolve(owned, nullptr);
    });
}

void open_server(App& app, PageCall& call) {
    auto url = supervisor::app_state(app).status.with(
        [](const supervisor::ServerStatus& status) -> std::optional<std::string> {
            if (auto* remote = std::get_if<supervisor::Remote>(&status)) return remote->url;
            return std::nullopt;
        });
    if (url) supervisor::allow_server(app, *url + "/");
    resolve(call, nullptr);
}

// The picker's one answer; a picker the shell drops without answering counts as cancelled, so
// the waiting task still ends.
class PickerAnswer {
  public:
    std::future<std::optional<std::filesystem::path>> future() { return promise_.get_future(); }
    void set(std::optional<std::filesystem::path> folder) {
        if (!std::exchange(answered_, true)) promise_.set_value(std::move(folder));
    }
    ~PickerAnswer() { set(std::nullopt); }

  private:
    std::promise<std::optional<std::filesystem::path>> promise_;
    bool answered_ = false;
};

// Blocks the calling worker until the user answers the picker the shell shows on the main
// thread.
std::optional<std::filesystem::path> pick_data_folder(App& app) {
    auto answer = std::make_shared<PickerAnswer>();
    auto picked = answer->future();
    app.shell.pick_folder(
        std::string(PICKER_TITLE), main_window(app),
        [answer](std::optional<std::filesystem::path> folder) { answer->set(std::move(folder)); });
    answer.reset();
    auto folder = picked.get();
    if (folder && folder->empty()) return std::nullopt;
    return folder;
}

void choose_data(App& app, PageCall& call) {
    auto path = optional_text(call.args, call.command, "path");
    if (!path) return reject(call, path.error());

    std::optional<std::filesystem::path> folder;
    if (!*path) {
        folder = pick_data_folder(app);
    } else if ((*path)->empty()) {
        folder = supervisor::default_data_dir(app);
    } else {
        folder = std::filesystem::path(**path);
    }
    if (!folder) return resolve(call, false);

    save_and_restart(
        app, call, [&](supervisor::Settings& settings) { settings.data_dir = std::move(folder); },
        true);
}

void open_log(App& app, PageCall& call) {
    std::error_code error;
    auto log = std::filesystem::canonical(supervisor::log_path(app), error);
    if (!error) (void)app.shell.reveal(log);
    resolve(call, nullptr);
}

void notify(App& app, PageCall& call) {
    auto title = required_text(call.args, call.command, "title");
    if (!title) return reject(call, title.error());
    auto body = required_text(call.args, call.command, "body");
    if (!body) return reject(call, body.error());
    if (auto shown = app.shell.notify(*title, *body); !shown) return reject(call, shown.error());
    resolve(call, nullptr);
}

void print_page(PageCall& call) {
    if (!call.webview) return reject(call, "the calling page is gone");
    // The dialog stays open without holding up the main thread, so the call is answered once it
    // is dismissed; a call while it is open is refused at once.
    call.webview->print([answer = call.answer](platform::Result printed) {
        if (!printed) return answer(std::unexpected(platform::answer_text(printed.error())));
        answer(platform::answer_text(nullptr));
    });
}

void choose_place(App& app, PageCall& call) {
    choose_place_again(app);
    resolve(call, nullptr);
}

}  // namespace

bool dispatch_command(App& app, PageCall& call) {
    const auto& name = call.command;
    if (name == "status") {
        status(app, call);
    } else if (name == "use_server") {
        use_server(app, call);
    } else if (name == "use_running") {
        use_running(app, call);
    } else if (name == "open_server") {
        open_server(app, call);
    } else if (name == "choose_data") {
        // The picker needs the main thread free, and saving and restarting may wait on the old
        // server.
        run_on_worker(app, call, choose_data);
    } else if (name == "choose_place") {
        run_on_worker(app, call, choose_place);  // which stops the server
    } else if (name == "retry") {
        restart_and_answer(app, call, nullptr);
    } else if (name == "open_log") {
        run_on_worker(app, call, open_log);  // the file manager may take its whole time-out
    } else if (name == "notify") {
        run_on_worker(app, call, notify);  // and so may the notification service
    } else if (name == "print_page") {
        print_page(call);
    } else {
        return false;
    }
    return true;
}

}  // namespace shell
