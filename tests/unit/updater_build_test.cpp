// Building the updater: the endpoint must be https, and the folder an install replaces is found
// from the program's own path.
#include <gtest/gtest.h>

#include "support/updater_test_util.h"
#include "updates/updater.h"

namespace {

using namespace updater_test;

std::expected<updates::Updater, std::string> build(const std::string& endpoint,
                                                   std::optional<fs::path> executable) {
    updates::UpdaterConfig config;
    config.executable_path = std::move(executable);
    updates::UpdaterBuilder builder(config);
    if (auto ok = builder.endpoint(*base::parse_url(endpoint)); !ok) {
        return std::unexpected(ok.error());
    }
    return builder.build();
}

TEST(UpdaterBuild, RefusesEndpointsThatAreNotHttps) {
    for (const char* endpoint : {"http://updates.test/latest.json", "ftp://updates.test/x",
                                 "file:///tmp/latest.json", "wss://updates.test/"}) {
        auto updater = build(endpoint, std::nullopt);
        ASSERT_FALSE(updater) << endpoint;
        EXPECT_EQ(updater.error(),
                  "The configured updater endpoint must use a secure protocol like `https`.");
    }
}

TEST(UpdaterBuild, FindsTheFolderToReplace) {
    TempFolder dir;
    fs::create_directories(dir.path() / "opt" / "tovrane");
    fs::create_directories(dir.path() / "Tovrane.app" / "Contents" / "MacOS");
    const std::string https = "https://updates.test/latest.json";

    auto updater = build(https, dir.path() / "opt" / "tovrane" / "tovrane-os-desktop");
    ASSERT_TRUE(updater) << updater.error();
    EXPECT_EQ(updater->install_folder(), dir.path() / "opt" / "tovrane");

    updater =
        build(https, dir.path() / "Tovrane.app" / "Contents" / "MacOS" / "tovrane-os-desktop");
    ASSERT_TRUE(updater) << updater.error();
    EXPECT_EQ(updater->install_folder(), dir.path() / "Tovrane.app");

    // Without a path given, the running program's own folder.
    updater = build(https, std::nullopt);
    ASSERT_TRUE(updater) << updater.error();
    EXPECT_EQ(updater->install_folder(), fs::canonical("/proc/self/exe").parent_path());

    // The root folder has no parent to rename within; a missing folder cannot be replaced.
    // A folder the system cannot even look up (a name too long) is refused, not thrown.
    for (const fs::path& exe : {fs::path("/tovrane-os-desktop"), dir.path() / "gone" / "program",
                                dir.path() / std::string(300, 'x') / "program"}) {
        updater = build(https, exe);
        ASSERT_FALSE(updater) << exe;
        EXPECT_EQ(updater.error(), "Failed to determine updater package extract path.");
    }
}

}  // namespace
