#include "shell/downloads.h"

#include <fmt/format.h>

#include "app.h"
#include "base/text.h"
#include "supervisor/state.h"

namespace shell {

namespace {

constexpr int LAST_NUMBER = 999;

// Only a single plain component may name the file, so the chosen path stays in its folder.
bool usable_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

bool taken(const std::filesystem::path& path) {
    std::error_code error;
    // lstat: a dangling link counts as taken, or the download would be written where it points.
    auto status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

std::filesystem::path download_folder(App& app) {
    if (auto downloads = app.shell.folder(platform::Folder::downloads)) return *downloads;
    if (auto temp = app.shell.folder(platform::Folder::temp)) return *temp;
    // Called from the main loop, so the system's answer is taken without its exception.
    std::error_code error;
    auto system = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : system;
}

}  // namespace

std::string download_name(const std::optional<std::filesystem::path>& proposed,
                          const std::optional<base::Url>& url) {
    if (proposed) {
        auto name = base::display_path(proposed->filename());
        if (usable_name(name)) return name;
    }
    if (url && !url->has_opaque_path && !url->path.empty()) {
        const auto& segment = url->path.back();
        if (usable_name(segment)) return segment;
    }
    return "download";
}

std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& name) {
    auto first = folder / name;
    if (!taken(first)) return first;

    auto dot = name.rfind('.');
    bool has_extension = dot != std::string::npos && dot != 0;
    auto stem = has_extension ? name.substr(0, dot) : name;
    auto extension = has_extension ? name.substr(dot) : std::string();
    for (int n = 2; n <= LAST_NUMBER; ++n) {
        auto candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
        if (!taken(candidate)) return candidate;
    }
    return first;
}

bool on_download(App& app, platform::Window&, platform::DownloadEvent& event) {
    auto& downloads = supervisor::app_state(app).downloads;
    if (event.kind == platform::DownloadEvent::Kind::requested) {
        auto name = download_name(event.destination, base::parse_url(event.url));
        auto chosen = free_download_path(download_folder(app), name);
        event.destination = chosen;
        downloads.with([&](auto& map) { map[event.url] = chosen; });
        return true;
    }

    auto remembered = downloads.with([&](auto& map) -> std::optional<std::filesystem::path> {
        auto found = map.find(event.url);
        if (found == map.end()) return std::nullopt;
        auto path = std::move(found->second);
        map.erase(found);
        return path;
    });
    if (!event.success || !remembered) return true;

    auto name = base::display_path(remembered->filename());
    (void)app.shell.notify("Downloaded", fmt::format("{} is in Downloads", name));
    std::error_code error;
    auto absolute = std::filesystem::canonical(*remembered, error);
    if (!error) (void)app.shell.reveal(absolute);
    return true;
}

}  // namespace shell
