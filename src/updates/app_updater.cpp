#include "updates/app_updater.h"

#include "app.h"

namespace updates {

namespace {

std::string compiled_in_pubkey(const nlohmann::json& plugins) {
    if (!plugins.is_object()) return {};
    auto updater = plugins.find("updater");
    if (updater == plugins.end() || !updater->is_object()) return {};
    auto key = updater->find("pubkey");
    if (key == updater->end() || !key->is_string()) return {};
    return key->get<std::string>();
}

}  // namespace

UpdaterBuilder updater_builder(App& app) {
    UpdaterConfig config;
    config.pubkey = compiled_in_pubkey(app.context.config.plugins);
    config.current_version = app.context.package.version;
    // The shell's resource folder is the running program's folder; without one the updater
    // asks the system itself.
    if (auto folder = app.shell.folder(platform::Folder::resource)) {
        config.executable_path = *folder / app.context.package.package_name;
    }
    return UpdaterBuilder(std::move(config));
}

}  // namespace updates
