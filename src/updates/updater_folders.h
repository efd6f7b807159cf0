// Folder work for installs, done relative to open folders so that no step looks a path up twice:
// the privileged install runs as root beside folders that other users may be able to change.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace updates {

// An entry of an open folder: one name, never a path. `path` is the same place as text, for
// messages only.
struct Place {
    int dir = -1;
    std::string name;
    std::filesystem::path path;
};

// Opens a folder by path; an error is the system's text.
std::expected<base::UniqueFd, std::string> open_folder(const std::filesystem::path& path);
// Opens a folder entry that is a folder itself, never following a link.
std::expected<base::UniqueFd, std::string> open_folder_at(int dir, const std::string& name);

// Removes the entry and everything below it without following links; failures are ignored.
void remove_tree_at(int dir, const std::string& name);

// Every entry of the folder whose name starts with the prefix: the leftovers of an install that
// was interrupted.
void remove_named_at(int dir, std::string_view prefix);

// A new folder `<prefix><random>` owned by this process's user and open, made in `dir`.
struct MadeFolder {
    base::UniqueFd fd;
    Place place;
};
std::expected<MadeFolder, std::string> make_temp_folder_at(int dir,
                                                           const std::filesystem::path& dir_path,
                                                           std::string_view prefix);

// Gives the entry and everything below it to the owner and group, links themselves included.
std::expected<void, std::string> chown_tree_at(int dir, const std::string& name, uid_t owner,
                                               gid_t group);

}  // namespace updates
