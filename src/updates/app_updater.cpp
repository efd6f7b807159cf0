#include "updates/app_updater.h"

#include <fmt/format.h>

#include "app.h"
#include "updates/bundle.h"
#include "updates/helper_process.h"

namespace updates {

namespace {

// Release notes come from a feed of at most 4 MiB; escaped, they may grow a few times.
constexpr std::size_t kMaxAnswerBytes = std::size_t{32} << 20;

std::string compiled_in_pubkey(const nlohmann::json& plugins) {
    if (!plugins.is_object()) return {};
    auto updater = plugins.find("updater");
    if (updater == plugins.end() || !updater->is_object()) return {};
    auto key = updater->find("pubkey");
    if (key == updater->end() || !key->is_string()) return {};
    return key->get<std::string>();
}

// The helper's answer text, or why there is none.
std::expected<std::string, std::string> ask_helper(const std::filesystem::path& helper,
                                                   const HelperRequest& request,
                                                   std::chrono::milliseconds deadline) {
    const std::string text = encode_request(request);
    const std::string_view input[] = {text};
    auto run = run_process({helper.string()}, input, deadline, kMaxAnswerBytes);
    if (!run) return std::unexpected("the updater helper " + run.error().text);
    if (run->output.empty()) {
        return std::unexpected(
            fmt::format("the updater helper ended without an answer (status {})", run->status));
    }
    return std::move(run->output);
}

}  // namespace

CheckResult AppUpdater::check() const {
    HelperRequest request = request_;
    request.command = HelperCommand::check;
    auto answer = ask_helper(helper_, request, request.feed_timeout + grace_);
    if (!answer) return std::unexpected(answer.error());
    return parse_check_answer(*answer);
}

InstallResult AppUpdater::download_and_install(const AvailableUpdate& update) const {
    HelperRequest request = request_;
    request.command = HelperCommand::install;
    request.update = update;
    // The install has no use for the notes, which may be megabytes, more than a request holds.
    request.update->notes.reset();
    // The download has no time-out of its own, only its low-speed limit: the wait allows for the
    // longest one that keeps to it.
    auto answer = ask_helper(helper_, request, download_wait_ + request.install_time + grace_);
    if (!answer) return std::unexpected(answer.error());
    return parse_install_answer(*answer);
}

std::expected<AppUpdater, std::string> app_updater(App& app, const base::Url& endpoint,
                                                   const CheckTimings& timings) {
    // The shell's resource folder is the running program's folder.
    auto folder = app.shell.folder(platform::Folder::resource);
    if (!folder) return std::unexpected(std::string(kNotABundle));
    if (auto bundle = check_bundle(*folder); !bundle) return std::unexpected(bundle.error());
    HelperRequest request;
    request.pubkey = compiled_in_pubkey(app.context.config.plugins);
    request.current_version = app.context.package.version;
    request.endpoint = endpoint.href();
    request.feed_timeout = timings.feed_request_timeout;
    request.download = timings.download;
    request.install_time = timings.install_time;
    return AppUpdater(*folder / kHelperName, std::move(request), timings.download_wait,
                      timings.helper_grace);
}

}  // namespace updates
