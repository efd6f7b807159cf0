// A small program on the real GTK backend for the GUI tests: one window "main", test commands
// for pages, and control lines on standard input. Everything it sees goes to standard output as
// one JSON object per line.
#include <glib-unix.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "app.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_window.h"
#include "shell/app_context.h"
#include "shell/page_commands.h"

namespace {

using nlohmann::json;

// Serialises output: emit is called from the main thread and from the detached workers of
// notify_at_once and dialog, and without the lock their lines could interleave.
std::mutex out_mutex;

// The replace handler turns invalid UTF-8 into replacement characters instead of throwing from
// dump. The flush after every line lets a reading test see each event as soon as it happens.
void emit(json line) {
    std::lock_guard lock(out_mutex);
    std::fputs((line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Only an unset variable gives the fallback; a variable set to an empty value returns the empty
// string.
std::string env(const char* name, const std::string& fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// Empty on success, so the "error" field of a reply is always a string.
std::string result_text(const platform::Result& r) {
    return r ? "" : r.error();
}

struct Harness {
    // Set by main before shell.run starts the loop; control dereferences it without a check.
    platform::gtk::GtkShell* shell = nullptr;
    std::string line_buffer;
    // When each status call reached the program, in microseconds of the steady clock: calls made
    // one after another are a round trip apart. Main thread only.
    std::vector<std::int64_t> status_calls;
    // The answers of the held calls, given when a control line releases them. Main thread only.
    std::vector<std::function<void(std::expected<std::string, std::string>)>> held;

    // Writes one "result" event for a control line. "value" stays null unless the command produced
    // one.
    void reply(const std::string& command, const platform::Result& result, json value = nullptr) {
        emit({{"event", "result"},
              {"command", command},
              {"ok", result.has_value()},
              {"error", result_text(result)},
              {"value", value}});
    }

    // By default an entry is enabled, unchecked and has no accelerator.
    static platform::MenuItem item(platform::MenuItem::Kind kind, std::string id = "",
                                   std::string text = "", bool enabled = true, bool checked = false,
                                   std::optional<std::string> accelerator = std::nullopt) {
        return {kind, std::move(id), std::move(text), enabled, checked, std::move(accelerator)};
    }

    // "second" gives a two-item menu. Any other variant, including "first" and the empty string,
    // gives the five-entry menu with a separator, a checked item and a disabled item.
    platform::Menu menu(const std::string& variant) {
        using K = platform::MenuItem::Kind;
        if (variant == "second") {
            return {item(K::item, "fresh", "Fresh_item"),
                    item(K::item, "quit", "Quit", true, false, "CmdOrCtrl+Q")};
        }
        return {item(K::item, "open", "Open"), item(K::separator),
                item(K::check, "autostart", "Start at login", true, true),
                item(K::item, "version", "Version", false),
                item(K::item, "quit", "Quit", true, false, "CmdOrCtrl+Q")};
    }

    // The first word is the command and everything after the first space is its argument. For
    // example, "eval 1 + 1" gives command "eval" and rest "1 + 1", while "show" gives an empty
    // rest. The main window is looked up again for every line.
    void control(const std::string& line) {
        auto space = line.find(' ');
        std::string command = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        auto window = shell->window("main");
        if (command == "show" || command == "hide" || command == "focus" || command == "visible" ||
            command == "eval" || command == "navigate" || command == "unminimize" ||
            command == "print") {
            // Every window command answers "no window" when "main" does not exist.
            if (!window) return reply(command, std::unexpected("no window"));
            if (command == "show") return reply(command, window->show());
            if (command == "hide") return reply(command, window->hide());
            if (command == "focus") return reply(command, window->set_focus());
            if (command == "unminimize") return reply(command, window->unminimize());
            if (command == "print") {
                // No reply here. The "result" event for print comes from the callback, once
                // printing has finished.
                return window->print([this](platform::Result printed) { reply("print", printed); });
            }
            if (command == "eval") return reply(command, window->eval(rest));
            if (command == "navigate") return reply(command, window->navigate(rest));
            // Only "visible" reaches this point. Its value is the boolean on success and null on
            // failure.
            auto visible = window->is_visible();
            return reply(command, visible ? platform::Result{} : std::unexpected(visible.error()),
                         visible ? json(*visible) : json());
        }
        if (command == "notify") {
            // The title is the text before the first tab and the body is the text after it.
            // Without a tab the body is empty.
            auto tab = rest.find('\t');
            return reply(command,
                         shell->notify(rest.substr(0, tab),
                                       tab == std::string::npos ? "" : rest.substr(tab + 1)));
        }
        if (command == "notify_at_once") {
            // Workers notify together, as page calls and finished downloads may.
            int count = std::atoi(rest.c_str());
            // The counters are shared because the workers are detached and run after control has
            // returned.
            auto failed = std::make_shared<std::atomic<int>>(0);
            auto left = std::make_shared<std::atomic<int>>(count);
            for (int i = 0; i < count; ++i) {
                std::thread([this, i, failed, left] {
                    if (!shell->notify("At once", std::to_string(i))) ++*failed;
                    // Only the worker that brings the counter to zero writes the event, so
                    // "notified" appears once with the total number of failures.
                    if (--*left == 0) emit({{"event", "notified"}, {"failed", failed->load()}});
                }).detach();
            }
            // No "result" reply: a test waits for "notified" instead.
            return;
        }
        if (command == "reveal") return reply(command, shell->reveal(rest));
        if (command == "open_url") return reply(command, shell->open_url(rest));
        if (command == "autostart_on") return reply(command, shell->enable_autostart());
        if (command == "autostart_off") return reply(command, shell->disable_autostart());
        if (command == "autostart_query") {
            auto on = shell->autostart_enabled();
            return reply(command, on ? platform::Result{} : std::unexpected(on.error()),
                         on ? json(*on) : json());
        }
        if (command == "folders") {
            json folders;
            for (auto [name, which] : {std::pair{"config", platform::Folder::config},
                                       {"data", platform::Folder::data},
                                       {"log", platform::Folder::log},
                                       {"resource", platform::Folder::resource},
                                       {"downloads", platform::Folder::downloads},
                                       {"temp", platform::Folder::temp},
                                       {"cache", platform::Folder::cache}}) {
                auto path = shell->folder(which);
                // A folder the shell cannot resolve becomes null rather than failing the whole
                // reply.
                folders[name] = path ? json(path->string()) : json();
            }
            return reply(command, {}, folders);
        }
        if (command == "tray") {
            // rest is the path of a PNG file; an unreadable file gives an empty byte vector.
            std::ifstream in(rest, std::ios::binary);
            std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), {});
            platform::TrayIcon icon;
            icon.id = "tray";
            icon.png = std::move(png);
            icon.tooltip = "Tovrane OS";
            icon.menu = menu("first");
            // Each click on a tray menu entry becomes a "menu" event carrying the entry's id.
            icon.on_menu = [](const std::string& id) { emit({{"event", "menu"}, {"id", id}}); };
            return reply(command, shell->create_tray_icon(std::move(icon)));
        }
        // The argument chooses the menu variant, e.g. "menu second".
        if (command == "menu") return reply(command, shell->set_tray_menu("tray", menu(rest)));
        if (command == "status_calls") {
            // The list is cleared once reported, so each query sees only the status calls made
            // since the previous query.
            json times = status_calls;
            status_calls.clear();
            return reply(command, {}, times);
        }
        if (command == "release") {
            // Every held call is answered with answer_text(nullptr), and the list is cleared so
            // that none is answered twice.
            for (auto& answer : held) answer(platform::answer_text(nullptr));
            held.clear();
            return reply(command, {});
        }
        if (command == "exit") {
            // No reply is written. A missing or non-numeric code gives exit code 0.
            shell->request_exit(std::atoi(rest.c_str()));
            return;
        }
        if (command == "restart") {
            shell->restart();
            return;
        }
        if (command == "grant") {
            platform::Capability capability;
            capability.identifier = "granted";
            capability.remote_urls = {rest + "/*"};
            capability.windows = {"main"};
            capability.permissions = {"allow-echo", "allow-notify"};
            return reply(command, shell->add_capability(capability));
        }
        if (command == "pick") {
            shell->pick_folder(
                rest, shell->window("main"), [](std::optional<std::filesystem::path> folder) {
                    emit({{"event", "picked"}, {"path", folder ? json(folder->string()) : json()}});
                });
            return;
        }
        if (command == "dialog") {
            // "dialog lines N": N short lines of text; "dialog word N": one word of N letters;
            // "dialog ok": the one OK button.
            std::string text = "Proceed?";
            const auto space = rest.find(' ');
            const std::string kind = rest.substr(0, space);
            const long count = space == std::string::npos ? 0 : std::atol(rest.c_str() + space);
            if (kind == "lines") {
                for (long i = 0; i < count; ++i) text += "\nLine " + std::to_string(i + 1);
            } else if (kind == "word") {
                text += "\n" + std::string(static_cast<std::size_t>(count), 'x');
            }
            std::optional<std::pair<std::string, std::string>> buttons;
            // For "ok" buttons stays empty, which asks for the single OK button; every other kind
            // gets the two named buttons.
            if (kind != "ok") buttons = std::pair{std::string("Go ahead"), std::string("Stay")};
            // From a worker, as the program's commands do; the main thread shows it.
            std::thread([this, text = std::move(text), buttons = std::move(buttons)] {
                // message_dialog blocks this worker until the dialog is answered, and only then is
                // "dialog" written.
                bool accepted = shell->message_dialog(
                    {"Question", text, platform::MessageKind::warning, buttons});
                emit({{"event", "dialog"}, {"accepted", accepted}});
            }).detach();
            return;
        }
        reply(command, std::unexpected("unknown control " + command));
    }
};

// A global, because on_stdin is a C callback registered with no user data and the hooks in main
// reach it by name.
Harness harness;

// The engine's compositing policy of the window's web view.
const char* view_policy(platform::Window& window) {
    // The cast relies on the shell being a GtkShell, whose windows are GtkWebWindow. A window
    // without a view yields an empty policy.
    auto* view = static_cast<platform::gtk::GtkWebWindow&>(window).view();
    if (view == nullptr) return "";
    switch (webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view))) {
        case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
            return "never";
        case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
            return "always";
        default:
            return "on demand";
    }
}

// On hang-up or error, a last pending line is still read and handled. Any read that does not
// return a normal status, such as end of input, removes the watch, so no further control lines are
// read.
gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) !=
            G_IO_STATUS_NORMAL) {
            return G_SOURCE_REMOVE;
        }
    } else if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) !=
               G_IO_STATUS_NORMAL) {
        return G_SOURCE_REMOVE;
    }
    // The text is built from the returned length. Trailing CR and LF are stripped, so "show\r\n"
    // becomes "show", and blank lines are ignored.
    std::string text(line, length);
    g_free(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) harness.control(text);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    auto context = shell::app_context(platform::embedded_assets());
    // An id of its own, so that it never hands over to the program still exiting on the same bus.
    context.config.identifier = "os.tovrane.harness";
    // Test commands: echo answers its arguments, report records them, ghost is granted but
    // unknown to the dispatcher, held answers when released. print_page prints the calling
    // page, as the program's does.
    for (auto command : {"echo", "report", "ghost", "ordered", "held"}) {
        // Each test command gets a manifest permission "allow-<command>" covering that command
        // alone, and the static capability grants it.
        context.manifest.permissions.push_back({std::string("allow-") + command, {command}, {}});
        context.static_capability.permissions.push_back(std::string("allow-") + command);
    }
    context.static_capability.permissions.push_back("allow-print-page");
    // The shell is built after identifier and permissions are set, so they take effect.
    platform::gtk::GtkShell shell(shell::shell_config(context));
    // Must be set before run, since setup and control lines use it.
    harness.shell = &shell;
    App app(shell, context);  // for the program's own status command
    if (auto key_file = env("HARNESS_KEY_FILE"); !key_file.empty()) {
        // Tests read the invoke key from this file; with the variable unset nothing is written.
        std::ofstream(key_file) << shell.invoke_key();
    }

    platform::AppHooks hooks;
    hooks.setup = [&]() -> platform::Result {
        platform::WindowOptions options;
        options.label = "main";
        options.url = env("HARNESS_URL", "tovrane://app.invalid/index.html");
        options.title = "Tovrane OS";
        options.width = 640;
        options.height = 480;
        options.min_width = 400;
        options.min_height = 300;
        // The init script records whether the page bridge already existed when it ran and whether
        // it ran in the top frame or a subframe.
        options.init_script =
            "window.__initSawBridge = typeof window.__pageBridge;"
            "window.__initFrame = window.top === window ? 'top' : 'sub';";
        options.handlers.navigation = [](const base::Url& url) {
            emit({{"event", "navigation"}, {"url", url.href()}});
            // Any URL containing "blocked" is refused, e.g. ".../blocked.html"; every other
            // navigation goes ahead.
            return url.href().find("blocked") == std::string::npos;
        };
        options.handlers.new_window = [](const base::Url& url) {
            emit({{"event", "new_window"}, {"url", url.href()}});
        };
        options.handlers.download = [](platform::Window&, platform::DownloadEvent& event) {
            bool requested = event.kind == platform::DownloadEvent::Kind::requested;
            if (requested) {
                // Only the request sets a destination, e.g. "/tmp/chosen-name.txt" when
                // HARNESS_DOWNLOADS is unset. The finished event reports the destination the shell
                // gives it.
                event.destination =
                    std::filesystem::path(env("HARNESS_DOWNLOADS", "/tmp")) / "chosen-name.txt";
            }
            emit({{"event", requested ? "download_requested" : "download_finished"},
                  {"url", event.url},
                  {"path", event.destination ? json(event.destination->string()) : json()},
                  {"success", event.success}});
            // Every download event returns true.
            return true;
        };
        options.handlers.page_load = [](platform::Window& window, const std::string& url,
                                        platform::PageLoad state) {
            emit({{"event", "page_load"},
                  {"state", state == platform::PageLoad::started ? "started" : "finished"},
                  {"url", url},
                  {"policy", view_policy(window)}});
        };
        auto window = shell.create_window(std::move(options));
        if (!window) return std::unexpected(window.error());
        // The grant goes through the same control path, so its "result" event is written before
        // "ready".
        if (auto grant = env("HARNESS_GRANT"); !grant.empty()) harness.control("grant " + grant);
        // Standard input is watched only once the window exists, so no control line can arrive
        // before "main" is there.
        auto* channel = g_io_channel_unix_new(0);
        g_io_add_watch(channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
        emit({{"event", "ready"}, {"pid", getpid()}});
        return {};
    };
    // Returning true means the harness handled the call. The status time is recorded before the
    // call is forwarded to App's dispatch.
    hooks.dispatch = [&](platform::PageCall& call) {
        if (call.command == "status") {
            harness.status_calls.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
            return shell::dispatch_command(app, call);
        }
        if (call.command == "echo") {
            call.answer(platform::answer_text(call.args));
            return true;
        }
        if (call.command == "ordered") {
            // A fixed JSON answer whose keys come in non-alphabetical order.
            call.answer(R"({"b":1,"a":[2,"x"]})");
            return true;
        }
        if (call.command == "print_page") {
            // The page gets its answer only when printing ends. A failure's text goes through
            // answer_text as an error answer.
            call.webview->print([answer = call.answer](platform::Result printed) {
                answer(printed ? platform::answer_text(nullptr)
                               : std::expected<std::string, std::string>(
                                     std::unexpected(platform::answer_text(printed.error()))));
            });
            return true;
        }
        if (call.command == "held") {
            // The answer is kept until a "release" line. The "held" event tells the test that the
            // call has arrived.
            harness.held.push_back(call.answer);
            emit({{"event", "held"}});
            return true;
        }
        if (call.command == "report") {
            emit({{"event", "report"}, {"args", call.args}});
            call.answer(platform::answer_text(nullptr));
            return true;
        }
        if (call.command == "notify") {
            // A missing title or body becomes an empty string.
            auto shown = shell.notify(call.args.value("title", ""), call.args.value("body", ""));
            if (shown) {
                call.answer(platform::answer_text(nullptr));
            } else {
                call.answer(std::unexpected(platform::answer_text(shown.error())));
            }
            return true;
        }
        // Any other command, such as ghost, is reported and handed back to the shell by returning
        // false.
        emit({{"event", "dispatch"}, {"command", call.command}});
        return false;
    };
    hooks.window_event = [](platform::Window& window, platform::WindowEvent& event) {
        // Only close requests are handled. The close is prevented and the window hidden, so "main"
        // stays available for later control lines.
        if (event.kind != platform::WindowEventKind::close_requested) return;
        emit({{"event", "close_requested"}, {"label", window.label()}});
        event.prevent_close = true;
        (void)window.hide();
    };
    hooks.run_event = [](platform::RunEvent event) {
        // The event's numeric value indexes this table: 0 is "exit_requested", 1 is "exit" and 2
        // is "reopen".
        const char* names[] = {"exit_requested", "exit", "reopen"};
        emit({{"event", "run_event"}, {"kind", names[static_cast<int>(event)]}});
    };
    hooks.second_instance = [](const std::vector<std::string>& args, const std::string& cwd) {
        emit({{"event", "second_instance"}, {"args", args}, {"cwd", cwd}});
    };
    // Blocks until the shell's loop ends and returns its exit code.
    int code = shell.run(std::move(hooks), argc, argv);
    // Lets a test keep this process alive after its loop, as a slow exit would.
    if (auto linger = env("HARNESS_LINGER_MS"); !linger.empty()) {
        // A non-numeric value gives a wait of 0 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(linger.c_str())));
    }
    return code;
}
