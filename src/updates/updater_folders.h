// Folder work for installs, done relative to open folders so that no step looks a path up twice:
// the privileged install runs as root beside folders that other users may be able to change. No
// walk below a folder ever crosses into another mount, nor follows a link.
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
// Opens a folder entry that is a folder itself on the same mount, never following a link.
std::expected<base::UniqueFd, std::string> open_folder_at(int dir, const std::string& name);

// Removes the entry and everything below it without following links or entering another mount;
// gives the first failure, having removed what it could.
std::expected<void, std::string> remove_tree_at(int dir, const std::string& name);

// Removes every entry of the folder whose name starts with the prefix: the leftovers of an install
// that was interrupted. Gives the first failure, having tried them all.
std::expected<void, std::string> remove_named_at(int dir, std::string_view prefix);

// A new folder `<prefix><random>` owned by this process's user and open, made in `dir`.
struct MadeFolder {
    base::UniqueFd fd;
    Place place;
};
std::expected<MadeFolder, std::string> make_temp_folder_at(int dir,
                                                           const std::filesystem::path& dir_path,
                                                           std::string_view prefix);

// The mode a bundle's entry gets, whatever the archive said: folders 0755; files 0755 when their
// owner may run them, else 0644. Nothing is ever writable by group or others.
mode_t bundle_mode(mode_t mode);

struct Owner {
    uid_t uid;
    gid_t gid;
};

// Readies an unpacked tree for the swap: gives the entry and everything below it the owner (when
// given; links themselves included) and bundle_mode, and flushes every file and folder to disk,
// each folder after what it holds, so that the swap never puts a half-written tree in place.
std::expected<void, std::string> settle_tree_at(int dir, const std::string& name,
                                                const std::optional<Owner>& owner);

}  // namespace updates
