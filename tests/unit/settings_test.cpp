/*
 * Exercises the settings store against real files in a temporary folder: load_settings,
 * save_settings and change_settings, the helpers that place the settings, data and log files, and
 * the lookups that take the data folder and server address from the file before the environment.
 * Reading is all or nothing: a malformed, repeated or wrongly typed field makes the whole file
 * read as default Settings. Saving writes a sibling named with .tmp and renames it over the
 * target. The tests therefore check exact output bytes, OS error texts, link handling and
 * behaviour under concurrent writers. FolderShell stands in for the platform and answers folder
 * lookups only.
 */
#include "supervisor/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app.h"
#include "support/odd_files.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using supervisor::Settings;
using test_support::read_bytes;
using test_support::write_bytes;

namespace {

// Answers only the standard folders; any other call is a test failure.
class FolderShell : public platform::Shell {
  public:
    // A folder left as nullopt is one the platform does not have, which sends the location helpers
    // to their fallbacks; tests assign these fields directly between calls.
    std::optional<fs::path> config, data, log, temp;

    // Maps each standard folder to its field; any other Folder value fails the test and yields no
    // folder.
    std::optional<fs::path> folder(platform::Folder which) override {
        switch (which) {
            case platform::Folder::config:
                return config;
            case platform::Folder::data:
                return data;
            case platform::Folder::log:
                return log;
            case platform::Folder::temp:
                return temp;
            default:
                ADD_FAILURE() << "unexpected folder";
                return std::nullopt;
        }
    }
    std::expected<std::shared_ptr<platform::Window>, std::string> create_window(
        platform::WindowOptions) override {
        return unexpected_call();
    }
    std::shared_ptr<platform::Window> window(const std::string&) override {
        ADD_FAILURE() << "unexpected call";
        return nullptr;
    }
    platform::Result add_capability(const platform::Capability&) override {
        return unexpected_call();
    }
    platform::Result create_tray_icon(platform::TrayIcon) override { return unexpected_call(); }
    platform::Result set_tray_menu(const std::string&, const platform::Menu&) override {
        return unexpected_call();
    }
    bool message_dialog(const platform::MessageDialog&) override {
        ADD_FAILURE() << "unexpected call";
        return false;
    }
    void pick_folder(const std::string&, std::shared_ptr<platform::Window>,
                     std::function<void(std::optional<fs::path>)>) override {
        ADD_FAILURE() << "unexpected call";
    }
    platform::Result notify(const std::string&, const std::string&) override {
        return unexpected_call();
    }
    platform::Result open_url(const std::string&) override { return unexpected_call(); }
    platform::Result reveal(const fs::path&) override { return unexpected_call(); }
    std::expected<bool, std::string> autostart_enabled() override { return unexpected_call(); }
    platform::Result enable_autostart() override { return unexpected_call(); }
    platform::Result disable_autostart() override { return unexpected_call(); }
    void request_exit(int) override { ADD_FAILURE() << "unexpected call"; }
    // restart is declared noreturn, so it cannot record a failure and return like the other
    // overrides; aborting ends the test process instead.
    [[noreturn]] void restart() override { std::abort(); }
    void run_on_main_thread(std::function<void()>) override { ADD_FAILURE() << "unexpected call"; }

  private:
    // Records a non-fatal failure and returns an error that converts into each of the Result and
    // std::expected return types above, so one helper serves every override that returns one.
    static std::unexpected<std::string> unexpected_call() {
        ADD_FAILURE() << "unexpected call";
        return std::unexpected<std::string>("unexpected call");
    }
};

// Both variables are cleared before and after each test because setenv changes the whole process,
// and a value such as the TOVRANE_DATA set in DataFolderComesFromTheFileThenTheEnvironment would
// otherwise leak into the next test.
class SettingsTest : public testing::Test {
  protected:
    void SetUp() override {
        unsetenv("TOVRANE_DATA");
        unsetenv("TOVRANE_SERVER");
    }
    void TearDown() override {
        unsetenv("TOVRANE_DATA");
        unsetenv("TOVRANE_SERVER");
    }
    test_support::TempFolder temp;
    // dir is initialized from temp, which works only because temp is declared first and members
    // are constructed in declaration order.
    fs::path dir = temp.path();
};

// One row of the reading table: name labels a failure, text is written verbatim as the file, and
// expected is the exact Settings that load_settings must return.
struct ReadCase {
    const char* name;
    std::string text;
    Settings expected;
};

// Every other field keeps its default, which is the form the reading, failure and concurrency
// cases compare against.
Settings with_port(std::uint16_t port) {
    Settings s;
    s.port = port;
    return s;
}

TEST_F(SettingsTest, ReadsFileContentsByTheRules) {
    Settings empty_dir;
    // An empty path is a present value, not an absent one: the "empty data folder is present" row
    // expects this rather than default Settings.
    empty_dir.data_dir = fs::path("");
    Settings empty_url;
    empty_url.server_url = "";
    // Fields in declaration order are data_dir, port, server_url, update_url and updates; the full
    // array-form row maps its five elements by that same position.
    Settings full{fs::path("/d"), 8100, "https://a", std::nullopt, "manual"};
    Settings unicode;
    unicode.updates = "a\xC3\xA9\n";
    // Together the rows fix the reading rules. A one-element array reads as defaults. A string
    // port, an out-of-range, fractional or exponent port, or a repeated known key discards every
    // field. Unknown keys are skipped even when repeated. A byte-order mark or text after the
    // value rejects the file, while trailing white space does not. Invalid UTF-8 anywhere, even in
    // a skipped key, rejects it. A lone surrogate escape is also rejected.
    const ReadCase cases[] = {
        {"empty object", "{}", {}},
        {"nulls in array form", "[null, null]", {}},
        {"empty array", "[]", {}},
        {"one-element array", "[\"/d\"]", {}},
        {"six-element array", "[null, null, null, null, null, null]", {}},
        {"full array form", R"(["/d", 8100, "https://a", null, "manual"])", full},
        {"full object form, any order",
         R"({"updates": "manual", "server_url": "https://a", "port": 8100, "data_dir": "/d",
             "update_url": null})",
         full},
        {"port as string drops every field", R"({"port": "8100", "data_dir": "/x"})", {}},
        {"port too large", R"({"port": 65536})", {}},
        {"port negative", R"({"port": -1})", {}},
        {"port with fraction", R"({"port": 8100.0})", {}},
        {"port with exponent", R"({"port": 81e2})", {}},
        {"port limits", R"({"port": 65535})", with_port(65535)},
        {"port zero", R"({"port": 0})", with_port(0)},
        {"duplicate field", R"({"port": 8100, "port": 8100})", {}},
        {"duplicate field after null", R"({"data_dir": null, "data_dir": "/x"})", {}},
        {"other key names are skipped", R"({"Port": 1, "Port": [1, {"a": 2}], "port": 8100})",
         with_port(8100)},
        {"empty data folder is present", R"({"data_dir": ""})", empty_dir},
        {"empty text is present", R"({"server_url": ""})", empty_url},
        {"data folder of wrong kind", R"({"data_dir": 5})", {}},
        {"byte-order mark", "\xEF\xBB\xBF{\"port\": 1}", {}},
        {"text after the value", R"({"port": 1} x)", {}},
        {"second value", R"({"port": 1}{})", {}},
        {"white space after the value", "{\"port\": 1} \t\r\n", with_port(1)},
        {"blank", " \n", {}},
        {"empty", "", {}},
        {"string root", R"("text")", {}},
        {"invalid UTF-8 in a string", "{\"updates\": \"\xFF\"}", {}},
        {"invalid UTF-8 in a skipped key", "{\"x\xC0\": 1, \"port\": 1}", {}},
        {"escapes", R"({"updates": "a\u00e9\n"})", unicode},
        {"lone surrogate escape", R"({"updates": "\ud800"})", {}},
    };
    // The same file is rewritten for every row, so each load sees only that row's bytes; the row
    // name is streamed into any failure.
    for (const auto& c : cases) {
        write_bytes(dir / "settings.json", c.text);
        EXPECT_EQ(supervisor::load_settings(dir / "settings.json"), c.expected) << c.name;
    }
    // A missing file and a path that names a folder both read as defaults rather than reporting an
    // error.
    EXPECT_EQ(supervisor::load_settings(dir / "missing.json"), Settings{});
    EXPECT_EQ(supervisor::load_settings(dir), Settings{}) << "a folder is unreadable";
}

TEST_F(SettingsTest, ASettingsFileThatIsNoPlainFileReadsAsAbsentAtOnce) {
    for (auto kind : test_support::kOddFiles) {
        fs::path path = dir / "settings.json";
        // Each odd kind is planted with contents that would read as port 8100, so getting
        // Settings{} back shows those contents were not used.
        test_support::plant_odd_file(path, kind, R"({"port": 8100})");
        // within gives up after 20 seconds and returns nothing, so a read that blocks fails the
        // test with "no answer" instead of hanging it.
        auto read = test_support::within<Settings>(
            std::chrono::seconds(20), [path] { return supervisor::load_settings(path); });
        ASSERT_TRUE(read) << test_support::odd_file_name(kind) << ": no answer";
        EXPECT_EQ(*read, Settings{}) << test_support::odd_file_name(kind);
    }
}

TEST_F(SettingsTest, WritesTheExactLayout) {
    Settings only_url;
    only_url.server_url = "https://team.example.com";
    ASSERT_TRUE(supervisor::save_settings(only_url, dir / "settings.json"));
    // Keys come out in field order with two spaces of indent and no trailing newline. An absent
    // data_dir and port are written as null, while an absent server_url, update_url or updates is
    // left out.
    EXPECT_EQ(read_bytes(dir / "settings.json"),
              "{\n"
              "  \"data_dir\": null,\n"
              "  \"port\": null,\n"
              "  \"server_url\": \"https://team.example.com\"\n"
              "}");

    Settings full{fs::path("/home/zoë/data"), 8100, "https://x",
                  std::string("a\x01\x1f\"\\\t\b\f\r\n/\x7f"), "\xE2\x80\x83ok"};
    ASSERT_TRUE(supervisor::save_settings(full, dir / "settings.json"));
    EXPECT_EQ(read_bytes(dir / "settings.json"),
              "{\n"
              "  \"data_dir\": \"/home/zoë/data\",\n"
              "  \"port\": 8100,\n"
              "  \"server_url\": \"https://x\",\n"
              "  \"update_url\": \"a\\u0001\\u001f\\\"\\\\\\t\\b\\f\\r\\n/\x7f\",\n"
              "  \"updates\": \"\xE2\x80\x83ok\"\n"
              "}");
    // The written text must read back to the same Settings, and the .tmp sibling must be gone
    // after a successful save.
    EXPECT_EQ(supervisor::load_settings(dir / "settings.json"), full);
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));

    // Defaults still write the two keys that are always present, with no trailing comma.
    ASSERT_TRUE(supervisor::save_settings(Settings{}, dir / "settings.json"));
    EXPECT_EQ(read_bytes(dir / "settings.json"), "{\n  \"data_dir\": null,\n  \"port\": null\n}");
}

TEST_F(SettingsTest, CreatesMissingFolders) {
    fs::path path = dir / "a" / "b" / "settings.json";
    // Both missing parents, a and a/b, are created before the file is written.
    ASSERT_TRUE(supervisor::save_settings(with_port(1), path));
    EXPECT_EQ(supervisor::load_settings(path), with_port(1));
}

TEST_F(SettingsTest, FailingSavesReportTheOsErrorAndKeepTheOldFile) {
    const std::string old = "{\"port\": 1}";
    // blocker is a plain file, so creating folders beneath it fails with ENOTDIR; the expected
    // text is the OS message followed by its number.
    write_bytes(dir / "blocker", "");
    auto made = supervisor::save_settings(with_port(2), dir / "blocker" / "sub" / "settings.json");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Not a directory (os error 20)");

    // The temporary file cannot be created: it is a folder.
    write_bytes(dir / "settings.json", old);
    // The temporary name is the target plus .tmp, so a folder at that name stops the save before
    // the real file changes, as the following check confirms.
    fs::create_directory(dir / "settings.json.tmp");
    auto created = supervisor::save_settings(with_port(2), dir / "settings.json");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_bytes(dir / "settings.json"), old);

    // The rename fails: the settings path is a folder that is not empty.
    fs::path other = dir / "other";
    // The inner x keeps the folder non-empty, so renaming the finished temporary file onto it is
    // refused while the .tmp remains.
    fs::create_directories(other / "settings.json" / "x");
    auto renamed = supervisor::save_settings(with_port(2), other / "settings.json");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(other / "settings.json.tmp")) << "the temporary file stays";
    // The next save reuses the temporary file once the way is clear.
    fs::remove_all(other / "settings.json");
    ASSERT_TRUE(supervisor::save_settings(with_port(3), other / "settings.json"));
    EXPECT_EQ(supervisor::load_settings(other / "settings.json"), with_port(3));

    // The three-character path embeds a NUL byte, which no file name can hold; the save reports
    // that in words rather than with an OS error number.
    auto nul = supervisor::save_settings(with_port(2), fs::path(std::string("a\0b", 3)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");

    Settings bad_path;
    // A data_dir holding a byte that is not valid UTF-8 makes the save fail, and the old file must
    // remain byte for byte.
    bad_path.data_dir = fs::path("/x\xFF");
    write_bytes(dir / "settings.json", old);
    EXPECT_FALSE(supervisor::save_settings(bad_path, dir / "settings.json"));
    EXPECT_EQ(read_bytes(dir / "settings.json"), old);
}

TEST_F(SettingsTest, SaveReplacesASymlinkAndNeverWritesThroughIt) {
    write_bytes(dir / "target.json", "{\"port\": 1}");
    // Loading follows the link to target.json, but saving renames a new file over the link itself,
    // so settings.json becomes a plain file and the target keeps its old bytes.
    fs::create_symlink(dir / "target.json", dir / "settings.json");
    EXPECT_EQ(supervisor::load_settings(dir / "settings.json"), with_port(1)) << "links are read";
    ASSERT_TRUE(supervisor::save_settings(with_port(2), dir / "settings.json"));
    EXPECT_FALSE(fs::is_symlink(dir / "settings.json"));
    EXPECT_EQ(supervisor::load_settings(dir / "settings.json"), with_port(2));
    EXPECT_EQ(read_bytes(dir / "target.json"), "{\"port\": 1}");
}

TEST_F(SettingsTest, SaveNeverWritesThroughALinkAtTheTemporaryName) {
    write_bytes(dir / "elsewhere", "precious");
    // A link planted at the temporary name must not be written through: elsewhere keeps its
    // contents, and the link is gone after the save.
    fs::create_symlink(dir / "elsewhere", dir / "settings.json.tmp");
    ASSERT_TRUE(supervisor::save_settings(with_port(2), dir / "settings.json"));
    EXPECT_EQ(read_bytes(dir / "elsewhere"), "precious");
    EXPECT_EQ(supervisor::load_settings(dir / "settings.json"), with_port(2));
    // symlink_status looks at the name itself, so this checks that the link is gone, not just that
    // its target is.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "settings.json.tmp")));

    // A link to a file that does not exist yet is not followed into creating it.
    fs::create_symlink(dir / "created", dir / "settings.json.tmp");
    ASSERT_TRUE(supervisor::save_settings(with_port(3), dir / "settings.json"));
    EXPECT_FALSE(fs::exists(dir / "created"));
    EXPECT_EQ(supervisor::load_settings(dir / "settings.json"), with_port(3));
}

// Two page commands may save at once (one on a worker, one on the main thread): each save must
// succeed, and a reader must never find a half-written or missing file.
TEST_F(SettingsTest, SavesAtTheSameTimeEachSucceedAndReadersSeeWholeFiles) {
    const fs::path path = dir / "settings.json";
    ASSERT_TRUE(supervisor::save_settings(with_port(1), path));
    // Every save writes one of ports 1 to 4, so a load that finds no port can only have met a
    // missing or unparsable file; those loads are counted as absent.
    std::atomic<int> failed_saves = 0, absent_reads = 0;
    std::atomic<bool> saving = true;
    std::thread reader([&] {
        while (saving) {
            if (!supervisor::load_settings(path).port) ++absent_reads;
        }
    });
    std::vector<std::thread> writers;
    // Four writers each save 300 times on the same path, 1200 saves in all, and every one must
    // succeed.
    for (std::uint16_t port = 1; port <= 4; ++port) {
        writers.emplace_back([&, port] {
            for (int i = 0; i < 300; ++i) {
                if (!supervisor::save_settings(with_port(port), path)) ++failed_saves;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // saving is cleared only after all writers have joined, so the reader overlaps the whole run
    // of saves.
    saving = false;
    reader.join();
    EXPECT_EQ(failed_saves, 0);
    EXPECT_EQ(absent_reads, 0);
    EXPECT_TRUE(supervisor::load_settings(path).port);
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

TEST_F(SettingsTest, ChangesAtTheSameTimeEachKeepTheOthers) {
    const fs::path path = dir / "settings.json";
    ASSERT_TRUE(supervisor::save_settings(with_port(1000), path));
    std::atomic<int> failed = 0;
    std::vector<std::thread> changers;
    // Four threads each apply 100 increments through change_settings, 400 in all. Starting from
    // 1000, the final port must be 1400, so a read-modify-write that overlapped another and lost
    // its update would show as a lower number.
    for (int t = 0; t < 4; ++t) {
        changers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                auto changed = supervisor::change_settings(path, [](supervisor::Settings& s) {
                    // Dereferencing port relies on the first save having set it; each change
                    // starts from the file as the previous change left it.
                    s.port = static_cast<std::uint16_t>(*s.port + 1);
                });
                if (!changed) ++failed;
            }
        });
    }
    for (auto& changer : changers) changer.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(supervisor::load_settings(path).port, 1400);
}

TEST_F(SettingsTest, LocationsUseTheStandardFoldersOrTheirFallbacks) {
    FolderShell shell;
    App app(shell);
    // With no config or data folder, both paths fall back to the working folder; with no log
    // folder, the log goes to the temp folder set just before that check.
    EXPECT_EQ(supervisor::settings_path(app), fs::path("./settings.json"));
    EXPECT_EQ(supervisor::default_data_dir(app), fs::path("./data"));
    shell.temp = dir / "tmp";
    EXPECT_EQ(supervisor::log_path(app), dir / "tmp" / "server.log");

    // Once every folder is set, each file sits in its own standard folder, and the temp folder no
    // longer affects the log.
    shell.config = dir / "config";
    shell.data = dir / "share";
    shell.log = dir / "state";
    EXPECT_EQ(supervisor::settings_path(app), dir / "config" / "settings.json");
    EXPECT_EQ(supervisor::default_data_dir(app), dir / "share" / "data");
    EXPECT_EQ(supervisor::log_path(app), dir / "state" / "server.log");
}

TEST_F(SettingsTest, DataFolderComesFromTheFileThenTheEnvironment) {
    FolderShell shell;
    // settings_path puts the file in the config folder, so the settings for this test live in dir.
    shell.config = dir;
    App app(shell);
    EXPECT_EQ(supervisor::data_dir_override(app), std::nullopt);
    // Empty is unset, so the start page asks rather than the working folder being used; any
    // other value, a blank included, is the path as written.
    const std::pair<const char*, std::optional<fs::path>> variable[] = {
        {"", std::nullopt},
        {" ", fs::path(" ")},
        {"/from/env\xFF", fs::path("/from/env\xFF")},
    };
    // setenv with overwrite 1 replaces the previous row's value. The byte that is not valid UTF-8
    // is kept in the path rather than rejected.
    for (const auto& [value, expected] : variable) {
        setenv("TOVRANE_DATA", value, 1);
        EXPECT_EQ(supervisor::data_dir_override(app), expected) << '"' << value << '"';
    }

    // TOVRANE_DATA still holds the last row's value here, so these reads show that the file wins
    // over the environment. An empty data_dir in the file counts as set, although an empty
    // variable does not.
    write_bytes(dir / "settings.json", R"({"data_dir": ""})");
    EXPECT_EQ(supervisor::data_dir_override(app), fs::path(""));
    write_bytes(dir / "settings.json", R"({"data_dir": "/from/file"})");
    EXPECT_EQ(supervisor::data_dir_override(app), fs::path("/from/file"));
}

TEST(NormalizeServerAddress, GivesAnOriginOrTheUsersError) {
    const std::string must = "the address must start with https://";
    const std::pair<std::string, std::string> ok[] = {
        {"localhost:8100", "https://localhost:8100"},
        {" \t HTTP://LOCALHOST:8100/app?x=1 \n", "http://localhost:8100"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"https://127.0.0.1:443", "https://127.0.0.1"},
        {"http://127.1:8100", "http://127.0.0.1:8100"},
        {"http://0x7f.0.0.1", "http://127.0.0.1"},
        {"http://2130706433:8100/", "http://127.0.0.1:8100"},
        {"HTTPS://Team.Example.COM/x", "https://team.example.com"},
        {"https://user:pw@team.example.com:8443/p?q#f", "https://team.example.com:8443"},
        {"B\xC3\xBC"
         "cher.example",
         "https://xn--bcher-kva.example"},
        {"\xE3\x80\x80team.example.com\xC2\xA0", "https://team.example.com"},
        {"https://10.0.0.5:8443", "https://10.0.0.5:8443"},
    };
    for (const auto& [in, out] : ok) {
        auto got = supervisor::normalize_server_address(in);
        ASSERT_TRUE(got) << in << ": " << got.error();
        EXPECT_EQ(*got, out) << in;
    }
    const std::pair<std::string, std::string> errors[] = {
        {"ftp://localhost", must},
        {"http://team.example.com", must},
        {"http://127.0.0.2", must},
        {"http://[::1]:8100", must},
        {"http://localhost.:8100", must},
        {"file:///etc", must},
        {"my server", "my server isn't an address"},
        {"", " isn't an address"},
        {" \t ", " isn't an address"},
        {"https://", "https:// isn't an address"},
        {" https://team.example.com:99999 ", "https://team.example.com:99999 isn't an address"},
        {"javascript:alert(1)", "javascript:alert(1) isn't an address"},
    };
    for (const auto& [in, error] : errors) {
        auto got = supervisor::normalize_server_address(in);
        // The streamed *got is evaluated only when the assertion fails, when got holds a value, so
        // it never reads an error as a value.
        ASSERT_FALSE(got) << in << " gave " << *got;
        EXPECT_EQ(got.error(), error) << in;
    }
}

TEST_F(SettingsTest, ServerAddressComesFromTheFileThenTheEnvironment) {
    FolderShell shell;
    shell.config = dir;
    App app(shell);
    EXPECT_EQ(supervisor::server_address(app), std::nullopt);
    // An empty variable counts as unset, a value that is not valid UTF-8 is ignored, and a usable
    // value is normalized before it is returned.
    setenv("TOVRANE_SERVER", "", 1);
    EXPECT_EQ(supervisor::server_address(app), std::nullopt);
    setenv("TOVRANE_SERVER", "team.example.com\xFF", 1);
    EXPECT_EQ(supervisor::server_address(app), std::nullopt) << "not Unicode";
    setenv("TOVRANE_SERVER", " Team.Example.com/x ", 1);
    EXPECT_EQ(supervisor::server_address(app), "https://team.example.com");

    // TOVRANE_SERVER still holds a usable address, so an empty or rejected server_url in the file
    // must hide it rather than fall through to the environment.
    for (const char* hides :
         {R"({"server_url": ""})", R"({"server_url": "http://other.example"})"}) {
        write_bytes(dir / "settings.json", hides);
        EXPECT_EQ(supervisor::server_address(app), std::nullopt) << hides;
    }
    write_bytes(dir / "settings.json", R"({"server_url": "http://localhost:8100/"})");
    EXPECT_EQ(supervisor::server_address(app), "http://localhost:8100");
}

}  // namespace
