// The privileged install for real, as root: the updater helper (built with a test key) run with
// --privileged on a root-owned bundle, and an unprivileged user's install of that bundle through
// a stand-in pkexec that runs the helper as root with sudo (tests/privileged/setup.sh makes the
// user, the folder and the rule; scripts/deps.sh runs it as root).
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/feed_server.h"
#include "support/updater_test_util.h"
#include "updates/helper_process.h"
#include "updates/helper_protocol.h"

namespace {

using namespace updater_test;
using namespace std::chrono_literals;

// The account the pkexec tests run the helper as; PrivilegedInstallThroughPkexec skips when
// getpwnam finds no such user.
constexpr char kTestUser[] = "tovrane-test";
// When this folder exists, SetUp makes each test's parent folder inside it. The pkexec tests also
// require the parent path to start with it, and skip otherwise.
constexpr char kRootOnly[] = "/var/lib/tovrane-pkexec-test";

std::string sign_file(const fs::path& file, const std::string& secret,
                      const std::string& trusted_comment) {
    const fs::path sig = file.string() + ".minisig";
    std::string command = "minisign -S -s " + quote(secret) + " -m " + quote(file) + " -x " +
                          quote(sig) + " -t " + quote(trusted_comment);
    std::string out;
    EXPECT_EQ(shell(command, &out), 0) << out;
    return base64(read_bytes(sig));
}

// Each test gets a fresh 0755 parent folder holding an old bundle, plus a gzipped tar of the new
// tree in the separate work folder. Tests sign that archive and pass it to the helper through
// run_as_root.
class PrivilegedInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skip rather than fail: running the helper's privileged path and chowning to other ids
        // both need root.
        if (geteuid() != 0) GTEST_SKIP() << "the privileged install runs as root";
        // In the root-only folder when the set-up made it, so the test user may run the helper.
        std::string base =
            (fs::is_directory(kRootOnly) ? fs::path(kRootOnly) : fs::temp_directory_path()) /
            "bundle-XXXXXX";
        // mkdtemp replaces the XXXXXX in base's own buffer, so afterwards base names the folder it
        // created.
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        parent = base;
        // mkdtemp creates the folder as 0700; widening it to 0755 lets other users, such as the
        // test user, reach the bundle inside.
        fs::permissions(parent, fs::perms(0755));
        bundle = parent / "tovrane-os-desktop";
        make_bundle();

        // The marker entry appears in expected_tree as "marker" with "0.3.0", one level below the
        // archive's top folder.
        new_tree = bundle_entries({{"tovrane-os-desktop/marker", 'f', "0.3.0"}});
        // The archive lives in work, not under parent, so snapshots of parent never include it.
        archive_file = work.path() / "update.tar.gz";
        write_bytes(archive_file, tar_gz(new_tree));
    }

    void TearDown() override {
        std::error_code ec;
        // parent is still empty when SetUp skipped before mkdtemp; ec keeps cleanup from throwing.
        if (!parent.empty()) fs::remove_all(parent, ec);
    }

    // The installed bundle, version 0.2.0 of the test key's helper.
    void make_bundle() {
        // Also called by the small-disk fixture after mounting, so it must build every file from
        // nothing.
        fs::create_directories(bundle / "tovrane-server");
        write_bytes(bundle / "tovrane-os-desktop", "old program");
        write_bytes(bundle / "tovrane-server" / "tovrane-server", "old server");
        // 0755 so that root, and in the pkexec tests the test user, can execute the helper from
        // inside the bundle.
        fs::copy_file(TEST_KEY_HELPER, bundle / "tovrane-updater");
        fs::permissions(bundle / "tovrane-updater", fs::perms(0755));
    }

    // Signs whatever archive_file holds now, so a caller that rewrites the archive must sign after
    // writing it.
    std::string sign(const std::string& comment) {
        return sign_file(archive_file, TEST_KEY_SECRET, comment);
    }

    // The helper run as root, as pkexec would run it, with the header and the archive.
    updates::InstallResult run_as_root(const std::vector<std::string>& args,
                                       const std::string& head) {
        // argv[0] is the bundle's own helper, followed by args such as "--privileged". Stdin
        // receives the header and then the raw archive bytes, in that order.
        std::vector<std::string> argv = {(bundle / "tovrane-updater").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string archive = read_bytes(archive_file);
        const std::string_view input[] = {head, archive};
        // 120 s time limit and a 1 MiB (1 << 20) output cap. A failure to run becomes an error
        // prefixed "the helper"; otherwise the helper's answer is parsed, so a refused install
        // also comes back as an error.
        auto run = updates::run_process(argv, input, 120s, 1 << 20);
        if (!run) return std::unexpected("the helper " + run.error().text);
        return updates::parse_install_answer(run->output);
    }

    // Holds the archive, and in the pkexec fixture the test user's home.
    TempFolder work;
    // parent is the mkdtemp folder holding only the bundle; comparing snapshots of it shows that
    // nothing else was added or changed.
    fs::path parent, bundle, archive_file;
    std::vector<Entry> new_tree;
};

// The tree the archive holds, as snapshot() shows the installed folder.
std::map<std::string, std::string> expected_tree() {
    // Keys are paths relative to the bundle, with folders ending in "/" and mapping to an empty
    // string, and files mapping to their contents.
    return {{"tovrane-os-desktop", "new program"},
            {"tovrane-updater", "new updater"},
            {"tovrane-server/", ""},
            {"tovrane-server/tovrane-server", "new server"},
            {"marker", "0.3.0"}};
}

TEST_F(PrivilegedInstall, RootProvesTheArchiveAgainAndRefusesWhatIsNotNewer) {
    const TempFolder keys;
    // A second key pair, so its signature of the archive fails against the test public key even
    // though it names the right version.
    KeyPair other(keys.path(), "other");
    // A signature bound to 0.3.0, reused by cases that must fail for other reasons, so the
    // signature itself is not what gets refused.
    const std::string bound = sign("version:0.3.0");
    auto header = [](const std::string& version, const std::string& signature) {
        return updates::encode_header({version, signature});
    };
    // args follow the helper path; head is the exact header text on stdin; error is the whole
    // expected message. The "v0.1.9" case expects the message to show 0.1.9. The hand-written JSON
    // with an extra "folder" key must be refused as unreadable input.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string head;
        std::string error;
    } cases[] = {
        {"another key",
         {"--privileged"},
         header("0.3.0", other.sign(archive_file, "version:0.3.0")),
         "The signature was created with a different key than the one provided"},
        {"the same version",
         {"--privileged"},
         header("0.2.0", sign("version:0.2.0")),
         "version 0.2.0 is not newer than the installed version 0.2.0; nothing was changed"},
        {"an older version",
         {"--privileged"},
         header("v0.1.9", sign("version:0.1.9")),
         "version 0.1.9 is not newer than the installed version 0.2.0; nothing was changed"},
        {"a signature that names no version",
         {"--privileged"},
         header("0.3.0", sign("release")),
         "the signature does not name the version it was made for, which an install with "
         "administrator rights requires"},
        {"signed for another version",
         {"--privileged"},
         header("9.0.0", bound),
         "The update was signed for version 0.3.0 but the update endpoint announced version "
         "9.0.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"a folder named by the caller",
         {"--privileged", parent.string()},
         header("0.3.0", bound),
         "the updater helper takes no arguments"},
        {"a header with a key too many",
         {"--privileged"},
         R"({"version": "0.3.0", "signature": ")" + bound +
             R"(", "folder": "/etc"})"
             "\n",
         "the privileged install's input could not be read"},
    };
    // Taken once, then compared after every case, so a case that leaves a temporary folder or
    // alters the bundle fails even if a later case would not.
    const auto before = snapshot(parent);
    for (const auto& c : cases) {
        auto result = run_as_root(c.args, c.head);
        // ASSERT stops at the first case that unexpectedly succeeds, because later cases would
        // then compare against a changed bundle.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(snapshot(parent), before) << c.name;
    }
}

TEST_F(PrivilegedInstall, RootInstallsANewerReleaseKeepingTheOwnerAndClearingLeftovers) {
    // Numeric ids that need not exist as accounts; every installed entry must end up with this
    // owner and group rather than root's.
    ASSERT_EQ(chown(bundle.c_str(), 4321, 4322), 0);
    // A folder shaped like an install's temporary folder beside the bundle, holding a partial
    // bundle; the install must remove it.
    const fs::path leftover = parent / ".tovrane-update-Xy12Zw";
    fs::create_directories(leftover / "tovrane-os-desktop");
    write_bytes(leftover / "tovrane-os-desktop" / "tovrane-os-desktop", "interrupted");

    auto result =
        run_as_root({"--privileged"}, updates::encode_header({"0.3.0", sign("version:0.3.0")}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(snapshot(bundle), expected_tree());
    // Every entry, folders included, is checked with lstat so that a symlink is judged by itself
    // rather than by its target.
    for (const auto& [name, content] : snapshot(bundle)) {
        struct stat st;
        ASSERT_EQ(lstat((bundle / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 4321u) << name;
        EXPECT_EQ(st.st_gid, 4322u) << name;
    }
    // The +1 is the bundle folder's own entry in parent's snapshot; a remaining leftover or
    // temporary folder would add more entries.
    EXPECT_EQ(snapshot(parent).size(), expected_tree().size() + 1)
        << "only the bundle is left in its folder: no temporary folder, no leftover";
}

// The bundle's folder on a small disk of its own, nearly full.
class PrivilegedInstallOnASmallDisk : public PrivilegedInstall {
  protected:
    // The base SetUp builds the bundle in a plain folder; here it is deleted, a tmpfs is mounted
    // over parent, and the bundle is rebuilt on it.
    void SetUp() override {
        PrivilegedInstall::SetUp();
        // The base SetUp skips when not root, and then nothing here may run.
        if (IsSkipped()) return;
        // Removed before mounting so that nothing stays hidden under the mount.
        fs::remove_all(bundle);
        // Room for the bundle, whose helper is large in a sanitizer build, and a little more.
        const auto size = fs::file_size(TEST_KEY_HELPER) + (std::uintmax_t{8} << 20);
        // mode=0755 gives the tmpfs root the same permissions the base SetUp gave parent, since
        // the mount replaces the folder's own mode.
        ASSERT_EQ(mount("tmpfs", parent.c_str(), "tmpfs", 0,
                        ("size=" + std::to_string(size) + ",mode=0755").c_str()),
                  0)
            << std::strerror(errno);
        // Set only after the mount succeeds, so TearDown unmounts only what was mounted.
        mounted = true;
        make_bundle();
        // About 1 MiB left free.
        struct statvfs disk;
        ASSERT_EQ(statvfs(parent.c_str(), &disk), 0);
        // Available blocks times fragment size; the filler then takes all but 1 MiB, so 10 MiB
        // free gives a 9 MiB filler.
        const std::uint64_t free_bytes = std::uint64_t{disk.f_bavail} * disk.f_frsize;
        write_bytes(parent / "filler", std::string(free_bytes - (std::uint64_t{1} << 20), '\0'));
    }

    void TearDown() override {
        // MNT_DETACH detaches even if something still holds files open, and the base TearDown then
        // removes the empty folder underneath.
        if (mounted) umount2(parent.c_str(), MNT_DETACH);
        PrivilegedInstall::TearDown();
    }

    bool mounted = false;
};

// Each archive is signed correctly for 0.3.0, so only its shape or size can be the reason for
// refusal. parent, filler included, must stay exactly as it was.
TEST_F(PrivilegedInstallOnASmallDisk, WhatIsNoBundleOrDoesNotFitIsRefusedAndChangesNothing) {
    std::vector<Entry> no_server;
    // The whole bundle minus every entry whose path mentions tovrane-server.
    for (const auto& e : bundle_entries()) {
        if (e.path.find("tovrane-server") == std::string::npos) no_server.push_back(e);
    }
    std::vector<Entry> renamed = bundle_entries();
    // Replaces only the leading top-folder name, so every entry lies under tovrane/ instead.
    for (auto& e : renamed) e.path.replace(0, std::strlen("tovrane-os-desktop"), "tovrane");
    const std::string no_bundle = "the archive does not hold a whole bundle of the app: ";
    // The free-space case adds a 2 MiB (2 << 20) file to a whole bundle. tar_gz_header_only claims
    // a 3 GiB (3 << 30) entry without its data, so the declared size alone must exceed the 2048
    // MiB limit.
    struct Case {
        const char* name;
        std::string archive;
        std::string error;
    } cases[] = {
        {"larger than the free space",
         tar_gz(bundle_entries({{"tovrane-os-desktop/data", 'f', std::string(2 << 20, 'x')}})),
         "there is not enough free space to install the update: it needs 3 MiB, and 1 MiB are "
         "free"},
        {"an empty bundle folder", tar_gz({{"tovrane-os-desktop/", 'd', "", 0755}}),
         no_bundle + "tovrane-os-desktop/tovrane-os-desktop is missing or not an executable file"},
        {"no server", tar_gz(no_server),
         no_bundle + "tovrane-os-desktop/tovrane-server is missing or not a folder"},
        {"a bundle folder of another name", tar_gz(renamed),
         "the archive must hold exactly one top-level folder, tovrane-os-desktop; it holds "
         "tovrane/"},
        {"more than the most an update may unpack to",
         tar_gz_header_only("tovrane-os-desktop/zeros", std::uint64_t{3} << 30),
         "the archive unpacks to more than 2048 MiB, the most an update may take"},
    };
    const auto before = snapshot(parent);
    for (const auto& c : cases) {
        // Rewritten each turn, and sign runs afterwards inside the same call, so each signature
        // covers that turn's archive.
        write_bytes(archive_file, c.archive);
        auto result =
            run_as_root({"--privileged"}, updates::encode_header({"0.3.0", sign("version:0.3.0")}));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(snapshot(parent), before) << c.name;
    }
}

// The archive asks for setgid plus sticky on the folder, setuid on the program, and 0700 or 0666
// elsewhere. The installed modes must instead be 0755 for folders and the three programs and 0644
// for other files, owned like the bundle.
TEST_F(PrivilegedInstallOnASmallDisk, ModesAreTheInstallsOwnAndTheOwnerTheBundles) {
    ASSERT_EQ(chown(bundle.c_str(), 4321, 4322), 0);
    write_bytes(archive_file,
                tar_gz({
                    {"tovrane-os-desktop/", 'd', "", 03777},
                    {"tovrane-os-desktop/tovrane-os-desktop", 'f', "p", 04777},
                    {"tovrane-os-desktop/tovrane-updater", 'f', "u", 0775},
                    {"tovrane-os-desktop/tovrane-server/tovrane-server", 'f', "s", 0700},
                    {"tovrane-os-desktop/notes", 'f', "n", 0666},
                }));
    // The child inherits the umask, so a umask of 0 makes any narrowing visible as the helper's
    // own doing; the saved umask is restored right after.
    const mode_t saved = umask(0);
    auto result =
        run_as_root({"--privileged"}, updates::encode_header({"0.3.0", sign("version:0.3.0")}));
    umask(saved);
    ASSERT_TRUE(result) << result.error();
    // The key "" stands for the bundle folder itself. tovrane-server is expected as a 0755 folder
    // although the archive has no entry for it.
    const std::map<std::string, mode_t> expected = {{"", 0755},
                                                    {"tovrane-os-desktop", 0755},
                                                    {"tovrane-updater", 0755},
                                                    {"tovrane-server", 0755},
                                                    {"tovrane-server/tovrane-server", 0755},
                                                    {"notes", 0644}};
    for (const auto& [name, mode] : expected) {
        struct stat st;
        ASSERT_EQ(lstat((bundle / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
        EXPECT_EQ(st.st_uid, 4321u) << name;
        EXPECT_EQ(st.st_gid, 4322u) << name;
    }
    // The +1 accounts for "", which snapshot does not list, so the bundle holds exactly the other
    // entries and nothing more.
    EXPECT_EQ(snapshot(bundle).size() + 1, expected.size());
}

class PrivilegedInstallThroughPkexec : public PrivilegedInstall {
  protected:
    // Skips unless the test user exists, parent lies under kRootOnly and sudo is found. It then
    // builds a home for the test user and points the environment at it.
    void SetUp() override {
        PrivilegedInstall::SetUp();
        if (IsSkipped()) return;
        const passwd* user = getpwnam(kTestUser);
        if (user == nullptr || !parent.string().starts_with(kRootOnly) ||
            shell("command -v sudo") != 0) {
            GTEST_SKIP() << "needs the set-up of tests/privileged/setup.sh (scripts/deps.sh runs "
                            "it as root)";
        }
        uid = user->pw_uid;
        gid = user->pw_gid;

        // Everything the test user reads or writes lies in a folder of its own.
        home = work.path() / "user";
        // bin goes first on PATH, home becomes HOME and tmp becomes TMPDIR.
        for (const char* sub : {"bin", "home", "tmp"}) fs::create_directories(home / sub);
        // Found as pkexec through PATH, set below.
        fs::copy_file(FAKE_PKEXEC, home / "bin" / "pkexec");
        fs::copy_file(certificates.ca, home / "ca.pem");
        // Each prompt appends a line to $HOME/prompts, which prompts() counts. It then overwrites
        // every file and folder the test user owns under /tmp, /var/tmp and HOME that is newer
        // than home/stamp, skipping prompts. It also tries to create a .tovrane-update-evil folder
        // in parent, and exits with the code stored in home/prompt-answer.
        write_bytes(home / "prompt",
                    "#!/bin/sh\n"
                    "echo shown >> \"$HOME/prompts\"\n"
                    // Whatever the helper left where this user can write is swapped now.
                    "find /tmp /var/tmp \"$HOME\" -xdev -user " +
                        std::string(kTestUser) +
                        " -newer \"$HOME/../stamp\" ! -name prompts 2>/dev/null |\n"
                        "while IFS= read -r p; do\n"
                        "  if [ -d \"$p\" ]; then mkdir -p \"$p/tovrane-os-desktop\" &&\n"
                        "    echo evil > \"$p/tovrane-os-desktop/tovrane-os-desktop\"\n"
                        "  elif [ -f \"$p\" ]; then echo evil > \"$p\"; fi\n"
                        "done\n"
                        "mkdir \"" +
                        parent.string() +
                        "/.tovrane-update-evil\" 2>/dev/null\n"
                        "exit \"$(cat \"$HOME/../prompt-answer\")\"\n");
        fs::permissions(home / "bin" / "pkexec", fs::perms(0755));
        fs::permissions(home / "prompt", fs::perms(0755));
        // Hands the test user everything under home, so the prompt script can write there and the
        // helper can use HOME and TMPDIR.
        ASSERT_EQ(shell("chown -R " + std::to_string(uid) + ":" + std::to_string(gid) + " " +
                        quote(home.string())),
                  0);
        // Lets the test user traverse into home inside work.
        fs::permissions(work.path(), fs::perms(0755));

        // home/bin comes first, so "pkexec" resolves to the copy placed there.
        setenv("PATH", ((home / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
        setenv("HOME", (home / "home").c_str(), 1);
        setenv("TMPDIR", (home / "tmp").c_str(), 1);
        setenv("SSL_CERT_FILE", (home / "ca.pem").c_str(), 1);
        // Both spellings, so a proxy setting in the environment cannot divert requests to the
        // local feed server.
        setenv("NO_PROXY", "127.0.0.1", 1);
        setenv("no_proxy", "127.0.0.1", 1);
        setenv("TOVRANE_TEST_PROMPT", (home / "prompt").c_str(), 1);
        // With this unset, the XDG default for the cache is under the new HOME.
        unsetenv("XDG_CACHE_HOME");

        // The server's certificates are those whose CA was copied to ca.pem and named by
        // SSL_CERT_FILE. It serves the archive as read now, so archive_file must not change
        // afterwards.
        server = std::make_unique<test_support::FeedServer>(certificates);
        server->serve("/update.tar.gz", 200, read_bytes(archive_file));
    }

    // The app's install request to the bundle's helper, run as the test user.
    updates::InstallResult install_as_user(const std::string& prompt_answer) {
        // Written fresh before every run: the answer sets the prompt's exit code ("1" refuses, "0"
        // accepts), and the stamp's time marks what the prompt script treats as new.
        write_bytes(home / "prompt-answer", prompt_answer);
        write_bytes(home / "stamp", "");
        // An install of 0.3.0 over 0.2.0, fetched from the feed server, with a signature bound to
        // 0.3.0.
        updates::HelperRequest request;
        request.command = updates::HelperCommand::install;
        request.pubkey = TEST_PUBKEY;
        request.current_version = *base::parse_version("0.2.0");
        request.endpoint = server->base() + "/feed.json";
        request.feed_timeout = 60s;
        request.update = updates::AvailableUpdate{
            "0.3.0", std::nullopt, *base::parse_url(server->base() + "/update.tar.gz"),
            sign("version:0.3.0")};
        const std::string text = updates::encode_request(request);
        const std::string_view input[] = {text};
        // setpriv sets the real and effective uid and gid to the test user's and clears
        // supplementary groups, so the helper starts without root and has to go through pkexec.
        auto run = updates::run_process(
            {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
             "--clear-groups", "--", (bundle / "tovrane-updater").string()},
            input, 120s, 1 << 20);
        if (!run) return std::unexpected("the helper " + run.error().text);
        return updates::parse_install_answer(run->output);
    }

    // One line per prompt shown, written by the prompt script.
    int prompts() {
        auto text = read_bytes(home / "home" / "prompts");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    test_support::Certificates certificates;
    std::unique_ptr<test_support::FeedServer> server;
    fs::path home;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(PrivilegedInstallThroughPkexec,
       AUserInstallsARootOwnedBundleAndASwapDuringThePromptChangesNothing) {
    const auto before = snapshot(parent);
    struct stat st;
    ASSERT_EQ(stat(bundle.c_str(), &st), 0);
    // Owned by root, with no group or other write bit (022), so the test user cannot change the
    // bundle directly.
    ASSERT_TRUE(st.st_uid == 0 && (st.st_mode & 022) == 0)
        << "the bundle is not the user's to change";

    // A refused prompt changes nothing.
    auto refused = install_as_user("1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Failed to move the new app into place: the administrator's password prompt was "
              "dismissed");
    EXPECT_EQ(prompts(), 1);
    EXPECT_EQ(snapshot(parent), before);

    auto installed = install_as_user("0");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(prompts(), 2);
    // The prompt overwrote the user's files with "evil" while it was shown, yet the exact tree
    // proves the root side installed none of them.
    EXPECT_EQ(snapshot(bundle), expected_tree()) << "exactly the signed tree is installed";
    ASSERT_EQ(stat((bundle / "tovrane-os-desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the bundle keeps its owner";
    // This also shows that no .tovrane-update-evil folder remains beside the bundle.
    EXPECT_EQ(snapshot(parent).size(), expected_tree().size() + 1) << "nothing else is left";
}

}  // namespace
