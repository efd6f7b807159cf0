// Small file operations with the error texts users see.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace base {

// The whole file; nothing when it cannot be opened or read, or holds more than limit bytes.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

// Creates the folder and its missing ancestors (mode 0o777 before the umask); an existing
// folder is fine. The error is "... (os error N)".
std::expected<void, std::string> create_dir_all(const std::filesystem::path& path);

// Text for a path the operating system cannot take, or nothing when it is usable.
std::optional<std::string> unusable_path(const std::filesystem::path& path);

}  // namespace base
