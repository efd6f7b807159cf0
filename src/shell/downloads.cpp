#include "shell/downloads.h"

#include <fmt/format.h>

#include "app.h"
#include "base/files.h"
#include "base/text.h"
#include "shell/download_files.h"
#include "supervisor/state.h"

namespace shell {

namespace {

// Names the private folders a download is written into; a finished download's file is taken
// only from such a folder.
constexpr std::string_view STAGING_PREFIX = "download-";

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

std::filesystem::path temporary_folder(App& app) {
    if (auto temp = app.shell.folder(platform::Folder::temp)) return *temp;
    // Called from the main loop, so the system's answer is taken without its exception.
    std::error_code error;
    auto system = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : system;
}

// The user's Downloads folder, made when it is missing; the temporary folder only when even
// that fails.
std::filesystem::path download_folder(App& app) {
    if (auto downloads = app.shell.folder(platform::Folder::downloads);
        downloads && base::create_dir_all(*downloads)) {
        return *downloads;
    }
    return temporary_folder(app);
}

// The engine writes into a fresh folder of the app's own, not beside the user's files, where a
// link planted at the file's name or at the engine's own temporary name would be followed.
std::optional<std::filesystem::path> staging_folder(App& app) {
    const std::string prefix(STAGING_PREFIX);
    if (auto cache = app.shell.folder(platform::Folder::cache)) {
        if (auto made = make_staging_folder(*cache / "downloads", prefix)) return made;
    }
    return make_staging_folder(temporary_folder(app), prefix);
}

bool is_staged(const std::filesystem::path& path) {
    return path.has_parent_path() &&
           path.parent_path().filename().string().starts_with(STAGING_PREFIX);
}

void discard_staging(const std::filesystem::path& staged) {
    std::error_code error;
    std::filesystem::remove_all(staged.parent_path(), error);
}

// Moves the file into place, then announces and reveals where it landed; the private folder
// goes last. Copying across file systems may take long, so this runs off the main thread.
void deliver(App& app, std::filesystem::path staged, std::filesystem::path folder, bool announce) {
    app.workers.start([&app, staged = std::move(staged), folder = std::move(folder), announce] {
        const auto name = base::display_path(staged.filename());
        auto placed = place_download(staged, folder, name);
        // The folder went away meanwhile: it is made again, or the file goes where a new
        // download would, rather than being lost.
        if (!placed) placed = place_download(staged, download_folder(app), name);
        if (!placed) {
            // Every name taken, a full disk: the user's files stay as they are, and the
            // download is dropped, but not without a word.
            fmt::print(stderr, "couldn't save the download {}: {}\n", base::one_line(name),
                       placed.error());
            (void)app.shell.notify(
                "Download failed",
                fmt::format("{} couldn't be saved in Downloads: {}", name, placed.error()));
        } else if (announce) {
            (void)app.shell.notify(
                "Downloaded",
                fmt::format("{} is in Downloads", base::display_path(placed->filename())));
            std::error_code error;
            auto absolute = std::filesystem::canonical(*placed, error);
            if (!error) (void)app.shell.reveal(absolute);
        }
        discard_staging(staged);
    });
}

}  // namespace

std::string download_name(const std::optional<std::filesystem::path>& proposed,
                          const std::optional<base::Url>& url) {
    if (proposed) {
        auto name = base::display_path(proposed->filename());
        if (usable_name(name)) return fitted_name(name);
    }
    if (url && !url->has_opaque_path && !url->path.empty()) {
        const auto& segment = url->path.back();
        if (usable_name(segment)) return fitted_name(segment);
    }
    return "download";
}

std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& name) {
    for (int n = 1; n <= LAST_DOWNLOAD_NUMBER; ++n) {
        auto candidate = folder / numbered_name(name, n);
        if (!taken(candidate)) return candidate;
    }
    return folder / name;
}

bool on_download(App& app, platform::Window&, platform::DownloadEvent& event) {
    auto& downloads = supervisor::app_state(app).downloads;
    if (event.kind == platform::DownloadEvent::Kind::requested) {
        auto name = download_name(event.destination, base::parse_url(event.url));
        auto chosen = free_download_path(download_folder(app), name);
        auto staging = staging_folder(app);
        // Without a private folder the download would have to be written among the user's
        // files, through whatever is planted there: it does not go ahead.
        if (!staging) return false;
        event.destination = *staging / name;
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
    // The engine reports the file where it wrote it, in the download's private folder.
    const auto& staged = event.destination;
    if (!staged || !is_staged(*staged)) return true;
    if (!event.success) {
        discard_staging(*staged);
        return true;
    }
    auto folder = remembered ? remembered->parent_path() : download_folder(app);
    deliver(app, *staged, std::move(folder), remembered.has_value());
    return true;
}

}  // namespace shell
