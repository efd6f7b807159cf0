#include "shell/status_json.h"

#include <initializer_list>
#include <utility>

namespace shell {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

namespace {

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

std::string object(std::string_view state, Fields fields) {
    std::string out = "{\"state\":";
    append_json_string(out, state);
    for (const auto& [key, value] : fields) {
        out += ',';
        append_json_string(out, key);
        out += ':';
        append_json_string(out, value);
    }
    out += '}';
    return out;
}

}  // namespace

std::string status_json(const supervisor::ServerStatus& status) {
    using namespace supervisor;
    struct Writer {
        std::string operator()(const Starting& s) const {
            return object("starting", {{"data_dir", s.data_dir}});
        }
        std::string operator()(const NeedsData& s) const {
            return object("needs_data",
                          {{"suggested", s.suggested}, {"server_hint", s.server_hint}});
        }
        std::string operator()(const Foreign& s) const {
            return object("foreign", {{"url", s.url}, {"data_dir", s.data_dir}});
        }
        std::string operator()(const Remote& s) const { return object("remote", {{"url", s.url}}); }
        std::string operator()(const Failed& s) const {
            return object("failed", {{"message", s.message}, {"data_dir", s.data_dir}});
        }
        std::string operator()(const Ready& s) const { return object("ready", {{"url", s.url}}); }
    };
    return std::visit(Writer{}, status);
}

}  // namespace shell
