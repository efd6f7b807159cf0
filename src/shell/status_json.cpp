/*
 * Turns whichever alternative the server status variant holds into one flat JSON object. "state"
 * comes first, then that alternative's string fields. std::visit picks the Writer overload for the
 * held alternative, and object writes every key and value through append_json_string.
 */
#include "shell/status_json.h"

#include <initializer_list>
#include <utility>

#include "base/json_text.h"

namespace shell {

namespace {

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// With "remote" and the single field url=u this builds {"state":"remote","url":u}, with u written
// as a JSON string. With no fields, only the state member is written.
std::string object(std::string_view state, Fields fields) {
    std::string out = "{\"state\":";
    base::append_json_string(out, state);
    for (const auto& [key, value] : fields) {
        out += ',';
        base::append_json_string(out, key);
        out += ':';
        base::append_json_string(out, value);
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
