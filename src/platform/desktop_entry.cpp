#include "platform/desktop_entry.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace platform {

namespace {

// A value on one line: a raw line break would end the line and let the rest be read as keys
// of its own.
std::string value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

// A control character that value() has no escape for.
bool unwritable(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\n' && c != '\r' && c != '\t') || u == 0x7F;
}

// Quoted with the characters reserved inside quotes escaped, then escaped once more for the
// string value the argument sits in; "%" would start a field code. The format has no escape for
// the other control characters, and a reader would take them raw: such a path is refused.
std::expected<std::string, std::string> exec_argument(const std::string& path) {
    if (auto found = std::find_if(path.begin(), path.end(), unwritable); found != path.end()) {
        std::string shown = base::lossy_utf8(path);
        std::replace_if(shown.begin(), shown.end(), unwritable, '?');
        return std::unexpected(fmt::format(
            "the path {} holds the control character U+{:04X}, which a desktop entry cannot hold",
            shown, static_cast<unsigned char>(*found)));
    }
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return value(out);
}

}  // namespace

std::expected<std::string, std::string> autostart_entry(const std::string& name,
                                                        const std::filesystem::path& executable) {
    auto exec = exec_argument(executable.string());
    if (!exec) return std::unexpected(exec.error());
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + *exec +
           "\nX-GNOME-Autostart-enabled=true\n";
}

bool autostart_entry_enabled(std::string_view text) {
    using base::trim;
    bool in_entry = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with('[')) {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        std::size_t equals = line.find('=');
        if (!in_entry || line.starts_with('#') || equals == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, equals));
        std::string_view value = trim(line.substr(equals + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    return true;
}

std::expected<std::string, std::string> launcher_entry(const LauncherEntry& entry) {
    auto exec = exec_argument(entry.executable.string());
    if (!exec) return std::unexpected(exec.error());
    return "[Desktop Entry]\nType=Application\nName=" + value(entry.name) +
           "\nComment=" + value(entry.comment) + "\nExec=" + *exec + "\nIcon=" + value(entry.icon) +
           "\nCategories=Office;\nStartupNotify=true" +
           "\nStartupWMClass=" + value(entry.wm_class) + "\n";
}

}  // namespace platform
