// Building the updater: the endpoint must be https, and the folder an install replaces is found
// from the program's own path and must be a bundle.
#include <gtest/gtest.h>

#include <functional>

#include "support/updater_test_util.h"
#include "updates/bundle.h"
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

// The parts that make a folder a bundle.
void make_bundle(const fs::path& folder) {
    fs::create_directories(folder / "tovrane-server");
    write_bytes(folder / "tovrane-os-desktop", "program");
}

TEST(UpdaterBuild, FindsTheFolderToReplace) {
    TempFolder dir;
    make_bundle(dir.path() / "opt" / "tovrane");
    fs::create_directories(dir.path() / "Tovrane.app" / "Contents" / "MacOS");
    make_bundle(dir.path() / "Tovrane.app");
    const std::string https = "https://updates.test/latest.json";

    auto updater = build(https, dir.path() / "opt" / "tovrane" / "tovrane-os-desktop");
    ASSERT_TRUE(updater) << updater.error();
    EXPECT_EQ(updater->install_folder(), dir.path() / "opt" / "tovrane");

    updater =
        build(https, dir.path() / "Tovrane.app" / "Contents" / "MacOS" / "tovrane-os-desktop");
    ASSERT_TRUE(updater) << updater.error();
    EXPECT_EQ(updater->install_folder(), dir.path() / "Tovrane.app");

    // Without a path given, the running program's own folder, which is no bundle.
    updater = build(https, std::nullopt);
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error(), updates::kNotABundle);

    // The root folder has no parent to rename within; a missing folder cannot be replaced.
    // A folder the system cannot even look up (a name too long) is refused, not thrown.
    for (const fs::path& exe : {fs::path("/tovrane-os-desktop"), dir.path() / "gone" / "program",
                                dir.path() / std::string(300, 'x') / "program"}) {
        updater = build(https, exe);
        ASSERT_FALSE(updater) << exe;
        EXPECT_EQ(updater.error(), "Failed to determine updater package extract path.");
    }
}

TEST(UpdaterBuild, OnlyABundleIsReplaced) {
    TempFolder dir;
    const fs::path folder = dir.path() / "bin";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool bundle;
    } cases[] = {
        {"the program alone", [&] { write_bytes(folder / "tovrane-os-desktop", "p"); }, false},
        {"with its server folder",
         [&] { fs::create_directories(folder / "tovrane-server"); }, true},
        {"a server file, not a folder",
         [&] {
             fs::remove_all(folder / "tovrane-server");
             write_bytes(folder / "tovrane-server", "x");
         },
         false},
        {"a program that is a link",
         [&] {
             fs::remove(folder / "tovrane-server");
             fs::create_directories(folder / "tovrane-server");
             fs::remove(folder / "tovrane-os-desktop");
             fs::create_symlink("/bin/true", folder / "tovrane-os-desktop");
         },
         false},
        {"the server folder alone", [&] { fs::remove(folder / "tovrane-os-desktop"); }, false},
    };
    fs::create_directories(folder);
    for (const auto& c : cases) {
        c.make();
        auto result = updates::check_bundle(folder);
        EXPECT_EQ(result.has_value(), c.bundle) << c.name;
        if (!c.bundle) {
            EXPECT_EQ(result.error(), updates::kNotABundle) << c.name;
        }
    }
}

}  // namespace
