#include "updates/updater_helper.h"

#include "updates/updater.h"

namespace updates {
namespace {

// An answer for the request's command.
std::string failed(HelperCommand command, std::string error) {
    if (command == HelperCommand::check) return encode_answer(CheckResult(std::unexpected(error)));
    return encode_answer(InstallResult(std::unexpected(error)));
}

}  // namespace

std::string answer_request(const HelperRequest& request) {
    UpdaterConfig config;
    config.pubkey = request.pubkey;
    config.current_version = request.current_version;
    config.download = request.download;
    config.privileged_deadline = request.install_time;
    UpdaterBuilder builder(std::move(config));
    auto endpoint = base::parse_url(request.endpoint);
    if (!endpoint) {
        return failed(request.command,
                      "invalid feed address: \"" + request.endpoint + "\" is not a valid URL");
    }
    if (auto accepted = builder.endpoint(*endpoint); !accepted) {
        return failed(request.command, accepted.error());
    }
    builder.timeout(request.feed_timeout);
    auto updater = builder.build();
    if (!updater) return failed(request.command, updater.error());
    if (request.command == HelperCommand::check) return encode_answer(updater->check());
    return encode_answer(updater->download_and_install(*request.update));
}

}  // namespace updates
