// Installing an update: nothing here runs before the archive's signature has been proven. The
// archive is unpacked into a temporary folder on the installed folder's filesystem, so the
// replacement is a rename and never a copy. Every step works relative to open folders.
#include "updates/updater_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/os_error.h"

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
    ~TempFolders() {
        if (unpack) remove_tree_at(unpack->place.dir, unpack->place.name);
        if (aside && !keep_aside) remove_tree_at(aside->place.dir, aside->place.name);
    }

    std::expected<void, std::string> make() {
        for (const auto& [fd, path] : candidates) {
            auto first = make_temp_folder_at(fd.get(), path, kTempPrefix);
            if (!first) continue;
            auto second = make_temp_folder_at(fd.get(), path, kTempPrefix);
            if (!second) {
                remove_tree_at(first->place.dir, first->place.name);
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

// Tar names may start with "./"; the first remaining component is the top-level folder.
std::string normalise(std::string_view name) {
    while (name.starts_with("./")) {
        name.remove_prefix(2);
        while (name.starts_with('/')) name.remove_prefix(1);
    }
    if (name == ".") return {};
    while (name.ends_with('/')) name.remove_suffix(1);
    return std::string(name);
}

std::string archive_message(struct archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string(fallback);
}

// Runs with the unpack folder as this thread's working folder, so the entries' own relative
// names are what libarchive checks.
std::expected<std::string, std::string> extract_here(std::string_view data) {
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                         archive_read_free);
    std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_disk_new(),
                                                                          archive_write_free);
    struct archive* r = reader.get();
    struct archive* w = writer.get();
    archive_read_support_filter_gzip(r);
    archive_read_support_format_tar(r);
    archive_write_disk_set_options(
        w, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
               ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    if (archive_read_open_memory(r, data.data(), data.size()) != ARCHIVE_OK) {
        return std::unexpected(archive_message(r, "could not read the archive"));
    }

    std::set<std::string> files;  // regular files written so far: the only hard-link targets
    std::set<std::string> top;
    struct archive_entry* entry = nullptr;
    while (true) {
        int rc = archive_read_next_header(r, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return std::unexpected(archive_message(r, "damaged archive"));
        const char* raw_name = archive_entry_pathname(entry);
        if (!raw_name) return std::unexpected(std::string("an archive entry has no name"));
        const std::string name = normalise(raw_name);
        if (name.empty()) continue;  // the archive's own "./"
        const auto type = archive_entry_filetype(entry);
        if (const char* link = archive_entry_hardlink(entry)) {
            if (!files.contains(normalise(link))) {
                return std::unexpected(
                    fmt::format("the archive holds a hard link to a file outside it: {} -> {}",
                                raw_name, link));
            }
        } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return std::unexpected(fmt::format(
                "the archive holds an entry that is not a file, folder or link: {}", raw_name));
        }
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(w, entry) < ARCHIVE_WARN) {
            return std::unexpected(fmt::format("{}: {}", raw_name, archive_message(w, "refused")));
        }
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            while ((rc = archive_read_data_block(r, &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(w, block, size, offset) < ARCHIVE_WARN) {
                    return std::unexpected(archive_message(w, "could not write a file"));
                }
            }
            if (rc != ARCHIVE_EOF) return std::unexpected(archive_message(r, "damaged archive"));
        }
        if (archive_write_finish_entry(w) < ARCHIVE_WARN) {
            return std::unexpected(archive_message(w, "could not write a file"));
        }
        if (type == AE_IFREG && !archive_entry_hardlink(entry)) files.insert(name);
        top.insert(name.substr(0, name.find('/')));
    }
    if (archive_write_close(w) < ARCHIVE_WARN) {
        return std::unexpected(archive_message(w, "could not finish unpacking"));
    }
    struct stat st;
    if (top.size() != 1 || lstat(top.begin()->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(
            std::string("the archive does not hold exactly one top-level folder"));
    }
    return *top.begin();
}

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

std::expected<std::string, std::string> extract_archive(std::string_view archive, int into) {
    std::expected<std::string, std::string> result =
        std::unexpected(std::string("could not unpack the archive"));
    try {
        // A thread of its own, so changing the working folder touches no other thread.
        std::thread([&] {
            if (unshare(CLONE_FS) != 0 || fchdir(into) != 0) {
                result = std::unexpected(base::os_error_text(errno));
                return;
            }
            result = extract_here(archive);
        }).join();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return result;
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
    remove_named_at(parent->get(), kTempPrefix);
    struct stat installed;
    if (fstatat(parent->get(), name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(base::last_os_error());
    }
    if (!S_ISDIR(installed.st_mode)) return std::unexpected(base::os_error_text(ENOTDIR));
    const int parent_fd = parent->get();

    TempFolders temp;
    temp.candidates = temp_candidates(std::move(*parent), install_folder.parent_path(), mode);
    if (auto made = temp.make(); !made) return made;
    auto top = extract_archive(archive, temp.unpack->fd.get());
    if (!top) return std::unexpected(top.error());
    if (mode == InstallMode::privileged) {
        if (auto owned =
                chown_tree_at(temp.unpack->fd.get(), *top, installed.st_uid, installed.st_gid);
            !owned) {
            return owned;
        }
    }

    const Place replacement{temp.unpack->fd.get(), *top, temp.unpack->place.path / *top};
    const Place aside{temp.aside->fd.get(), name, temp.aside->place.path / name};
    auto replaced = replace_folder({parent_fd, name, install_folder}, replacement, aside);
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
    utimensat(parent_fd, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return {};
}

}  // namespace updates
