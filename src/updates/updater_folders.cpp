#include "updates/updater_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/os_error.h"

namespace updates {
namespace {

// Errors name the entry, relative to where the walk began.
std::unexpected<std::string> failed(const std::string& name, const std::string& text) {
    return std::unexpected(name + ": " + text);
}

std::unexpected<std::string> within(const std::string& name, const std::string& error) {
    return std::unexpected(name + "/" + error);
}

std::string open_error_text(int error) {
    return error == EXDEV ? std::string("another filesystem is mounted here; left in place")
                          : base::os_error_text(error);
}

// A folder entry that is a folder on the same mount as `dir`, or the errno of the failure: ENOTDIR
// for a file, ELOOP for a link, EXDEV for a mount point. A bind mount of the same filesystem has
// the same device number, so the kernel is asked not to cross any mount.
std::expected<base::UniqueFd, int> open_below(int dir, const std::string& name) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how));
    if (fd >= 0) return base::UniqueFd(fd);
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
    // A kernel without openat2, or a sandbox that refuses it: another filesystem at least shows
    // in the device number.
    base::UniqueFd opened(::openat(dir, name.c_str(), how.flags));
    if (opened.get() < 0) return std::unexpected(errno);
    struct stat outer;
    struct stat inner;
    if (::fstat(dir, &outer) != 0 || ::fstat(opened.get(), &inner) != 0) {
        return std::unexpected(errno);
    }
    if (outer.st_dev != inner.st_dev) return std::unexpected(EXDEV);
    return opened;
}

// The names in a folder, read through a second descriptor so the caller's stays usable.
std::expected<std::vector<std::string>, std::string> entries(int dir) {
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::last_os_error());
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const std::string error = base::last_os_error();
        ::close(fd);
        return std::unexpected(error);
    }
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(d);
    if (error != 0) return std::unexpected(base::os_error_text(error));
    return names;
}

}  // namespace

std::expected<base::UniqueFd, std::string> open_folder(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::last_os_error());
    return base::UniqueFd(fd);
}

std::expected<base::UniqueFd, std::string> open_folder_at(int dir, const std::string& name) {
    auto fd = open_below(dir, name);
    if (!fd) return std::unexpected(open_error_text(fd.error()));
    return std::move(*fd);
}

std::expected<void, std::string> remove_tree_at(int dir, const std::string& name) {
    auto folder = open_below(dir, name);
    if (!folder && (folder.error() == ENOTDIR || folder.error() == ELOOP)) {
        // A file or a link: the link itself goes.
        if (::unlinkat(dir, name.c_str(), 0) != 0) return failed(name, base::last_os_error());
        return {};
    }
    if (!folder) return failed(name, open_error_text(folder.error()));
    // Folders unpacked read-only would keep their entries.
    ::fchmod(folder->get(), 0700);
    auto names = entries(folder->get());
    if (!names) return failed(name, names.error());
    std::expected<void, std::string> result;
    for (const auto& entry : *names) {
        if (auto removed = remove_tree_at(folder->get(), entry); !removed && result) {
            result = within(name, removed.error());
        }
    }
    if (!result) return result;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
        return failed(name, base::last_os_error());
    }
    return {};
}

std::expected<void, std::string> remove_named_at(int dir, std::string_view prefix) {
    auto names = entries(dir);
    if (!names) return std::unexpected(names.error());
    std::expected<void, std::string> result;
    for (const auto& entry : *names) {
        if (!entry.starts_with(prefix)) continue;
        if (auto removed = remove_tree_at(dir, entry); !removed && result) result = removed;
    }
    return result;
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

mode_t bundle_mode(mode_t mode) {
    return S_ISDIR(mode) || (mode & S_IXUSR) ? 0755 : 0644;
}

std::expected<void, std::string> settle_tree_at(int dir, const std::string& name,
                                                const std::optional<Owner>& owner) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed(name, base::last_os_error());
    }
    if (S_ISLNK(st.st_mode)) {
        // A link has no mode of its own, and its folder's flush covers it.
        if (owner &&
            ::fchownat(dir, name.c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return failed(name, base::last_os_error());
        }
        return {};
    }
    base::UniqueFd fd;
    if (S_ISDIR(st.st_mode)) {
        auto folder = open_below(dir, name);
        if (!folder) return failed(name, open_error_text(folder.error()));
        fd = std::move(*folder);
    } else {
        fd.reset(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) return failed(name, base::last_os_error());
    }
    // The entry as opened, in case it was swapped since.
    if (::fstat(fd.get(), &st) != 0) return failed(name, base::last_os_error());
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        return failed(name, "not a file, folder or link");
    }
    if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) {
        return failed(name, base::last_os_error());
    }
    if (::fchmod(fd.get(), bundle_mode(st.st_mode)) != 0) {
        return failed(name, base::last_os_error());
    }
    if (S_ISDIR(st.st_mode)) {
        auto names = entries(fd.get());
        if (!names) return failed(name, names.error());
        for (const auto& entry : *names) {
            if (auto settled = settle_tree_at(fd.get(), entry, owner); !settled) {
                return within(name, settled.error());
            }
        }
    }
    if (::fsync(fd.get()) != 0) return failed(name, base::last_os_error());
    return {};
}

}  // namespace updates
