// The bundle: the one folder that an update replaces as a whole. A program copied somewhere on
// its own must never have that somewhere replaced, so an update needs the bundle's parts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace updates {

inline constexpr char kProgramName[] = "tovrane-os-desktop";
inline constexpr char kServerFolderName[] = "tovrane-server";
// The updater helper program that ships in the bundle beside the program.
inline constexpr char kHelperName[] = "tovrane-updater";

inline constexpr char kNotABundle[] =
    "this copy of Tovrane OS is not installed as a bundle; updates are off";

// The folder holds the program (a regular file) and its server folder; kNotABundle otherwise.
std::expected<void, std::string> check_bundle(const std::filesystem::path& folder);

}  // namespace updates
