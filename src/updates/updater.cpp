// The updater's operations in the order the update check calls them: configure, build, check,
// then download and install.
#include "updates/updater.h"

#include <fmt/format.h>

#include "base/os_error.h"
#include "updates/bundle.h"
#include "updates/updater_feed.h"
#include "updates/updater_http.h"
#include "updates/updater_install.h"
#include "updates/updater_privileged.h"
#include "updates/updater_signature.h"

namespace updates {

// The name is chosen at compile time. A build for any architecture not listed fails to compile
// instead of asking the feed under a wrong name.
std::string UpdaterConfig::build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
#error "no update feed name for this architecture"
#endif
}

std::expected<void, std::string> UpdaterBuilder::endpoint(const base::Url& url) {
    // Only the scheme is checked. A valid URL replaces any endpoint set earlier.
    if (url.scheme != "https") {
        return std::unexpected(std::string(
            "The configured updater endpoint must use a secure protocol like `https`."));
    }
    endpoint_ = url;
    return {};
}

std::expected<std::filesystem::path, std::string> own_program_path() {
    std::error_code ec;
    // On Linux, /proc/self/exe is a symlink to the running executable. A failure to read it
    // becomes the text of the OS error.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(base::os_error_text(ec.value()));
    return exe;
}

std::expected<std::filesystem::path, std::string> install_folder_of(
    const std::filesystem::path& program) {
    // A bundle-style layout replaces the bundle; otherwise the program's own folder is the
    // install. Never the root folder: a replacement needs a parent to rename within.
    std::filesystem::path folder = program.parent_path();
    // A program at .../X.app/Contents/MacOS/prog gives .../X.app. The match is on that text
    // anywhere in the folder's path.
    if (folder.string().find("Contents/MacOS") != std::string::npos) {
        folder = folder.parent_path().parent_path();
    }
    std::error_code ec;
    // has_relative_path is false for "/", so a program at "/prog", whose folder is "/", is
    // refused. An is_directory error reported through ec counts as not a directory.
    if (folder.empty() || !folder.has_relative_path() ||
        !std::filesystem::is_directory(folder, ec)) {
        return std::unexpected(std::string("Failed to determine updater package extract path."));
    }
    // Even a suitable folder is refused unless check_bundle accepts it, and its error text is
    // passed on.
    if (auto bundle = check_bundle(folder); !bundle) return std::unexpected(bundle.error());
    return folder;
}

std::expected<Updater, std::string> UpdaterBuilder::build() const {
    // A missing endpoint is reported before any lookup on disk.
    if (!endpoint_) return std::unexpected(std::string("Updater does not have any endpoints set."));
    // A configured executable_path is used in place of /proc/self/exe.
    auto program = config_.executable_path ? std::expected<std::filesystem::path, std::string>(
                                                 *config_.executable_path)
                                           : own_program_path();
    if (!program) return std::unexpected(program.error());
    auto folder = install_folder_of(*program);
    if (!folder) return std::unexpected(folder.error());
    return Updater(config_, *endpoint_, timeout_, *program, std::move(*folder));
}

Updater::Updater(UpdaterConfig config, base::Url endpoint,
                 std::optional<std::chrono::milliseconds> timeout, std::filesystem::path program,
                 std::filesystem::path install_folder)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      timeout_(timeout),
      program_(std::move(program)),
      install_folder_(std::move(install_folder)) {}

std::expected<std::optional<AvailableUpdate>, std::string> Updater::check() const {
    // The feed address carries this build's version, target, arch and bundle type. An error in
    // building it is returned as it stands.
    auto url = feed_url(endpoint_, {.current_version = config_.current_version.to_string(),
                                    .target = config_.target,
                                    .arch = config_.arch,
                                    .bundle_type = config_.bundle_type});
    if (!url) return std::unexpected(url.error());
    // The feed body is limited to max_feed_bytes, which is 4 MiB by default. Without a timeout set
    // through the builder, 0 is passed.
    auto response = http_get({.url = url->href(),
                              .accept = "application/json",
                              .timeout = timeout_.value_or(std::chrono::milliseconds{0}),
                              .max_body = config_.max_feed_bytes});
    if (!response) return std::unexpected(response.error());
    // 204 means no release. Any other status outside 2xx is an error, and a 2xx body must parse as
    // a feed.
    if (response->status == 204) return std::nullopt;
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
    }
    auto feed = parse_feed(response->body);
    if (!feed) return std::unexpected(feed.error());
    // The platform names are passed most specific first. With the defaults on x86_64 they are
    // "linux-x86_64-app", then "linux-x86_64".
    const std::string base_name = config_.target + "-" + config_.arch;
    return choose_release(*feed, config_.current_version,
                          {base_name + "-" + config_.bundle_type, base_name});
}

std::expected<void, std::string> Updater::download_and_install(
    const AvailableUpdate& update) const {
    // No total timeout is given, only the low-speed limits. The body is limited to
    // max_archive_bytes and held in memory for the signature check.
    auto response = http_get({.url = update.url.href(),
                              .accept = "application/octet-stream",
                              .max_body = config_.max_archive_bytes,
                              .low_speed_bytes = config_.download.low_speed_bytes,
                              .low_speed_time = config_.download.low_speed_time});
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(fmt::format("`Download request failed with status: {}`",
                                           status_text(response->status)));
    }
    // The signature is checked on the downloaded bytes, against the configured key and the feed's
    // version, before anything on disk is touched.
    if (auto verified =
            verify_signature(response->body, update.signature, config_.pubkey, update.version);
        !verified) {
        return std::unexpected(verified.error());
    }
    // A folder this user may change is replaced in this process. Otherwise the verified bytes go
    // to the pkexec install with the privileged deadline.
    if (may_change(install_folder_)) return install_archive(response->body, install_folder_);
    return install_with_pkexec(response->body, update, program_, config_.privileged_deadline);
}

}  // namespace updates
