// Unicode text helpers over UTF-8 byte strings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

bool valid_utf8(std::string_view bytes);

// Every ill-formed sequence becomes U+FFFD, one per maximal subpart, as browsers decode.
std::string lossy_utf8(std::string_view bytes);

// A path as text for people: its bytes, with invalid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Removes characters with the Unicode White_Space property from both ends. The text is taken
// as UTF-8; bytes that do not decode are not white space.
std::string_view trim(std::string_view text);

}  // namespace base
