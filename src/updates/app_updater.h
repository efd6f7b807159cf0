// The updater as this application runs it: the updater helper program of its bundle, asked over
// a pipe, with the compiled-in public key and version. The app itself loads none of the
// updater's libraries, and no wait on the helper outlasts its deadline.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "base/url.h"
#include "updates/helper_protocol.h"
#include "updates/update_checks.h"

struct App;

namespace updates {

class AppUpdater {
  public:
    // Gives no release when the feed has nothing newer for this platform.
    CheckResult check() const;
    InstallResult download_and_install(const AvailableUpdate& update) const;

  private:
    friend std::expected<AppUpdater, std::string> app_updater(App&, const base::Url&,
                                                              const CheckTimings&);
    AppUpdater(std::filesystem::path helper, HelperRequest request,
               std::chrono::milliseconds download_wait, std::chrono::milliseconds grace)
        : helper_(std::move(helper)),
          request_(std::move(request)),
          download_wait_(download_wait),
          grace_(grace) {}

    std::filesystem::path helper_;
    HelperRequest request_;  // what every request carries
    std::chrono::milliseconds download_wait_;
    std::chrono::milliseconds grace_;
};

// Refuses a copy of the program that is not installed as a bundle, before anything is asked.
std::expected<AppUpdater, std::string> app_updater(App& app, const base::Url& endpoint,
                                                   const CheckTimings& timings);

}  // namespace updates
