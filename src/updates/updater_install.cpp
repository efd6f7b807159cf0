// Installing an update: nothing here runs before the archive's signature has been proven. The
// archive is unpacked into a temporary folder on the installed folder's filesystem, so the
// replacement is a rename and never a copy.
#include "updates/updater_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "base/os_error.h"

namespace updates {
namespace {

namespace fs = std::filesystem;

// Folders unpacked read-only would keep their contents from being removed, so they are opened
// up first; links are never followed.
void remove_tree(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec) && it->is_directory(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(root, ec);
}

// Two folders made side by side on the installed folder's filesystem; removed when done unless
// the previous version had to be left in one of them.
struct TempFolders {
    fs::path unpack;
    fs::path aside;
    bool keep_aside = false;

    TempFolders() = default;
    TempFolders(const TempFolders&) = delete;
    TempFolders& operator=(const TempFolders&) = delete;
    ~TempFolders() {
        if (!unpack.empty()) remove_tree(unpack);
        if (!aside.empty() && !keep_aside) remove_tree(aside);
    }
};

std::optional<fs::path> make_temp_folder(const fs::path& in) {
    std::string name = (in / ".tovrane-update-XXXXXX").string();
    if (!mkdtemp(name.data())) return std::nullopt;
    return fs::path(name);
}

std::expected<void, std::string> make_temp_folders(const fs::path& install_folder,
                                                   TempFolders& out) {
    const fs::path parent = install_folder.parent_path();
    struct stat target;
    if (stat(parent.c_str(), &target) != 0) return std::unexpected(base::os_error_text(errno));
    std::vector<fs::path> candidates = {parent};
    std::error_code ec;
    if (auto tmp = fs::temp_directory_path(ec); !ec) candidates.push_back(tmp);
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
        candidates.emplace_back(cache);
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        candidates.push_back(fs::path(home) / ".cache");
    }
    for (const auto& candidate : candidates) {
        struct stat st;
        if (stat(candidate.c_str(), &st) != 0 || st.st_dev != target.st_dev) continue;
        auto unpack = make_temp_folder(candidate);
        if (!unpack) continue;
        out.unpack = *unpack;
        auto aside = make_temp_folder(candidate);
        if (!aside) {
            fs::remove_all(out.unpack, ec);
            out.unpack.clear();
            continue;
        }
        out.aside = *aside;
        return {};
    }
    return std::unexpected(std::string("temp directory is not on the same mount point as the app"));
}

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

bool may_change(const fs::path& install_folder) {
    return faccessat(AT_FDCWD, install_folder.parent_path().c_str(), W_OK, AT_EACCESS) == 0 &&
           faccessat(AT_FDCWD, install_folder.c_str(), W_OK, AT_EACCESS) == 0;
}

// Runs a command with nothing of ours open in it and waits for exactly that child.
std::expected<int, std::string> run_command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(base::os_error_text(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(base::os_error_text(errno));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The privileged replacement. The new files take the installed folder's owner, so an update
// run by one user does not leave a shared install writable by that user.
constexpr const char* kReplaceScript = R"(app=$1 new=$2 old=$3
chown -hR --reference="$app" -- "$new" || { rm -rf -- "$new"; exit 1; }
if command -v exch >/dev/null 2>&1 && exch -- "$new" "$app" 2>/dev/null; then
    rm -rf -- "$new"
    exit 0
fi
mv -T -- "$app" "$old" || { rm -rf -- "$new"; exit 1; }
if mv -T -- "$new" "$app"; then
    rm -rf -- "$old"
    exit 0
fi
rm -rf -- "$new"
mv -T -- "$old" "$app" || exit 2
exit 1
)";

std::string left_at_message(const fs::path& kept) {
    return fmt::format(
        "failed to install the update and to restore the previous app, which was left at {}",
        kept.string());
}

}  // namespace

FolderMoves FolderMoves::system() {
    return {
        .exchange =
            [](const fs::path& a, const fs::path& b) {
                return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0
                           ? 0
                           : errno;
            },
        .move =
            [](const fs::path& from, const fs::path& to) {
                return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
                               0
                           ? 0
                           : errno;
            },
    };
}

std::expected<fs::path, std::string> extract_archive(std::string_view archive,
                                                     const fs::path& into) {
    std::expected<std::string, std::string> result =
        std::unexpected(std::string("could not unpack the archive"));
    try {
        // A thread of its own, so changing the working folder touches no other thread.
        std::thread([&] {
            if (unshare(CLONE_FS) != 0 || chdir(into.c_str()) != 0) {
                result = std::unexpected(base::os_error_text(errno));
                return;
            }
            result = extract_here(archive);
        }).join();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!result) return std::unexpected(result.error());
    return into / *result;
}

std::expected<void, std::string> replace_folder(const fs::path& installed,
                                                const fs::path& replacement,
                                                const fs::path& aside_folder,
                                                const FolderMoves& moves) {
    if (moves.exchange(replacement, installed) == 0) return {};
    const fs::path old = aside_folder / installed.filename();
    if (int e = moves.move(installed, old); e != 0) return std::unexpected(base::os_error_text(e));
    const int failed = moves.move(replacement, installed);
    if (failed == 0) return {};
    if (moves.move(old, installed) == 0) return std::unexpected(base::os_error_text(failed));

    // The installed folder's place is empty: keep the previous version where it can be found.
    const fs::path name =
        installed.stem().string() + " (previous version)" + installed.extension().string();
    std::vector<fs::path> places = {installed.parent_path() / name};
    std::error_code ec;
    if (auto tmp = fs::temp_directory_path(ec); !ec) places.push_back(tmp / name);
    fs::path kept = old;
    for (const auto& place : places) {
        if (moves.move(old, place) == 0) {
            kept = place;
            break;
        }
    }
    return std::unexpected(left_at_message(kept));
}

std::vector<std::string> privileged_replace_command(const fs::path& installed,
                                                    const fs::path& replacement,
                                                    const fs::path& aside_folder) {
    return {"pkexec",
            "/bin/sh",
            "-c",
            kReplaceScript,
            "sh",
            installed.string(),
            replacement.string(),
            (aside_folder / installed.filename()).string()};
}

std::expected<void, std::string> install_archive(std::string_view archive,
                                                 const fs::path& install_folder) {
    TempFolders temp;
    if (auto made = make_temp_folders(install_folder, temp); !made) {
        return std::unexpected(made.error());
    }
    auto replacement = extract_archive(archive, temp.unpack);
    if (!replacement) return std::unexpected(replacement.error());

    const fs::path old = temp.aside / install_folder.filename();
    std::expected<void, std::string> replaced;
    if (may_change(install_folder)) {
        replaced = replace_folder(install_folder, *replacement, temp.aside);
    } else {
        auto status =
            run_command(privileged_replace_command(install_folder, *replacement, temp.aside));
        std::error_code ec;
        if (!status) {
            replaced = std::unexpected(status.error());
        } else if (*status != 0 && fs::exists(install_folder, ec)) {
            replaced = std::unexpected(std::string("Failed to move the new app into place"));
        } else if (*status != 0) {
            replaced = std::unexpected(left_at_message(old));
        }
    }
    if (!replaced) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(old, ec))) temp.keep_aside = true;
        return replaced;
    }
    // A fresh time tells file managers and launchers that the folder changed.
    utimensat(AT_FDCWD, install_folder.c_str(), nullptr, 0);
    return {};
}

}  // namespace updates
