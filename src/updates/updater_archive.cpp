#include "updates/updater_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "updates/bundle.h"
#include "updates/updater_folders.h"

namespace updates {
namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

constexpr char kNotOneFolder[] =
    "the archive must hold exactly one top-level folder, tovrane-os-desktop";

std::string archive_message(struct archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string(fallback);
}

std::expected<Reader, std::string> open_reader(std::string_view data) {
    Reader reader(archive_read_new(), archive_read_free);
    struct archive* r = reader.get();
    archive_read_support_filter_gzip(r);
    archive_read_support_format_tar(r);
    if (archive_read_open_memory(r, data.data(), data.size()) != ARCHIVE_OK) {
        return std::unexpected(archive_message(r, "could not read the archive"));
    }
    return reader;
}

// The next entry, or nothing at the end. A warning counts as a failure: whatever the reader
// could not make sense of is not installed.
std::expected<struct archive_entry*, std::string> next_entry(struct archive* r) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(r, &entry);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc < ARCHIVE_OK) return std::unexpected(archive_message(r, "damaged archive"));
    if (archive_entry_pathname(entry) == nullptr) {
        return std::unexpected(std::string("an archive entry has no name"));
    }
    return entry;
}

// Tar names may start with "./"; the first remaining component is the top-level folder.
std::string normalise(std::string_view name) {
    while (name.starts_with("./")) {
        name.remove_prefix(2);
        while (name.starts_with('/')) name.remove_prefix(1);
    }
    if (name == ".") return {};
    while (name.ends_with('/')) name.remove_suffix(1);
    return std::string(name);
}

std::uint64_t mib_up(std::uint64_t bytes) {
    return (bytes + (std::uint64_t{1} << 20) - 1) >> 20;
}

// Refuses an archive that would not fit on the folder's filesystem.
std::expected<void, std::string> check_room(int into, const UnpackedSize& size) {
    struct statvfs fs;
    if (::fstatvfs(into, &fs) != 0) return std::unexpected(base::last_os_error());
    const std::uint64_t free_bytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    if (size.bytes > free_bytes) {
        return std::unexpected(fmt::format(
            "there is not enough free space to install the update: it needs {} MiB, and {} MiB "
            "are free",
            mib_up(size.bytes), free_bytes >> 20));
    }
    // Filesystems without a fixed number of entries report none at all.
    if (fs.f_files != 0 && size.entries > fs.f_favail) {
        return std::unexpected(fmt::format(
            "there is not enough free space to install the update: it holds {} files, and there "
            "is room for {} more",
            size.entries, fs.f_favail));
    }
    return {};
}

// Runs with the unpack folder as this thread's working folder, so the entries' own relative
// names are what libarchive checks.
std::expected<std::string, std::string> extract_here(std::string_view data) {
    auto reader = open_reader(data);
    if (!reader) return std::unexpected(reader.error());
    std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_disk_new(),
                                                                          archive_write_free);
    struct archive* r = reader->get();
    struct archive* w = writer.get();
    archive_write_disk_set_options(
        w, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
               ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

    // A failed write(2) of a data block, ENOSPC or EIO, is only a warning to libarchive, and the
    // entry's finish would then give the file its full length with a tail of zeros.
    auto write_error = [w](std::string_view name) {
        std::string text = fmt::format("{}: {}", name, archive_message(w, "refused"));
        if (archive_errno(w) > 0) text += ": " + base::os_error_text(archive_errno(w));
        return std::unexpected(text);
    };
    std::set<std::string> files;  // regular files written so far: the only hard-link targets
    while (true) {
        auto entry = next_entry(r);
        if (!entry) return std::unexpected(entry.error());
        if (*entry == nullptr) break;
        const char* raw_name = archive_entry_pathname(*entry);
        const std::string name = normalise(raw_name);
        if (name.empty()) continue;  // the archive's own "./"
        const auto type = archive_entry_filetype(*entry);
        if (const char* link = archive_entry_hardlink(*entry)) {
            if (!files.contains(normalise(link))) {
                return std::unexpected(
                    fmt::format("the archive holds a hard link to a file outside it: {} -> {}",
                                raw_name, link));
            }
        } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return std::unexpected(fmt::format(
                "the archive holds an entry that is not a file, folder or link: {}", raw_name));
        }
        // The install's own mode from the start, so that what the owner must read stays readable;
        // settle_tree_at sets it again on everything, folders libarchive made unasked included.
        archive_entry_set_perm(*entry, bundle_mode(archive_entry_mode(*entry)));
        if (archive_write_header(w, *entry) < ARCHIVE_OK) return write_error(raw_name);
        if (archive_entry_size(*entry) > 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int rc = ARCHIVE_OK;
            while ((rc = archive_read_data_block(r, &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(w, block, size, offset) < ARCHIVE_OK) {
                    return write_error(raw_name);
                }
            }
            if (rc != ARCHIVE_EOF) return std::unexpected(archive_message(r, "damaged archive"));
        }
        if (archive_write_finish_entry(w) < ARCHIVE_OK) return write_error(raw_name);
        if (type == AE_IFREG && !archive_entry_hardlink(*entry)) files.insert(name);
    }
    if (archive_write_close(w) < ARCHIVE_OK) {
        return std::unexpected(archive_message(w, "could not finish unpacking"));
    }
    struct stat st;
    if (::lstat(kBundleFolderName, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(std::string(kNotOneFolder));
    }
    if (auto missing = missing_bundle_part(AT_FDCWD, kBundleFolderName, BundleParts::complete)) {
        return std::unexpected(fmt::format(
            "the archive does not hold a whole bundle of the app: {}/{} is missing or not {}",
            kBundleFolderName, *missing,
            *missing == kServerFolderName ? "a folder" : "an executable file"));
    }
    return std::string(kBundleFolderName);
}

}  // namespace

std::expected<UnpackedSize, std::string> measure_archive(std::string_view archive) {
    auto reader = open_reader(archive);
    if (!reader) return std::unexpected(reader.error());
    const std::string too_large =
        fmt::format("the archive unpacks to more than {} MiB, the most an update may take",
                    kMaxUnpackedBytes >> 20);
    UnpackedSize size;
    while (true) {
        auto entry = next_entry(reader->get());
        if (!entry) return std::unexpected(entry.error());
        if (*entry == nullptr) break;
        const char* raw_name = archive_entry_pathname(*entry);
        const std::string name = normalise(raw_name);
        if (name.empty()) continue;
        if (name.substr(0, name.find('/')) != kBundleFolderName) {
            return std::unexpected(fmt::format("{}; it holds {}", kNotOneFolder, raw_name));
        }
        if (static_cast<std::size_t>(std::ranges::count(name, '/')) > kMaxFolderDepth) {
            return std::unexpected(fmt::format("the archive's entry {} lies deeper than {} folders",
                                               raw_name, kMaxFolderDepth));
        }
        // Every entry takes at least a block; a size beyond the cap is refused before any sum.
        const std::uint64_t declared =
            static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(*entry), 0));
        if (declared > kMaxUnpackedBytes) return std::unexpected(too_large);
        const std::uint64_t blocks =
            std::max<std::uint64_t>(1, (declared + kUnpackBlock - 1) / kUnpackBlock);
        size.bytes += blocks * kUnpackBlock;
        ++size.entries;
        if (size.bytes > kMaxUnpackedBytes) return std::unexpected(too_large);
    }
    return size;
}

std::expected<std::string, std::string> extract_archive(std::string_view archive, int into) {
    auto size = measure_archive(archive);
    if (!size) return std::unexpected(size.error());
    if (auto room = check_room(into, *size); !room) return std::unexpected(room.error());
    std::expected<std::string, std::string> result =
        std::unexpected(std::string("could not unpack the archive"));
    try {
        // A thread of its own, so changing the working folder touches no other thread.
        std::thread([&] {
            if (::unshare(CLONE_FS) != 0 || ::fchdir(into) != 0) {
                result = std::unexpected(base::last_os_error());
                return;
            }
            result = extract_here(archive);
        }).join();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return result;
}

}  // namespace updates
