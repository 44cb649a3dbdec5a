#pragma once
// The desktop shell: one GTK window with the WebKitGTK view that shows the embedded page, the
// bridge between the page and the router, and desktop notifications.

namespace app_lib {

// Builds and runs the application; ends the process when the window closes. When the shell
// cannot start (no display, for instance) it writes "Fehler beim Start der Dravenor-App: " and
// the reason to the error output and exits with status 101. The one recognised argument is
// "--automation", which lets WebDriver drive the window (tests only).
int run(int argc, char** argv);

}  // namespace app_lib
