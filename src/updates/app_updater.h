// The updater as this application configures it: the compiled-in public key and version, and
// the running program's folder as the install.
#pragma once

#include "updates/updater.h"

struct App;

namespace updates {

UpdaterBuilder updater_builder(App& app);

}  // namespace updates
