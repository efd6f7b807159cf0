/*
 * Drives shell::dispatch_command with page calls against a fake shell and checks each command's
 * answer and its effect on saved settings, window navigations and server status. The PageCommands
 * fixture makes a temporary root with one subfolder per platform folder kind and registers a main
 * window on the start page. It sends every call with a reply callback that files the answer's JSON
 * text into a shared Answers. call_text and call dispatch and wait for that single answer.
 * answered_once_released checks that a command which must wait returns from the dispatcher first
 * and answers only after the wait ends.
 */
#include "shell/page_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app.h"
#include "shell/start_page.h"
#include "supervisor/settings.h"
#include "support/dripping_peer.h"
#include "support/fake_shell.h"
#include "support/stop_under_way.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace supervisor;
using Answer = std::expected<json, json>;
using Text = std::expected<std::string, std::string>;
using shell::kStartPageUrl;

// What a call answered, as JSON text.
struct Answers {
    // Guards texts, since the reply callback may run on a thread other than the test's.
    std::mutex mutex;
    // Notified after each pushed answer, waking wait_one.
    std::condition_variable changed;
    // Every answer in arrival order; commands must answer exactly once, which count lets the tests
    // check.
    std::vector<Text> texts;

    // Returns the first answer without removing it, waiting at most 30 seconds. On timeout it
    // records a failure and returns an error whose text is itself JSON, so call can still parse
    // it.
    Text wait_one() {
        std::unique_lock lock(mutex);
        // The predicate is rechecked after every wake, so spurious wakes do no harm, and an answer
        // pushed before the wait began is seen at once.
        bool got = changed.wait_for(lock, std::chrono::seconds(30), [&] { return !texts.empty(); });
        EXPECT_TRUE(got) << "no answer";
        return texts.empty() ? Text(std::unexpected(R"("no answer")")) : texts.front();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return texts.size();
    }
};

// Reads the whole file as raw bytes, so a test can compare a settings file byte for byte with what
// it wrote.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class PageCommands : public ::testing::Test {
  protected:
    // Clears the server and data environment variables first, so the caller's environment does not
    // change what the commands see.
    PageCommands() {
        ::unsetenv("TOVRANE_SERVER");
        ::unsetenv("TOVRANE_DATA");
        auto base = fs::temp_directory_path() / "page-commands-test-XXXXXX";
        std::string pattern = base.string();
        root = mkdtemp(pattern.data());
        // Each platform folder kind gets its own subfolder of root, so settings, logs and default
        // data paths all land under this test's temporary root.
        for (auto [which, name] : {std::pair{platform::Folder::config, "config"},
                                   {platform::Folder::data, "data"},
                                   {platform::Folder::log, "log"},
                                   {platform::Folder::downloads, "Downloads"},
                                   {platform::Folder::temp, "tmp"}}) {
            fs::create_directories(root / name);
            fake.set_folder(which, root / name);
        }
        // The window is labelled main and already shows the start page, so every navigation a test
        // reads comes from a command.
        window = fake.add_window("main", true, kStartPageUrl);
    }
    ~PageCommands() override {
        // The restarts' server starts write into the folders until they end.
        app.workers.stop_and_wait();
        fs::remove_all(root);
    }

    // A call whose answers are collected.
    platform::PageCall page_call(const std::string& command, json args,
                                 std::shared_ptr<Answers> answers) {
        // The callback holds answers through a shared pointer, so an answer arriving after the
        // test stopped waiting still has a live place to go.
        return {command, std::move(args), window, [answers](Text text) {
                    std::lock_guard lock(answers->mutex);
                    answers->texts.push_back(std::move(text));
                    answers->changed.notify_all();
                }};
    }
    // Calls the command and waits for its one answer, the JSON text as the page gets it.
    Text call_text(const std::string& command, json args = json::object()) {
        auto answers = std::make_shared<Answers>();
        auto call = page_call(command, std::move(args), answers);
        // true only says the dispatcher handles this name; the answer itself arrives through the
        // callback.
        EXPECT_TRUE(shell::dispatch_command(app, call));
        auto answer = answers->wait_one();
        // Checked right after the first answer arrives, so a second answer already sent shows as a
        // count of 2.
        EXPECT_EQ(answers->count(), 1u);
        return answer;
    }
    // The same, parsed.
    Answer call(const std::string& command, json args = json::object()) {
        auto text = call_text(command, std::move(args));
        // Both sides are JSON text: success parses to the value, and a refusal parses to the error
        // value, usually a string.
        if (text) return json::parse(*text);
        return std::unexpected(json::parse(text.error()));
    }

    // Dispatches the call while what it waits for is held: the dispatcher is back before the
    // call is answered, and the answer comes once `release` lets the wait end.
    void answered_once_released(const std::string& command, const json& args,
                                const std::function<void()>& release) {
        auto answers = std::make_shared<Answers>();
        auto call = page_call(command, args, answers);
        // Dispatching on its own thread means a dispatcher that blocks on the held wait fails the
        // readiness check after 30 seconds instead of hanging the test; release then lets it
        // finish.
        auto dispatched =
            std::async(std::launch::async, [&] { return shell::dispatch_command(app, call); });
        EXPECT_EQ(dispatched.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << command << " waits on the calling thread";
        // The wait the command needs is still held, so no answer may exist yet.
        EXPECT_EQ(answers->count(), 0u) << command;
        release();
        // Every command tested this way answers null once its wait is released.
        EXPECT_EQ(answers->wait_one(), Text("null")) << command;
    }

    template <class Pred>
    ServerStatus wait_for_status(Pred pred) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto status = app.state.status.get();
        while (!pred(status) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            status = app.state.status.get();
        }
        return status;
    }

    fs::path settings_file() { return root / "config" / "settings.json"; }
    // The temporary stream is flushed and closed by the end of the statement, before any command
    // reads the file.
    void write_settings(const std::string& text) { std::ofstream(settings_file()) << text; }
    std::vector<std::string> navigations() { return window->navigations(); }

    fs::path root;
    fake::FakeShell fake;
    App app{fake};
    // The main window made by the constructor, kept to read its navigations and prints.
    std::shared_ptr<fake::FakeWindow> window;
};

// The form a refusal takes: the error side of an Answer holding a JSON string.
Answer rejected(const std::string& text) {
    return std::unexpected(json(text));
}

TEST_F(PageCommands, StatusAnswersTheCompactObjectInItsKeyOrder) {
    // Compared as text, so key order and the compact form matter; Starting has no url, so only
    // state and data_dir appear, the latter empty.
    EXPECT_EQ(call_text("status"), Text(R"({"state":"starting","data_dir":""})"));
    set_status(app, Foreign{"http://127.0.0.1:8100", "/d"});
    EXPECT_EQ(call_text("status"),
              Text(R"({"state":"foreign","url":"http://127.0.0.1:8100","data_dir":"/d"})"));
}

// Names are matched by case: "Status" isn't "status", so dispatch returns false and the callback
// is never called.
TEST_F(PageCommands, UnknownNamesAreLeftToTheShell) {
    bool answered = false;
    platform::PageCall page_call{"Status", json::object(), window, [&](Text) { answered = true; }};
    EXPECT_FALSE(shell::dispatch_command(app, page_call));
    EXPECT_FALSE(answered);
}

TEST_F(PageCommands, UseServerWithoutAnAddressRemovesItAndRestarts) {
    // Whitespace only (two spaces and an ideographic space), a missing key and null all count as
    // no address.
    for (json args : {json{{"url", "  \u3000"}}, json::object(), json{{"url", nullptr}}}) {
        SCOPED_TRACE(args.dump());
        write_settings(
            R"({"data_dir": null, "server_url": "https://old.example", "updates": "off"})");
        auto before = navigations().size();
        // A removal answers null, keeps other settings such as updates, navigates once to the
        // start page, and restarts into NeedsData.
        EXPECT_EQ(call("use_server", args), Answer(nullptr));
        auto settings = load_settings(settings_file());
        EXPECT_FALSE(settings.server_url);
        EXPECT_EQ(settings.updates, "off");
        EXPECT_EQ(navigations().size(), before + 1);
        EXPECT_EQ(navigations().back(), kStartPageUrl);
        EXPECT_TRUE(std::holds_alternative<NeedsData>(wait_for_status(
            [](const ServerStatus& s) { return std::holds_alternative<NeedsData>(s); })));
        // Resets the status so the next round must see a fresh change to NeedsData, not the one
        // left from this round.
        set_status(app, Starting{});
    }
}

TEST_F(PageCommands, UseServerSavesTheNormalisedAddressAndRestarts) {
    EXPECT_EQ(call("use_server", {{"url", " Team.Example:8443/app "}}), Answer(nullptr));
    EXPECT_EQ(load_settings(settings_file()).server_url, "https://team.example:8443");
    auto status =
        wait_for_status([](const ServerStatus& s) { return std::holds_alternative<Remote>(s); });
    ASSERT_TRUE(std::holds_alternative<Remote>(status));
    EXPECT_EQ(std::get<Remote>(status).url, "https://team.example:8443");
}

TEST_F(PageCommands, UseServerRefusalsChangeNothing) {
    // The exact original text, layout included, so the byte comparison at the end shows that no
    // refusal rewrote the file.
    const std::string file = "{\n  \"data_dir\": \"/kept\",\n  \"port\": null\n}";
    write_settings(file);
    set_status(app, Ready{"http://127.0.0.1:8100/"});
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"url", "ftp://localhost"}}, "the address must start with https://"},
        {{{"url", "my server"}}, "my server isn't an address"},
        // Bytes that are not UTF-8 reach the page as U+FFFD, never as text it cannot parse.
        {{{"url", "my\xff server"}}, "my\uFFFD server isn't an address"},
        {{{"url", 5}},
         "invalid args `url` for command `use_server`: invalid type: integer `5`, expected a "
         "string"},
    };
    for (const auto& c : cases) {
        // Labels each case with its arguments as JSON text.
        SCOPED_TRACE(platform::answer_text(c.args));
        EXPECT_EQ(call("use_server", c.args), rejected(c.error));
    }
    // After all refusals the file has the same bytes, nothing navigated and the status is still
    // Ready: a refusal neither saves, navigates nor restarts.
    EXPECT_EQ(read_file(settings_file()), file);
    EXPECT_TRUE(navigations().empty());
    EXPECT_TRUE(std::holds_alternative<Ready>(app.state.status.get()));
}

TEST_F(PageCommands, UseServerReportsAFailedSaveAndDoesNotRestart) {
    // A regular file stands where the config folder's parent must be, so writing the settings
    // fails; the refusal must carry the OS error, and no navigation follows.
    std::ofstream(root / "not-a-folder") << "x";
    fake.set_folder(platform::Folder::config, root / "not-a-folder" / "config");
    auto answer = call("use_server", {{"url", "https://team.example"}});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().get<std::string>().find("(os error 20)"), std::string::npos);
    EXPECT_TRUE(navigations().empty());
}

TEST_F(PageCommands, UseRunningNeedsItsUrlAndIgnoresWhatIsNotOurs) {
    // Without url the refusal names the missing key; with one, a probe that reaches nothing still
    // answers null.
    EXPECT_EQ(call("use_running"),
              rejected("invalid args `url` for command `use_running`: command use_running "
                       "missing required key url"));
    set_status(app, Failed{"x", "/d"});
    // Nothing listens on port 1.
    EXPECT_EQ(call("use_running", {{"url", "http://127.0.0.1:1"}}), Answer(nullptr));
    // The failed probe leaves status, capabilities and navigations as they were.
    EXPECT_TRUE(std::holds_alternative<Failed>(app.state.status.get()));
    EXPECT_TRUE(fake.capabilities().empty());
    EXPECT_TRUE(navigations().empty());
}

TEST_F(PageCommands, UseRunningProbesOffTheCallingThread) {
    // The peer keeps sending slowly, so the probe can end only by its own deadline, which
    // closed_by_probe confirms.
    test_support::DrippingPeer peer;
    auto answers = std::make_shared<Answers>();
    platform::PageCall page_call{
        "use_running", {{"url", peer.url()}}, window, [answers](Text text) {
            std::lock_guard lock(answers->mutex);
            answers->texts.push_back(std::move(text));
            answers->changed.notify_all();
        }};
    // The dispatcher is back before the probe can have ended: the peer is still sending.
    EXPECT_TRUE(shell::dispatch_command(app, page_call));
    EXPECT_EQ(answers->count(), 0u);
    EXPECT_EQ(answers->wait_one(), Text("null"));
    EXPECT_TRUE(peer.closed_by_probe()) << "the probe's deadline ended it, not the peer";
    EXPECT_TRUE(fake.capabilities().empty());
}

TEST_F(PageCommands, OpenServerTakesOnlyARemoteAddress) {
    set_status(app, Foreign{"http://127.0.0.1:8100", "/d"});
    EXPECT_EQ(call("open_server"), Answer(nullptr));
    EXPECT_TRUE(fake.capabilities().empty());
    EXPECT_TRUE(navigations().empty());

    set_status(app, Remote{"https://team.example"});
    EXPECT_EQ(call("open_server", {{"url", "https://ignored.example"}}), Answer(nullptr));
    ASSERT_EQ(fake.capabilities().size(), 1u);
    EXPECT_EQ(fake.capabilities()[0].remote_urls,
              std::vector<std::string>{"https://team.example/*"});
    auto status = app.state.status.get();
    ASSERT_TRUE(std::holds_alternative<Ready>(status));
    EXPECT_EQ(std::get<Ready>(status).url, "https://team.example/");
    EXPECT_EQ(navigations(), std::vector<std::string>{"https://team.example/"});
}

TEST_F(PageCommands, ChooseDataSavesTheFolderAndRestarts) {
    write_settings(R"({"data_dir": null, "port": 8200})");
    // An empty path means the default, a data subfolder of the platform data folder. The other
    // settings, such as port, are kept, and true says a folder was set.
    EXPECT_EQ(call("choose_data", {{"path", ""}}), Answer(true));
    auto settings = load_settings(settings_file());
    EXPECT_EQ(settings.data_dir, root / "data" / "data");
    EXPECT_EQ(settings.port, 8200);
    EXPECT_EQ(navigations(), std::vector<std::string>{kStartPageUrl});
    // No picker is shown when the call names a path.
    EXPECT_TRUE(fake.folder_pick_titles().empty());
    // The fake has no resource folder, so the new start fails for want of the server program.
    EXPECT_TRUE(std::holds_alternative<Failed>(
        wait_for_status([](const ServerStatus& s) { return std::holds_alternative<Failed>(s); })));

    // Any other text is taken as it is, untrimmed.
    auto spaced = (root / "folder").string() + " ";
    EXPECT_EQ(call("choose_data", {{"path", spaced}}), Answer(true));
    EXPECT_EQ(load_settings(settings_file()).data_dir, fs::path(spaced));
}

TEST_F(PageCommands, ChooseDataAsksThePickerWhenNoPathIsGiven) {
    const std::string file = R"({"data_dir": "/kept"})";
    write_settings(file);
    // The first pick is cancelled and the second returns a folder.
    fake.answer_folder_picks({std::nullopt, root / "picked"});

    // null counts as no path, so the picker runs; a cancel answers false and leaves the file and
    // the window untouched.
    EXPECT_EQ(call("choose_data", {{"path", nullptr}}), Answer(false));
    EXPECT_EQ(read_file(settings_file()), file);
    EXPECT_TRUE(navigations().empty());

    EXPECT_EQ(call("choose_data"), Answer(true));
    EXPECT_EQ(load_settings(settings_file()).data_dir, root / "picked");
    // Both picks, the cancelled one included, used the same title and had the main window as
    // parent.
    EXPECT_EQ(fake.folder_pick_titles(),
              std::vector<std::string>(2, "Choose the Tovrane OS data folder"));
    EXPECT_EQ(fake.folder_pick_parents(), std::vector<std::string>(2, "main"));

    // false isn't null: a non-string value is refused rather than taken as no path.
    EXPECT_EQ(call("choose_data", {{"path", false}}),
              rejected("invalid args `path` for command `choose_data`: invalid type: boolean "
                       "`false`, expected a string"));
}

TEST_F(PageCommands, NotifyReadsTitleFirstAndPassesTheFacilityError) {
    const std::string prefix = "invalid args `title` for command `notify`: ";
    // title is read before body, so with both missing only title is named; once title is given,
    // body's absence is reported.
    EXPECT_EQ(call("notify"), rejected(prefix + "command notify missing required key title"));
    EXPECT_EQ(call("notify", {{"title", "Hi"}}),
              rejected("invalid args `body` for command `notify`: command notify missing "
                       "required key body"));
    EXPECT_TRUE(fake.notifications().empty());

    EXPECT_EQ(call("notify", {{"title", "Invoice paid"}, {"body", ""}}), Answer(nullptr));
    EXPECT_EQ(fake.notifications(), (std::vector<fake::Notification>{{"Invoice paid", ""}}));

    // The service's own error text becomes the refusal as it is.
    fake.fail_notifications("no notification service");
    EXPECT_EQ(call("notify", {{"title", "a"}, {"body", "b"}}), rejected("no notification service"));
}

// A desktop service that takes its time holds up neither the thread that dispatched the call
// (the main loop) nor the call's answer once the service has answered.
TEST_F(PageCommands, NotifyAndOpenLogWaitForTheServiceOffTheCallingThread) {
    // open_log reveals only a log that exists, so one is written here for it to reach the service.
    std::ofstream(root / "log" / "server.log") << "started\n";
    const std::vector<std::pair<std::string, json>> calls = {
        {"notify", {{"title", "t"}, {"body", "b"}}}, {"open_log", json::object()}};
    for (const auto& [command, args] : calls) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // The fake service blocks every request until released; the fixture checks that the
        // dispatcher returned meanwhile.
        fake.on_desktop_service([released](const std::string&) { released.wait(); });
        answered_once_released(command, args, [&] { release.set_value(); });
        // Cleared so the next command and later tests are not held.
        fake.on_desktop_service(nullptr);
    }
}

// A stop of the server may take its whole grace (a server slow to end holds the `server` lock
// through it): the commands that stop it hold up neither the thread that dispatched the call
// (the main loop) nor their answer once the stop is over.
TEST_F(PageCommands, CommandsThatStopTheServerDoNotWaitForItOnTheCallingThread) {
    const std::vector<std::pair<std::string, json>> calls = {
        {"use_server", {{"url", "https://team.example"}}},
        {"retry", json::object()},
        {"choose_place", json::object()}};
    for (const auto& [command, args] : calls) {
        // A fresh stop under way for each command, ended by the release so the command can go on
        // and answer.
        test_support::StopUnderWay stop(app);
        answered_once_released(command, args, [&] { stop.end(); });
        // Each of these commands ends on the start page once the stop is over.
        EXPECT_EQ(navigations().back(), kStartPageUrl) << command;
    }
}

TEST_F(PageCommands, PrintPagePrintsTheCallingPage) {
    // A print counts once on the calling window, and the window's failure text becomes the
    // refusal.
    EXPECT_EQ(call("print_page"), Answer(nullptr));
    EXPECT_EQ(window->prints(), 1);
    window->fail_with("printing is not available");
    EXPECT_EQ(call("print_page"), rejected("printing is not available"));
}

TEST_F(PageCommands, OpenLogRevealsOnlyALogThatExists) {
    // With no server.log yet the call still answers null but reveals nothing; once the log exists,
    // its canonical path is revealed.
    EXPECT_EQ(call("open_log"), Answer(nullptr));
    EXPECT_TRUE(fake.reveals().empty());
    std::ofstream(root / "log" / "server.log") << "started\n";
    EXPECT_EQ(call("open_log"), Answer(nullptr));
    EXPECT_EQ(fake.reveals(), std::vector<fs::path>{fs::canonical(root / "log" / "server.log")});
}

TEST_F(PageCommands, RetryAndChoosePlaceSendTheWindowBackToTheStartPage) {
    // retry from Failed restarts and, with no data folder set, reaches NeedsData. choose_place
    // from Ready is in NeedsData as soon as it has answered.
    set_status(app, Failed{"x", ""});
    EXPECT_EQ(call("retry"), Answer(nullptr));
    EXPECT_EQ(navigations(), std::vector<std::string>{kStartPageUrl});
    EXPECT_TRUE(std::holds_alternative<NeedsData>(wait_for_status(
        [](const ServerStatus& s) { return std::holds_alternative<NeedsData>(s); })));

    set_status(app, Ready{"http://127.0.0.1:8100/"});
    EXPECT_EQ(call("choose_place"), Answer(nullptr));
    EXPECT_EQ(navigations(), std::vector<std::string>(2, kStartPageUrl));
    EXPECT_TRUE(std::holds_alternative<NeedsData>(app.state.status.get()));
}

}  // namespace
