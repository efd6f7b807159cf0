/*
 * Tests for the shell's download handling. They cover choosing a file name from the engine's
 * proposal or the URL, numbering a taken name, and moving a finished file into Downloads without
 * writing through symlinks. They also drive on_download against a fake shell. Those flow tests
 * request a download, play the engine by writing bytes to the destination they were given, send
 * the finished event, then wait for the worker that places the file, whose last step removes the
 * private staging folder. Failures show in the fake shell's recorded notifications and on standard
 * error, with a small tmpfs mounted to make Downloads full or read-only.
 */
#include "shell/downloads.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "app.h"
#include "base/text.h"
#include "shell/download_files.h"
#include "supervisor/state.h"
#include "support/fake_shell.h"
#include "support/processes.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder from mkdtemp, removed with all its contents when the object is destroyed.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "downloads-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    // Writes "x", so a file made by touch can later be told apart from one the code wrote.
    void touch(const std::string& name) const { std::ofstream(path_ / name) << "x"; }

  private:
    fs::path path_;
};

// A small file system of its own at a fresh folder, for a Downloads folder that is full or
// read-only; mounting needs root, which CI has.
class SmallDisk {
  public:
    // mounted_ stays false when mount fails, for example without root, and callers skip the case.
    // The 64 KiB size is what the 256 KiB download later overflows.
    SmallDisk(const fs::path& at, unsigned long flags) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", flags, "size=64k,mode=0755") == 0;
    }
    ~SmallDisk() {
        // MNT_DETACH lets the unmount succeed even while a file on it is still open.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same point a second time from its own destructor.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename());
    }
    // Sorted, so that before/after comparisons do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DownloadName, TakesTheFirstUsableName) {
    struct Case {
        const char* name;
        std::optional<fs::path> proposed;
        std::string url;
        std::string expected;
    };
    // The proposal's last component wins unless it is empty, "." or "..". The URL's last segment
    // comes next, with its escapes kept as written, and "download" is the last resort.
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

TEST(DownloadName, ANameTooLongForAFileIsCutSoEveryNumberedNameFits) {
    const std::string cjk = "\xe6\x97\xa5";  // three bytes
    std::string hundred;
    // 100 three-byte characters make 300 bytes, so any cut must fall between characters for
    // valid_utf8 to hold.
    for (int i = 0; i < 100; ++i) hundred += cjk;
    struct Case {
        const char* what;
        std::optional<fs::path> proposed;
        std::string url;
        std::string extension;
    };
    // An extension too long to keep is dropped, and for "name.tar.gz" only ".gz" counts as the
    // extension.
    const Case cases[] = {
        {"proposed ASCII name", fs::path("/d/" + std::string(300, 'x') + ".txt"), "http://h/x",
         ".txt"},
        {"proposed name cut between characters", fs::path("/d/" + hundred + ".pdf"), "http://h/x",
         ".pdf"},
        {"an extension too long to keep", fs::path("/d/a." + std::string(300, 'y')), "http://h/x",
         ""},
        {"URL segment", std::nullopt, "http://h/files/" + std::string(260, 'z') + ".tar.gz", ".gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto name = shell::download_name(c.proposed, base::parse_url(c.url));
        EXPECT_TRUE(name.ends_with(c.extension)) << name;
        EXPECT_TRUE(base::valid_utf8(name)) << name;
        // The engine must be able to write the file under every name the download may take.
        TempFolder folder;
        // Creating each numbered form, up to the highest number, proves the cut left room for the
        // " (n)" suffix.
        for (int n : {1, 2, shell::LAST_DOWNLOAD_NUMBER}) {
            auto path = folder.path() / shell::numbered_name(name, n);
            EXPECT_TRUE(std::ofstream(path) << "x") << path.filename();
        }
    }
    const std::string fits(249, 'f');
    // A 249-byte name is returned whole, so names within the limit are not cut.
    EXPECT_EQ(shell::download_name(fs::path(fits), std::nullopt), fits);
}

TEST(DownloadName, NumbersTakenNamesBeforeTheLastDot) {
    struct Case {
        std::string name;
        std::vector<std::string> existing;
        std::string expected;
    };
    // The number goes before the last dot. ".profile" has no dot after its first character and
    // "README" has none at all, so " (2)" is appended. "notes." keeps its trailing dot after the
    // number.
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
    // A dangling symlink still occupies the name, so x.pdf counts as taken.
    fs::create_symlink(folder.path() / "elsewhere" / "target", folder.path() / "x.pdf");
    EXPECT_EQ(shell::free_download_path(folder.path(), "x.pdf"), folder.path() / "x (2).pdf");

    folder.touch("full");
    // With numbers 2 to 999 all taken, free_download_path falls back to the plain name; the caller
    // must then refuse to overwrite it.
    for (int n = 2; n <= 999; ++n) folder.touch("full (" + std::to_string(n) + ")");
    EXPECT_EQ(shell::free_download_path(folder.path(), "full"), folder.path() / "full");
}

TEST(PlaceDownload, TakesTheFirstFreeNameAndNeverWritesThroughALink) {
    TempFolder staging, downloads, outside;
    std::ofstream(outside.path() / "target") << "keep";
    // Links at the plain name (to a file) and at the first number (dangling, to be created).
    fs::create_symlink(outside.path() / "target", downloads.path() / "r.pdf");
    fs::create_symlink(outside.path() / "created", downloads.path() / "r (2).pdf");
    std::ofstream(staging.path() / "r.pdf") << "new";

    // The link at r.pdf and the dangling link at r (2).pdf both count as taken, so r (3).pdf is
    // the first free name. The staging file is moved, not copied.
    auto placed = shell::place_download(staging.path() / "r.pdf", downloads.path(), "r.pdf");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, downloads.path() / "r (3).pdf");
    EXPECT_EQ(test_support::read_bytes(*placed), "new");
    EXPECT_FALSE(fs::exists(staging.path() / "r.pdf"));
    EXPECT_EQ(test_support::read_bytes(outside.path() / "target"), "keep");
    EXPECT_FALSE(fs::exists(outside.path() / "created"));
    EXPECT_TRUE(fs::is_symlink(downloads.path() / "r.pdf"));

    // Every number taken, as a page that sends the same name again and again can make them: no
    // entry is replaced, and the download is not placed.
    for (int n = 3; n <= 999; ++n) downloads.touch("r (" + std::to_string(n) + ").pdf");
    std::ofstream(staging.path() / "r.pdf") << "last";
    placed = shell::place_download(staging.path() / "r.pdf", downloads.path(), "r.pdf");
    ASSERT_FALSE(placed);
    // Placement fails with EEXIST and leaves every existing entry, including the link and r
    // (999).pdf, as it was.
    EXPECT_EQ(placed.error(), "File exists (os error 17)");
    EXPECT_TRUE(fs::is_symlink(downloads.path() / "r.pdf"));
    EXPECT_EQ(test_support::read_bytes(downloads.path() / "r (999).pdf"), "x");
    EXPECT_EQ(test_support::read_bytes(outside.path() / "target"), "keep");
}

TEST(PlaceDownload, CopiesAcrossFileSystemsIntoANewFile) {
    // /dev/shm is a memory file system apart from the temporary folder where there is one.
    struct stat shm, tmp;
    // The test needs a second device so that placing cannot be a plain rename. It skips when
    // /dev/shm is missing or shares the temporary folder's device.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    std::string pattern = "/dev/shm/downloads-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path staging = pattern;
    TempFolder downloads, outside;
    std::ofstream(outside.path() / "target") << "keep";
    fs::create_symlink(outside.path() / "target", downloads.path() / "a.zip");
    std::ofstream(staging / "a.zip") << "zip";

    auto placed = shell::place_download(staging / "a.zip", downloads.path(), "a.zip");
    // Removed before the assertions, so a failed assertion does not leave the folder in /dev/shm.
    fs::remove_all(staging);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, downloads.path() / "a (2).zip");
    EXPECT_EQ(test_support::read_bytes(*placed), "zip");
    EXPECT_EQ(test_support::read_bytes(outside.path() / "target"), "keep");
}

class DownloadEvents : public ::testing::Test {
  protected:
    // Each folder kind the shell may be asked for points into a folder of its own, so tests can
    // replace any one of them.
    DownloadEvents() {
        fake.set_folder(platform::Folder::downloads, downloads.path());
        fake.set_folder(platform::Folder::temp, temp.path());
        fake.set_folder(platform::Folder::cache, cache.path());
    }

    // on_download fills in the event's destination, which finish and wait_placed then read.
    platform::DownloadEvent request(const std::string& url, std::optional<fs::path> proposed) {
        platform::DownloadEvent event{platform::DownloadEvent::Kind::requested, url, proposed};
        EXPECT_TRUE(shell::on_download(app, *window, event));
        return event;
    }
    // The engine's end: what it wrote, where it was told to.
    void finish(const platform::DownloadEvent& requested, bool success,
                const std::string& bytes = "data") {
        // Writes only when a destination was given, as the engine would.
        if (requested.destination) std::ofstream(*requested.destination) << bytes;
        platform::DownloadEvent event{platform::DownloadEvent::Kind::finished, requested.url,
                                      requested.destination, success};
        EXPECT_TRUE(shell::on_download(app, *window, event));
    }
    // The move into place runs on a worker; the folder the engine wrote into goes last.
    void wait_placed(const platform::DownloadEvent& requested) {
        // Polls until the staging folder is gone, since its removal is the worker's last step.
        EXPECT_TRUE(testproc::wait_until(
            [&] { return !fs::exists(requested.destination->parent_path()); }));
    }
    std::vector<fake::Notification> announced(const std::string& name) {
        return {{"Downloaded", name + " is in Downloads"}};
    }

    TempFolder downloads, temp, cache;
    fake::FakeShell fake;
    App app{fake};
    // The fake window the events are sent through.
    std::shared_ptr<fake::FakeWindow> window = fake.add_window("main", true);
};

TEST_F(DownloadEvents, WritesPrivatelyThenPlacesAnnouncesAndReveals) {
    // A file already at report.pdf forces the placed name to be report (2).pdf.
    downloads.touch("report.pdf");
    auto event = request("http://127.0.0.1:8100/r?id=1", fs::path("/elsewhere/report.pdf"));
    ASSERT_TRUE(event.destination);
    // The engine writes into a fresh folder of the app's own, not into Downloads.
    auto staging = event.destination->parent_path();
    EXPECT_EQ(event.destination->filename(), "report.pdf");
    EXPECT_EQ(staging.parent_path(), cache.path() / "downloads");
    struct stat info;
    ASSERT_EQ(::lstat(staging.c_str(), &info), 0);
    // The staging folder must be a real directory, not a link, with mode 0700 so other users
    // cannot reach the partial file.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(info.st_mode));

    finish(event, true, "pdf");
    wait_placed(event);
    auto placed = downloads.path() / "report (2).pdf";
    EXPECT_EQ(test_support::read_bytes(placed), "pdf");
    EXPECT_EQ(fake.notifications(), announced("report (2).pdf"));
    // The reveal is compared in canonical form, so the revealed path is expected fully resolved.
    EXPECT_EQ(fake.reveals(), std::vector<fs::path>{fs::canonical(placed)});

    // The entry is gone: a second end of that URL is placed but not announced.
    auto again = request("http://127.0.0.1:8100/r?id=1", std::nullopt);
    platform::DownloadEvent end{platform::DownloadEvent::Kind::finished, again.url,
                                again.destination, true};
    // Clearing the app's URL-to-path map after the request leaves the finished event with no
    // entry: the file is still placed, but the notification count stays at 1.
    supervisor::app_state(app).downloads.with([](auto& map) { map.clear(); });
    std::ofstream(*again.destination) << "x";
    EXPECT_TRUE(shell::on_download(app, *window, end));
    wait_placed(again);
    EXPECT_EQ(fake.notifications().size(), 1u);
}

TEST_F(DownloadEvents, ANameTakenMeanwhileGivesTheNextNumberAndItsTargetIsKept) {
    TempFolder outside;
    std::ofstream(outside.path() / "target") << "keep";
    auto event = request("http://h/a.zip", std::nullopt);
    // The request records a.zip as the planned name, before the symlink is made at that name
    // below.
    EXPECT_EQ(supervisor::app_state(app).downloads.get().at("http://h/a.zip"),
              downloads.path() / "a.zip");
    fs::create_symlink(outside.path() / "target", downloads.path() / "a.zip");
    finish(event, true, "zip");
    wait_placed(event);
    EXPECT_EQ(test_support::read_bytes(downloads.path() / "a (2).zip"), "zip");
    EXPECT_EQ(test_support::read_bytes(outside.path() / "target"), "keep");
    EXPECT_EQ(fake.notifications(), announced("a (2).zip"));
}

TEST_F(DownloadEvents, FailedOrUnknownDownloadsLeaveNothingAndAnnounceNothing) {
    auto event = request("http://h/a.zip", std::nullopt);
    // A failed download removes its staging folder and puts nothing in Downloads.
    finish(event, false, "partial");
    EXPECT_FALSE(fs::exists(event.destination->parent_path()));
    EXPECT_TRUE(fs::is_empty(downloads.path()));

    // A finished event for a URL never requested, with no destination, is still handled and
    // returns true.
    platform::DownloadEvent unknown{platform::DownloadEvent::Kind::finished, "http://h/never",
                                    std::nullopt, true};
    EXPECT_TRUE(shell::on_download(app, *window, unknown));
    // A path the engine reports outside a private folder is never moved.
    downloads.touch("mine.txt");
    platform::DownloadEvent stray{platform::DownloadEvent::Kind::finished, "http://h/x",
                                  downloads.path() / "mine.txt", true};
    // The destination lies in Downloads rather than in a staging folder, so mine.txt must stay
    // where it is.
    EXPECT_TRUE(shell::on_download(app, *window, stray));
    EXPECT_TRUE(fs::exists(downloads.path() / "mine.txt"));
    EXPECT_TRUE(fake.notifications().empty());
    EXPECT_TRUE(fake.reveals().empty());
}

TEST_F(DownloadEvents, TheSecondRequestOfAUrlReplacesTheFirst) {
    auto first = request("http://h/a.zip", std::nullopt);
    downloads.touch("a.zip");
    // a.zip is taken by now, so the second request's plan becomes a (2).zip and replaces the first
    // in the map.
    auto second = request("http://h/a.zip", std::nullopt);
    EXPECT_NE(first.destination->parent_path(), second.destination->parent_path());
    EXPECT_EQ(supervisor::app_state(app).downloads.get().at("http://h/a.zip"),
              downloads.path() / "a (2).zip");

    finish(first, true, "one");
    wait_placed(first);
    finish(second, true, "two");
    wait_placed(second);
    // Each end takes the first free name when it is placed, so the first gets a (2).zip and the
    // second a (3).zip. Only one notification, for a (2).zip, is expected for the URL's single map
    // entry.
    EXPECT_EQ(test_support::read_bytes(downloads.path() / "a (2).zip"), "one");
    EXPECT_EQ(test_support::read_bytes(downloads.path() / "a (3).zip"), "two");
    EXPECT_EQ(fake.notifications(), announced("a (2).zip"));
}

TEST_F(DownloadEvents, ADownloadThatCannotBePlacedIsReportedAndTheUsersFilesStay) {
    enum class Kind { names_taken, disk_full, read_only };
    // file is the name the page proposes, and it is kept raw in the notification. file_on_stderr
    // is the same name with control characters shown as U+FFFD.
    const struct Case {
        const char* name;
        Kind kind;
        std::string error;
        std::string file = "a.zip";
        // A page names the file: its line on standard error never holds a line of its own.
        std::string file_on_stderr = "a.zip";
    } cases[] = {
        {"every numbered name taken", Kind::names_taken, "File exists (os error 17)"},
        {"a full disk", Kind::disk_full, "No space left on device (os error 28)"},
        {"a read-only folder", Kind::read_only, "Read-only file system (os error 30)"},
        {"a name with control characters, every numbered name taken", Kind::names_taken,
         "File exists (os error 17)", "a\nupdate check: x\r\x1b[2K.zip",
         "a\uFFFDupdate check: x\uFFFD\uFFFD[2K.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder home;
        const fs::path folder = home.path() / "Downloads";
        std::optional<SmallDisk> disk;
        if (c.kind == Kind::names_taken) {
            fs::create_directory(folder);
            std::ofstream(folder / c.file) << "mine";
            // Fills the plain name and every numbered name up to the highest number with the
            // user's own data.
            for (int n = 2; n <= shell::LAST_DOWNLOAD_NUMBER; ++n) {
                std::ofstream(folder / shell::numbered_name(c.file, n)) << "mine";
            }
        } else {
            disk.emplace(folder, c.kind == Kind::read_only ? MS_RDONLY : 0);
            // GTEST_SKIP returns from the whole test, so the remaining cases are not run either.
            if (!disk->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        const auto before = entries(folder);
        fake.set_folder(platform::Folder::downloads, folder);
        const std::size_t notified = fake.notifications().size();

        auto event = request("http://h/a.zip", fs::path(c.file));
        testing::internal::CaptureStderr();
        // Larger than the small disk holds.
        finish(event, true, std::string(256 << 10, 'z'));
        wait_placed(event);
        const std::string err = testing::internal::GetCapturedStderr();

        // One line on standard error gives the cleaned name and the OS error.
        EXPECT_EQ(err, "couldn't save the download " + c.file_on_stderr + ": " + c.error + "\n");
        ASSERT_EQ(fake.notifications().size(), notified + 1);
        EXPECT_EQ(fake.notifications().back(),
                  (fake::Notification{"Download failed",
                                      c.file + " couldn't be saved in Downloads: " + c.error}));
        // Neither a replaced entry nor a partly copied file may remain.
        EXPECT_EQ(entries(folder), before) << "nothing is replaced and no part is left";
        if (c.kind == Kind::names_taken) {
            EXPECT_EQ(test_support::read_bytes(folder / c.file), "mine");
        }
        EXPECT_TRUE(fake.reveals().empty());
    }
}

TEST_F(DownloadEvents, AMissingDownloadsFolderIsMadeAndTheTemporaryFolderIsTheLastResort) {
    auto missing = downloads.path() / "home" / "Downloads";
    fake.set_folder(platform::Folder::downloads, missing);
    // Both the proposal "/x/.." and the URL segment ".." are unusable, so the name falls back to
    // "download". The missing Downloads folder is already made when the request returns.
    auto event = request("http://h/files/..", fs::path("/x/.."));
    EXPECT_TRUE(fs::is_directory(missing));
    finish(event, true);
    wait_placed(event);
    EXPECT_TRUE(fs::exists(missing / "download"));

    // Neither a Downloads folder that can be made nor a cache folder: the temporary folder
    // serves for both, and the text still names Downloads.
    downloads.touch("file");
    // Downloads now lies under a regular file and cannot be made, and there is no cache folder, so
    // the temporary folder takes both roles.
    fake.set_folder(platform::Folder::downloads, downloads.path() / "file" / "Downloads");
    fake.set_folder(platform::Folder::cache, std::nullopt);
    event = request("http://h/b.txt", std::nullopt);
    EXPECT_EQ(event.destination->parent_path().parent_path(), temp.path());
    finish(event, true);
    wait_placed(event);
    EXPECT_TRUE(fs::exists(temp.path() / "b.txt"));
    EXPECT_EQ(fake.notifications().back(), announced("b.txt")[0]);
}

TEST_F(DownloadEvents, WithoutAnyFolderFromTheShellABadTmpdirDoesNotThrow) {
    fake.set_folder(platform::Folder::downloads, std::nullopt);
    fake.set_folder(platform::Folder::temp, std::nullopt);
    fake.set_folder(platform::Folder::cache, std::nullopt);
    const char* saved = std::getenv("TMPDIR");
    const std::string before = saved ? saved : "";
    downloads.touch("not-a-folder");
    // TMPDIR names a regular file, which makes std::filesystem::temp_directory_path throw. The
    // request must catch that and fall back to /tmp.
    setenv("TMPDIR", (downloads.path() / "not-a-folder").c_str(), 1);
    std::optional<fs::path> destination;
    EXPECT_NO_THROW(destination = request("http://h/a.zip", std::nullopt).destination);
    // TMPDIR is restored before the assertions, so a failure does not leave it pointing at a file
    // for later tests.
    saved ? setenv("TMPDIR", before.c_str(), 1) : unsetenv("TMPDIR");
    ASSERT_TRUE(destination);
    EXPECT_EQ(destination->parent_path().parent_path(), fs::path("/tmp"));
    fs::remove_all(destination->parent_path());
}

}  // namespace
