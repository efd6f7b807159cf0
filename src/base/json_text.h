// Writing JSON text by hand where its exact bytes matter.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends text as a JSON string with the minimal escapes: quotation mark, backslash, and control
// characters (as \b \t \n \f \r, the others as \u00xx in lower case); everything else,
// solidus and non-ASCII included, as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace base
