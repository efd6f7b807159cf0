// Reading an update's archive: first its headers alone, to learn what it unpacks to and refuse
// what is no bundle before anything is written; then unpacking it, with every write checked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "updates/updater.h"

namespace updates {

// The most an archive may unpack to, each entry counted in whole blocks of kUnpackBlock bytes:
// a small archive can unpack to very much more, and must not fill the app's disk.
inline constexpr std::uint64_t kUnpackBlock = 4096;
inline constexpr std::uint64_t kMaxUnpackedBytes =
    std::min<std::uint64_t>(4 * std::uint64_t{kMaxArchiveBytes}, std::uint64_t{2} << 30);
// No entry of a bundle lies in more folders than this; every walk over a tree holds a descriptor
// per level.
inline constexpr std::size_t kMaxFolderDepth = 128;

// What an archive unpacks to, learnt from its entries' headers alone.
struct UnpackedSize {
    std::uint64_t bytes = 0;  // in whole blocks
    std::uint64_t entries = 0;
};

// Reads the archive's headers without unpacking anything: refuses an archive whose entries do not
// all lie in the folder kBundleFolderName, lie deeper than kMaxFolderDepth, or come to more than
// kMaxUnpackedBytes; a damaged archive gives the archive reader's message.
std::expected<UnpackedSize, std::string> measure_archive(std::string_view archive);

// Unpacks a .tar.gz into the open, empty folder, once measure_archive has accepted it and the
// folder's filesystem has room for it: refuses entries that would land outside it, device nodes
// and FIFOs, and any failed write; gives every entry its bundle_mode. Gives the name of the
// archive's one top-level folder, which holds a complete bundle.
std::expected<std::string, std::string> extract_archive(std::string_view archive, int into);

}  // namespace updates
