#include "shell/downloads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app.h"
#include "support/fake_shell.h"

namespace {

namespace fs = std::filesystem;

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "downloads-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void touch(const std::string& name) const { std::ofstream(path_ / name) << "x"; }

  private:
    fs::path path_;
};

TEST(DownloadName, TakesTheFirstUsableName) {
    struct Case {
        const char* name;
        std::optional<fs::path> proposed;
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"proposed name", fs::path("/home/a/Downloads/report.pdf"), "http://h/x", "report.pdf"},
        {"a name with / keeps its last part", fs::path("reports/2026/q1.pdf"), "http://h/x",
         "q1.pdf"},
        {"invalid UTF-8 shown as U+FFFD", fs::path("/d/r\xff.pdf"), "http://h/x",
         "r\xef\xbf\xbd.pdf"},
        {"proposed path ends in /", fs::path("/d/"), "http://h/files/a.zip", "a.zip"},
        {"proposed ..", fs::path("/d/.."), "http://h/files/a.zip", "a.zip"},
        {"proposed .", fs::path("."), "http://h/files/a.zip", "a.zip"},
        {"no proposal, escape kept", std::nullopt, "http://h/files/My%20Report.pdf",
         "My%20Report.pdf"},
        {"escaped slash stays escaped", std::nullopt, "http://h/a%2Fb.pdf", "a%2Fb.pdf"},
        {"URL path ends in /", std::nullopt, "http://h/files/", "download"},
        {"URL path of ..", std::nullopt, "http://h/files/%2e%2e", "download"},
        {"URL without segments", std::nullopt, "data:text/plain,hello", "download"},
        {"no URL", std::nullopt, "", "download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell::download_name(c.proposed, base::parse_url(c.url)), c.expected);
    }
}

TEST(DownloadName, NumbersTakenNamesBeforeTheLastDot) {
    struct Case {
        std::string name;
        std::vector<std::string> existing;
        std::string expected;
    };
    const Case cases[] = {
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf", "report (2).pdf"}, "report (3).pdf"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
        {".profile", {".profile"}, ".profile (2)"},
        {"notes.", {"notes."}, "notes (2)."},
        {"README", {"README"}, "README (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        for (const auto& name : c.existing) folder.touch(name);
        EXPECT_EQ(shell::free_download_path(folder.path(), c.name), folder.path() / c.expected);
    }
}

TEST(DownloadName, ADanglingLinkIsTakenAndAllNumbersTakenGiveThePlainName) {
    TempFolder folder;
    fs::create_symlink(folder.path() / "elsewhere" / "target", folder.path() / "x.pdf");
    EXPECT_EQ(shell::free_download_path(folder.path(), "x.pdf"), folder.path() / "x (2).pdf");

    folder.touch("full");
    for (int n = 2; n <= 999; ++n) folder.touch("full (" + std::to_string(n) + ")");
    EXPECT_EQ(shell::free_download_path(folder.path(), "full"), folder.path() / "full");
}

class DownloadEvents : public ::testing::Test {
  protected:
    DownloadEvents() {
        fake.set_folder(platform::Folder::downloads, downloads.path());
        fake.set_folder(platform::Folder::temp, temp.path());
    }

    platform::DownloadEvent request(const std::string& url, std::optional<fs::path> proposed) {
        platform::DownloadEvent event{platform::DownloadEvent::Kind::requested, url, proposed};
        EXPECT_TRUE(shell::on_download(app, *window, event));
        return event;
    }
    void finish(const std::string& url, bool success) {
        platform::DownloadEvent event{platform::DownloadEvent::Kind::finished, url, std::nullopt,
                                      success};
        EXPECT_TRUE(shell::on_download(app, *window, event));
    }

    TempFolder downloads, temp;
    fake::FakeShell fake;
    App app{fake};
    std::shared_ptr<fake::FakeWindow> window = fake.add_window("main", true);
};

TEST_F(DownloadEvents, SavesUnderAFreeNameThenAnnouncesAndReveals) {
    downloads.touch("report.pdf");
    auto event = request("http://127.0.0.1:8100/r?id=1", fs::path("/elsewhere/report.pdf"));
    auto chosen = downloads.path() / "report (2).pdf";
    EXPECT_EQ(event.destination, chosen);
    std::ofstream(chosen) << "pdf";

    finish("http://127.0.0.1:8100/r?id=1", true);
    EXPECT_EQ(fake.notifications(),
              (std::vector<fake::Notification>{{"Downloaded", "report (2).pdf is in Downloads"}}));
    EXPECT_EQ(fake.reveals(), std::vector<fs::path>{fs::canonical(chosen)});

    // The entry is gone: a second end announces nothing.
    finish("http://127.0.0.1:8100/r?id=1", true);
    EXPECT_EQ(fake.notifications().size(), 1u);
}

TEST_F(DownloadEvents, FailedOrUnknownDownloadsAnnounceNothing) {
    request("http://h/a.zip", std::nullopt);
    finish("http://h/a.zip", false);
    finish("http://h/a.zip", true);  // its entry went with the failure
    finish("http://h/never-requested", true);
    EXPECT_TRUE(fake.notifications().empty());
    EXPECT_TRUE(fake.reveals().empty());
}

TEST_F(DownloadEvents, TheSecondRequestOfAUrlReplacesTheFirst) {
    auto first = request("http://h/a.zip", std::nullopt);
    downloads.touch("a.zip");
    auto second = request("http://h/a.zip", std::nullopt);
    ASSERT_EQ(second.destination, downloads.path() / "a (2).zip");
    std::ofstream(*second.destination) << "zip";

    finish("http://h/a.zip", true);
    finish("http://h/a.zip", true);
    EXPECT_EQ(fake.notifications(),
              (std::vector<fake::Notification>{{"Downloaded", "a (2).zip is in Downloads"}}));
}

TEST_F(DownloadEvents, WithoutADownloadsFolderTheTemporaryFolderIsUsed) {
    fake.set_folder(platform::Folder::downloads, std::nullopt);
    auto event = request("http://h/files/..", fs::path("/x/.."));
    EXPECT_EQ(event.destination, temp.path() / "download");
    std::ofstream(*event.destination) << "x";
    finish("http://h/files/..", true);
    EXPECT_EQ(fake.notifications(),
              (std::vector<fake::Notification>{{"Downloaded", "download is in Downloads"}}));
}

TEST_F(DownloadEvents, WithoutAnyFolderFromTheShellABadTmpdirDoesNotThrow) {
    fake.set_folder(platform::Folder::downloads, std::nullopt);
    fake.set_folder(platform::Folder::temp, std::nullopt);
    const char* saved = std::getenv("TMPDIR");
    const std::string before = saved ? saved : "";
    downloads.touch("not-a-folder");
    setenv("TMPDIR", (downloads.path() / "not-a-folder").c_str(), 1);
    std::optional<fs::path> destination;
    EXPECT_NO_THROW(destination = request("http://h/a.zip", std::nullopt).destination);
    saved ? setenv("TMPDIR", before.c_str(), 1) : unsetenv("TMPDIR");
    ASSERT_TRUE(destination);
    EXPECT_EQ(destination->parent_path(), fs::path("/tmp"));
}

}  // namespace
