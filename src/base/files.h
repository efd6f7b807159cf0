// Small file operations with the error texts users see.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The most the program reads of a file it finds lying about (settings, a server's announcement).
inline constexpr std::size_t kOptionalFileMax = 1 << 20;

// Opens path, a link to one included, only when it is a regular file, without blocking and
// close-on-exec; flags and mode as for open(2). -1 for anything else: a FIFO, a device, a folder,
// or a file swapped for one of those meanwhile. No device is ever opened on purpose.
int open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// What fd gives up to its end; nothing when that is more than limit bytes or a read fails.
std::optional<std::string> read_to_end(int fd, std::size_t limit);

enum class ReadFailure { too_large, failed, timed_out };
// The same for a pipe whose writer may never finish: the whole must have come by the deadline.
std::expected<std::string, ReadFailure> read_to_end(int fd, std::size_t limit,
                                                    std::chrono::steady_clock::time_point deadline);

// A file the program may find in any state: its bytes when it is a regular file of at most
// limit bytes; nothing when it is missing, unreadable, larger, or anything but a regular file.
std::optional<std::string> read_optional_file(const std::filesystem::path& path,
                                              std::size_t limit = kOptionalFileMax);

// Writes bytes into a new file at path and flushes them to disk. Whatever lies at the name, a
// link someone planted included, is removed first, never written through; the file is made
// with O_EXCL|O_NOFOLLOW. For the temporary file of a save that a rename then puts in place.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes);

// Creates the folder and its missing ancestors (mode 0o777 before the umask); an existing
// folder is fine. The error is "... (os error N)".
std::expected<void, std::string> create_dir_all(const std::filesystem::path& path);

// Text for a path the operating system cannot take, or nothing when it is usable.
std::optional<std::string> unusable_path(const std::filesystem::path& path);

}  // namespace base
