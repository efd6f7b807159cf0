#include "base/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.h"

namespace base {

int open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
    if (unusable_path(path)) return -1;
    // The status first, so a FIFO or a device is never opened; the check on the open
    // descriptor catches a swap in between, and O_NONBLOCK keeps that open from hanging. A file
    // replaced by another regular file meanwhile, as a save by rename does, is read as it now is.
    struct stat before;
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return -1;
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> read_to_end(int fd, std::size_t limit) {
    auto text = read_to_end(fd, limit, std::chrono::steady_clock::time_point::max());
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::expected<std::string, ReadFailure> read_to_end(
    int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = deadline != Clock::time_point::max();
    std::string text;
    char buffer[65536];
    // One byte past the limit tells a stream that goes beyond it from one that ends there.
    for (;;) {
        if (bounded) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::unexpected(ReadFailure::timed_out);
            pollfd ready{fd, POLLIN, 0};
            const int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (n < 0 && errno != EINTR) return std::unexpected(ReadFailure::failed);
            if (n <= 0) continue;
        }
        std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(ReadFailure::failed);
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) return std::unexpected(ReadFailure::too_large);
    }
}

std::optional<std::string> read_optional_file(const std::filesystem::path& path,
                                              std::size_t limit) {
    int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    auto text = read_to_end(fd, limit);
    ::close(fd);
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

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
    if (auto bad = unusable_path(path)) return std::unexpected(*bad);
    // A fresh file every time: whatever lies at the name, a link someone planted included, is
    // removed rather than written through.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_os_error());
    auto fail = [fd](std::string text) {
        ::close(fd);
        return std::unexpected(std::move(text));
    };
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error());
        if (n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // On disk before the rename, so a power cut leaves the old file or the new one, never an
    // empty one.
    if (::fsync(fd) != 0) return fail(last_os_error());
    ::close(fd);
    return {};
}

}  // namespace base
