// The files of a download: the private folder the engine writes into, and the move of the
// finished file into the folder the user sees, which never replaces or writes through what
// lies there.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace shell {

// The last numbered name a download may take.
inline constexpr int LAST_DOWNLOAD_NUMBER = 999;

// The name for try n: n = 1 gives the name itself, n > 1 "stem (n).ext", the extension being
// the text from the last dot unless that dot leads the name.
std::string numbered_name(const std::string& name, int n);

// The name cut, at a character's boundary and before its extension, so that every numbered
// name of it fits the 255 bytes a file name may have; a name that fits is unchanged.
std::string fitted_name(const std::string& name);

// A folder of this process's own for one download: a fresh name beginning with prefix, mode
// 0700, in parent (made 0700 when missing). Nothing when it cannot be made.
std::optional<std::filesystem::path> make_staging_folder(const std::filesystem::path& parent,
                                                         const std::string& prefix);

// Moves the finished file into folder under the first of its numbered names that is free at
// that moment, never replacing an entry that is there; across file systems it copies into a
// newly created file instead. The path it landed at, or the error text "... (os error N)",
// which is "File exists (os error 17)" when all numbered names are taken.
std::expected<std::filesystem::path, std::string> place_download(
    const std::filesystem::path& staged, const std::filesystem::path& folder,
    const std::string& name);

}  // namespace shell
