#include "platform/desktop_entry.h"

#include <gtest/gtest.h>

namespace {

std::string exec_line(const std::string& path) {
    auto entry = platform::autostart_entry("Tovrane OS", path);
    EXPECT_TRUE(entry) << entry.error();
    if (!entry) return {};
    auto start = entry->find("\nExec=") + 6;
    return entry->substr(start, entry->find('\n', start) - start);
}

platform::LauncherEntry launcher(const std::filesystem::path& executable) {
    return {.name = "Tovrane OS",
            .comment = "the app\nExec=/tmp/other",
            .icon = "os.tovrane.app",
            .wm_class = "os.tovrane.app",
            .executable = executable};
}

TEST(AutostartEntry, ExecQuotesEveryPath) {
    struct Case {
        std::string path, exec;
    };
    for (const auto& c : std::vector<Case>{
             {"/opt/tovrane/tovrane-os-desktop", R"("/opt/tovrane/tovrane-os-desktop")"},
             {"/home/a b/app", R"("/home/a b/app")"},
             {"/x/100%/app", R"("/x/100%%/app")"},
             {R"(/x/"q"/app)", R"("/x/\\"q\\"/app")"},
             {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
             {R"(/x/back\slash)", R"("/x/back\\\\slash")"},
             {"/x/a\nExec=/tmp/other\r", R"("/x/a\nExec=/tmp/other\r")"},
             {"/x/tab\there", R"("/x/tab\there")"},
         }) {
        EXPECT_EQ(exec_line(c.path), c.exec) << c.path;
    }
}

TEST(DesktopEntries, APathWithAControlCharacterTheFormatCannotHoldIsRefused) {
    struct Case {
        std::string path;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {std::string("/opt/a\0b", 8), "the path /opt/a?b holds the control character U+0000"},
             {"/opt/a\001b/app", "the path /opt/a?b/app holds the control character U+0001"},
             {"/opt/\x1b[31m/app", "the path /opt/?[31m/app holds the control character U+001B"},
             {"/opt/\x7f/app\x02", "the path /opt/?/app? holds the control character U+007F"},
             {"/opt/\xff\x1f", "the path /opt/\xEF\xBF\xBD? holds the control character U+001F"},
         }) {
        const std::string error = c.error + ", which a desktop entry cannot hold";
        auto autostart = platform::autostart_entry("Tovrane OS", c.path);
        ASSERT_FALSE(autostart) << *autostart;
        EXPECT_EQ(autostart.error(), error);
        auto entry = platform::launcher_entry(launcher(c.path));
        ASSERT_FALSE(entry) << *entry;
        EXPECT_EQ(entry.error(), error);
    }
}

TEST(AutostartEntry, IsAnApplicationEntryWithTheName) {
    EXPECT_EQ(platform::autostart_entry("Tovrane OS", "/a"),
              "[Desktop Entry]\nType=Application\nName=Tovrane OS\nExec=\"/a\"\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntry, TurnedOffByTheDesktopsSettings) {
    const std::string ours = *platform::autostart_entry("Tovrane OS", "/a");
    struct Case {
        std::string text;
        bool enabled;
    };
    for (const auto& c : std::vector<Case>{
             {ours, true},
             {"", true},
             {ours + "Hidden=true\n", false},
             {ours + "Hidden = true\r\n", false},
             {ours + "Hidden=false\n", true},
             {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nExec=/a\n", false},
             {"[Desktop Entry]\nX-GNOME-Autostart-enabled = false", false},
             {"[Desktop Entry]\n# Hidden=true\n", true},
             {"[Desktop Entry]\nHidden[de]=true\n", true},
             {ours + "[Desktop Action quit]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
         }) {
        EXPECT_EQ(platform::autostart_entry_enabled(c.text), c.enabled) << c.text;
    }
}

TEST(LauncherEntry, NamesTheInstalledProgramOnOneLinePerKey) {
    EXPECT_EQ(platform::launcher_entry(launcher("/home/a b/opt/100%/tovrane-os-desktop")),
              "[Desktop Entry]\nType=Application\nName=Tovrane OS\n"
              "Comment=the app\\nExec=/tmp/other\n"
              "Exec=\"/home/a b/opt/100%%/tovrane-os-desktop\"\nIcon=os.tovrane.app\n"
              "Categories=Office;\nStartupNotify=true\nStartupWMClass=os.tovrane.app\n");
}

}  // namespace
