// The updater helper's work for one request of the app: the check, or the download and install,
// with the updater the request describes. Gives the answer's text.
#pragma once

#include <string>

#include "updates/helper_protocol.h"

namespace updates {

std::string answer_request(const HelperRequest& request);

}  // namespace updates
