// Operating-system errors as users read them: "<description> (os error N)".
#pragma once

#include <string>

namespace base {

std::string os_error_text(int error_number);
// The text of errno as it is now.
std::string last_os_error();

}  // namespace base
