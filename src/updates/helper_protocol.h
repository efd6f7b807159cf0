// What the app and its updater helper say to each other: one JSON object each way over a pipe.
// Both sides read the other's text strictly (exact keys and types, no repeats) and never run it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "base/url.h"

namespace updates {

using namespace std::chrono_literals;

// A release newer than the running one, as the feed describes it.
struct AvailableUpdate {
    std::string version;  // canonical semantic-version text, without a leading "v"
    std::optional<std::string> notes;
    base::Url url;          // the archive
    std::string signature;  // base64 of the minisign signature file
};

// The largest archive the updater takes.
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{1} << 30;

// A download slower than low_speed_bytes a second for low_speed_time is given up, so a host that
// drips bytes cannot hold an install for ever; one that keeps moving, however slowly, is never
// cut short. Both must be above zero.
struct DownloadLimits {
    std::uint64_t low_speed_bytes = 1024;
    std::chrono::milliseconds low_speed_time = 30s;
};

// The longest a download within the limits can last: the largest archive at the lowest speed,
// and an hour besides for its connections and redirects. Only a wait on the helper that
// downloads needs it.
constexpr std::chrono::milliseconds longest_download(const DownloadLimits& limits) {
    return std::chrono::seconds(kMaxArchiveBytes / limits.low_speed_bytes) + limits.low_speed_time +
           std::chrono::hours(1);
}

enum class HelperCommand { check, install };

struct HelperRequest {
    HelperCommand command = HelperCommand::check;
    std::string pubkey;  // base64 of the minisign public-key file
    base::Version current_version;
    // The feed address, refused by the helper unless https, and its request's time-out.
    std::string endpoint;
    std::chrono::milliseconds feed_timeout{};
    // install: the release the check found, the download's limits, and the time the install
    // may take after the download, a password prompt included.
    std::optional<AvailableUpdate> update;
    DownloadLimits download;
    std::chrono::milliseconds install_time = 10min;
};

std::string encode_request(const HelperRequest& request);
std::expected<HelperRequest, std::string> parse_request(std::string_view text);

using CheckResult = std::expected<std::optional<AvailableUpdate>, std::string>;
using InstallResult = std::expected<void, std::string>;

// The answer to either command when it fails.
std::string encode_error(const std::string& error);
std::string encode_answer(const CheckResult& result);
std::string encode_answer(const InstallResult& result);
// An answer that cannot be read is an error of its own.
CheckResult parse_check_answer(std::string_view text);
InstallResult parse_install_answer(std::string_view text);

inline constexpr char kUnreadableAnswer[] = "the updater helper's answer could not be read";
inline constexpr char kUnreadableInput[] = "the privileged install's input could not be read";

// The privileged install reads this header as one line, then the archive up to the end.
struct ArchiveHeader {
    std::string version;    // the feed's version, which the signature must name
    std::string signature;  // base64 of the minisign signature file
};

std::string encode_header(const ArchiveHeader& header);  // ends with "\n"
std::expected<ArchiveHeader, std::string> parse_header(std::string_view line);

}  // namespace updates
