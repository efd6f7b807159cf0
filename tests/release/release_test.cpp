// scripts/release.sh end to end: it builds the app in a build folder of its own, and the app's
// own feed reader, signature check and archive extraction accept what it writes.
#include <gtest/gtest.h>

#include "support/updater_test_util.h"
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
            std::string* output) {
    return shell("BUILD_DIR=" + quote(kWork / "build") + " OUT_DIR=" + quote(out) +
                     " TOVRANE_VERSION=" + kVersion + " bash " +
                     quote(fs::path(SOURCE_DIR) / "scripts" / "release.sh") + " " + quote(key) +
                     " " + quote(base),
                 output);
}

TEST(Release, WritesTheSignedBundleAndAFeedTheAppAccepts) {
    fs::create_directories(kWork);
    if (!fs::exists(kWork / "test.key")) KeyPair(kWork, "test");
    const std::string pubkey = base64(read_bytes(kWork / "test.pub"));
    // A packager's build folder, set once to ship a server program of its own: a folder with
    // the program and what it reads.
    const auto server = kWork / "server";
    fs::create_directories(server / "share");
    fs::copy_file(STAND_IN_SERVER, server / "tovrane-server", fs::copy_options::overwrite_existing);
    write_bytes(server / "share" / "data.txt", "the server's own file");
    std::string output;
    ASSERT_EQ(shell("cmake -S " + quote(SOURCE_DIR) + " -B " + quote(kWork / "build") +
                        " -G Ninja -DTOVRANE_SERVER_DIR=" + quote(server),
                    &output),
              0)
        << output;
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

}  // namespace
