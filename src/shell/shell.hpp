// The GTK 3 + WebKitGTK layer: the application's windows, the app scheme serving
// the embedded front end, and the GTK main loop. Only this folder includes GTK.
#pragma once

namespace shell {

// Runs the desktop application: GTK initialisation (X11 backend), the main window
// with the embedded page, the event loop. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace shell
