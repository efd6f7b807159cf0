// scripts/release.sh end to end: it builds the app in a build folder of its own, and the app's
// own feed reader, signature check and archive extraction accept what it writes; whatever the
// packager's umask, nothing it or cmake --install makes is writable by others, nor what a
// privileged install puts in place from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "support/updater_test_util.h"
#include "updates/helper_process.h"
#include "updates/helper_protocol.h"
#include "updates/updater.h"
#include "updates/updater_archive.h"
#include "updates/updater_feed.h"
#include "updates/updater_install.h"
#include "updates/updater_signature.h"

namespace {

using namespace updater_test;

// Kept between runs, with its key, so that a run rebuilds only what changed.
const fs::path kWork = RELEASE_TEST_DIR;
const std::string kVersion = "0.3.0-rc.1";

int release(const std::string& key, const std::string& base, const fs::path& out,
            std::string* output, const std::string& before = "") {
    return shell(before + "BUILD_DIR=" + quote(kWork / "build") + " OUT_DIR=" + quote(out) +
                     " TOVRANE_VERSION=" + kVersion + " bash " +
                     quote(fs::path(SOURCE_DIR) / "scripts" / "release.sh") + " " + quote(key) +
                     " " + quote(base),
                 output);
}

// The release tree and its key, set once to ship a server program of its own, as a packager's
// build folder would be: a folder with the program and what it reads.
[[nodiscard]] bool prepare_tree(std::string& output) {
    fs::create_directories(kWork);
    if (!fs::exists(kWork / "test.key")) KeyPair(kWork, "test");
    const auto server = kWork / "server";
    fs::create_directories(server / "share");
    fs::copy_file(STAND_IN_SERVER, server / "tovrane-server", fs::copy_options::overwrite_existing);
    write_bytes(server / "share" / "data.txt", "the server's own file");
    return shell("cmake -S " + quote(SOURCE_DIR) + " -B " + quote(kWork / "build") +
                     " -G Ninja -DTOVRANE_SERVER_DIR=" + quote(server),
                 &output) == 0;
}

TEST(Release, WritesTheSignedBundleAndAFeedTheAppAccepts) {
    std::string output;
    ASSERT_TRUE(prepare_tree(output)) << output;
    const std::string pubkey = base64(read_bytes(kWork / "test.pub"));
    const auto server = kWork / "server";
    EXPECT_NE(output.find("ships the server program from " + server.string()), std::string::npos)
        << output;
    TempFolder out;
    ASSERT_EQ(release((kWork / "test.key").string(), "https://updates.test/tovrane/", out.path(),
                      &output),
              0)
        << output;

    const std::string arch = updates::UpdaterConfig::build_arch();
    const std::string name = "tovrane-os-desktop-" + kVersion + "-linux-" + arch + ".tar.gz";
    const auto archive = out.path() / name;
    ASSERT_TRUE(fs::is_regular_file(archive)) << output;
    EXPECT_EQ(shell("minisign -V -p " + quote(kWork / "test.pub") + " -m " + quote(archive),
                    &output),
              0)
        << output;
    EXPECT_NE(output.find("version:" + kVersion), std::string::npos) << output;

    const auto feed = updates::parse_feed(read_bytes(out.path() / "latest.json"));
    ASSERT_TRUE(feed) << feed.error();
    const auto offer = updates::choose_release(*feed, *base::parse_version("0.2.0"),
                                               {"linux-" + arch + "-app", "linux-" + arch});
    ASSERT_TRUE(offer && *offer);
    const auto& update = **offer;
    EXPECT_EQ(update.version, kVersion);
    EXPECT_EQ(update.url.href(), "https://updates.test/tovrane/" + name);
    const auto bytes = read_bytes(archive);
    const auto proven = updates::verify_signature(bytes, update.signature, pubkey, update.version);
    EXPECT_TRUE(proven) << proven.error();

    // One top-level folder, the bundle, and nothing of the desktop integration.
    TempFolder into;
    auto into_fd = updates::open_folder(into.path());
    ASSERT_TRUE(into_fd) << into_fd.error();
    const auto top_name = updates::extract_archive(bytes, into_fd->get());
    ASSERT_TRUE(top_name) << top_name.error();
    EXPECT_EQ(*top_name, "tovrane-os-desktop");
    const fs::path top = into.path() / *top_name;
    EXPECT_EQ(std::distance(fs::directory_iterator(into.path()), fs::directory_iterator()), 1);
    for (const char* file : {"tovrane-os-desktop", "tovrane-updater", "tovrane-server/tovrane-server",
                             "icons/hicolor/scalable/apps/os.tovrane.app-tray-symbolic.svg"}) {
        EXPECT_TRUE(fs::is_regular_file(top / file)) << file;
    }
    EXPECT_EQ(read_bytes(top / "tovrane-server" / "share" / "data.txt"), "the server's own file");
    EXPECT_FALSE(fs::exists(top / "share"));
    // The program was built as that version, with the public half of the key that signs it.
    const auto cache = read_bytes(kWork / "build" / "CMakeCache.txt");
    EXPECT_NE(cache.find("\nUPDATER_PUBKEY:STRING=" + pubkey + "\n"), std::string::npos);
    EXPECT_NE(cache.find("\nAPP_VERSION:INTERNAL=" + kVersion + "\n"), std::string::npos);
}

TEST(Release, RefusesABaseUrlTheAppCannotDownloadFrom) {
    for (const char* base : {"http://updates.test/", "updates.test", "https://", ""}) {
        TempFolder out;
        std::string output;
        EXPECT_EQ(release("/nonexistent.key", base, out.path(), &output), 2) << base;
        EXPECT_NE(output.find("https"), std::string::npos) << output;
        EXPECT_TRUE(fs::is_empty(out.path())) << base;
    }
}

struct ArchivedEntry {
    mode_t mode;  // type and permissions
    la_int64_t uid, gid;
    std::string owner, group;  // the names, if the archive holds any
};

// The entries of a .tar.gz file by name.
std::map<std::string, ArchivedEntry> archived(const fs::path& file) {
    std::map<std::string, ArchivedEntry> out;
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 65536), ARCHIVE_OK);
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const char* owner = archive_entry_uname(entry);
        const char* group = archive_entry_gname(entry);
        out[archive_entry_pathname(entry)] = {archive_entry_mode(entry), archive_entry_uid(entry),
                                              archive_entry_gid(entry), owner ? owner : "",
                                              group ? group : ""};
    }
    archive_read_free(a);
    return out;
}

// Every entry below a folder (links not followed) with its lstat.
std::map<std::string, struct stat> tree_status(const fs::path& root) {
    std::map<std::string, struct stat> out;
    struct stat st;
    EXPECT_EQ(lstat(root.c_str(), &st), 0) << root;
    out[""] = st;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        EXPECT_EQ(lstat(entry.path().c_str(), &st), 0) << entry.path();
        out[entry.path().lexically_relative(root).string()] = st;
    }
    return out;
}

TEST(Release, UnderAnOpenUmaskNothingIsLeftWritableForOthers) {
    std::string output;
    ASSERT_TRUE(prepare_tree(output)) << output;
    // A packager's server folder as careless as it gets.
    const auto server = kWork / "server";
    write_bytes(server / "tool", "#!/bin/sh\n");
    write_bytes(server / "private", "p");
    for (const auto& [path, mode] :
         std::vector<std::pair<fs::path, int>>{{server, 0777},
                                               {server / "share", 0777},
                                               {server / "share" / "data.txt", 0666},
                                               {server / "tovrane-server", 0777},
                                               {server / "tool", 0700},
                                               {server / "private", 0600}}) {
        fs::permissions(path, fs::perms(mode));
    }

    // release.sh: the archive's modes are the bundle's own and root owns everything.
    TempFolder out;
    ASSERT_EQ(release((kWork / "test.key").string(), "https://updates.test/", out.path(), &output,
                      "umask 0000; "),
              0)
        << output;
    const std::string name = "tovrane-os-desktop-" + kVersion + "-linux-" +
                             updates::UpdaterConfig::build_arch() + ".tar.gz";
    const auto entries = archived(out.path() / name);
    ASSERT_FALSE(entries.empty());
    for (const auto& [path, entry] : entries) {
        EXPECT_EQ(entry.uid, 0) << path;
        EXPECT_EQ(entry.gid, 0) << path;
        EXPECT_EQ(entry.owner + entry.group, "") << path << ": owners are numbers only";
        if (S_ISLNK(entry.mode)) continue;
        const mode_t perm = entry.mode & 07777;
        if (S_ISDIR(entry.mode)) {
            EXPECT_EQ(perm, 0755u) << path;
        } else {
            EXPECT_TRUE(perm == 0755 || perm == 0644) << path << std::oct << " " << perm;
        }
    }
    const std::string in_server = "tovrane-os-desktop/tovrane-server/";
    for (const auto& [path, mode] : std::map<std::string, mode_t>{{"tool", 0755},
                                                                  {"private", 0644},
                                                                  {"share/data.txt", 0644},
                                                                  {"tovrane-server", 0755}}) {
        ASSERT_TRUE(entries.contains(in_server + path)) << path;
        EXPECT_EQ(entries.at(in_server + path).mode & 07777, mode) << path;
    }

    // cmake --install itself leaves nothing writable by group or others.
    TempFolder stage;
    ASSERT_EQ(shell("umask 0000; cmake --install " + quote(kWork / "build") + " --prefix " +
                        quote(stage.path() / "opt") + " --component bundle",
                    &output),
              0)
        << output;
    for (const auto& [path, st] : tree_status(stage.path() / "opt")) {
        if (!S_ISLNK(st.st_mode))
            EXPECT_EQ(st.st_mode & 022, 0u) << path << std::oct << " " << st.st_mode;
    }

    // The privileged install of that archive over a bundle someone else owns: signed again with
    // the key of a helper that is older than the release.
    if (geteuid() != 0) GTEST_SKIP() << "the privileged install runs as root";
    TempFolder root;
    fs::permissions(root.path(), fs::perms(0755));
    const fs::path bundle = root.path() / "tovrane-os-desktop";
    fs::create_directories(bundle / "tovrane-server");
    write_bytes(bundle / "tovrane-os-desktop", "old program");
    fs::copy_file(TEST_KEY_HELPER, bundle / "tovrane-updater");
    ASSERT_EQ(chown(bundle.c_str(), 4321, 4322), 0);
    const fs::path archive = out.path() / name;
    ASSERT_EQ(shell("minisign -S -s " + quote(TEST_KEY_SECRET) + " -m " + quote(archive) + " -x " +
                        quote(archive.string() + ".test.minisig") + " -t version:" + kVersion,
                    &output),
              0)
        << output;
    const std::string header =
        updates::encode_header({kVersion, base64(read_bytes(archive.string() + ".test.minisig"))});
    const std::string bytes = read_bytes(archive);
    const std::string_view input[] = {header, bytes};
    const mode_t saved = umask(0);
    auto run = updates::run_process({(bundle / "tovrane-updater").string(), "--privileged"}, input,
                                    std::chrono::minutes(2), 1 << 20);
    umask(saved);
    ASSERT_TRUE(run) << run.error().text;
    auto installed = updates::parse_install_answer(run->output);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_NE(read_bytes(bundle / "tovrane-os-desktop"), "old program");
    const auto tree = tree_status(bundle);
    EXPECT_EQ(tree.size(), entries.size());
    for (const auto& [path, st] : tree) {
        EXPECT_EQ(st.st_uid, 4321u) << path;
        EXPECT_EQ(st.st_gid, 4322u) << path;
        if (!S_ISLNK(st.st_mode))
            EXPECT_EQ(st.st_mode & 022, 0u) << path << std::oct << " " << st.st_mode;
    }
}

}  // namespace
