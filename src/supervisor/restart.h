// Running the server start again from its beginning.
#pragma once

struct App;

namespace supervisor {

// Stops the owned server, rebuilds the menu, puts the main window back on the start page and
// starts a new server-start thread without waiting for it.
void restart_server(App& app);

}  // namespace supervisor
