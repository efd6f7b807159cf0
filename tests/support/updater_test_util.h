// Helpers shared by the updater's tests: temporary folders, files, shell commands, minisign
// keys and signatures made with the minisign tool, and .tar.gz archives built in memory.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace updater_test {

namespace fs = std::filesystem;

using test_support::read_bytes;
using test_support::TempFolder;
using test_support::write_bytes;

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; gives its exit status and fills `output` with stdout and stderr.
inline int shell(const std::string& command, std::string* output = nullptr) {
    FILE* p = popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    int status = pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A minisign key pair made by the minisign tool, without a password.
struct KeyPair {
    fs::path secret;
    std::string pubkey;  // base64 of the public-key file, as the program carries it

    KeyPair(const fs::path& dir, const std::string& name) {
        secret = dir / (name + ".key");
        fs::path pub = dir / (name + ".pub");
        std::string out;
        int rc = shell("minisign -G -W -f -p " + quote(pub) + " -s " + quote(secret), &out);
        EXPECT_EQ(rc, 0) << out;
        pubkey = base64(read_bytes(pub));
    }

    // The `signature` value of a feed: base64 of the signature file minisign writes.
    std::string sign(const fs::path& file, const std::string& trusted_comment = "",
                     bool legacy = false) const {
        fs::path sig = file.string() + ".minisig";
        std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                              quote(secret) + " -m " + quote(file) + " -x " + quote(sig);
        if (!trusted_comment.empty()) command += " -t " + quote(trusted_comment);
        std::string out;
        int rc = shell(command, &out);
        EXPECT_EQ(rc, 0) << out;
        return base64(read_bytes(sig));
    }
};

// An error text against the expected one: exact, or a prefix when the expected text ends in "*".
inline ::testing::AssertionResult error_matches(const std::string& actual,
                                                const std::string& expected) {
    bool ok = expected.ends_with('*')
                  ? actual.starts_with(std::string_view(expected).substr(0, expected.size() - 1))
                  : actual == expected;
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "error \"" << actual << "\", expected \"" << expected << '"';
}

struct Entry {
    std::string path;
    char type = 'f';      // f file, d folder, l symlink, h hard link, p FIFO
    std::string content;  // file data, or the link's target
    int mode = 0644;
};

// A gzip-compressed archive writer in the format, writing into `out`.
inline struct archive* gz_writer(std::string& out, int (*format)(struct archive*)) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_bytes_in_last_block(a, 1);
    format(a);
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* user, const void* data, size_t n) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    return a;
}

// A gzip-compressed tar archive of the entries, in order, made in memory.
inline std::string tar_gz(const std::vector<Entry>& entries) {
    std::string out;
    struct archive* a = gz_writer(out, archive_write_set_format_pax_restricted);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.type) {
            case 'd':
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case 'l':
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case 'h':
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            case 'p':
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            default:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(a, entry);
        if (e.type == 'f') archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A whole bundle as an update's archive holds it (program, updater helper, server program), with
// `more` entries after it.
inline std::vector<Entry> bundle_entries(std::vector<Entry> more = {}) {
    std::vector<Entry> entries = {
        {"tovrane-os-desktop/", 'd', "", 0755},
        {"tovrane-os-desktop/tovrane-os-desktop", 'f', "new program", 0755},
        {"tovrane-os-desktop/tovrane-updater", 'f', "new updater", 0755},
        {"tovrane-os-desktop/tovrane-server/", 'd', "", 0755},
        {"tovrane-os-desktop/tovrane-server/tovrane-server", 'f', "new server", 0755},
    };
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// A .tar.gz whose one entry, a file, declares `size` bytes and holds none of them: what a reader
// learns of a huge file from its header, without anyone having to compress that much.
inline std::string tar_gz_header_only(const std::string& path, std::uint64_t size) {
    char header[512] = {};
    std::snprintf(header, 100, "%s", path.c_str());
    std::snprintf(header + 100, 8, "%07o", 0644);
    std::snprintf(header + 108, 8, "%07o", 0);
    std::snprintf(header + 116, 8, "%07o", 0);
    std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(header + 136, 12, "%011o", 1700000000);
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : header) sum += static_cast<unsigned char>(c);
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';

    std::string out;
    struct archive* a = gz_writer(out, archive_write_set_format_raw);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "raw");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_write_header(a, entry);
    archive_write_data(a, header, sizeof header);
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Every file below a folder with its content (links as "-> target"), to compare trees.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(root))) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            out[rel] = read_bytes(it->path());
        } else {
            out[rel + "/"] = "";
        }
    }
    return out;
}

}  // namespace updater_test
