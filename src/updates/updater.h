// The updater: asks the update feed for a newer release, then downloads it, proves its signature
// and puts it in place of the installed bundle. Every call runs to completion on the calling
// thread. It runs in the updater helper program, never in the app's own process.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/semver.h"
#include "base/url.h"
#include "updates/helper_protocol.h"

namespace updates {

// What the updater takes from the app: its compiled-in public key and version; and the names this
// build puts into feed addresses.
struct UpdaterConfig {
    std::string pubkey;  // base64 of a minisign public-key file
    base::Version current_version;
    std::string target = "linux";
    std::string arch = build_arch();
    std::string bundle_type = "app";
    // The running program's path, which lies in the bundle to replace; read from the system
    // when unset.
    std::optional<std::filesystem::path> executable_path;
    // Bounds on what a server may make us hold in memory, and on how slow a download may be.
    std::size_t max_feed_bytes = std::size_t{4} << 20;
    std::size_t max_archive_bytes = kMaxArchiveBytes;
    DownloadLimits download;
    // Waits for the privileged install, password prompt included.
    std::chrono::milliseconds privileged_deadline = HelperRequest{}.install_time;

    // The architecture this program was built for, as feeds name it ("x86_64", "aarch64").
    static std::string build_arch();
};

class Updater {
  public:
    // Gives no release when the feed has nothing newer for this platform.
    std::expected<std::optional<AvailableUpdate>, std::string> check() const;
    // Nothing on disk changes unless the archive's signature and version have been proven.
    // A bundle this user may not change is handed, archive and signature, to this program run
    // as root by pkexec, which proves both again before it installs.
    std::expected<void, std::string> download_and_install(const AvailableUpdate& update) const;

    const std::filesystem::path& install_folder() const { return install_folder_; }

  private:
    friend class UpdaterBuilder;
    Updater(UpdaterConfig config, base::Url endpoint,
            std::optional<std::chrono::milliseconds> timeout, std::filesystem::path program,
            std::filesystem::path install_folder);

    UpdaterConfig config_;
    base::Url endpoint_;
    std::optional<std::chrono::milliseconds> timeout_;
    std::filesystem::path program_;
    std::filesystem::path install_folder_;
};

// The program's own path, from the system.
std::expected<std::filesystem::path, std::string> own_program_path();
// The bundle an install replaces, found from the path of a program in it.
std::expected<std::filesystem::path, std::string> install_folder_of(
    const std::filesystem::path& program);

class UpdaterBuilder {
  public:
    explicit UpdaterBuilder(UpdaterConfig config) : config_(std::move(config)) {}

    // The feed address; refused unless it is https.
    std::expected<void, std::string> endpoint(const base::Url& url);
    // Total time allowed for the feed request; the archive download is never cut short.
    void timeout(std::chrono::milliseconds limit) { timeout_ = limit; }
    // Finds the folder an install replaces: the running program's folder, which must be a
    // bundle.
    std::expected<Updater, std::string> build() const;

  private:
    UpdaterConfig config_;
    std::optional<base::Url> endpoint_;
    std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace updates
