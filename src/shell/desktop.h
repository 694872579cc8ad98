// The Linux desktop shell: a GTK window with a WebKitGTK view showing the embedded interface,
// the command and event bridge, the tray icon, notifications, dialogs and the clipboard.
#pragma once

#include "app/app_context.h"

namespace vantrel::shell {

// Sets what the web view's processes read from the environment; call it before any other thread
// starts (the environment is not safe to change while others read it).
void prepare_web_environment();

// Builds the window from the context and runs the event loop on the calling (main) thread.
// Returns the exit status that was asked for.
int run_desktop(app::AppContext context);

}  // namespace vantrel::shell
