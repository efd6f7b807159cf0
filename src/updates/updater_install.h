// Installing a proven archive: unpack it beside the installed folder, then put the new folder in
// the installed one's place, atomically where the filesystem allows, with a password prompt when
// the user may not change the folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

std::expected<void, std::string> install_archive(std::string_view archive,
                                                 const std::filesystem::path& install_folder);

// Unpacks a .tar.gz into `into` (an empty folder), refusing entries that would land outside it,
// device nodes and FIFOs, and dropping setuid, setgid and sticky bits. Gives the archive's one
// top-level folder.
std::expected<std::filesystem::path, std::string> extract_archive(
    std::string_view archive, const std::filesystem::path& into);

// The renames a replacement is made of; each gives 0 or an errno value. Tests replace them to
// make one step fail.
struct FolderMoves {
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> move;
    static FolderMoves system();
};

// Puts `replacement` in place of `installed`: one exchanging rename, or else `installed` moved
// into `aside_folder`, `replacement` moved in, and the old folder moved back when that fails.
// The previous folder ends up inside a temporary folder (or, when it cannot be put back, in a
// place the error names).
std::expected<void, std::string> replace_folder(const std::filesystem::path& installed,
                                                const std::filesystem::path& replacement,
                                                const std::filesystem::path& aside_folder,
                                                const FolderMoves& moves = FolderMoves::system());

// The same replacement as one command run with administrator rights (pkexec first). Exits 0
// when done, 2 when the old folder was left at aside_folder/<name>, 1 otherwise.
std::vector<std::string> privileged_replace_command(const std::filesystem::path& installed,
                                                    const std::filesystem::path& replacement,
                                                    const std::filesystem::path& aside_folder);

}  // namespace updates
