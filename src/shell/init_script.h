// The script the main window runs at document start in every page's main frame, after the page
// bridge: it gives the server's pages printing and notifications.
#pragma once

#include <string>

namespace shell {

const std::string& init_script();

}  // namespace shell
