/*
 * Implements both sides of the privileged install. The user's side encodes the update's version
 * and signature as a header line, runs the helper through pkexec with the header and the archive
 * on its standard input, and turns pkexec's exit status into a message when no answer comes back.
 * The root side reads that input under a size cap and a time limit, and splits the header from the
 * archive at the first newline. It refuses any version that is not newer than its own and proves
 * the signature with the version binding required. Only after that does it install.
 */
#include "updates/updater_privileged.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/files.h"
#include "updates/helper_process.h"
#include "updates/updater.h"
#include "updates/updater_install.h"
#include "updates/updater_signature.h"

namespace updates {
namespace {

// Bounds the header line, adds to the archive cap for the root side's input, and bounds the
// helper's answer that run_process collects.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

}  // namespace

std::expected<std::string, std::string> read_privileged_input(int fd,
                                                              std::chrono::milliseconds time) {
    // The limit is a single moment computed once, so `time` bounds the whole read and not each
    // chunk.
    auto input = base::read_to_end(fd, kMaxHeaderBytes + kMaxArchiveBytes,
                                   std::chrono::steady_clock::now() + time);
    if (input) return std::move(*input);
    switch (input.error()) {
        case base::ReadFailure::too_large:
            return std::unexpected(std::string(kInputTooLarge));
        case base::ReadFailure::timed_out:
            return std::unexpected(std::string(kInputTooLate));
        case base::ReadFailure::failed:
            // A plain read failure shares the message used for a malformed header.
            break;
    }
    return std::unexpected(std::string(kUnreadableInput));
}

InstallResult install_with_pkexec(std::string_view archive, const AvailableUpdate& update,
                                  const std::filesystem::path& program,
                                  std::chrono::milliseconds deadline) {
    const std::string header = encode_header({update.version, update.signature});
    const std::string_view input[] = {header, archive};
    auto not_moved = [](std::string_view reason) {
        return std::unexpected(fmt::format("{}: {}", kNotMovedIntoPlace, reason));
    };
    // pkexec is looked up on PATH, as a user would run it.
    auto run = run_process({"pkexec", program.string(), kPrivilegedFlag}, input, deadline,
                           kMaxHeaderBytes);
    if (!run && run.error().start_error == ENOENT) return not_moved("pkexec is not installed");
    if (!run) return not_moved("pkexec " + run.error().text);
    auto answer = parse_install_answer(run->output);
    // Any answer that parses, whether success or the helper's own error, is passed on unchanged.
    // Only an unreadable answer falls through to pkexec's statuses.
    if (answer || answer.error() != kUnreadableAnswer) return answer;
    // No answer: pkexec's own statuses say why it did not run the helper.
    switch (run->status) {
        case 126:
            return not_moved("the administrator's password prompt was dismissed");
        case 127:
            return not_moved(
                "pkexec did not authorise it (not authorised, or no authentication agent is "
                "running)");
        default:
            return std::unexpected(std::string(kNotMovedIntoPlace));
    }
}

InstallResult install_privileged(std::string_view input, const PrivilegedConfig& config) {
    auto folder = install_folder_of(config.program);
    if (!folder) return std::unexpected(folder.error());
    const std::size_t end = input.find('\n');
    // A header longer than the cap is refused even if a newline follows. For example, a first
    // newline at offset 70000 gives the unreadable-input error.
    if (end == std::string_view::npos || end > kMaxHeaderBytes) {
        return std::unexpected(std::string(kUnreadableInput));
    }
    auto header = parse_header(input.substr(0, end));
    if (!header) return std::unexpected(header.error());
    // The archive is everything after the first newline, so it may contain newlines of its own.
    const std::string_view archive = input.substr(end + 1);

    auto version = base::parse_version(base::without_v(header->version));
    if (!version) return std::unexpected(version.error());
    // An equal version is refused as well: an update claiming 1.2.0 over an installed 1.2.0
    // changes nothing.
    if (!(*version > config.version)) {
        return std::unexpected(fmt::format(
            "version {} is not newer than the installed version {}; nothing was changed",
            version->to_string(), config.version.to_string()));
    }
    // Without the version in the signed comment, the version above would be only the caller's
    // word, and any older release could be installed under a newer number.
    if (auto proven = verify_signature(archive, header->signature, config.pubkey, header->version,
                                       VersionBinding::required);
        !proven) {
        // Passes on the verifier's own message: a bad key, a bad signature, a version mismatch or
        // a missing version field.
        return proven;
    }
    return install_archive(archive, *folder, InstallMode::privileged);
}

}  // namespace updates
