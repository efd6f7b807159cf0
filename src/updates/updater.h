// The updater: asks the update feed for a newer release, then downloads it, proves its signature
// and puts it in place of the installed folder. Every call runs to completion on the calling
// thread.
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

namespace updates {

// What the updater takes from the application: the compiled-in public key and version, and the
// names this build puts into feed addresses.
struct UpdaterConfig {
    std::string pubkey;  // base64 of a minisign public-key file
    base::Version current_version;
    std::string target = "linux";
    std::string arch = build_arch();
    std::string bundle_type = "app";
    // The running program's path; read from the system when unset.
    std::optional<std::filesystem::path> executable_path;
    // Bounds on what a server may make us hold in memory.
    std::size_t max_feed_bytes = std::size_t{4} << 20;
    std::size_t max_archive_bytes = std::size_t{1} << 30;

    // The architecture this program was built for, as feeds name it ("x86_64", "aarch64").
    static std::string build_arch();
};

// A release newer than the running one, as the feed describes it.
struct AvailableUpdate {
    std::string version;  // canonical semantic-version text, without a leading "v"
    std::optional<std::string> notes;
    base::Url url;          // the archive
    std::string signature;  // base64 of the minisign signature file
};

class Updater {
  public:
    // Gives no release when the feed has nothing newer for this platform.
    std::expected<std::optional<AvailableUpdate>, std::string> check() const;
    // Nothing on disk changes unless the archive's signature and version have been proven.
    std::expected<void, std::string> download_and_install(const AvailableUpdate& update) const;

    const std::filesystem::path& install_folder() const { return install_folder_; }

  private:
    friend class UpdaterBuilder;
    Updater(UpdaterConfig config, base::Url endpoint,
            std::optional<std::chrono::milliseconds> timeout, std::filesystem::path install_folder);

    UpdaterConfig config_;
    base::Url endpoint_;
    std::optional<std::chrono::milliseconds> timeout_;
    std::filesystem::path install_folder_;
};

class UpdaterBuilder {
  public:
    explicit UpdaterBuilder(UpdaterConfig config) : config_(std::move(config)) {}

    // The feed address; refused unless it is https.
    std::expected<void, std::string> endpoint(const base::Url& url);
    // Total time allowed for the feed request; the archive download is never cut short.
    void timeout(std::chrono::milliseconds limit) { timeout_ = limit; }
    // Finds the folder an install replaces: the running program's folder.
    std::expected<Updater, std::string> build() const;

  private:
    UpdaterConfig config_;
    std::optional<base::Url> endpoint_;
    std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace updates
