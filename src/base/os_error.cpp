#include "base/os_error.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

namespace base {

std::string os_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in buffer.
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", description, error_number);
}

std::string last_os_error() {
    return os_error_text(errno);
}

}  // namespace base
