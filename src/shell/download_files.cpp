#include "shell/download_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace shell {

namespace {

// Copies staged into a file created as name in the folder; 0, or the error number. A copy that
// fails part-way is removed.
int copy_as_new_file(const std::filesystem::path& staged, int folder, const std::string& name) {
    base::UniqueFd in(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return errno;
    base::UniqueFd out(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return errno;
    int error = 0;
    for (;;) {
        ssize_t n = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
    }
    if (error == 0 && ::fsync(out.get()) != 0) error = errno;
    if (error != 0) ::unlinkat(folder, name.c_str(), 0);
    return error;
}

// The name's stem and extension: the extension runs from the last dot, unless that dot leads the
// name.
std::pair<std::string, std::string> split_extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string numbered_name(const std::string& name, int n) {
    if (n <= 1) return name;
    auto [stem, extension] = split_extension(name);
    return fmt::format("{} ({}){}", stem, n, extension);
}

std::string fitted_name(const std::string& name) {
    // NAME_MAX of the common file systems, less the longest number " (999)".
    constexpr std::size_t kRoom = 255 - std::string_view(" (999)").size();
    static_assert(LAST_DOWNLOAD_NUMBER == 999);
    // Longer than this, what follows the last dot is no extension worth keeping.
    constexpr std::size_t kLongestExtension = 32;
    if (name.size() <= kRoom) return name;
    auto [stem, extension] = split_extension(name);
    if (extension.size() > kLongestExtension) {
        stem = name;
        extension.clear();
    }
    std::size_t end = kRoom - extension.size();
    // Back to the first byte of a character, so no character is cut in two.
    while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
    return stem.substr(0, end) + extension;
}

std::optional<std::filesystem::path> make_staging_folder(const std::filesystem::path& parent,
                                                         const std::string& prefix) {
    if (!base::create_dir_all(parent.parent_path())) return std::nullopt;
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // mkdtemp makes a new folder of a fresh name: nothing can have been planted in it.
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return std::filesystem::path(pattern);
}

std::expected<std::filesystem::path, std::string> place_download(
    const std::filesystem::path& staged, const std::filesystem::path& folder,
    const std::string& name) {
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(base::last_os_error());
    for (int n = 1; n <= LAST_DOWNLOAD_NUMBER; ++n) {
        const auto candidate = numbered_name(name, n);
        if (::renameat2(AT_FDCWD, staged.c_str(), dir.get(), candidate.c_str(), RENAME_NOREPLACE) ==
            0) {
            return folder / candidate;
        }
        int error = errno;
        if (error == EEXIST) continue;
        // Another file system, or one that cannot rename without replacing: a new file there.
        if (error == EXDEV || error == EINVAL || error == ENOSYS) {
            error = copy_as_new_file(staged, dir.get(), candidate);
            if (error == 0) {
                ::unlink(staged.c_str());
                return folder / candidate;
            }
            if (error == EEXIST) continue;
        }
        return std::unexpected(base::os_error_text(error));
    }
    // Every name taken: replacing one would lose a file of the user's to whatever a page sends.
    return std::unexpected(base::os_error_text(EEXIST));
}

}  // namespace shell
