#include "updates/updater_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/os_error.h"

namespace updates {
namespace {

// The names in a folder, read through a second descriptor so the caller's stays usable.
std::vector<std::string> entries(int dir) {
    std::vector<std::string> names;
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

}  // namespace

std::expected<base::UniqueFd, std::string> open_folder(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::last_os_error());
    return base::UniqueFd(fd);
}

std::expected<base::UniqueFd, std::string> open_folder_at(int dir, const std::string& name) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::last_os_error());
    return base::UniqueFd(fd);
}

void remove_tree_at(int dir, const std::string& name) {
    auto folder = open_folder_at(dir, name);
    if (!folder) {
        ::unlinkat(dir, name.c_str(), 0);  // a file or a link: the link itself goes
        return;
    }
    // Folders unpacked read-only would keep their entries.
    ::fchmod(folder->get(), 0700);
    for (const auto& entry : entries(folder->get())) remove_tree_at(folder->get(), entry);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

void remove_named_at(int dir, std::string_view prefix) {
    for (const auto& entry : entries(dir)) {
        if (entry.starts_with(prefix)) remove_tree_at(dir, entry);
    }
}

std::expected<MadeFolder, std::string> make_temp_folder_at(int dir,
                                                           const std::filesystem::path& dir_path,
                                                           std::string_view prefix) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return std::unexpected(base::last_os_error());
        }
        std::string name(prefix);
        for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
        if (::mkdirat(dir, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(base::last_os_error());
        }
        // Opened without following a link and checked to be ours, in case the folder was
        // swapped between its making and its opening.
        auto fd = open_folder_at(dir, name);
        struct stat st;
        if (!fd || ::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid()) {
            return std::unexpected(std::string("a temporary folder was changed while it was made"));
        }
        return MadeFolder{std::move(*fd), Place{dir, name, dir_path / name}};
    }
    return std::unexpected(base::os_error_text(EEXIST));
}

std::expected<void, std::string> chown_tree_at(int dir, const std::string& name, uid_t owner,
                                               gid_t group) {
    if (::fchownat(dir, name.c_str(), owner, group, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(base::last_os_error());
    }
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(base::last_os_error());
    }
    if (!S_ISDIR(st.st_mode)) return {};
    auto folder = open_folder_at(dir, name);
    if (!folder) return std::unexpected(folder.error());
    for (const auto& entry : entries(folder->get())) {
        if (auto done = chown_tree_at(folder->get(), entry, owner, group); !done) return done;
    }
    return {};
}

}  // namespace updates
