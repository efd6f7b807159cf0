// The JSON form of the server status, the only place it leaves the process.
#pragma once

#include <string>

#include "supervisor/state.h"

namespace shell {

// One compact object: "state" first, then the variant's fields in their declared order.
std::string status_json(const supervisor::ServerStatus& status);

}  // namespace shell
