// An install flushes the new tree to disk before it swaps it in, so that a power cut right after
// the swap cannot leave empty files in the app's place. This program's own fsync and renameat2
// stand in front of the C library's and note, in order, what was flushed and when folders were
// renamed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/updater_test_util.h"
#include "updates/updater_install.h"

namespace {

std::mutex noted_lock;
std::vector<std::string> noted;  // "fsync <path>" and "rename"

void note(std::string line) {
    std::lock_guard lock(noted_lock);
    noted.push_back(std::move(line));
}

}  // namespace

extern "C" int fsync(int fd) {
    char path[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    note("fsync " + std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0));
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) noexcept {
    note("rename");
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace {

using namespace updater_test;

TEST(UpdaterSync, EveryFileAndFolderOfTheNewTreeIsFlushedBeforeTheSwap) {
    TempFolder dir;
    const fs::path app = dir.path() / "app";
    fs::create_directories(app);
    write_bytes(app / "old", "old program");
    const auto archive = tar_gz(bundle_entries({{"tovrane-os-desktop/share/icons/icon", 'f', "i"},
                                                {"tovrane-os-desktop/share/readme", 'f', "r"},
                                                {"tovrane-os-desktop/link", 'l', "share"}}));
    noted.clear();
    auto result = updates::install_archive(archive, app);
    ASSERT_TRUE(result) << result.error();

    // What was flushed before the first rename, as paths inside the bundle's folder.
    std::set<std::string> flushed;
    for (const auto& line : noted) {
        if (line == "rename") break;
        const auto at = line.find("/.tovrane-update-");
        if (at == std::string::npos) continue;
        const auto top = line.find('/', at + 1);
        if (top != std::string::npos) flushed.insert(line.substr(top + 1));
    }
    ASSERT_NE(std::find(noted.begin(), noted.end(), "rename"), noted.end());
    std::set<std::string> wanted = {"tovrane-os-desktop"};
    for (const auto& [path, content] : snapshot(app)) {
        if (content.starts_with("-> ")) continue;  // a link is flushed with its folder
        const std::string name = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
        wanted.insert("tovrane-os-desktop/" + name);
    }
    EXPECT_EQ(flushed, wanted);
}

}  // namespace
