// The bundle: the one folder that an update replaces as a whole. A program copied somewhere on
// its own must never have that somewhere replaced, so an update needs the bundle's parts; and an
// archive is installed only when it holds a whole bundle.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace updates {

// The bundle's folder, as installed and as an update's archive holds it.
inline constexpr char kBundleFolderName[] = "tovrane-os-desktop";
inline constexpr char kProgramName[] = "tovrane-os-desktop";
inline constexpr char kServerFolderName[] = "tovrane-server";
// The updater helper program that ships in the bundle beside the program.
inline constexpr char kHelperName[] = "tovrane-updater";

inline constexpr char kNotABundle[] =
    "this copy of Tovrane OS is not installed as a bundle; updates are off";

enum class BundleParts {
    // What marks the installed folder as a bundle: the program (a regular file) and its server
    // folder.
    installed,
    // What a new bundle must hold before it replaces the installed one: the program, the updater
    // helper and the server program, each an executable regular file.
    complete,
};

// The first part that the folder `name` in `dir` lacks or holds as something else (a link, say),
// as a path inside the folder; nothing when it has them all.
std::optional<std::string> missing_bundle_part(int dir, const std::string& name, BundleParts parts);

// The installed folder holds the parts of BundleParts::installed; kNotABundle otherwise.
std::expected<void, std::string> check_bundle(const std::filesystem::path& folder);

}  // namespace updates
