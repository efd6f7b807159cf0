// Installing an update: nothing here runs before the archive's signature has been proven. The
// archive is unpacked into a temporary folder on the installed folder's filesystem, so the
// replacement is a rename and never a copy. Every step works relative to open folders.
#include "updates/updater_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/os_error.h"
#include "updates/updater_archive.h"

namespace updates {
namespace {

namespace fs = std::filesystem;

// The places a temporary folder may go: the installed folder's parent first and, for a user's
// own install, the temporary and cache folders when they lie on the same filesystem.
std::vector<std::pair<base::UniqueFd, fs::path>> temp_candidates(base::UniqueFd parent,
                                                                 const fs::path& parent_path,
                                                                 InstallMode mode) {
    std::vector<std::pair<base::UniqueFd, fs::path>> out;
    struct stat target;
    const bool known = ::fstat(parent.get(), &target) == 0;
    out.emplace_back(std::move(parent), parent_path);
    if (mode != InstallMode::user || !known) return out;
    std::vector<fs::path> others;
    std::error_code ec;
    if (auto tmp = fs::temp_directory_path(ec); !ec) others.push_back(tmp);
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
        others.emplace_back(cache);
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        others.push_back(fs::path(home) / ".cache");
    }
    for (const auto& path : others) {
        auto fd = open_folder(path);
        struct stat st;
        if (fd && ::fstat(fd->get(), &st) == 0 && st.st_dev == target.st_dev) {
            out.emplace_back(std::move(*fd), path);
        }
    }
    return out;
}

// Two temporary folders side by side; removed when done unless the previous version had to be
// left in one of them. Declared after the folders they lie in, so they go first.
struct TempFolders {
    std::vector<std::pair<base::UniqueFd, fs::path>> candidates;
    std::optional<MadeFolder> unpack;
    std::optional<MadeFolder> aside;
    bool keep_aside = false;

    TempFolders() = default;
    TempFolders(const TempFolders&) = delete;
    TempFolders& operator=(const TempFolders&) = delete;
    ~TempFolders() { (void)remove(); }

    // Removes what is left to remove; gives the first failure.
    std::expected<void, std::string> remove() {
        std::expected<void, std::string> result;
        if (unpack) {
            result = remove_tree_at(unpack->place.dir, unpack->place.name);
            unpack.reset();
        }
        if (aside && !keep_aside) {
            if (auto removed = remove_tree_at(aside->place.dir, aside->place.name); result) {
                result = removed;
            }
        }
        aside.reset();
        return result;
    }

    std::expected<void, std::string> make() {
        for (const auto& [fd, path] : candidates) {
            auto first = make_temp_folder_at(fd.get(), path, kTempPrefix);
            if (!first) continue;
            auto second = make_temp_folder_at(fd.get(), path, kTempPrefix);
            if (!second) {
                (void)remove_tree_at(first->place.dir, first->place.name);
                continue;
            }
            unpack = std::move(*first);
            aside = std::move(*second);
            return {};
        }
        return std::unexpected(
            std::string("temp directory is not on the same mount point as the app"));
    }
};

// The message of an install whose previous folder could not be put back.
constexpr std::string_view kNotRestored =
    "failed to install the update and to restore the previous app";

std::string left_at_message(const fs::path& kept) {
    return fmt::format("{}, which was left at {}", kNotRestored, kept.string());
}

}  // namespace

bool may_change(const fs::path& install_folder) {
    return faccessat(AT_FDCWD, install_folder.parent_path().c_str(), W_OK, AT_EACCESS) == 0 &&
           faccessat(AT_FDCWD, install_folder.c_str(), W_OK, AT_EACCESS) == 0;
}

FolderMoves FolderMoves::system() {
    return {
        .exchange =
            [](const Place& a, const Place& b) {
                return renameat2(a.dir, a.name.c_str(), b.dir, b.name.c_str(), RENAME_EXCHANGE) == 0
                           ? 0
                           : errno;
            },
        .move =
            [](const Place& from, const Place& to) {
                return renameat2(from.dir, from.name.c_str(), to.dir, to.name.c_str(),
                                 RENAME_NOREPLACE) == 0
                           ? 0
                           : errno;
            },
    };
}

std::expected<void, std::string> replace_folder(const Place& installed, const Place& replacement,
                                                const Place& aside, const FolderMoves& moves) {
    if (moves.exchange(replacement, installed) == 0) return {};
    if (int e = moves.move(installed, aside); e != 0) {
        return std::unexpected(base::os_error_text(e));
    }
    const int failed = moves.move(replacement, installed);
    if (failed == 0) return {};
    if (moves.move(aside, installed) == 0) return std::unexpected(base::os_error_text(failed));

    // The installed folder's place is empty: keep the previous version where it can be found.
    const fs::path name = fs::path(installed.name).stem().string() + " (previous version)" +
                          fs::path(installed.name).extension().string();
    std::vector<Place> places = {{installed.dir, name, installed.path.parent_path() / name}};
    std::error_code ec;
    std::optional<base::UniqueFd> tmp;
    if (auto tmp_path = fs::temp_directory_path(ec); !ec) {
        if (auto fd = open_folder(tmp_path)) {
            tmp = std::move(*fd);
            places.push_back({tmp->get(), name, tmp_path / name});
        }
    }
    fs::path kept = aside.path;
    for (const auto& place : places) {
        if (moves.move(aside, place) == 0) {
            kept = place.path;
            break;
        }
    }
    return std::unexpected(left_at_message(kept));
}

namespace {

// Unpacks into the temporary folder, readies the new tree and swaps it in. The installed folder
// is untouched unless the swap succeeds, or the error says where its previous version was left.
std::expected<void, std::string> unpack_and_replace(std::string_view archive,
                                                    const Place& installed, InstallMode mode,
                                                    const std::optional<Owner>& owner,
                                                    TempFolders& temp) {
    auto top = extract_archive(archive, temp.unpack->fd.get());
    if (!top) return std::unexpected(top.error());
    if (auto settled = settle_tree_at(temp.unpack->fd.get(), *top, owner); !settled) {
        return settled;
    }
    const Place replacement{temp.unpack->fd.get(), *top, temp.unpack->place.path / *top};
    const Place aside{temp.aside->fd.get(), installed.name,
                      temp.aside->place.path / installed.name};
    auto replaced = replace_folder(installed, replacement, aside);
    if (!replaced) {
        struct stat st;
        if (fstatat(aside.dir, aside.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            temp.keep_aside = true;
        }
        // As root, a move that failed with the installed folder still in place has the
        // privileged path's own message.
        if (mode == InstallMode::privileged && !replaced.error().starts_with(kNotRestored)) {
            return std::unexpected(std::string(kNotMovedIntoPlace));
        }
        return replaced;
    }
    // A fresh time tells file managers and launchers that the folder changed.
    utimensat(installed.dir, installed.name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return {};
}

}  // namespace

std::expected<void, std::string> install_archive(std::string_view archive,
                                                 const fs::path& install_folder, InstallMode mode) {
    const std::string name = install_folder.filename().string();
    auto parent = open_folder(install_folder.parent_path());
    if (!parent) return std::unexpected(parent.error());
    // One install at a time in this folder; that also makes the leftovers of an interrupted
    // one safe to remove.
    if (flock(parent->get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(std::string("another update of this app is being installed"));
    }
    // A leftover that cannot go (a mount point in it, say) must not stop every later update.
    (void)remove_named_at(parent->get(), kTempPrefix);
    struct stat installed;
    if (fstatat(parent->get(), name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(base::last_os_error());
    }
    if (!S_ISDIR(installed.st_mode)) return std::unexpected(base::os_error_text(ENOTDIR));
    const Place place{parent->get(), name, install_folder};

    TempFolders temp;
    temp.candidates = temp_candidates(std::move(*parent), install_folder.parent_path(), mode);
    if (auto made = temp.make(); !made) return made;
    const std::optional<Owner> owner =
        mode == InstallMode::privileged ? std::optional<Owner>({installed.st_uid, installed.st_gid})
                                        : std::nullopt;
    auto result = unpack_and_replace(archive, place, mode, owner, temp);
    // After a swap, what cannot be removed of the previous version is a leftover for the next
    // install; after a failure, the error says what was left.
    auto removed = temp.remove();
    if (!result && !removed) {
        return std::unexpected(fmt::format("{}; and what was unpacked could not be removed: {}",
                                           result.error(), removed.error()));
    }
    return result;
}

}  // namespace updates
