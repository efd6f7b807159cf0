// Installing proven archives: hostile entries never reach outside the temporary folder, what is
// not a whole bundle or would not fit is refused, a failed write fails the install, modes are the
// install's own, failed replacements put the installed folder back, and a good archive replaces it
// with nothing left behind.
#include "updates/updater_install.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "support/updater_test_util.h"
#include "updates/updater_archive.h"

namespace {

using namespace updater_test;
using updates::install_archive;

// lstat reads a symlink's own mode, not its target's. The 07777 mask keeps the permission, setuid,
// setgid and sticky bits and drops the type bits, so a folder's 040755 yields 0755.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The entries of bundle_entries() but those at or below `part` of the bundle folder.
std::vector<Entry> bundle_without(const std::string& part, std::vector<Entry> more = {}) {
    std::vector<Entry> out;
    const std::string path = "tovrane-os-desktop/" + part;
    for (auto& e : bundle_entries()) {
        // All three tests are needed because entries may or may not end in "/". With part
        // "tovrane-server", the test drops "tovrane-os-desktop/tovrane-server", the same path with
        // "/", and everything below it, but keeps a sibling such as
        // "tovrane-os-desktop/tovrane-server-x".
        if (e.path != path && e.path != path + "/" && !e.path.starts_with(path + "/")) {
            out.push_back(e);
        }
    }
    // Extra entries go after the kept ones, so they can stand in for what was removed.
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// Each test gets a fresh temporary folder. It holds an installed app at install/app with run and
// lib/data, and a folder named outside whose secret file the hostile archives aim at.
class UpdaterInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(app / "lib");
        write_bytes(app / "run", "old program");
        write_bytes(app / "lib" / "data", "old data");
        fs::create_directories(outside);
        write_bytes(outside / "secret", "outside file");
    }

    // The install's result, and whether the folder holding the installed one is as before.
    void expect_refused(const std::string& archive, const std::string& error,
                        const std::string& name) {
        // The snapshot covers the whole temporary folder, not only the app. Files planted in
        // outside and leftovers beside the app therefore also count as changes.
        const auto before = snapshot(dir.path());
        auto result = install_archive(archive, app);
        ASSERT_FALSE(result) << name;
        EXPECT_TRUE(error_matches(result.error(), error)) << name;
        EXPECT_EQ(snapshot(dir.path()), before) << name;
    }

    TempFolder dir;
    // Members are initialised in declaration order, so dir must stay declared before app and
    // outside, which are built from dir.path().
    fs::path app = dir.path() / "install" / "app";
    fs::path outside = dir.path() / "outside";
};

TEST_F(UpdaterInstall, ReplacesTheFolderAndLeavesNothingBehind) {
    // Besides the base bundle, the archive holds a relative symlink and a hard link ('h') whose
    // target names the program by its path inside the archive.
    std::vector<Entry> entries = bundle_entries({
        {"tovrane-os-desktop/share/readme", 'f', "new readme"},
        {"tovrane-os-desktop/link", 'l', "tovrane-os-desktop"},
        {"tovrane-os-desktop/copy", 'h', "tovrane-os-desktop/tovrane-os-desktop"},
    });
    for (auto& e : entries) e.path = "./" + e.path;  // as tar writes a folder given as "."
    auto result = install_archive(tar_gz(entries), app);
    ASSERT_TRUE(result) << result.error();
    // The symlink is kept as a link with its relative target, and the hard link ends up holding
    // the program's content.
    EXPECT_EQ(snapshot(app),
              (std::map<std::string, std::string>{{"tovrane-os-desktop", "new program"},
                                                  {"tovrane-updater", "new updater"},
                                                  {"tovrane-server/", ""},
                                                  {"tovrane-server/tovrane-server", "new server"},
                                                  {"share/", ""},
                                                  {"share/readme", "new readme"},
                                                  {"link", "-> tovrane-os-desktop"},
                                                  {"copy", "new program"}}));
    // Only the installed folder is left in its parent: both temporary folders are gone.
    EXPECT_EQ(snapshot(dir.path() / "install").size(), snapshot(app).size() + 1);
    struct stat st;
    ASSERT_EQ(stat(app.c_str(), &st), 0);
    // stat follows the path, so this reads the installed folder's own modification time after the
    // swap.
    EXPECT_GT(st.st_mtime, 1700000000 + 86400) << "the folder's time is refreshed";
}

TEST_F(UpdaterInstall, HostileOrBrokenArchivesChangeNothing) {
    const std::string abs_target = (outside / "absolute").string();
    const std::string secret = (outside / "secret").string();
    struct Case {
        const char* name;
        std::vector<Entry> entries;  // after a whole bundle
    } cases[] = {
        {"parent folder", {{"tovrane-os-desktop/../escaped", 'f', "x"}}},
        {"parent inside a path", {{"tovrane-os-desktop/../../../outside/escaped", 'f', "x"}}},
        {"absolute path", {{abs_target, 'f', "x"}}},
        {"file through a symlink",
         {{"tovrane-os-desktop/out", 'l', outside.string()},
          {"tovrane-os-desktop/out/planted", 'f', "x"}}},
        {"file through a relative symlink",
         {{"tovrane-os-desktop/out", 'l', "../../../outside"},
          {"tovrane-os-desktop/out/planted", 'f', "x"}}},
        {"hard link to an outside file", {{"tovrane-os-desktop/secret", 'h', secret}}},
        {"hard link upwards", {{"tovrane-os-desktop/secret", 'h', "../../outside/secret"}}},
        {"hard link through a symlink",
         {{"tovrane-os-desktop/out", 'l', outside.string()},
          {"tovrane-os-desktop/secret", 'h', "tovrane-os-desktop/out/secret"}}},
        {"FIFO", {{"tovrane-os-desktop/pipe", 'p', ""}}},
    };
    // Each hostile entry comes after a whole bundle, so a refusal is due to that entry, not to
    // missing bundle parts. The error "*" is an empty prefix and matches any message.
    for (const auto& c : cases) {
        expect_refused(tar_gz(bundle_entries(c.entries)), "*", c.name);
        // symlink_status makes a dangling link planted at that spot count as well.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "escaped"))) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "install" / "escaped"))) << c.name;
    }
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    // A link count of 1 shows that no hard link to the secret file is left anywhere.
    EXPECT_EQ(st.st_nlink, 1u);

    // 100000 repeated bytes compress well, and cutting the gzip stream in half leaves a truncated
    // archive that must fail mid-unpack.
    std::string damaged =
        tar_gz(bundle_entries({{"tovrane-os-desktop/data", 'f', std::string(100000, 'x')}}));
    damaged.resize(damaged.size() / 2);
    for (const std::string& data : {damaged, std::string("not an archive")}) {
        expect_refused(data, "*", "damaged");
    }
}

TEST_F(UpdaterInstall, WhatIsNoWholeBundleIsRefusedWithItsReason) {
    const std::string no_bundle = "the archive does not hold a whole bundle of the app: ";
    const std::string one_folder =
        "the archive must hold exactly one top-level folder, tovrane-os-desktop";
    // Replaces the leading "tovrane-os-desktop" in every entry path with the given name.
    auto renamed = [](std::string top) {
        auto entries = bundle_entries();
        for (auto& e : entries) e.path.replace(0, std::strlen("tovrane-os-desktop"), top);
        return entries;
    };
    std::vector<Entry> program_may_not_run = bundle_entries();
    // The test relies on entry 1 of bundle_entries() being the program, since the expected error
    // names it once its mode lacks execute bits.
    program_may_not_run[1].mode = 0644;
    std::string deep = "tovrane-os-desktop";
    // Gives kMaxFolderDepth folders below the bundle folder, so counting the bundle folder itself,
    // the file sits one folder past the limit.
    for (std::size_t i = 0; i < updates::kMaxFolderDepth; ++i) deep += "/d";
    // The size case declares 3 << 30 bytes, 3072 MiB, which is over the 2048 MiB in the message.
    // It must be refused from the header alone, before any data is unpacked.
    struct Case {
        const char* name;
        std::string archive;
        std::string error;
    } cases[] = {
        {"an empty bundle folder", tar_gz({{"tovrane-os-desktop/", 'd', "", 0755}}),
         no_bundle + "tovrane-os-desktop/tovrane-os-desktop is missing or not an executable file"},
        {"no server", tar_gz(bundle_without("tovrane-server")),
         no_bundle + "tovrane-os-desktop/tovrane-server is missing or not a folder"},
        {"a server folder without its program",
         tar_gz(bundle_without("tovrane-server/tovrane-server")),
         no_bundle +
             "tovrane-os-desktop/tovrane-server/tovrane-server is missing or not an executable "
             "file"},
        {"no updater", tar_gz(bundle_without("tovrane-updater")),
         no_bundle + "tovrane-os-desktop/tovrane-updater is missing or not an executable file"},
        {"an updater that is a link",
         tar_gz(bundle_without("tovrane-updater", {{"tovrane-os-desktop/tovrane-updater", 'l',
                                                    "tovrane-os-desktop"}})),
         no_bundle + "tovrane-os-desktop/tovrane-updater is missing or not an executable file"},
        {"a program that may not run", tar_gz(program_may_not_run),
         no_bundle + "tovrane-os-desktop/tovrane-os-desktop is missing or not an executable file"},
        {"a program that is a folder",
         tar_gz(bundle_without("tovrane-os-desktop",
                               {{"tovrane-os-desktop/tovrane-os-desktop/", 'd', "", 0755}})),
         no_bundle + "tovrane-os-desktop/tovrane-os-desktop is missing or not an executable file"},
        {"a server folder that is a link",
         tar_gz(bundle_without("tovrane-server",
                               {{"tovrane-os-desktop/srv/tovrane-server", 'f', "s", 0755},
                                {"tovrane-os-desktop/tovrane-server", 'l', "srv"}})),
         no_bundle + "tovrane-os-desktop/tovrane-server is missing or not a folder"},
        {"a bundle folder of another name", tar_gz(renamed("tovrane")),
         one_folder + "; it holds tovrane/"},
        {"a second top-level folder", tar_gz(bundle_entries({{"other/run", 'f', "x"}})),
         one_folder + "; it holds other/run"},
        {"a file beside the bundle folder", tar_gz(bundle_entries({{"README", 'f', "x"}})),
         one_folder + "; it holds README"},
        {"a bundle folder that is a link", tar_gz({{"tovrane-os-desktop", 'l', outside.string()}}),
         one_folder},
        {"an empty archive", tar_gz({}), one_folder},
        {"a folder nested too deep", tar_gz(bundle_entries({{deep + "/file", 'f', "x"}})),
         "the archive's entry " + deep + "/file lies deeper than 128 folders"},
        // A few MiB of gzip can unpack to terabytes; the header alone is refused.
        {"more than the most an update may unpack to",
         tar_gz_header_only("tovrane-os-desktop/zeros", std::uint64_t{3} << 30),
         "the archive unpacks to more than 2048 MiB, the most an update may take"},
    };
    // In the one-folder cases, "; it holds X" names the first stray entry, while a link or an
    // empty archive gets the message alone.
    for (const auto& c : cases) expect_refused(c.archive, c.error, c.name);
}

// Sets the umask for a scope.
struct ScopedUmask {
    // umask returns the previous mask, which is saved and put back on destruction, so later tests
    // run under the original mask.
    explicit ScopedUmask(mode_t mask) : saved(umask(mask)) {}
    ~ScopedUmask() { umask(saved); }
    mode_t saved;
};

TEST_F(UpdaterInstall, RiskyEntriesAreNeutralised) {
    // Modes are the install's own, whatever the archive or the umask says: folders 0755, files
    // 0755 when their owner may run them and 0644 otherwise. A file over a symlink replaces the
    // link, not its target.
    const std::vector<Entry> entries = {
        {"tovrane-os-desktop/", 'd', "", 03777},
        {"tovrane-os-desktop/tovrane-os-desktop", 'f', "p", 04777},
        {"tovrane-os-desktop/tovrane-updater", 'f', "u", 02750},
        {"tovrane-os-desktop/tovrane-server/", 'd', "", 0777},
        {"tovrane-os-desktop/tovrane-server/tovrane-server", 'f', "s", 0700},
        {"tovrane-os-desktop/open", 'f', "x", 0666},
        {"tovrane-os-desktop/group-runs", 'f', "x", 0071},
        {"tovrane-os-desktop/write-only", 'f', "x", 0200},
        {"tovrane-os-desktop/sticky/", 'd', "", 01700},
        {"tovrane-os-desktop/unlisted/folders/file", 'f', "x", 0644},
        {"tovrane-os-desktop/out", 'l', (outside / "secret").string()},
        {"tovrane-os-desktop/out", 'f', "replaced", 0664},
    };
    // Worked cases: 04777 and 02750 lose setuid and setgid and become 0755 because the owner may
    // run them. 0071 becomes 0644 because only the owner's execute bit counts. 01700 loses its
    // sticky bit. Implied folders get 0755, and "" is the app folder itself.
    const std::map<std::string, mode_t> expected = {
        {"", 0755},
        {"tovrane-os-desktop", 0755},
        {"tovrane-updater", 0755},
        {"tovrane-server", 0755},
        {"tovrane-server/tovrane-server", 0755},
        {"open", 0644},
        {"group-runs", 0644},
        {"write-only", 0644},
        {"sticky", 0755},
        {"unlisted", 0755},
        {"unlisted/folders", 0755},
        {"unlisted/folders/file", 0644},
        {"out", 0644},
    };
    // Masks from 0000 to 0077 must give identical modes, which shows the modes are set explicitly,
    // not left to creation under the umask. Each pass installs over the previous one.
    for (mode_t mask : {0000, 0002, 0077}) {
        ScopedUmask scoped(mask);
        auto result = install_archive(tar_gz(entries), app);
        ASSERT_TRUE(result) << result.error();
        for (const auto& [path, mode] : expected) {
            EXPECT_EQ(mode_of(app / path), mode) << path << " under umask " << mask;
        }
        EXPECT_EQ(read_bytes(outside / "secret"), "outside file");
        // After the link is replaced, "out" is a regular file, and the secret it once pointed to
        // still holds its content.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app / "out")));
    }
}

// From here on, in this process and the threads it starts, the system call fails with `error`;
// with `from_count`, only where its third argument (a write's byte count) is at least that. False
// when the filter could not be set.
bool refuse_syscall(long number, int error, std::optional<unsigned> from_count = std::nullopt) {
    // Loads the syscall number. On a mismatch, the jump skips to the final ALLOW: over 1
    // instruction (the errno return) without a count, or over 3 (load, compare, return) with one.
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, from_count ? 3u : 1u),
    };
    if (from_count) {
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
        // If the third argument is at least from_count, fall through to the errno return;
        // otherwise skip 1 instruction to ALLOW.
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, *from_count, 0, 1));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    // PR_SET_NO_NEW_PRIVS lets an unprivileged process install a seccomp filter. The filter cannot
    // be removed afterwards, which is why the callers apply it only in a forked child.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Installs in a child process that `restrict` prepares; gives the child's exit status: 0 when it
// installed, 1 when it failed with an error that holds `error_part`, 2 for another error, and 3
// when `restrict` failed.
int install_in_child(const std::string& archive, const fs::path& app,
                     const std::function<bool()>& restrict, std::string_view error_part = "") {
    // The filter and resource effects stay in the child. _exit leaves without running atexit
    // handlers or gtest's teardown in the copy of the test process.
    const pid_t child = fork();
    if (child == 0) {
        if (!restrict()) _exit(3);
        auto result = install_archive(archive, app);
        _exit(result ? 0 : result.error().find(error_part) != std::string::npos ? 1 : 2);
    }
    int status = 0;
    // -1 covers a failed fork, a failed wait, and a child killed by a signal instead of exiting.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(UpdaterInstall, AWriteThatFailsFailsTheInstall) {
    // libarchive reports a failed write(2) as a mere warning; the file would keep its full length
    // with a tail of zeros. Here every write of a file's data fails as on a full disk (only
    // writes of a block or more, so that the sanitizers' small writes of their own still work).
    const std::string archive =
        tar_gz(bundle_entries({{"tovrane-os-desktop/data", 'f', std::string(300000, 'x')}}));
    const auto before = snapshot(dir.path());
    // Status 1 means the install failed and its error quotes the ENOSPC message, so the failed
    // write was reported rather than swallowed.
    EXPECT_EQ(install_in_child(
                  archive, app, [] { return refuse_syscall(__NR_write, ENOSPC, 4096); },
                  "No space left on device"),
              1)
        << "0: installed; 2: another error; 3: no filter";
    // The snapshot is compared in the parent after the child exits, so any files the child left
    // behind would show up.
    EXPECT_EQ(snapshot(dir.path()), before) << "the installed folder is untouched, nothing is left";
}

// Lowers the soft limit on open files so that `spare` more can be opened, for a scope.
struct ScopedFileLimit {
    // Descriptors get the lowest free numbers, so the soft limit is set just past the spare-th
    // unused number. Example: with 0, 1, 2 and 5 open and spare 3, the free numbers 3, 4 and 6 are
    // counted and the limit becomes 7.
    explicit ScopedFileLimit(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved);
        std::set<int> open;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            open.insert(std::stoi(entry.path().filename().string()));
        }
        rlim_t below = 0;
        for (int free = 0; free < spare; ++below) {
            if (!open.contains(static_cast<int>(below))) ++free;
        }
        rlimit lower = saved;
        lower.rlim_cur = below;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
    }
    ~ScopedFileLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
};

// 60 nested folders under a limit of 20 spare descriptors: the walk, which holds one per level,
// runs out partway down.
TEST_F(UpdaterInstall, AFolderThatCannotBeListedFailsTheInstall) {
    // Each level of a walk holds a descriptor; listing a folder takes one more.
    std::string deep = "tovrane-os-desktop";
    for (int i = 0; i < 60; ++i) deep += "/d";
    const std::string archive = tar_gz(bundle_entries({{deep + "/file", 'f', "deep"}}));
    const auto installed = snapshot(app);
    std::expected<void, std::string> result;
    {
        ScopedFileLimit limit(20);
        result = install_archive(archive, app);
    }
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Too many open files"), std::string::npos) << result.error();
    EXPECT_EQ(snapshot(app), installed);

    // With descriptors to be had again, the next install clears what the failed one left.
    auto again = install_archive(archive, app);
    ASSERT_TRUE(again) << again.error();
    // The bundle folder's name is cut from the path, because its contents become the app folder.
    EXPECT_EQ(read_bytes(app / deep.substr(deep.find('/') + 1) / "file"), "deep");
    // One more entry than the app's contents, namely the app folder itself, so the failed
    // install's temporary folders are gone.
    EXPECT_EQ(snapshot(dir.path() / "install").size(), snapshot(app).size() + 1);
}

TEST_F(UpdaterInstall, LeftoversOfAnInterruptedInstallAreRemovedWithoutFollowingLinks) {
    const fs::path leftover = dir.path() / "install" / ".tovrane-update-Ab12Cd";
    // A leftover with the update prefix holds a read-only folder, whose file cannot be unlinked
    // until its mode allows, and a symlink into outside that must be removed, not followed.
    fs::create_directories(leftover / "tovrane" / "locked");
    write_bytes(leftover / "tovrane" / "locked" / "file", "x");
    fs::create_symlink(outside, leftover / "tovrane" / "out");
    fs::permissions(leftover / "tovrane" / "locked", fs::perms(0555));
    write_bytes(dir.path() / "install" / ".tovrane-update-file", "x");
    write_bytes(dir.path() / "install" / "other", "kept");

    auto result = install_archive(tar_gz(bundle_entries()), app);
    ASSERT_TRUE(result) << result.error();
    auto left = snapshot(dir.path() / "install");
    // The app folder and "other" account for the two extra entries, so both prefixed leftovers,
    // the folder and the file, were removed.
    EXPECT_EQ(left.size(), snapshot(app).size() + 2) << "the bundle and the other file";
    EXPECT_EQ(left["other"], "kept");
    EXPECT_EQ(read_bytes(outside / "secret"), "outside file");
}

// Unmounts, lazily, at the end of a scope.
struct ScopedMount {
    // MNT_DETACH unmounts lazily, so the mount leaves the tree even if something still uses it.
    explicit ScopedMount(fs::path at) : at(std::move(at)) {}
    ~ScopedMount() { umount2(at.c_str(), MNT_DETACH); }
    fs::path at;
};

TEST_F(UpdaterInstall, LeftoversAreRemovedWithoutEnteringAnotherMount) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const fs::path mounted =
        dir.path() / "install" / ".tovrane-update-Mn34Op" / "tovrane-os-desktop";
    // The mount point lies inside a leftover folder, so the install's clean-up walks right up to
    // it.
    auto tmpfs = [&] { return mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m"); };
    auto no_restriction = [] { return true; };
    struct Case {
        const char* name;
        std::function<int()> mount;
        std::function<bool()> restrict;
        fs::path kept;  // a file seen through the mount, which must outlive the clean-up
    } cases[] = {
        {"a tmpfs", tmpfs, no_restriction, mounted / "kept"},
        // The same filesystem: no other device number gives it away.
        {"a bind mount of a folder on the same filesystem",
         [&] { return mount(outside.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr); },
         no_restriction, outside / "secret"},
        {"a tmpfs, where the kernel has no openat2", tmpfs,
         [] { return refuse_syscall(__NR_openat2, ENOSYS); }, mounted / "kept"},
    };
    for (const auto& c : cases) {
        // The mount point is recreated on each pass, because the previous install cleared the
        // leftover folder.
        fs::create_directories(mounted);
        ASSERT_EQ(c.mount(), 0) << c.name << ": " << std::strerror(errno);
        ScopedMount unmount(mounted);
        write_bytes(mounted / "kept", "on the mount");
        // Runs in a child because the openat2 case installs a seccomp filter that could never be
        // lifted from the test process.
        EXPECT_EQ(install_in_child(tar_gz(bundle_entries()), app, c.restrict), 0) << c.name;
        EXPECT_EQ(read_bytes(app / "tovrane-os-desktop"), "new program") << c.name;
        EXPECT_EQ(read_bytes(mounted / "kept"), "on the mount") << c.name;
        // The file reached through the mount must survive, whether it lives on the tmpfs or in the
        // bind-mounted outside folder.
        EXPECT_TRUE(fs::exists(c.kept)) << c.name;
        EXPECT_EQ(read_bytes(outside / "secret"), "outside file") << c.name;
    }
}

TEST_F(UpdaterInstall, OneInstallAtATime) {
    auto parent = updates::open_folder(app.parent_path());
    ASSERT_TRUE(parent);
    // The lock on the app's parent folder is held for the rest of the test, and the install must
    // refuse instead of waiting.
    ASSERT_EQ(flock(parent->get(), LOCK_EX), 0);  // another install holds the folder
    expect_refused(tar_gz(bundle_entries()), "another update of this app is being installed",
                   "locked");
}

TEST_F(UpdaterInstall, PrivilegedInstallGivesTheNewFilesTheInstallsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    // The installed app folder gets an owner and group other than root's; a privileged install
    // must copy them onto every new entry.
    ASSERT_EQ(chown(app.c_str(), 4321, 4322), 0);
    auto result = install_archive(
        tar_gz(bundle_entries({{"tovrane-os-desktop/link", 'l', "tovrane-os-desktop"}})), app,
        updates::InstallMode::privileged);
    ASSERT_TRUE(result) << result.error();
    auto tree = snapshot(app);
    // Adds the app folder itself to the entries checked. lstat checks each symlink's own owner,
    // not its target's.
    tree[""] = "";
    for (const auto& [name, content] : tree) {
        struct stat st;
        ASSERT_EQ(lstat((app / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 4321u) << name;
        EXPECT_EQ(st.st_gid, 4322u) << name;
    }
    EXPECT_EQ(read_bytes(app / "tovrane-os-desktop"), "new program");
}

class UpdaterReplace : public UpdaterInstall {
  protected:
    void SetUp() override {
        UpdaterInstall::SetUp();
        fs::create_directories(replacement);
        write_bytes(replacement / "run", "new program");
        fs::create_directories(aside);
        // Descriptors of the three parent folders, kept open for the fixture's lifetime and passed
        // to replace_folder.
        install_dir = *updates::open_folder(app.parent_path());
        unpack_dir = *updates::open_folder(replacement.parent_path());
        aside_dir = *updates::open_folder(aside);
    }

    std::expected<void, std::string> replace(const updates::FolderMoves& moves) {
        // The three places are the installed folder, its replacement and the spot to move it aside
        // to. Each gives a parent descriptor, a name within it, and the path used in messages.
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
    // exchange always fails with EINVAL to force the fallback of plain moves. Each move raises
    // count, which must outlive the returned moves, and the listed step numbers fail with EXDEV.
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
    // A real exchange swaps the two folders, so the replacement's path now holds the old program.
    EXPECT_EQ(read_bytes(replacement / "run"), "old program");
}

TEST_F(UpdaterReplace, MovesWhenTheFolderCannotBeExchanged) {
    int count = 0;
    auto result = replace(failing_moves({}, count));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_bytes(app / "run"), "new program");
    // With exchange failing but every move working, the old folder ends up aside and the new one
    // takes its place.
    EXPECT_EQ(read_bytes(aside / "app" / "run"), "old program");
}

TEST_F(UpdaterReplace, AFailedSecondMovePutsTheOldFolderBack) {
    const auto installed = snapshot(app);
    int count = 0;
    auto result = replace(failing_moves({2}, count));
    ASSERT_FALSE(result);
    // Move 2 fails after move 1 put the old folder aside. The old folder must be back and aside
    // empty. EXDEV is error 18 on Linux.
    EXPECT_EQ(result.error(), std::string(std::strerror(EXDEV)) + " (os error 18)");
    EXPECT_EQ(snapshot(app), installed);
    EXPECT_TRUE(fs::is_empty(aside));
}

TEST_F(UpdaterReplace, APreviousVersionThatCannotGoBackIsKeptAndNamed) {
    const auto installed = snapshot(app);
    int count = 0;
    auto result = replace(failing_moves({2, 3}, count));
    ASSERT_FALSE(result);
    // With moves 2 and 3 failing, the old folder cannot return to its name. It is expected beside
    // it under this name, and the error must say where.
    const fs::path kept = dir.path() / "install" / "app (previous version)";
    EXPECT_EQ(result.error(),
              "failed to install the update and to restore the previous app, which was left at " +
                  kept.string());
    EXPECT_EQ(snapshot(kept), installed);
}

}  // namespace
