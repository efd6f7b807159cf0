// What the update manager remembers while the program runs; nothing of it is stored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"

struct App;

namespace updates {

struct UpdateState {
    base::Guarded<bool> checking{false};
    base::Guarded<std::vector<std::string>> declined;  // versions put off with "Later"
    base::Guarded<std::optional<std::string>> installed;  // installed unattended, awaiting restart
};

UpdateState& update_state(App& app);

}  // namespace updates
