#pragma once
// The application role: one window with the page and the bridge, one device
// manager, and an orderly end of the process when the window is gone.
#include "yolvara/devices/device_manager.hpp"

namespace yolvara::app {

struct AppOptions {
    bool debug = false;  // "--debug": the page's developer tools
    bool demo = false;   // "--demo": the page shows its demonstration device
    // "--browser-window": the page in the system's browser, in app mode, as
    // on Windows (where it is the only window there is).
    bool browser_window = false;
    devices::DeviceLister lister;
    devices::WorkerLauncher launcher;
};

// Runs the application; returns only when another instance took over (its
// window was brought forward). Otherwise it ends the process with status 0
// once the window is gone. A window that cannot be shown ends the process
// with a message on standard error and status 1.
void run(AppOptions options);

}  // namespace yolvara::app
