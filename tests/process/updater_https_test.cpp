// The updater against a real HTTPS server on loopback, trusted through a test CA made at test
// time (SSL_CERT_FILE), with archives signed by the minisign tool: checks, installs, and every
// refusal leaving the installed folder byte for byte as it was.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/feed_server.h"
#include "support/updater_test_util.h"
#include "updates/updater.h"

namespace {

using namespace updater_test;
using namespace std::chrono_literals;

using test_support::Certificates;
using test_support::FeedServer;

// Each test gets its own temporary folder, installed tree, key pair and HTTPS server. Only the
// certificates outlive a test, and SetUp reads their paths, so the suite-level setup must have run
// first.
class UpdaterHttps : public ::testing::Test {
  protected:
    // The certificates are made once per suite and held through a raw pointer until
    // TearDownTestSuite deletes them. Every test in the suite trusts the same CA.
    static void SetUpTestSuite() { certificates = new Certificates(); }
    static void TearDownTestSuite() { delete certificates; }

    void SetUp() override {
        // The third argument 1 overwrites any earlier value. This matters because the transport
        // test points SSL_CERT_FILE at another CA, and the next test must start trusting the test
        // CA again.
        setenv("SSL_CERT_FILE", certificates->ca.c_str(), 1);
        // Loopback is exempted from proxies so that a proxy set in the environment cannot sit
        // between the updater and the test server. Both the upper and lower case names are set, as
        // either spelling may be read.
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        setenv("no_proxy", "127.0.0.1,localhost", 1);

        // Every refusal below is checked by comparing a snapshot against this tree. The snapshot
        // covers one file at the top and one in the server subfolder.
        fs::create_directories(app / "tovrane-server");
        write_bytes(app / "tovrane-os-desktop", "old program");
        write_bytes(app / "tovrane-server" / "tovrane-server", "old server");
        // The archive goes to disk as well as into memory because signing takes a file path. The
        // same bytes are then served, so a signature made over the file matches the download.
        archive = tar_gz(bundle_entries());
        write_bytes(dir.path() / "update.tar.gz", archive);

        server = std::make_unique<FeedServer>(*certificates);
        // A feed that never ends, against the program's cap on its size.
        server->on("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json",
                                             [](std::size_t offset, httplib::DataSink& sink) {
                                                 // The stream ends only past 64 << 20 = 67108864
                                                 // bytes, far beyond the updater's feed cap of
                                                 // 4194304 bytes. So the client's own limit ends the
                                                 // request, not the server. Returning sink.write's
                                                 // result stops the provider once the client has
                                                 // gone.
                                                 if (offset > (std::size_t{64} << 20)) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 // The body is spaces only, so no parse error can end
                                                 // the check before the size cap does.
                                                 std::string chunk(65536, ' ');
                                                 return sink.write(chunk.data(), chunk.size());
                                             });
        });
    }

    // Both the feed endpoint and the absolute archive URL inside the feed are built from this, so
    // both point at the same loopback server.
    std::string base() const { return server->base(); }

    // A flat feed for 0.3.0 whose archive is served at /update.tar.gz.
    void serve_release(const std::string& signature, const std::string& version = "0.3.0") {
        // The feed's version must match the "version:" trusted comment in the signature. A
        // mismatch is refused, as the "signed for another version" case shows.
        server->serve("/feed.json", 200,
                      R"({"version": ")" + version + R"(", "notes": "Better", "url": ")" + base() +
                          R"(/update.tar.gz", "signature": ")" + signature + "\"}");
        // Calling this resets the archive route to the good bytes. The refusal loop overrides it
        // right after with its own status and body.
        server->serve("/update.tar.gz", 200, archive);
    }

    // The updater believes it is version 0.2.0 running from app/tovrane-os-desktop, so any feed
    // version above 0.2.0 is an offer. Parse and endpoint errors come back as values instead of
    // failing here, so a caller can assert on them, as with the http endpoint.
    std::expected<updates::Updater, std::string> make_updater(const std::string& endpoint,
                                                              updates::UpdaterConfig config = {}) {
        config.pubkey = key.pubkey;
        config.current_version = *base::parse_version("0.2.0");
        config.executable_path = app / "tovrane-os-desktop";
        updates::UpdaterBuilder builder(config);
        auto url = base::parse_url(endpoint);
        if (!url) return std::unexpected("test URL does not parse: " + endpoint);
        if (auto ok = builder.endpoint(*url); !ok) return std::unexpected(ok.error());
        // Twenty seconds leaves room on a loaded machine. Only the transport test, which builds
        // its updater by hand, uses a short time-out.
        builder.timeout(20s);
        return builder.build();
    }

    // Checks the feed, then installs what it offers; gives the install's result.
    std::expected<void, std::string> check_and_install(updates::UpdaterConfig config = {}) {
        auto updater = make_updater(base() + "/feed.json", config);
        if (!updater) return std::unexpected(updater.error());
        auto release = updater->check();
        if (!release) return std::unexpected(release.error());
        // A feed that answers but offers nothing becomes an error here. Success therefore always
        // means an install ran.
        if (!*release) return std::unexpected(std::string("no release offered"));
        return updater->download_and_install(**release);
    }

    static inline Certificates* certificates = nullptr;
    TempFolder dir;
    // The install folder holds only app. A snapshot of it therefore shows any staging folder left
    // next to app after an install.
    fs::path app = dir.path() / "install" / "tovrane";
    KeyPair key{dir.path(), "release"};
    std::string archive;
    std::unique_ptr<FeedServer> server;
};

// The updater fills the endpoint's placeholders itself. The recorded request target shows they
// become linux, the build arch, 0.2.0 and app.
TEST_F(UpdaterHttps, ChecksWithPlaceholdersAndInstallsASignedRelease) {
    const std::string arch = updates::UpdaterConfig::build_arch();
    const std::string signature = key.sign(dir.path() / "update.tar.gz", "version:0.3.0");
    // This feed uses the platforms form keyed by "linux-<arch>", and its version has a leading v.
    // The check still reports "0.3.0".
    server->serve("/feed/linux/" + arch + "/0.2.0", 200,
                  R"({"version": "v0.3.0", "notes": "Better", "pub_date": "2026-12-01T10:00:00Z",
              "platforms": {"linux-)" +
                      arch + R"(": {"url": ")" + base() + R"(/update.tar.gz", "signature": ")" +
                      signature + "\"}}}");
    server->serve("/update.tar.gz", 200, archive);

    auto updater =
        make_updater(base() + "/feed/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}");
    ASSERT_TRUE(updater) << updater.error();
    EXPECT_EQ(updater->install_folder(), app);
    auto release = updater->check();
    ASSERT_TRUE(release) << release.error();
    ASSERT_TRUE(*release);
    EXPECT_EQ((*release)->version, "0.3.0");
    EXPECT_EQ((*release)->notes, "Better");

    auto installed = updater->download_and_install(**release);
    ASSERT_TRUE(installed) << installed.error();
    // The snapshot maps relative paths to contents, with folders as "name/" and an empty value.
    // The tovrane-updater file, absent before, shows the bundle's whole content went in.
    EXPECT_EQ(snapshot(app), (std::map<std::string, std::string>{
                                 {"tovrane-os-desktop", "new program"},
                                 {"tovrane-updater", "new updater"},
                                 {"tovrane-server/", ""},
                                 {"tovrane-server/tovrane-server", "new server"}}));
    // The install snapshot holds app's entries plus the "tovrane/" entry itself, hence the + 1.
    // With app's four entries that is five; a leftover staging folder would add more.
    EXPECT_EQ(snapshot(dir.path() / "install").size(), snapshot(app).size() + 1)
        << "no temporary folder is left";

    const auto seen = server->requests();
    // Exactly one feed request and one download, so nothing was retried or fetched twice.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/feed/linux/" + arch + "/0.2.0?b=app");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[1].target, "/update.tar.gz");
    EXPECT_EQ(seen[1].header("Accept"), "application/octet-stream");
    for (const auto& s : seen) EXPECT_TRUE(s.header("User-Agent").starts_with("tovrane-updater/"));
}

// Each case builds a fresh updater against one path. No offer (204, the same version, a lower
// version) gives an empty optional, not an error.
TEST_F(UpdaterHttps, FeedAnswersThatOfferNothing) {
    server->serve("/none", 204);
    server->serve("/same", 200,
                  R"({"version": "0.2.0", "url": "https://x.test/a", "signature": "c2ln"})");
    server->serve("/lower", 200,
                  R"({"version": "0.1.0", "url": "https://x.test/a", "signature": "c2ln"})");
    server->serve("/broken", 500, "oops");
    server->serve("/html", 200, "<html>maintenance</html>");
    struct Case {
        const char* path;
        std::string error;  // empty: no release and no error
    } cases[] = {
        {"/none", ""},
        {"/same", ""},
        {"/lower", ""},
        {"/missing", "Could not fetch a valid release JSON from the remote"},
        {"/broken", "Could not fetch a valid release JSON from the remote"},
        {"/html", "error decoding response body: "},
    };
    for (const auto& c : cases) {
        auto updater = make_updater(base() + c.path);
        ASSERT_TRUE(updater) << updater.error();
        auto release = updater->check();
        if (c.error.empty()) {
            ASSERT_TRUE(release) << c.path << ": " << release.error();
            EXPECT_FALSE(*release) << c.path;
        } else {
            ASSERT_FALSE(release) << c.path;
            // Only the prefix is compared, since a decoding error carries parser detail after it.
            EXPECT_TRUE(release.error().starts_with(c.error)) << c.path << ": " << release.error();
        }
    }

    // A plain http endpoint is refused when the updater is built, before any connection is made.
    auto insecure = make_updater("http://127.0.0.1:" + std::to_string(server->port()) + "/none");
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
    // Six cases means six requests. A seventh would mean the http address was contacted.
    EXPECT_EQ(server->requests().size(), std::size(cases)) << "the http address is never asked";
}

TEST_F(UpdaterHttps, RefusedReleasesLeaveTheInstallUntouched) {
    KeyPair other(dir.path(), "other");
    const fs::path file = dir.path() / "update.tar.gz";
    std::string changed = archive;
    // Flipping one bit of the middle byte means the served bytes no longer match a signature made
    // over the file on disk.
    changed[changed.size() / 2] ^= 0x20;
    struct Case {
        const char* name;
        std::string signature;
        std::string served;  // the archive bytes the server sends
        int status;
        std::string error;
    } cases[] = {
        {"another key", other.sign(file, "version:0.3.0"), archive, 200,
         "The signature was created with a different key than the one provided"},
        {"changed after signing", key.sign(file, "version:0.3.0"), changed, 200,
         "The signature verification failed"},
        {"signed for another version", key.sign(file, "version:0.2.5"), archive, 200,
         "The update was signed for version 0.2.5 but the update endpoint announced version "
         "0.3.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"archive missing", key.sign(file), archive, 404,
         "`Download request failed with status: 404 Not Found`"},
    };
    // A single snapshot serves all cases. A refusal that changed anything would also fail every
    // later case.
    const auto before = snapshot(dir.path() / "install");
    for (const auto& c : cases) {
        // The order matters here: serve_release resets the archive route to the good bytes, and
        // only then does the case replace it with its own status and body. The "archive missing"
        // case signs without a trusted comment, but its 404 fails the download first.
        serve_release(c.signature);
        server->serve("/update.tar.gz", c.status, c.served);
        auto result = check_and_install();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(snapshot(dir.path() / "install"), before) << c.name;
    }
    // The same release, properly signed (no version field, legacy format), goes in.
    serve_release(key.sign(file, "", /*legacy=*/true));
    auto result = check_and_install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_bytes(app / "tovrane-os-desktop"), "new program");
}

TEST_F(UpdaterHttps, ResponsesAreBoundedInSize) {
    // The program's own cap on the feed, against a feed that never ends.
    auto updater = make_updater(base() + "/endless");
    ASSERT_TRUE(updater) << updater.error();
    auto release = updater->check();
    ASSERT_FALSE(release);
    // 4194304 is the feed cap the error names, reached long before the endless route would stop.
    EXPECT_NE(release.error().find("larger than 4194304 bytes"), std::string::npos)
        << release.error();

    // An archive above its cap (made small here) is refused before anything is written.
    serve_release(key.sign(dir.path() / "update.tar.gz", "version:0.3.0"));
    const auto before = snapshot(dir.path() / "install");
    updates::UpdaterConfig small;
    // One byte under the archive's size, so the genuine archive is over the cap by exactly one
    // byte.
    small.max_archive_bytes = archive.size() - 1;
    auto result = check_and_install(small);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("larger than"), std::string::npos) << result.error();
    EXPECT_EQ(snapshot(dir.path() / "install"), before);
}

TEST_F(UpdaterHttps, ADownloadIsGivenUpWhenItStallsNeverForTakingLong) {
    // 16 bytes every 200 ms is 80 bytes a second. This stays under the 1024 bytes a second
    // required over 1 s, so the transfer is aborted as too slow.
    server->drip("/slow.tar.gz", 16, 200ms);       // 80 bytes a second
    // 65536 bytes every 20 ms is about 3.2 MB a second, well above the speed limit. Only the 1 <<
    // 20 = 1048576 byte cap can end it, after about 16 pieces.
    server->drip("/endless.tar.gz", 65536, 20ms);  // fast enough, but never done
    // The archive in eight pieces half a second apart: seconds in all, yet above its low-speed
    // limit throughout, with room to spare on a loaded machine.
    server->on("/moving.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= archive.size()) {
                    sink.done();
                    return true;
                }
                // Each half-second pause, including the one before the first piece, is far shorter
                // than the 10 s window in which at least 1 byte must arrive.
                std::this_thread::sleep_for(500ms);
                // Pieces of size/8 + 1 cover the archive in eight writes, and substr clamps the
                // last one. For a 1000-byte archive that is seven pieces of 126 bytes and a last
                // of 118.
                const std::string piece = archive.substr(offset, archive.size() / 8 + 1);
                return sink.write(piece.data(), piece.size());
            });
    });
    const std::string signature = key.sign(dir.path() / "update.tar.gz", "version:0.3.0");
    struct Case {
        const char* path;
        updates::DownloadLimits limits;
        std::size_t max_bytes;
        std::optional<std::string> error;  // a part of it; nothing: installed
    } cases[] = {
        {"/slow.tar.gz",
         {.low_speed_bytes = 1024, .low_speed_time = 1s},
         updates::kMaxArchiveBytes,
         "Operation too slow"},
        {"/endless.tar.gz",
         {.low_speed_bytes = 1024, .low_speed_time = 1s},
         1 << 20,
         "larger than 1048576 bytes"},
        {"/moving.tar.gz",
         {.low_speed_bytes = 1, .low_speed_time = 10s},
         updates::kMaxArchiveBytes,
         std::nullopt},
    };
    const auto before = snapshot(dir.path() / "install");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // All cases share one signature because they serve, or would serve, the same archive. The
        // moving case comes last, so the unchanged-tree checks of the first two compare against a
        // tree no install has touched.
        server->serve("/feed.json", 200,
                      R"({"version": "0.3.0", "url": ")" + base() + c.path +
                          R"(", "signature": ")" + signature + "\"}");
        updates::UpdaterConfig config;
        config.download = c.limits;
        config.max_archive_bytes = c.max_bytes;
        auto result = check_and_install(config);
        if (!c.error) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(read_bytes(app / "tovrane-os-desktop"), "new program");
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(*c.error), std::string::npos) << result.error();
        EXPECT_EQ(snapshot(dir.path() / "install"), before);
    }
}

TEST_F(UpdaterHttps, TransportFailuresAreErrors) {
    // A feed that does not answer within the time-out.
    updates::UpdaterConfig config;
    config.pubkey = key.pubkey;
    config.current_version = *base::parse_version("0.2.0");
    config.executable_path = app / "tovrane-os-desktop";
    updates::UpdaterBuilder builder(config);
    ASSERT_TRUE(builder.endpoint(*base::parse_url(base() + "/stalled")));
    builder.timeout(300ms);
    auto updater = builder.build();
    ASSERT_TRUE(updater) << updater.error();
    auto release = updater->check();
    ASSERT_FALSE(release);
    EXPECT_NE(release.error().find("timed out"), std::string::npos) << release.error();

    // A server whose certificate the trust store does not vouch for.
    server->serve("/none", 204);
    // The environment is switched before the updater is made, so its trust store no longer vouches
    // for the server's certificate. The next test's SetUp restores the test CA.
    setenv("SSL_CERT_FILE", certificates->other_ca.c_str(), 1);
    auto untrusted = make_updater(base() + "/none");
    ASSERT_TRUE(untrusted);
    release = untrusted->check();
    ASSERT_FALSE(release);
    EXPECT_NE(release.error().find("certificate"), std::string::npos) << release.error();
}

}  // namespace
