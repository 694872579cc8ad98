// The Linux desktop shell: a GTK window with a WebKitGTK view showing the embedded interface,
// the command and event bridge, the tray icon, notifications, dialogs and the clipboard.
#pragma once

#include "app/app_context.h"

namespace vantrel::shell {

// Builds the window from the context and runs the event loop on the calling (main) thread.
// Returns the exit status that was asked for.
int run_desktop(app::AppContext context);

}  // namespace vantrel::shell
