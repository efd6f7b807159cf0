// Installing proven archives: hostile entries never reach outside the temporary folder, failed
// replacements put the installed folder back, and a good archive replaces it with nothing left
// behind.
#include "updates/updater_install.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "support/updater_test_util.h"

namespace {

using namespace updater_test;
using updates::install_archive;

class UpdaterInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(app / "lib");
        write_bytes(app / "run", "old program");
        write_bytes(app / "lib" / "data", "old data");
        fs::create_directories(outside);
        write_bytes(outside / "secret", "outside file");
    }

    TempFolder dir;
    fs::path app = dir.path() / "install" / "app";
    fs::path outside = dir.path() / "outside";
};

TEST_F(UpdaterInstall, ReplacesTheFolderAndLeavesNothingBehind) {
    std::string archive = tar_gz({
        {"./tovrane/", 'd', "", 0755},
        {"./tovrane/run", 'f', "new program", 0755},
        {"./tovrane/share/readme", 'f', "new readme"},
        {"./tovrane/link", 'l', "run"},
        {"./tovrane/copy", 'h', "./tovrane/run"},
    });
    auto result = install_archive(archive, app);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(snapshot(app), (std::map<std::string, std::string>{{"run", "new program"},
                                                                 {"share/", ""},
                                                                 {"share/readme", "new readme"},
                                                                 {"link", "-> run"},
                                                                 {"copy", "new program"}}));
    EXPECT_TRUE(fs::status(app / "run").permissions() == fs::perms(0755));
    // Only the installed folder is left in its parent: both temporary folders are gone.
    EXPECT_EQ(snapshot(dir.path() / "install").size(), snapshot(app).size() + 1);
    struct stat st;
    ASSERT_EQ(stat(app.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1700000000 + 86400) << "the folder's time is refreshed";
}

TEST_F(UpdaterInstall, HostileOrBrokenArchivesChangeNothing) {
    const std::string abs_target = (outside / "absolute").string();
    const std::string secret = (outside / "secret").string();
    struct Case {
        const char* name;
        std::vector<Entry> entries;
    } cases[] = {
        {"parent folder", {{"app/run", 'f', "x"}, {"../escaped", 'f', "x"}}},
        {"parent inside a path", {{"app/../../../outside/escaped", 'f', "x"}}},
        {"absolute path", {{"app/run", 'f', "x"}, {abs_target, 'f', "x"}}},
        {"file through a symlink",
         {{"app/run", 'f', "x"},
          {"app/out", 'l', outside.string()},
          {"app/out/planted", 'f', "x"}}},
        {"file through a relative symlink",
         {{"app/out", 'l', "../../../outside"}, {"app/out/planted", 'f', "x"}}},
        {"hard link to an outside file", {{"app/run", 'f', "x"}, {"app/secret", 'h', secret}}},
        {"hard link upwards", {{"app/run", 'f', "x"}, {"app/secret", 'h', "../../outside/secret"}}},
        {"hard link through a symlink",
         {{"app/out", 'l', outside.string()}, {"app/secret", 'h', "app/out/secret"}}},
        {"FIFO", {{"app/run", 'f', "x"}, {"app/pipe", 'p', ""}}},
        {"two top-level folders", {{"app/run", 'f', "x"}, {"other/run", 'f', "x"}}},
        {"a file at the top", {{"run", 'f', "x"}}},
        {"top-level symlink", {{"app", 'l', outside.string()}}},
        {"empty archive", {}},
    };
    for (const auto& c : cases) {
        const auto before = snapshot(dir.path());
        auto result = install_archive(tar_gz(c.entries), app);
        EXPECT_FALSE(result) << c.name;
        EXPECT_EQ(snapshot(dir.path()), before) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "escaped"))) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "install" / "escaped"))) << c.name;
    }
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);

    std::string damaged = tar_gz({{"app/run", 'f', std::string(100000, 'x')}});
    damaged.resize(damaged.size() / 2);
    for (const std::string& data : {damaged, std::string("not an archive")}) {
        const auto before = snapshot(dir.path());
        auto result = install_archive(data, app);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().empty());
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST_F(UpdaterInstall, RiskyEntriesAreNeutralised) {
    // Special mode bits are dropped, and a file over a symlink replaces the link, not its target.
    auto result = install_archive(tar_gz({{"app/", 'd', "", 03777},
                                          {"app/suid", 'f', "x", 04755},
                                          {"app/sgid", 'f', "x", 02750},
                                          {"app/out", 'l', (outside / "secret").string()},
                                          {"app/out", 'f', "replaced"}}),
                                  app);
    ASSERT_TRUE(result) << result.error();
    auto mode = [](const fs::path& p) {
        struct stat st;
        EXPECT_EQ(lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(app / "suid"), 0755u);
    EXPECT_EQ(mode(app / "sgid"), 0750u);
    EXPECT_EQ(mode(app), 0777u);
    EXPECT_EQ(read_bytes(outside / "secret"), "outside file");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app / "out")));
}

TEST_F(UpdaterInstall, LeftoversOfAnInterruptedInstallAreRemovedWithoutFollowingLinks) {
    const fs::path leftover = dir.path() / "install" / ".tovrane-update-Ab12Cd";
    fs::create_directories(leftover / "tovrane" / "locked");
    write_bytes(leftover / "tovrane" / "locked" / "file", "x");
    fs::create_symlink(outside, leftover / "tovrane" / "out");
    fs::permissions(leftover / "tovrane" / "locked", fs::perms(0555));
    write_bytes(dir.path() / "install" / ".tovrane-update-file", "x");
    write_bytes(dir.path() / "install" / "other", "kept");

    auto result = install_archive(tar_gz({{"app/run", 'f', "new program"}}), app);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(snapshot(dir.path() / "install"),
              (std::map<std::string, std::string>{
                  {"app/", ""}, {"app/run", "new program"}, {"other", "kept"}}));
    EXPECT_EQ(read_bytes(outside / "secret"), "outside file");
}

TEST_F(UpdaterInstall, OneInstallAtATime) {
    auto parent = updates::open_folder(app.parent_path());
    ASSERT_TRUE(parent);
    ASSERT_EQ(flock(parent->get(), LOCK_EX), 0);  // another install holds the folder
    const auto before = snapshot(dir.path());
    auto result = install_archive(tar_gz({{"app/run", 'f', "new program"}}), app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "another update of this app is being installed");
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(UpdaterInstall, PrivilegedInstallGivesTheNewFilesTheInstallsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    ASSERT_EQ(chown(app.c_str(), 4321, 4322), 0);
    auto result = install_archive(
        tar_gz(
            {{"app/", 'd', "", 0755}, {"app/run", 'f', "new program"}, {"app/link", 'l', "run"}}),
        app, updates::InstallMode::privileged);
    ASSERT_TRUE(result) << result.error();
    for (const char* name : {"", "run", "link"}) {
        struct stat st;
        ASSERT_EQ(lstat((app / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 4321u) << name;
        EXPECT_EQ(st.st_gid, 4322u) << name;
    }
    EXPECT_EQ(read_bytes(app / "run"), "new program");
}

class UpdaterReplace : public UpdaterInstall {
  protected:
    void SetUp() override {
        UpdaterInstall::SetUp();
        fs::create_directories(replacement);
        write_bytes(replacement / "run", "new program");
        fs::create_directories(aside);
        install_dir = *updates::open_folder(app.parent_path());
        unpack_dir = *updates::open_folder(replacement.parent_path());
        aside_dir = *updates::open_folder(aside);
    }

    std::expected<void, std::string> replace(const updates::FolderMoves& moves) {
        return updates::replace_folder({install_dir.get(), "app", app},
                                       {unpack_dir.get(), "app", replacement},
                                       {aside_dir.get(), "app", aside / "app"}, moves);
    }

    fs::path replacement = dir.path() / "unpack" / "app";
    fs::path aside = dir.path() / "aside";
    base::UniqueFd install_dir, unpack_dir, aside_dir;
};

// Moves that behave like the system's, except that the listed steps (counted from 1) fail.
updates::FolderMoves failing_moves(std::set<int> failing, int& count) {
    auto real = updates::FolderMoves::system();
    return {
        .exchange = [](const updates::Place&, const updates::Place&) { return EINVAL; },
        .move =
            [real, failing, &count](const updates::Place& from, const updates::Place& to) {
                return failing.contains(++count) ? EXDEV : real.move(from, to);
            },
    };
}

TEST_F(UpdaterReplace, ExchangesTheFolders) {
    auto result = replace(updates::FolderMoves::system());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_bytes(app / "run"), "new program");
    EXPECT_EQ(read_bytes(replacement / "run"), "old program");
}

TEST_F(UpdaterReplace, MovesWhenTheFolderCannotBeExchanged) {
    int count = 0;
    auto result = replace(failing_moves({}, count));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_bytes(app / "run"), "new program");
    EXPECT_EQ(read_bytes(aside / "app" / "run"), "old program");
}

TEST_F(UpdaterReplace, AFailedSecondMovePutsTheOldFolderBack) {
    const auto installed = snapshot(app);
    int count = 0;
    auto result = replace(failing_moves({2}, count));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(std::strerror(EXDEV)) + " (os error 18)");
    EXPECT_EQ(snapshot(app), installed);
    EXPECT_TRUE(fs::is_empty(aside));
}

TEST_F(UpdaterReplace, APreviousVersionThatCannotGoBackIsKeptAndNamed) {
    const auto installed = snapshot(app);
    int count = 0;
    auto result = replace(failing_moves({2, 3}, count));
    ASSERT_FALSE(result);
    const fs::path kept = dir.path() / "install" / "app (previous version)";
    EXPECT_EQ(result.error(),
              "failed to install the update and to restore the previous app, which was left at " +
                  kept.string());
    EXPECT_EQ(snapshot(kept), installed);
}

}  // namespace
