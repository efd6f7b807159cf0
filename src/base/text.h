// Unicode text helpers over UTF-8 byte strings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

bool valid_utf8(std::string_view bytes);

// The character at the start of bytes (not empty): its length when well-formed, with code set to
// its scalar value; otherwise minus the length of its maximal subpart (at least 1).
int decode_utf8_char(std::string_view bytes, char32_t& code);

// Every ill-formed sequence becomes U+FFFD, one per maximal subpart, as browsers decode.
std::string lossy_utf8(std::string_view bytes);

// A path as text for people: its bytes, with invalid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Removes characters with the Unicode White_Space property from both ends. The text is taken
// as UTF-8; bytes that do not decode are not white space.
std::string_view trim(std::string_view text);

// The first max_chars characters of the text followed by "…" when there are more; the text
// unchanged otherwise. A character is a UTF-8 sequence, or one undecodable subpart, never split.
// Reads no further than the cut, so its time does not grow with the text.
std::string cut_text(std::string_view text, std::size_t max_chars);

// Text from outside made fit for one line of a log: control characters (C0, DEL and C1) become
// U+FFFD, so it can neither end the line nor steer a terminal.
std::string one_line(std::string_view text);

// Text to show as it is where a reader takes markup (a notification's body): &, < and > as
// entities, so no tag, link or image of the text's author is ever rendered.
std::string escape_markup(std::string_view text);

// Replaces every occurrence of `from`, scanning on past each replacement.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace base
