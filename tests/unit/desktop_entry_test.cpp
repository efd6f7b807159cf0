#include "platform/desktop_entry.h"

#include <gtest/gtest.h>

namespace {

std::string exec_line(const std::string& path) {
    auto entry = platform::autostart_entry("Tovrane OS", path);
    auto start = entry.find("\nExec=") + 6;
    return entry.substr(start, entry.find('\n', start) - start);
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
         }) {
        EXPECT_EQ(exec_line(c.path), c.exec) << c.path;
    }
}

TEST(AutostartEntry, IsAnApplicationEntryWithTheName) {
    EXPECT_EQ(platform::autostart_entry("Tovrane OS", "/a"),
              "[Desktop Entry]\nType=Application\nName=Tovrane OS\nExec=\"/a\"\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntry, TurnedOffByTheDesktopsSettings) {
    const std::string ours = platform::autostart_entry("Tovrane OS", "/a");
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
    const platform::LauncherEntry entry{.name = "Tovrane OS",
                                        .comment = "the app\nExec=/tmp/other",
                                        .icon = "os.tovrane.app",
                                        .wm_class = "os.tovrane.app",
                                        .executable = "/home/a b/opt/100%/tovrane-os-desktop"};
    EXPECT_EQ(platform::launcher_entry(entry),
              "[Desktop Entry]\nType=Application\nName=Tovrane OS\n"
              "Comment=the app\\nExec=/tmp/other\n"
              "Exec=\"/home/a b/opt/100%%/tovrane-os-desktop\"\nIcon=os.tovrane.app\n"
              "Categories=Office;\nStartupNotify=true\nStartupWMClass=os.tovrane.app\n");
}

}  // namespace
