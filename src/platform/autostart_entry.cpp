#include "platform/autostart_entry.h"

namespace platform {

namespace {

// Quoted with the characters reserved inside quotes escaped, then escaped once more for the
// string value the argument sits in; "%" would start a field code, and a raw line break would
// end the entry's line and let the rest of the path be read as keys of its own.
std::string exec_argument(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string autostart_entry(const std::string& name, const std::filesystem::path& executable) {
    return "[Desktop Entry]\nType=Application\nName=" + name +
           "\nExec=" + exec_argument(executable.string()) + "\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace platform
