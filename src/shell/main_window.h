// The main window, found anew by its label each time it is needed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"

struct App;

namespace shell {

inline constexpr const char* kMainWindowLabel = "main";

// The window labelled "main", or none before the set-up has created it.
std::shared_ptr<platform::Window> main_window(App& app);

// Shows, unminimises and focuses the main window, then points its page at the hash if given;
// every error is dropped.
void show_main_window(App& app, const std::optional<std::string>& hash = std::nullopt);

}  // namespace shell
