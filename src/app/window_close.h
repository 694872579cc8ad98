// Closing the main window while scripts run in the background: the window hides and the program
// goes on in the tray.
#pragma once

#include <functional>

#include "app/app.h"

namespace vantrel::app {

inline constexpr const char* kStillRunningTitle = "Vantrel is still running";
inline constexpr const char* kStillRunningBody =
    "Your scripts keep running. Open Vantrel again, or use its tray icon, to see it or quit.";

// On a close request of the main window: with no background script running, false (the close
// goes ahead). Otherwise hides the window with `hide_window`, makes sure the tray icon exists,
// tells the user with a notification and answers true (the close is refused).
bool close_to_tray_notice(App& app, const std::function<void()>& hide_window);

}  // namespace vantrel::app
