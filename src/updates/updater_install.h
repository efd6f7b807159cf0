// Installing a proven archive: unpack it beside the installed folder, then put the new folder in
// the installed one's place, atomically where the filesystem allows.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "updates/updater_folders.h"

namespace updates {

// Temporary folders of an install start with this; those of an interrupted install are removed
// by the next one.
inline constexpr std::string_view kTempPrefix = ".tovrane-update-";

enum class InstallMode {
    user,  // the installed folder is this user's to change
    // Run as root for a user: temporary folders only beside the installed folder, and the new
    // files take the installed folder's owner and group.
    privileged,
};

std::expected<void, std::string> install_archive(std::string_view archive,
                                                 const std::filesystem::path& install_folder,
                                                 InstallMode mode = InstallMode::user);

// Whether this process may replace the folder itself (without administrator rights).
bool may_change(const std::filesystem::path& install_folder);

// The privileged install's message for a move that failed with the installed folder in place.
inline constexpr char kNotMovedIntoPlace[] = "Failed to move the new app into place";

// The renames a replacement is made of; each gives 0 or an errno value. Tests replace them to
// make one step fail.
struct FolderMoves {
    std::function<int(const Place&, const Place&)> exchange;
    std::function<int(const Place&, const Place&)> move;
    static FolderMoves system();
};

// Puts `replacement` in place of `installed`: one exchanging rename, or else `installed` moved
// to `aside`, `replacement` moved in, and the old folder moved back when that fails. The previous
// folder ends up at `aside` or in `replacement`'s place (or, when it cannot be put back, in a
// place the error names).
std::expected<void, std::string> replace_folder(const Place& installed, const Place& replacement,
                                                const Place& aside,
                                                const FolderMoves& moves = FolderMoves::system());

}  // namespace updates
