// The tray menu, its actions and choosing the place again, against the recording shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <tuple>

#include "app.h"
#include "shell/app_context.h"
#include "shell/tray_icon.h"
#include "shell/tray_menu.h"
#include "supervisor/state.h"
#include "support/fake_shell.h"
#include "support/processes.h"
#include "support/stop_under_way.h"
#include "updates/update_state.h"

// environ is passed to posix_spawnp so the sleeper child inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::MenuItem;
using platform::TrayEvent;

// Each test gets a fresh folder under /tmp with config, data and log subfolders registered with
// the fake shell, no temp folder, and a window named main. Both variables are cleared first so
// earlier tests or the caller's environment cannot change the menu.
class Tray : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("TOVRANE_SERVER");
        unsetenv("TOVRANE_DATA");
        // mkdtemp rewrites the trailing XXXXXX in place, so pattern must be a writable array;
        // afterwards it holds the created path.
        char pattern[] = "/tmp/tray-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (auto [which, name] : {std::pair{platform::Folder::config, "config"},
                                   {platform::Folder::data, "data"},
                                   {platform::Folder::log, "log"}}) {
            fs::create_directories(root / name);
            shell.set_folder(which, root / name);
        }
        // main records every call made on the window, and tests compare those records against
        // expected sequences.
        main = shell.add_window("main");
    }
    void TearDown() override {
        // The menu's own threads use the shell and the folders until they end.
        app.workers.stop_and_wait();
        fs::remove_all(root);
    }

    // The file lives under config because the shell reports root/config as the config folder,
    // which is where the settings lookups read.
    fs::path settings_file() const { return root / "config" / "settings.json"; }
    void write_settings(const std::string& text) const {
        // Binary mode writes the text byte for byte, so a later read_settings comparison sees
        // exactly what was written.
        std::ofstream(settings_file(), std::ios::binary) << text;
    }
    std::string read_settings() const {
        std::ifstream in(settings_file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path root;
    fake::FakeShell shell;
    std::shared_ptr<fake::FakeWindow> main;
    // app is declared after shell and main, and members are constructed in declaration order, so
    // the shell and its window exist when App is built from them.
    App app{shell, shell::app_context({})};
};

// Keeps the menu-item fields the tests compare, so whole menus can be matched with
// ElementsAreArray and printed readably on failure.
struct Row {
    MenuItem::Kind kind;
    std::string id, text;
    bool enabled, checked;
};

// Copies the items in menu order; a one-item menu such as {menu[5]} gives a single row to compare.
std::vector<Row> rows(const platform::Menu& menu) {
    std::vector<Row> out;
    for (const auto& item : menu) {
        out.push_back({item.kind, item.id, item.text, item.enabled, item.checked});
    }
    return out;
}

bool operator==(const Row& a, const Row& b) {
    return std::tie(a.kind, a.id, a.text, a.enabled, a.checked) ==
           std::tie(b.kind, b.id, b.text, b.enabled, b.checked);
}

// gtest finds PrintTo by argument-dependent lookup and uses it in failure messages; kind is
// printed as its integer value.
void PrintTo(const Row& row, std::ostream* os) {
    *os << "{" << static_cast<int>(row.kind) << ", " << row.id << ", \"" << row.text << "\", "
        << (row.enabled ? "enabled" : "disabled") << ", " << (row.checked ? "checked" : "-") << "}";
}

constexpr auto kItem = MenuItem::Kind::item;
constexpr auto kCheck = MenuItem::Kind::check;
constexpr auto kSeparator = MenuItem::Kind::separator;

TEST_F(Tray, MenuWithoutHostedServerHasThirteenEntriesInOrder) {
    // Positions matter to later tests: autostart is at index 4, the data line at 5, change_data at
    // 6, log at 7, updates at 9, version at 10 and quit at 12, with separators at 3, 8 and 11.
    const auto menu = shell::build_tray_menu(app);
    const std::vector<Row> expected = {
        {kItem, "open", "Open Tovrane OS", true, false},
        {kItem, "today", "Today", true, false},
        {kItem, "attention", "Needs attention", true, false},
        {kSeparator, "", "", true, false},
        {kCheck, "autostart", "Start at login", true, false},
        {kItem, "show_data", "Show the data folder", true, false},
        {kItem, "change_data", "Choose where Tovrane OS runs\u2026", true, false},
        {kItem, "log", "Show the server log", true, false},
        {kSeparator, "", "", true, false},
        {kItem, "updates", "Check for updates\u2026", true, false},
        {kItem, "version", "Tovrane OS 0.2.0", false, false},
        {kSeparator, "", "", true, false},
        {kItem, "quit", "Quit Tovrane OS", true, false},
    };
    EXPECT_THAT(rows(menu), ::testing::ElementsAreArray(expected));
    // Only quit carries an accelerator; every other item, separators included, must have none.
    for (const auto& item : menu) {
        EXPECT_EQ(item.accelerator,
                  item.id == "quit" ? std::optional<std::string>("CmdOrCtrl+Q") : std::nullopt)
            << item.id;
    }
}

// The entries that depend on the settings, the login item and the update state.
TEST_F(Tray, MenuFollowsSettingsLoginItemAndInstalledVersion) {
    // Each case sets up the file, the variable, the login item and the installed version, then
    // checks only the entries that vary.
    struct Case {
        std::string name;
        std::string settings;  // empty: no file
        std::optional<std::string> env_server;
        std::optional<bool> autostart;  // none: the query fails
        std::optional<std::string> installed;
        Row line6;
        bool log_enabled, checked;
        std::string updates;
    };
    // show_data is the normal line at index 5. When a server address is in use it is replaced by a
    // disabled where line naming the server, built by the lambda below.
    const Row show_data{kItem, "show_data", "Show the data folder", true, false};
    auto where = [](std::string text) { return Row{kItem, "where", text, false, false}; };
    const std::string check = "Check for updates\u2026";
    // clang-format off
    const std::vector<Case> cases = {
        {"https address with port", R"({"server_url": "https://team.example:8443"})", {}, false,
         {}, where("Connected to team.example:8443"), false, false, check},
        {"address from the environment", "", "team.example", false,
         {}, where("Connected to team.example"), false, false, check},
        {"http loopback address", R"({"server_url": "http://127.0.0.1:8100"})", {}, false,
         {}, where("Connected to http://127.0.0.1:8100"), false, false, check},
        {"unusable address in the file hides the environment", R"({"server_url": "ftp://x"})",
         "team.example", false, {}, show_data, true, false, check},
        {"version installed and waiting", "", {}, false,
         "0.3.0", show_data, true, false, "Restart to update to 0.3.0"},
        {"login item enabled", "", {}, true, {}, show_data, true, true, check},
        {"failing login-item query", "", {}, std::nullopt, {}, show_data, true, false, check},
    };
    // clang-format on
    for (const auto& c : cases) {
        // With an https address the where line shows host and port only, while an http loopback
        // address shows the whole URL. The log item is disabled whenever an address is in use. An
        // unusable address in the file hides the environment's, which restores the local entries.
        SCOPED_TRACE(c.name);
        // Removing the file first makes a case with empty settings run with no file at all, not
        // with the previous case's file.
        fs::remove(settings_file());
        if (!c.settings.empty()) write_settings(c.settings);
        if (c.env_server) {
            setenv("TOVRANE_SERVER", c.env_server->c_str(), 1);
        } else {
            unsetenv("TOVRANE_SERVER");
        }
        // When the query is made to fail, the stored state is true, so an unchecked item shows
        // that the failure reads as not enabled rather than falling back to the stored value.
        shell.set_autostart(c.autostart.value_or(true));
        shell.fail_autostart(c.autostart ? std::nullopt
                                         : std::optional<std::string>("no autostart folder"));
        // A set installed version turns the updates item into a restart offer naming that version;
        // the item stays enabled either way.
        app.update_state.installed.set(c.installed);

        const auto menu = shell::build_tray_menu(app);
        // Every case has thirteen entries, because the data line changes in place rather than
        // being added or removed.
        ASSERT_EQ(menu.size(), 13u);
        EXPECT_EQ(rows({menu[5]})[0], c.line6);
        EXPECT_EQ(menu[7].id, "log");
        EXPECT_EQ(menu[7].enabled, c.log_enabled);
        EXPECT_EQ(menu[4].checked, c.checked);
        EXPECT_EQ(menu[9].text, c.updates);
        EXPECT_TRUE(menu[9].enabled);
    }
}

TEST_F(Tray, RefreshGivesTheIconAFreshMenu) {
    app.update_state.installed.set("0.3.0");
    // refresh_tray_menu builds a menu from the current state and hands it to the icon with id
    // tray, so the restart text set just before appears at index 9.
    shell::refresh_tray_menu(app);
    const auto changes = shell.tray_menus();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].icon_id, "tray");
    EXPECT_EQ(rows(changes[0].menu), rows(shell::build_tray_menu(app)));
    EXPECT_EQ(changes[0].menu[9].text, "Restart to update to 0.3.0");

    shell.fail_tray("no icon \"tray\"");
    shell::refresh_tray_menu(app);  // a refused menu is dropped without a word
}

TEST_F(Tray, IconIsCreatedWithItsAttributesAndHandlers) {
    // Adding the icon hands the shell one TrayIcon carrying the PNG, the current menu and two
    // handlers; the test then calls those handlers as the platform would.
    ASSERT_TRUE(shell::add_tray_icon(app).has_value());
    const auto icons = shell.tray_icons();
    ASSERT_EQ(icons.size(), 1u);
    const auto& icon = icons[0];
    EXPECT_EQ(icon.id, "tray");
    EXPECT_TRUE(icon.template_image);
    EXPECT_EQ(icon.tooltip, "Tovrane OS");
    EXPECT_TRUE(icon.menu_on_left_click);
    EXPECT_EQ(rows(icon.menu), rows(shell::build_tray_menu(app)));
    const auto png = shell::tray_icon_png();
    // The icon must carry exactly the bytes that tray_icon_png returns.
    EXPECT_EQ(icon.png, std::vector<std::uint8_t>(png.begin(), png.end()));

    icon.on_menu("quit");
    EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});
    // A left double click on release shows, unminimizes and focuses main, the same three calls the
    // open item makes.
    icon.on_icon({TrayEvent::Kind::double_click, TrayEvent::Button::left, true});
    EXPECT_THAT(main->calls(), ::testing::ElementsAre("show", "unminimize", "focus"));

    shell.fail_tray("no tray");
    // With the tray refused, add_tray_icon returns the shell's error text unchanged.
    EXPECT_EQ(shell::add_tray_icon(app), std::unexpected(std::string("no tray")));
}

TEST_F(Tray, WindowItemsBringTheMainWindowForward) {
    // today and attention bring the window forward first, then set the page's location hash by
    // script.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"open", {"show", "unminimize", "focus"}},
        {"today", {"show", "unminimize", "focus", R"(eval location.hash = "#/today")"}},
        {"attention", {"show", "unminimize", "focus", R"(eval location.hash = "#/attention")"}},
    };
    for (const auto& [id, calls] : cases) {
        SCOPED_TRACE(id);
        // Only the calls made by this click are compared, by slicing main's record from its size
        // before the click.
        const auto before = main->calls().size();
        shell::on_menu_event(app, id);
        const auto after = main->calls();
        EXPECT_EQ(std::vector(after.begin() + before, after.end()), calls);
    }
}

TEST_F(Tray, StartAtLoginToggles) {
    // Each click reads the login item and sets the opposite state, and the menu built afterwards
    // shows it through item 4.
    shell::on_menu_event(app, "autostart");
    EXPECT_TRUE(shell.autostart());
    EXPECT_TRUE(shell::build_tray_menu(app)[4].checked);
    shell::on_menu_event(app, "autostart");
    EXPECT_FALSE(shell.autostart());
    EXPECT_FALSE(shell::build_tray_menu(app)[4].checked);
    EXPECT_TRUE(shell.tray_menus().empty());  // a click rebuilds nothing

    // A query that fails reads as "not enabled", so the click enables (and that failure too is
    // dropped).
    shell.set_autostart(true);
    shell.fail_autostart("no autostart folder");
    shell::on_menu_event(app, "autostart");
    const auto events = shell.events();
    // The events record the order of shell calls: the two toggles above, then an enable even
    // though the stored state was true.
    EXPECT_THAT(events, ::testing::ElementsAre("enable_autostart", "disable_autostart",
                                               "enable_autostart"));
}

// The file manager is asked from a thread of its own; the item names what is configured when
// it is clicked.
TEST_F(Tray, ShowDataRevealsTheConfiguredFolderOnly) {
    // reveal runs on another thread, so each check polls until the recorded reveals reach a count
    // instead of reading them at once.
    auto revealed = [this](std::size_t count) {
        return testproc::wait_until([&] { return shell.reveals().size() >= count; });
    };
    // The file's data_dir wins over TOVRANE_DATA, and the file is removed right after the click,
    // yet the first reveal must still be root/team.
    write_settings(R"({"data_dir": ")" + (root / "team").string() + R"("})");
    setenv("TOVRANE_DATA", (root / "env").c_str(), 1);
    shell::on_menu_event(app, "show_data");
    fs::remove(settings_file());
    ASSERT_TRUE(revealed(1));
    // With the file gone, the variable supplies the folder, so the second reveal is root/env.
    shell::on_menu_event(app, "show_data");
    ASSERT_TRUE(revealed(2));
    unsetenv("TOVRANE_DATA");
    shell::on_menu_event(app, "show_data");  // nothing configured: nothing to show
    // The show_data click just before added no reveal; the log item reveals server.log in the log
    // folder, which makes the third.
    shell::on_menu_event(app, "log");
    ASSERT_TRUE(revealed(3));
    EXPECT_EQ(shell.reveals(),
              (std::vector<fs::path>{root / "team", root / "env", root / "log" / "server.log"}));

    // After fail_open the reveal is still attempted, so its event appears again: the second reveal
    // event for root/env, the first coming from the earlier click.
    shell.fail_open("No such file or directory (os error 2)");
    setenv("TOVRANE_DATA", (root / "env").c_str(), 1);
    shell::on_menu_event(app, "show_data");  // dropped without a word
    EXPECT_TRUE(testproc::wait_until([this] {
        auto events = shell.events();
        return std::count(events.begin(), events.end(), "reveal " + (root / "env").string()) == 2;
    }));
    unsetenv("TOVRANE_DATA");
}

TEST_F(Tray, ShowingTheLogDoesNotWaitForTheFileManager) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook blocks every desktop-service call until release is set, so the click returning
    // within 30 seconds shows that the reveal is not made on the calling thread.
    shell.on_desktop_service([released](const std::string&) { released.wait(); });
    auto clicked = std::async(std::launch::async, [this] { shell::on_menu_event(app, "log"); });
    EXPECT_EQ(clicked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    release.set_value();
    EXPECT_TRUE(testproc::wait_until([this] { return !shell.reveals().empty(); }));
    // Clearing the hook leaves later desktop-service calls unblocked.
    shell.on_desktop_service(nullptr);
}

TEST_F(Tray, QuitExitsWithZero) {
    shell::on_menu_event(app, "quit");
    EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});
}

TEST_F(Tray, InertIdsDoNothing) {
    // Ids are matched exactly, so a different letter case or a trailing space does nothing, and
    // the disabled where and version items have no action.
    for (const std::string id : {"where", "version", "Open", "", "quit "}) {
        shell::on_menu_event(app, id);
    }
    EXPECT_THAT(shell.events(), ::testing::IsEmpty());
    EXPECT_THAT(main->calls(), ::testing::IsEmpty());
    // The status stays Starting, so none of these ids began a change of place.
    EXPECT_TRUE(std::holds_alternative<supervisor::Starting>(app.state.status.get()));
}

TEST_F(Tray, OnlyRightReleaseAndLeftDoubleClickShowTheWindow) {
    using K = TrayEvent::Kind;
    using B = TrayEvent::Button;
    // Each pair is an event and whether it must show the window; a press, another button, or
    // entering, moving or leaving never shows it.
    const std::vector<std::pair<TrayEvent, bool>> cases = {
        {{K::click, B::right, true}, true},         {{K::double_click, B::left, true}, true},
        {{K::click, B::right, false}, false},       {{K::click, B::left, true}, false},
        {{K::click, B::left, false}, false},        {{K::click, B::middle, true}, false},
        {{K::double_click, B::right, true}, false}, {{K::double_click, B::middle, true}, false},
        {{K::enter, B::left, true}, false},         {{K::move, B::left, true}, false},
        {{K::leave, B::left, true}, false},
    };
    for (const auto& [event, shows] : cases) {
        SCOPED_TRACE(::testing::Message()
                     << static_cast<int>(event.kind) << "/" << static_cast<int>(event.button) << "/"
                     << event.button_up);
        const auto before = main->calls().size();
        shell::on_tray_icon_event(app, event);
        // A showing event adds exactly the three calls show, unminimize and focus, and any other
        // event adds none.
        EXPECT_EQ(main->calls().size() - before, shows ? 3u : 0u);
    }
    EXPECT_TRUE(main->scripts().empty());  // never a hash
}

// Starts sleep 60, found through PATH, as a real child of this process, giving the change-data
// stop an actual process to end and reap.
pid_t spawn_sleeper() {
    pid_t pid = -1;
    const char* argv[] = {"sleep", "60", nullptr};
    EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

TEST_F(Tray, ChangeDataStopsTheServerAsksAgainAndKeepsTheSettings) {
    const std::string settings =
        "{\n  \"data_dir\": \"/srv/team\",\n  \"port\": 8100,\n  \"server_url\": "
        "\"https://team.example\"\n}";
    write_settings(settings);
    const pid_t child = spawn_sleeper();
    supervisor::ServerChild owned;
    owned.pid = child;
    // Putting the pid in state.server makes the change-data action treat the sleeper as the
    // running server it must stop.
    app.state.server.set(owned);

    shell::on_menu_event(app, "change_data");

    // The action finishes on another thread; the fourth window call marks its end.
    ASSERT_TRUE(testproc::wait_until([&] { return main->calls().size() == 4; }));
    EXPECT_FALSE(app.state.server.get().has_value());
    int status = 0;
    // waitpid failing with ECHILD means the child is no longer waitable, because the stop has
    // already reaped it.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), -1);  // stopped and already reaped
    EXPECT_EQ(errno, ECHILD);

    const auto now = app.state.status.get();
    ASSERT_TRUE(std::holds_alternative<supervisor::NeedsData>(now));
    // The suggested folder is data inside the platform's data folder, here root/data/data.
    EXPECT_EQ(std::get<supervisor::NeedsData>(now).suggested, (root / "data" / "data").string());
    EXPECT_EQ(std::get<supervisor::NeedsData>(now).server_hint, "tovrane.example");

    // The window is sent back to the app's start page before it is brought forward.
    EXPECT_THAT(main->calls(), ::testing::ElementsAre("navigate tovrane://app.invalid/index.html",
                                                      "show", "unminimize", "focus"));
    // The file is compared byte for byte, so choosing the place again must leave data_dir, port
    // and server_url as they were.
    EXPECT_EQ(read_settings(), settings);
    EXPECT_TRUE(shell.tray_menus().empty());
}

TEST_F(Tray, ChangeDataDoesNotWaitForTheStopOnTheCallingThread) {
    // StopUnderWay keeps a stop in progress until end is called, so the click must return while
    // that stop still blocks.
    test_support::StopUnderWay stop(app);
    auto clicked =
        std::async(std::launch::async, [this] { shell::on_menu_event(app, "change_data"); });
    EXPECT_EQ(clicked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Nothing reaches the window until the stop ends, since navigating and showing happen only
    // after it.
    EXPECT_TRUE(main->calls().empty());
    stop.end();
    EXPECT_TRUE(testproc::wait_until([&] { return main->calls().size() == 4; }));
    EXPECT_TRUE(std::holds_alternative<supervisor::NeedsData>(app.state.status.get()));
}

TEST_F(Tray, ChoosePlaceAgainWithoutWindowStillSetsTheStatus) {
    // With main removed, the status must still change to NeedsData even though there is no window
    // to navigate.
    shell.remove_window("main");
    shell::choose_place_again(app);
    const auto now = app.state.status.get();
    ASSERT_TRUE(std::holds_alternative<supervisor::NeedsData>(now));
    EXPECT_EQ(std::get<supervisor::NeedsData>(now).server_hint, "tovrane.example");
    EXPECT_THAT(main->calls(), ::testing::IsEmpty());
    // No settings file is created when none existed.
    EXPECT_FALSE(fs::exists(settings_file()));
}

// Reads four bytes starting at at as a big-endian 32-bit value, so 00 00 01 02 gives 258; callers
// must keep at + 3 inside the span.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
           std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

// Computes the CRC bit by bit. The register starts all ones and is inverted at the end. 0u - (crc
// & 1u) is all ones when the low bit is set and zero otherwise, so the constant is XORed in,
// without a branch, only after a 1 bit is shifted out.
std::uint32_t png_crc(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (auto byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

// Reads the RGBA pixels of a PNG whose image data is stored uncompressed, checking every chunk's
// CRC; empty when the file is anything else.
std::vector<std::uint8_t> stored_png_pixels(std::span<const std::uint8_t> png, int size) {
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 8 || !std::equal(signature, signature + 8, png.begin())) return {};
    std::vector<std::uint8_t> zlib;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so it takes 12 bytes
    // plus its data. The CRC covers type and data, which is the typed span.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto length = big_endian(png, at);
        if (at + 12 + length > png.size()) return {};
        const auto typed = png.subspan(at + 4, 4 + length);
        if (png_crc(typed) != big_endian(png, at + 8 + length)) return {};
        const std::string type(typed.begin(), typed.begin() + 4);
        const auto data = typed.subspan(4);
        // IHDR must give width and height equal to size, followed by exactly the five bytes in
        // rgba8.
        if (type == "IHDR") {
            const std::uint8_t rgba8[] = {8, 6, 0, 0, 0};
            if (big_endian(data, 0) != std::uint32_t(size) ||
                big_endian(data, 4) != std::uint32_t(size) ||
                !std::equal(rgba8, rgba8 + 5, data.begin() + 8)) {
                return {};
            }
        }
        // IDAT payloads are joined in order because the zlib stream may be split across chunks;
        // other chunk types are skipped.
        if (type == "IDAT") zlib.insert(zlib.end(), data.begin(), data.end());
        at += 12 + length;
    }
    // zlib header, then stored deflate blocks: final bit, type 0, length, its complement.
    std::vector<std::uint8_t> rows;
    // Starts past the two-byte zlib header.
    std::size_t at = 2;
    for (bool last = false; !last;) {
        // Bits 1 and 2 of a block header give its type; anything but 0 means compressed data,
        // which this reader refuses.
        if (at + 5 > zlib.size() || (zlib[at] & 0x06) != 0) return {};
        last = zlib[at] & 1;
        // The length is little-endian in the two bytes after the header byte. Its two-byte
        // complement follows; moving five bytes past the header skips it without comparing.
        const std::size_t length = zlib[at + 1] | zlib[at + 2] << 8;
        at += 5;
        if (at + length > zlib.size()) return {};
        rows.insert(rows.end(), zlib.begin() + at, zlib.begin() + at + length);
        at += length;
    }
    // Each row is one filter byte plus four bytes per pixel, so for size 44 the stride is 177 and
    // the rows take 7788 bytes.
    const std::size_t stride = 1 + 4 * size;
    if (rows.size() != stride * size) return {};
    std::vector<std::uint8_t> pixels;
    for (int row = 0; row < size; ++row) {
        if (rows[row * stride] != 0) return {};  // unfiltered rows only
        pixels.insert(pixels.end(), rows.begin() + row * stride + 1,
                      rows.begin() + (row + 1) * stride);
    }
    return pixels;
}

// The image is the mark's silhouette: black everywhere, the shape in alpha within its bounds.
TEST(TrayImage, IsA44PixelBlackTemplateOfTheMark) {
    const int size = 44;
    const auto pixels = stored_png_pixels(shell::tray_icon_png(), size);
    ASSERT_EQ(pixels.size(), std::size_t(size * size * 4));
    // Alpha is the fourth byte of pixel (col, row); for (12, 18) that is (18*44 + 12)*4 + 3 =
    // 3219.
    auto alpha = [&](int col, int row) { return pixels[(row * size + col) * 4 + 3]; };
    for (int row = 0; row < size; ++row) {
        for (int col = 0; col < size; ++col) {
            const auto* px = &pixels[(row * size + col) * 4];
            // Red, green and blue must all be zero for every pixel, so any colour fails.
            ASSERT_EQ(px[0] | px[1] | px[2], 0) << col << "," << row;
            // Outside rows 3 to 40 and columns 12 to 31 the image must be fully transparent.
            if (row < 3 || row > 40 || col < 12 || col > 31) {
                ASSERT_EQ(alpha(col, row), 0) << col << "," << row;
            }
        }
    }
    // The kite: its top point on row 3, full width only on rows 17 to 19, soft edges.
    EXPECT_GT(alpha(21, 3), 0);
    EXPECT_GT(alpha(22, 3), 0);
    // Column 20 stays empty on row 3, so the point is exactly the two shaft columns wide.
    EXPECT_EQ(alpha(20, 3), 0);
    for (int row = 3; row <= 40; ++row) {
        const bool widest = row >= 17 && row <= 19;
        EXPECT_EQ(alpha(12, row) > 0, widest) << row;
        EXPECT_EQ(alpha(31, row) > 0, widest) << row;
        EXPECT_EQ(alpha(12, row), alpha(31, row)) << row;  // symmetric about the shaft
    }
    EXPECT_LT(alpha(12, 18), 255);  // anti-aliased, not a hard edge
    EXPECT_EQ(alpha(21, 18), 255);
    // The kite narrows to the shaft on row 32; the shaft, columns 21 and 22, ends on row 40.
    EXPECT_EQ(alpha(20, 32), 0);
    EXPECT_GT(alpha(20, 31), 0);
    for (int row = 32; row <= 40; ++row) {
        EXPECT_EQ(alpha(20, row), 0) << row;
        EXPECT_EQ(alpha(21, row), 255) << row;
        EXPECT_EQ(alpha(22, row), 255) << row;
        EXPECT_EQ(alpha(23, row), 0) << row;
    }
}

}  // namespace
