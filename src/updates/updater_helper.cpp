/*
 * Turns one helper request into an updater and runs the requested command. The request's key,
 * version, download setting and install time fill the config, and the feed address is parsed and
 * handed to the builder with the feed timeout. A failure at any step returns an encoded error
 * instead of an answer.
 */
#include "updates/updater_helper.h"

#include "updates/updater.h"

namespace updates {
std::string answer_request(const HelperRequest& request) {
    UpdaterConfig config;
    config.pubkey = request.pubkey;
    config.current_version = request.current_version;
    config.download = request.download;
    config.privileged_deadline = request.install_time;
    UpdaterBuilder builder(std::move(config));
    auto endpoint = base::parse_url(request.endpoint);
    if (!endpoint) {
        return encode_error("invalid feed address: \"" + request.endpoint +
                            "\" is not a valid URL");
    }
    if (auto accepted = builder.endpoint(*endpoint); !accepted) {
        return encode_error(accepted.error());
    }
    builder.timeout(request.feed_timeout);
    auto updater = builder.build();
    if (!updater) return encode_error(updater.error());
    if (request.command == HelperCommand::check) return encode_answer(updater->check());
    // Any command other than check takes this path, which needs request.update to be set.
    return encode_answer(updater->download_and_install(*request.update));
}

}  // namespace updates
