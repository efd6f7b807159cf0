// The JSON form of the server status, the only place it leaves the process.
#pragma once

#include <string>
#include <string_view>

#include "supervisor/state.h"

namespace shell {

// Appends text as a JSON string: quotation mark, backslash and control characters escaped
// (control characters without a short escape as \u00xx, lower case); everything else as is.
void append_json_string(std::string& out, std::string_view text);

// One compact object: "state" first, then the variant's fields in their declared order.
std::string status_json(const supervisor::ServerStatus& status);

}  // namespace shell
