// Entries that are not the plain files a reader expects, planted at a file's name, and a way to
// run a reader that might hang on them without hanging the test.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_folder.h"

namespace test_support {

enum class OddFile { fifo, dev_zero_link, folder, oversized };
inline constexpr OddFile kOddFiles[] = {OddFile::fifo, OddFile::dev_zero_link, OddFile::folder,
                                        OddFile::oversized};

inline const char* odd_file_name(OddFile kind) {
    switch (kind) {
        case OddFile::fifo:
            return "FIFO";
        case OddFile::dev_zero_link:
            return "link to /dev/zero";
        case OddFile::folder:
            return "folder";
        case OddFile::oversized:
            return "file over 1 MiB";
    }
    return "?";
}

// The oversized file is `text` padded with blanks past 1 MiB, so it would parse if read whole.
inline void plant_odd_file(const std::filesystem::path& path, OddFile kind,
                           const std::string& text) {
    std::filesystem::remove_all(path);
    switch (kind) {
        case OddFile::fifo:
            ::mkfifo(path.c_str(), 0600);
            break;
        case OddFile::dev_zero_link:
            std::filesystem::create_symlink("/dev/zero", path);
            break;
        case OddFile::folder:
            std::filesystem::create_directory(path);
            break;
        case OddFile::oversized:
            write_bytes(path, text + std::string((1 << 20) + 1 - text.size(), ' '));
            break;
    }
}

// fn's result, or nothing when it has not returned within the limit. A reader stuck for good
// stays stuck on its own thread, which the test process ends with.
template <class T>
std::optional<T> within(std::chrono::seconds limit, std::function<T()> fn) {
    auto result = std::make_shared<std::promise<T>>();
    auto future = result->get_future();
    std::thread([result, fn = std::move(fn)] { result->set_value(fn()); }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace test_support
