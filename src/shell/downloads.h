// Downloads of the main window: written into a private folder, moved into the Downloads folder
// under a free name when they finish, then announced and revealed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/url.h"
#include "platform/shell.h"

struct App;

namespace shell {

// The file name for a download: the proposed destination's last component, else the URL's last
// path segment as written, else "download". A name that could lead out of the folder counts as
// empty; a name too long for a file is cut to fit.
std::string download_name(const std::optional<std::filesystem::path>& proposed,
                          const std::optional<base::Url>& url);

// The first free path in folder for name: the name itself, else "stem (n).ext" for n = 2..999,
// else the name's own (taken) path. A path that exists in any form, a dangling link included,
// is taken.
std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& name);

// Chooses the place of a requested download and remembers it, and has the engine write it into
// a private folder; false (the download is cancelled) only when no such folder can be made.
// Moves a finished download into place, then announces and reveals where it landed; one that
// cannot be placed is reported on standard error and in a notification. A failed download
// leaves nothing behind.
bool on_download(App& app, platform::Window& window, platform::DownloadEvent& event);

}  // namespace shell
