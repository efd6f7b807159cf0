#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace base {

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    if (unusable_path(path)) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > limit) {
            ok = false;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

std::expected<void, std::string> create_dir_all(const std::filesystem::path& path) {
    if (path.empty()) return {};
    if (auto bad = unusable_path(path)) return std::unexpected(*bad);
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int error = errno;
    if (error == ENOENT) {
        // A missing ancestor: make it, then try again.
        std::filesystem::path parent = path.parent_path();
        if (parent.empty() || parent == path) return std::unexpected(os_error_text(error));
        if (auto made = create_dir_all(parent); !made) return made;
        if (::mkdir(path.c_str(), 0777) == 0) return {};
        error = errno;
    }
    // Made meanwhile by someone else, or there all along.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error_text(error));
}

std::optional<std::string> unusable_path(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return "file name contained an unexpected NUL byte";
    return std::nullopt;
}

}  // namespace base
