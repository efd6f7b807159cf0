// Update checks against the recording shell and the real updater, with a local HTTPS feed
// trusted through a test CA and archives signed by the minisign tool.
#include "updates/update_checks.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "shell/app_context.h"
#include "shell/setup_app.h"
#include "shell/tray_icon.h"
#include "support/feed_server.h"
#include "support/processes.h"
#include "support/supervisor_fixture.h"
#include "support/updater_test_util.h"
#include "updates/helper_protocol.h"
#include "updates/update_state.h"
#include "updates/updater_feed.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::MessageKind;
using test_support::Certificates;
using test_support::FeedServer;
using updater_test::KeyPair;
using updates::UpdatesMode;

constexpr char kNotSetUp[] =
    "Updates aren't set up for this copy of Tovrane OS: it has no address to ask. See README.md "
    "(Updates).";

// What this process writes to standard error while it lives.
class StderrCapture {
  public:
    // Flushes first so output buffered before the capture still goes to the old standard error.
    // Keeps a duplicate of descriptor 2 in saved_ for the destructor, then points descriptor 2 at
    // a truncated file in its own temporary folder. dup2 leaves the new descriptor 2 without
    // close-on-exec, so processes started while the capture lives inherit it and write into the
    // same file.
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file_.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Flushes pending output into the file, then puts the saved descriptor back on 2 and closes
    // the duplicate; the temporary folder is removed only afterwards, when the member is
    // destroyed.
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // Flushes so buffered writes reach the file, then reads it whole. Each call returns everything
    // written since construction, which is why the tests compare growing texts, such as two
    // "update check:" lines after two checks.
    std::string text() const {
        std::fflush(stderr);
        return test_support::read_bytes(file_.path());
    }

  private:
    // Declared before saved_, so the temporary folder exists before the constructor body opens its
    // file; the file's path is derived each time, never stored.
    struct File {
        test_support::TempFolder dir;
        fs::path path() const { return dir.path() / "stderr"; }
    } file_;
    int saved_ = -1;
};

// Each test gets a fresh installed bundle, a signing key, a signed archive and a local HTTPS feed.
// It drives updates::check_for_updates or the update loop, then checks the recorded dialogs,
// notifications, restarts, feed requests and captured standard error.
class UpdateChecks : public testproc::SupervisorTest {
  protected:
    // One set of certificates serves the whole suite: SetUp points SSL_CERT_FILE at its CA and
    // each test's FeedServer uses it. It is deleted after the last test.
    static void SetUpTestSuite() { certificates = new Certificates(); }
    static void TearDownTestSuite() { delete certificates; }

    void SetUp() override {
        SupervisorTest::SetUp();
        // Makes TLS trust the test CA so the local HTTPS feed is accepted; both spellings of
        // NO_PROXY keep loopback requests away from any proxy named in the environment.
        setenv("SSL_CERT_FILE", certificates->ca.c_str(), 1);
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        // Cleared so the outer environment picks neither the mode nor the feed; tests that need
        // these variables set and unset them themselves.
        for (const char* name : {"TOVRANE_UPDATES", "TOVRANE_UPDATE_URL"}) unsetenv(name);
        app.context = shell::app_context({});
        // Archives signed by `key` verify against this public key; offer() with another signer
        // produces the key-mismatch failure.
        app.context.config.plugins["updater"]["pubkey"] = key.pubkey;

        // The installed bundle: the resource folder, with a copy of the updater helper (a link
        // would make the helper find its bundle where the link points).
        test_support::write_bytes(resources / "tovrane-os-desktop", "old program");
        // The server folder and the helper copy make resources look like an installed bundle;
        // AProgramCopiedAloneIsRefusedBeforeAnythingIsAsked removes both to get the refusal.
        fs::create_directories(resources / "tovrane-server");
        fs::copy_file(UPDATER_HELPER, resources / "tovrane-updater");
        // The archive holds a marker entry with the text 0.3.0, which tests read back from
        // resources to see that an install happened; offer() serves and signs these same bytes.
        archive_file = root / "update.tar.gz";
        test_support::write_bytes(archive_file,
                                  updater_test::tar_gz(updater_test::bundle_entries(
                                      {{"tovrane-os-desktop/marker", 'f', "0.3.0", 0644}})));

        // Built after the bundle and archive exist. It serves over HTTPS with the suite's
        // certificates, and seen() returns the request paths it records.
        server = std::make_unique<FeedServer>(*certificates);
    }

    void TearDown() override {
        server->stop();
        SupervisorTest::TearDown();
    }

    // A feed at /feed.json offering the version, with its archive signed by `signer`.
    void offer(const std::string& version, const nlohmann::json& notes = "Faster start",
               const KeyPair* signer = nullptr) {
        // Signed by `key` unless a signer is given, with the version text passed along to the
        // signing. Calling offer again replaces both served paths, which
        // LaterPutsAVersionOffForUnattendedChecksOnly relies on when it moves to 0.3.1.
        const std::string signature =
            (signer ? *signer : key).sign(archive_file, "version:" + version);
        nlohmann::json feed = {{"version", version},
                               {"notes", notes},
                               {"url", server->base() + "/update.tar.gz"},
                               {"signature", signature}};
        server->serve("/feed.json", 200, feed.dump());
        server->serve("/update.tar.gz", 200, test_support::read_bytes(archive_file));
    }

    // Every path requested so far, in order, so the list grows over a test: each check that asks
    // the feed adds one entry, and each download adds another.
    std::vector<std::string> seen() { return server->paths(); }

    // Builds a fresh Settings each time, so any field not passed is saved as absent rather than
    // kept from an earlier call.
    void settings(std::optional<std::string> updates, std::optional<std::string> update_url,
                  std::optional<std::string> server_url = std::nullopt) {
        supervisor::Settings s;
        s.updates = std::move(updates);
        s.update_url = std::move(update_url);
        s.server_url = std::move(server_url);
        save(s);
    }
    // Settings naming the local feed, in the given mode.
    void use_feed(std::optional<std::string> mode = std::nullopt) {
        // With no mode the setting is absent and the mode falls to the environment, which SetUp
        // cleared, so it comes out as Ask.
        settings(std::move(mode), server->base() + "/feed.json");
    }

    // Nearly all the 4 MiB a feed may have (each line feed written as two bytes), in lines, as
    // a feed that means to hang the window would send.
    static std::string long_notes() {
        const std::string line = "A line of notes\n";
        std::string notes;
        // Counts the lines as if one more were added and allows 17 bytes per escaped line, staying
        // below 4 MiB less 1024. With the 16-byte line, (n+1)*17 < 4193280 holds while n+1 is at
        // most 246663. So the notes end with 246663 lines: 3946608 raw bytes, or 4193271 once
        // escaped in JSON.
        while ((notes.size() + line.size()) / line.size() * (line.size() + 1) < (4u << 20) - 1024) {
            notes += line;
        }
        return notes;
    }

    // The full text of the "Update available" dialog. 0.2.0 is the running version in these tests,
    // and notes_section is empty when the feed gives no usable notes.
    std::string offer_text(const std::string& version, const std::string& notes_section) {
        return "Tovrane OS " + version + " is available (you have 0.2.0)." + notes_section +
               "\n\nInstalling restarts the app; the server restarts with it. Nothing in your "
               "data folder changes.";
    }

    // Titles in the order the recording shell received the dialogs.
    std::vector<std::string> dialog_titles() {
        std::vector<std::string> out;
        for (const auto& d : shell.dialogs()) out.push_back(d.title);
        return out;
    }

    // Only the most recently set tray menu counts; returns an empty string when no menu was set or
    // that menu has no "updates" item.
    std::string updates_item_text() {
        auto menus = shell.tray_menus();
        if (menus.empty()) return "";
        for (const auto& item : menus.back().menu) {
            if (item.id == "updates") return item.text;
        }
        return "";
    }

    // A check that ends in a restart returns only once the app's workers are stopped, so it
    // runs as one of them.
    void check_in_background(bool user_requested) {
        // Returns at once; callers then wait with testproc::wait_until for the restart to be
        // recorded.
        app.workers.start(
            [this, user_requested] { updates::check_for_updates(app, user_requested); });
    }

    static inline Certificates* certificates = nullptr;
    // Must be declared before key, whose initializer uses keys.path(); members are built in
    // declaration order.
    test_support::TempFolder keys;
    KeyPair key{keys.path(), "release"};
    fs::path archive_file;
    std::unique_ptr<FeedServer> server;
    // As the last member, it is constructed before SetUp and destroyed first, so it covers SetUp,
    // the test and TearDown, and standard error is restored before the other members go.
    StderrCapture err;
};

// Each case saves the setting and sets or clears TOVRANE_UPDATES before reading the mode. The
// table shows the rule: any saved setting, even a blank or an unknown word, decides on its own.
// Values are trimmed, including U+3000 and a newline, and compared without case. Unknown words,
// blanks and a value with a stray leading byte all give Ask.
TEST_F(UpdateChecks, ModeFromSettingsThenEnvironment) {
    struct Case {
        std::optional<std::string> setting;
        const char* env;
        UpdatesMode expected;
    };
    // The 0xFF escape is a separate literal because a hex escape would otherwise also take the hex
    // digit a that follows it.
    const Case cases[] = {
        {" AUTO ", nullptr, UpdatesMode::Auto},
        {"Off", nullptr, UpdatesMode::Off},
        {"\u3000off\n", nullptr, UpdatesMode::Off},
        {"", "off", UpdatesMode::Ask},  // a blank setting still beats the environment
        {"manual", "off", UpdatesMode::Ask},
        {"Ask", "auto", UpdatesMode::Ask},
        {std::nullopt, "auto", UpdatesMode::Auto},
        {std::nullopt, " OFF ", UpdatesMode::Off},
        {std::nullopt, "automatic", UpdatesMode::Ask},
        {std::nullopt, "", UpdatesMode::Ask},
        {std::nullopt,
         "\xff"
         "auto",
         UpdatesMode::Ask},
        {std::nullopt, nullptr, UpdatesMode::Ask},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case's setting and environment value.
        SCOPED_TRACE(c.setting.value_or("(none)") + " / " + (c.env ? c.env : "(unset)"));
        settings(c.setting, std::nullopt);
        if (c.env) {
            setenv("TOVRANE_UPDATES", c.env, 1);
        } else {
            unsetenv("TOVRANE_UPDATES");
        }
        EXPECT_EQ(updates::updates_mode(app), c.expected);
    }
    // Leaves the variable unset, as SetUp found it.
    unsetenv("TOVRANE_UPDATES");
}

// A setting of only whitespace counts as absent, so the check falls back to TOVRANE_UPDATE_URL.
// The feed offers 0.2.0, the running version. The unattended check asks the feed but says nothing;
// the requested one asks again and shows an info dialog with no buttons.
TEST_F(UpdateChecks, BlankUpdateUrlIsSkippedAndNothingNewerIsOnlyToldWhenAsked) {
    server->serve("/feed.json", 200,
                  R"({"version": "0.2.0", "url": "https://x/a", "signature": "s"})");
    setenv("TOVRANE_UPDATE_URL", (server->base() + "/feed.json").c_str(), 1);
    settings(std::nullopt, " \t ");

    updates::check_for_updates(app, false);
    EXPECT_THAT(seen(), testing::ElementsAre("/feed.json"));
    EXPECT_TRUE(shell.dialogs().empty());

    updates::check_for_updates(app, true);
    // Two requests in all: the second check asks the feed afresh rather than reusing the first
    // answer.
    EXPECT_EQ(seen().size(), 2u);
    ASSERT_EQ(shell.dialogs().size(), 1u);
    const auto dialog = shell.dialogs()[0];
    EXPECT_EQ(dialog.title, "Updates");
    EXPECT_EQ(dialog.text, "Tovrane OS 0.2.0 is the latest version.");
    EXPECT_EQ(dialog.kind, MessageKind::info);
    EXPECT_FALSE(dialog.buttons);
    EXPECT_EQ(err.text(), "");
    // The busy flag is cleared once the check ends, so a later click can start another check.
    EXPECT_FALSE(updates::update_state(app).checking.get());
    unsetenv("TOVRANE_UPDATE_URL");
}

// An unparsable update_url is not replaced by TOVRANE_UPDATE_URL. The hosted server's
// /updates/latest.json is asked instead, and its 204 answer counts as nothing newer.
TEST_F(UpdateChecks, UnparsableUpdateUrlFallsBackToTheHostedServersFeed) {
    server->serve("/updates/latest.json", 204);
    server->serve("/feed.json", 204);
    setenv("TOVRANE_UPDATE_URL", (server->base() + "/feed.json").c_str(), 1);
    settings(std::nullopt, "not a url", server->base());

    updates::check_for_updates(app, true);
    EXPECT_THAT(seen(), testing::ElementsAre("/updates/latest.json"));
    EXPECT_THAT(dialog_titles(), testing::ElementsAre("Updates"));
    EXPECT_EQ(shell.dialogs()[0].text, "Tovrane OS 0.2.0 is the latest version.");
    unsetenv("TOVRANE_UPDATE_URL");
}

// With this unparsable setting, no server address and no environment variable, there is no feed.
// The unattended check ends silently, and the requested one shows kNotSetUp as info. No request is
// made and nothing reaches standard error.
TEST_F(UpdateChecks, NoFeedAddressIsToldOnlyWhenAskedAndIsNoError) {
    settings(std::nullopt, "https://[broken");

    updates::check_for_updates(app, false);
    EXPECT_TRUE(shell.dialogs().empty());

    updates::check_for_updates(app, true);
    ASSERT_EQ(shell.dialogs().size(), 1u);
    EXPECT_EQ(shell.dialogs()[0].title, "Updates");
    EXPECT_EQ(shell.dialogs()[0].text, kNotSetUp);
    EXPECT_EQ(shell.dialogs()[0].kind, MessageKind::info);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(err.text(), "");
}

// The unparsable update_url falls back to the hosted server, whose address uses plain http, so the
// check fails. Unattended, the refusal goes only to standard error; when the user asks, it also
// shows as an error dialog. The hook records the busy flag while each dialog is open.
TEST_F(UpdateChecks, PlainHttpHostedFeedIsRefusedAsTheError) {
    const std::string refusal =
        "The configured updater endpoint must use a secure protocol like `https`.";
    settings(std::nullopt, "::", "http://127.0.0.1:9");
    std::vector<bool> busy_while_open;
    shell.on_dialog([&](const platform::MessageDialog&) {
        busy_while_open.push_back(updates::update_state(app).checking.get());
    });

    updates::check_for_updates(app, false);
    EXPECT_TRUE(shell.dialogs().empty());
    EXPECT_EQ(err.text(), "update check: " + refusal + "\n");

    updates::check_for_updates(app, true);
    ASSERT_EQ(shell.dialogs().size(), 1u);
    EXPECT_EQ(shell.dialogs()[0].title, "Updates");
    EXPECT_EQ(shell.dialogs()[0].text, "Couldn't check for updates: " + refusal);
    EXPECT_EQ(shell.dialogs()[0].kind, MessageKind::error);
    EXPECT_EQ(err.text(), "update check: " + refusal + "\nupdate check: " + refusal + "\n");
    EXPECT_THAT(busy_while_open, testing::ElementsAre(false)) << "cleared before the error shows";
}

// The dialog hook starts a requested check while the unattended offer is open, and that check must
// do nothing. No answer is queued, and the declined list shows that the offer ended as Later.
TEST_F(UpdateChecks, LaterPutsAVersionOffForUnattendedChecksOnly) {
    offer("0.3.0");
    use_feed();
    // A click while the unattended offer waits for its answer does nothing.
    shell.on_dialog([&](const platform::MessageDialog& dialog) {
        if (dialog.title == "Update available") updates::check_for_updates(app, true);
    });

    updates::check_for_updates(app, false);  // Ask mode offers without the user asking
    ASSERT_EQ(shell.dialogs().size(), 1u);
    auto dialog = shell.dialogs()[0];
    EXPECT_EQ(dialog.title, "Update available");
    EXPECT_EQ(dialog.text, offer_text("0.3.0", "\n\nWhat's new:\nFaster start"));
    EXPECT_EQ(dialog.kind, MessageKind::info);
    EXPECT_EQ(dialog.buttons,
              (std::pair<std::string, std::string>{"Install and restart", "Later"}));
    EXPECT_THAT(updates::update_state(app).declined.get(), testing::ElementsAre("0.3.0"));

    // Unattended checks skip a declined version in Ask and in Auto mode: no dialog, no download,
    // and the program stays unchanged.
    updates::check_for_updates(app, false);
    use_feed("auto");
    updates::check_for_updates(app, false);
    EXPECT_EQ(shell.dialogs().size(), 1u) << "0.3.0 stays put off, also in Auto mode";
    EXPECT_TRUE(shell.notifications().empty());
    EXPECT_EQ(test_support::read_bytes(resources / "tovrane-os-desktop"), "old program");

    // A requested check ignores the declined list and offers 0.3.0 again; declining it again
    // appends a second 0.3.0 entry, duplicates kept.
    updates::check_for_updates(app, true);
    ASSERT_EQ(shell.dialogs().size(), 2u);
    EXPECT_EQ(shell.dialogs()[1].text, shell.dialogs()[0].text) << "the user is offered it again";

    offer("0.3.1");
    use_feed();
    // A version newer than the declined one is offered unattended again.
    updates::check_for_updates(app, false);
    ASSERT_EQ(shell.dialogs().size(), 3u);
    EXPECT_EQ(shell.dialogs()[2].text, offer_text("0.3.1", "\n\nWhat's new:\nFaster start"));
    EXPECT_THAT(updates::update_state(app).declined.get(),
                testing::ElementsAre("0.3.0", "0.3.0", "0.3.1"));
    // Five checks each asked /feed.json once; the click inside the dialog added no request, and no
    // archive was fetched.
    EXPECT_EQ(seen().size(), 5u);
    EXPECT_TRUE(shell.exit_requests().empty());
    EXPECT_EQ(shell.restarts(), 0);
    EXPECT_EQ(err.text(), "");
}

// Each case replaces the feed's notes and runs a requested check, so dialogs pile up one per case.
// Whitespace-only or null notes give no section. Outer blank lines and trailing spaces go, while
// an inner blank line stays. The limit counts characters, not bytes (each é is two bytes), and an
// ellipsis is added only when something was cut.
TEST_F(UpdateChecks, NotesSection) {
    use_feed();
    std::string at_cap;
    for (std::size_t i = 0; i < updates::kMaxNotesChars; ++i) at_cap += "\u00e9";
    // Plain ASCII, so a byte substring of kMaxNotesChars is also that many characters, as the last
    // case's expected text needs.
    const std::string huge = long_notes();
    const std::pair<nlohmann::json, std::string> cases[] = {
        {" \n\t\u3000", ""},
        {nullptr, ""},
        {"\n\n  Faster start\n\nFewer crashes  \n\n",
         "\n\nWhat's new:\nFaster start\n\nFewer crashes"},
        {"\n" + at_cap + "\n", "\n\nWhat's new:\n" + at_cap},
        {at_cap + "!", "\n\nWhat's new:\n" + at_cap + "\u2026"},
        {huge, "\n\nWhat's new:\n" + huge.substr(0, updates::kMaxNotesChars) + "\u2026"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first.dump());
        offer("0.3.0", cases[i].first);
        updates::check_for_updates(app, true);
        ASSERT_EQ(shell.dialogs().size(), i + 1);
        // Compared in part: a text that came through whole differs all the same, and the
        // report of it stays short.
        EXPECT_EQ(shell.dialogs()[i].text.substr(0, 8192), offer_text("0.3.0", cases[i].second));
    }
}

// Auto mode downloads and installs with no dialog, announcing the start and the end by
// notification, then waits: the tray item offers the restart, but no restart happens yet.
TEST_F(UpdateChecks, AutoModeInstallsUnattendedAndWaitsForTheRestart) {
    offer("0.3.0");
    use_feed("auto");

    updates::check_for_updates(app, false);
    EXPECT_TRUE(shell.dialogs().empty());
    EXPECT_THAT(
        shell.notifications(),
        testing::ElementsAre(
            fake::Notification{"Tovrane OS", "Downloading 0.3.0\u2026"},
            fake::Notification{"Tovrane OS updated",
                               "0.3.0 is installed. Restart from the menu bar to use it."}));
    EXPECT_EQ(test_support::read_bytes(resources / "marker"), "0.3.0");
    EXPECT_EQ(test_support::read_bytes(resources / "tovrane-os-desktop"), "new program");
    EXPECT_EQ(updates::update_state(app).installed.get(), "0.3.0");
    EXPECT_EQ(updates_item_text(), "Restart to update to 0.3.0");
    EXPECT_EQ(shell.restarts(), 0);
    EXPECT_THAT(seen(), testing::ElementsAre("/feed.json", "/update.tar.gz"));

    // From now on nothing asks the feed: unattended checks end quietly, the user is asked to
    // restart, and "Later" leaves everything as it was.
    updates::check_for_updates(app, false);
    // With an install waiting, the requested check asks nothing and offers the restart; answering
    // Later leaves installed and checking as they were.
    updates::check_for_updates(app, true);
    EXPECT_EQ(seen().size(), 2u);
    ASSERT_EQ(shell.dialogs().size(), 1u);
    auto dialog = shell.dialogs()[0];
    EXPECT_EQ(dialog.title, "Restart to update");
    EXPECT_EQ(dialog.text, "Tovrane OS 0.3.0 is installed. Restart now to use it?");
    EXPECT_EQ(dialog.kind, MessageKind::info);
    EXPECT_EQ(dialog.buttons, (std::pair<std::string, std::string>{"Restart", "Later"}));
    EXPECT_EQ(shell.restarts(), 0);
    EXPECT_EQ(updates::update_state(app).installed.get(), "0.3.0");
    EXPECT_FALSE(updates::update_state(app).checking.get());

    // Queues Yes for the next dialog. The restart path has to run as a worker, and the feed is
    // still not asked.
    shell.answer_dialogs({true});
    check_in_background(true);
    EXPECT_TRUE(testproc::wait_until([&] { return shell.restarts() == 1; }));
    EXPECT_EQ(seen().size(), 2u);
    EXPECT_EQ(err.text(), "");
}

// A requested check ignores Off mode. A spawned sleep process is recorded as the server child;
// choosing Install must stop it, clear the server state and restart, with no exit request.
TEST_F(UpdateChecks, ChosenInstallStopsTheServerThenRestarts) {
    // Notes of megabytes do not hold the install up: the helper is not sent them again.
    offer("0.3.0", long_notes());
    use_feed("off");  // a check the user asks for ignores the mode
    const pid_t child = testproc::spawn({"/bin/sleep", "60"});
    supervisor::app_state(app).server.set(
        supervisor::ServerChild{.pid = child, .wait_status = std::nullopt});

    shell.answer_dialogs({true});
    check_in_background(true);
    ASSERT_TRUE(testproc::wait_until([&] { return shell.restarts() == 1; }));
    EXPECT_FALSE(testproc::running(child)) << "the server is stopped before the restart";
    EXPECT_FALSE(supervisor::app_state(app).server.get());
    EXPECT_EQ(test_support::read_bytes(resources / "marker"), "0.3.0");
    EXPECT_THAT(dialog_titles(), testing::ElementsAre("Update available"));
    EXPECT_THAT(shell.notifications(),
                testing::ElementsAre(fake::Notification{"Tovrane OS", "Downloading 0.3.0\u2026"}));
    // Stays empty because the restart follows the install directly.
    EXPECT_FALSE(updates::update_state(app).installed.get()) << "the new process starts afresh";
    EXPECT_TRUE(shell.exit_requests().empty());
}

// The feed's download URL is checked before any offer. Plain http and file URLs each fail the
// requested check with kInsecureDownload, writing one standard-error line per URL, and nothing is
// downloaded or announced.
TEST_F(UpdateChecks, ADownloadThatIsNotHttpsIsAnErrorOfTheCheckNotAnOffer) {
    use_feed();
    const std::string error = updates::kInsecureDownload;
    for (const std::string url :
         {"http://127.0.0.1:9/update.tar.gz", "file:///tmp/update.tar.gz"}) {
        SCOPED_TRACE(url);
        server->serve(
            "/feed.json", 200,
            nlohmann::json{{"version", "0.3.0"}, {"url", url}, {"signature", "c2ln"}}.dump());
        // Counted before each case, since dialogs accumulate across the loop.
        const std::size_t shown = shell.dialogs().size();
        updates::check_for_updates(app, true);
        ASSERT_EQ(shell.dialogs().size(), shown + 1);
        EXPECT_EQ(shell.dialogs().back().title, "Updates");
        EXPECT_EQ(shell.dialogs().back().text, "Couldn't check for updates: " + error);
    }
    EXPECT_EQ(err.text(), "update check: " + error + "\nupdate check: " + error + "\n");
    EXPECT_TRUE(shell.notifications().empty());
}

// The archive is signed by another key, so the install fails after the user chooses Install. The
// error dialog carries the verification message, the bundle snapshot is unchanged, no restart
// happens and the busy flag is cleared.
TEST_F(UpdateChecks, FailedChosenInstallIsShownAndLeavesTheInstallAsItWas) {
    const KeyPair other(keys.path(), "other");
    offer("0.3.0", "Faster start", &other);
    use_feed();
    const auto before = updater_test::snapshot(resources);
    const std::string error =
        "the update couldn't be installed: The signature was created with a different key than "
        "the one provided";

    shell.answer_dialogs({true});
    updates::check_for_updates(app, true);
    EXPECT_THAT(dialog_titles(), testing::ElementsAre("Update available", "Updates"));
    EXPECT_EQ(shell.dialogs()[1].text, "Couldn't check for updates: " + error);
    EXPECT_EQ(shell.dialogs()[1].kind, MessageKind::error);
    EXPECT_EQ(err.text(), "update check: " + error + "\n");
    EXPECT_EQ(updater_test::snapshot(resources), before);
    EXPECT_EQ(shell.restarts(), 0);
    EXPECT_FALSE(updates::update_state(app).checking.get());

    // Unattended, the same failure goes to standard error only.
    shell.answer_dialogs({true});
    // Unattended in Ask mode, the offer is still shown and answered Yes; the failure then reaches
    // standard error only, with no error dialog.
    updates::check_for_updates(app, false);
    EXPECT_THAT(dialog_titles(),
                testing::ElementsAre("Update available", "Updates", "Update available"));
    EXPECT_EQ(err.text(), "update check: " + error + "\nupdate check: " + error + "\n");
    EXPECT_EQ(updater_test::snapshot(resources), before);
}

// With the server folder and the helper gone, the copy is refused before the feed is asked, in
// both checks. Only the requested check shows a dialog, both write to standard error, and nothing
// in resources changes.
TEST_F(UpdateChecks, AProgramCopiedAloneIsRefusedBeforeAnythingIsAsked) {
    offer("0.3.0");
    use_feed("auto");
    const std::string error =
        "this copy of Tovrane OS is not installed as a bundle; updates are off";
    // The program copied on its own into a folder, without its server folder and helper.
    fs::remove_all(resources / "tovrane-server");
    fs::remove(resources / "tovrane-updater");
    // Taken after the removals, so it records the copied-alone layout.
    const auto before = updater_test::snapshot(resources);

    updates::check_for_updates(app, false);
    updates::check_for_updates(app, true);
    EXPECT_TRUE(seen().empty()) << "nothing is asked or downloaded";
    EXPECT_THAT(dialog_titles(), testing::ElementsAre("Updates"));
    EXPECT_EQ(shell.dialogs()[0].text, "Couldn't check for updates: " + error);
    EXPECT_EQ(err.text(), "update check: " + error + "\nupdate check: " + error + "\n");
    EXPECT_EQ(updater_test::snapshot(resources), before);
    EXPECT_FALSE(updates::update_state(app).checking.get());
}

TEST_F(UpdateChecks, AHelperThatHangsDiesOrBabblesEndsTheCheckWithAnError) {
    use_feed();
    const std::string release =
        R"({"release": {"version": "0.3.0", "notes": null, "url": "https://127.0.0.1:9/a",)"
        R"( "signature": "c2ln"}})";
    // Answers the check with a release, then does `install` for the install.
    auto installing = [&](const std::string& install) {
        // Reads the single request line. A check request gets the release above and anything else
        // runs `install`, so those failures land in the install step.
        return "IFS= read -r request || true\ncase \"$request\" in\n"
               "  *'\"command\":\"check\"'*) echo '" + release + "' ;;\n"
               "  *) " + install + " ;;\nesac";
    };
    // Each script replaces the helper. A helper that hangs or is killed fails on its own terms
    // (status 137 is 128 plus signal 9). Output that isn't exactly one JSON answer with known,
    // unrepeated keys gives kUnreadableAnswer, and failures after the check step carry the install
    // prefix.
    struct Case {
        const char* name;
        std::string script;
        std::string error;  // a prefix
    } cases[] = {
        {"hangs", "exec sleep 600", "the updater helper did not finish within"},
        {"killed", "kill -9 $$", "the updater helper ended without an answer (status 137)"},
        {"script", "echo 'alert(1)'", updates::kUnreadableAnswer},
        {"unknown key", R"(echo '{"release": null, "run": "x"}')", updates::kUnreadableAnswer},
        {"repeated key", R"(echo '{"error": "a", "error": "b"}')", updates::kUnreadableAnswer},
        {"two answers", R"(echo '{"release": null}{"release": null}')",
         updates::kUnreadableAnswer},
        {"install hangs", installing("exec sleep 600"),
         "the update couldn't be installed: the updater helper did not finish within"},
        {"install answers nonsense", installing(R"(echo '{"installed": "yes"}')"),
         std::string("the update couldn't be installed: ") + updates::kUnreadableAnswer},
    };
    // Short limits make the hanging cases give up quickly instead of waiting out the normal times.
    updates::CheckTimings timings;
    timings.feed_request_timeout = 100ms;
    timings.download_wait = 100ms;
    timings.install_time = 100ms;
    timings.helper_grace = 1s;
    shell.on_dialog([](const platform::MessageDialog&) {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path helper = resources / "tovrane-updater";
        // Replaced for each case by a fresh executable shell script.
        fs::remove(helper);
        test_support::write_bytes(helper, "#!/bin/sh\n" + c.script + "\n");
        fs::permissions(helper, fs::perms(0755));
        const std::size_t dialogs = shell.dialogs().size();
        // Queues Yes so the cases that reach the offer go on to the install.
        shell.answer_dialogs({true});

        updates::check_for_updates(app, true, timings);
        ASSERT_GT(shell.dialogs().size(), dialogs);
        const auto shown = shell.dialogs().back();
        EXPECT_EQ(shown.kind, MessageKind::error);
        EXPECT_THAT(shown.text, testing::StartsWith("Couldn't check for updates: " + c.error));
        EXPECT_FALSE(updates::update_state(app).checking.get());
        // After every failure, the helper and anything it started, such as sleep, must be gone
        // before the next case.
        EXPECT_TRUE(testproc::wait_until([] { return testproc::live_descendants().empty(); }))
            << "the helper and what it started are gone";
    }
    EXPECT_EQ(shell.restarts(), 0);
}

// The archive is sent slowly. With low_speed_time at 1 s the download gives up as too slow; the
// failure is reported as a failed install and the program stays unchanged.
TEST_F(UpdateChecks, ADownloadThatDripsEndsTheCheckWithAnError) {
    offer("0.3.0");
    server->drip("/update.tar.gz", 16, 200ms);
    use_feed();
    updates::CheckTimings timings;
    timings.download.low_speed_time = 1s;
    shell.answer_dialogs({true});

    updates::check_for_updates(app, true, timings);
    EXPECT_THAT(dialog_titles(), testing::ElementsAre("Update available", "Updates"));
    EXPECT_THAT(shell.dialogs()[1].text,
                testing::StartsWith("Couldn't check for updates: the update couldn't be "
                                    "installed: error sending request for url"));
    EXPECT_THAT(shell.dialogs()[1].text, testing::HasSubstr("Operation too slow"));
    EXPECT_FALSE(updates::update_state(app).checking.get());
    EXPECT_EQ(test_support::read_bytes(resources / "tovrane-os-desktop"), "old program");
}

// Nothing is served at /stalled, so the first check waits on its request on another thread. Once
// the server has seen that request, a second click returns at once with no request and no dialog.
TEST_F(UpdateChecks, AClickWhileACheckRunsDoesNothing) {
    settings(std::nullopt, server->base() + "/stalled");
    updates::CheckTimings timings;
    timings.feed_request_timeout = 3s;
    std::thread first([&] { updates::check_for_updates(app, true, timings); });
    ASSERT_TRUE(testproc::wait_until([&] { return !seen().empty(); }));

    updates::check_for_updates(app, true);
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_TRUE(shell.dialogs().empty());

    // The first check's feed request runs out of time: an error like any other.
    first.join();
    ASSERT_EQ(shell.dialogs().size(), 1u);
    EXPECT_EQ(shell.dialogs()[0].kind, MessageKind::error);
    EXPECT_THAT(shell.dialogs()[0].text, testing::StartsWith("Couldn't check for updates: "));
    EXPECT_THAT(err.text(), testing::StartsWith("update check: "));
    EXPECT_EQ(seen().size(), 1u);
}

// on_menu_event returns before the check ends, so the test waits for the dialog; Off mode is
// ignored because the user asked.
TEST_F(UpdateChecks, TrayItemStartsAUserCheckOnItsOwnThread) {
    server->serve("/feed.json", 204);
    use_feed("off");
    shell::on_menu_event(app, "updates");
    ASSERT_TRUE(testproc::wait_until([&] { return !shell.dialogs().empty(); }));
    EXPECT_EQ(shell.dialogs()[0].text, "Tovrane OS 0.2.0 is the latest version.");
}

// With no first delay, the loop checks at once and unattended, so finding nothing newer shows no
// dialog; the hour-long interval keeps it to one pass during the test.
TEST_F(UpdateChecks, TheSetUpStartsTheLoopWhoseFirstCheckNeedsNoClick) {
    server->serve("/feed.json", 204);
    use_feed();
    ASSERT_TRUE(shell::setup_app(app, {.first_check_delay = 0ms,
                                       .check_interval = 1h,
                                       .feed_request_timeout = 20s}));
    EXPECT_TRUE(testproc::wait_until([&] { return !seen().empty(); }));
    EXPECT_THAT(seen(), testing::ElementsAre("/feed.json"));
    EXPECT_TRUE(shell.dialogs().empty());  // nothing newer, and nobody asked
}

// With a 20 ms interval, about 25 passes fall within the 500 ms wait, and none asks the feed in
// Off mode. Switching the saved setting to Ask makes later passes ask, which shows the mode is
// read on each pass.
TEST_F(UpdateChecks, LoopSkipsOffModeAndReadsTheModeAfresh) {
    server->serve("/feed.json", 204);
    use_feed("off");
    updates::CheckTimings timings;
    timings.first_check_delay = 0ms;
    timings.check_interval = 20ms;
    timings.feed_request_timeout = 20s;
    app.workers.start([this, timings] { updates::update_loop(app, timings); });
    // Absence can only be watched for a while: many passes in Off mode ask nothing.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(seen().empty());

    use_feed("ask");
    EXPECT_TRUE(testproc::wait_until([&] { return seen().size() >= 2; }));
    EXPECT_TRUE(shell.dialogs().empty());
    // A waiting install keeps the loop's later passes off the network until the tear-down
    // stops it.
    updates::update_state(app).installed.set("9.9.9");
}

}  // namespace
