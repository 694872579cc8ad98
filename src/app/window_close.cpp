/*
 * Asks about background scripts before touching anything, so a close that goes ahead leaves
 * window, tray and notifications as they were.
 */
#include "app/window_close.h"

#include "app/background_scripts.h"

namespace vantrel::app {

bool close_to_tray_notice(App& app, const std::function<void()>& hide_window) {
    if (!background_scripts_running(app)) return false;
    if (hide_window) hide_window();
    (void)app.shell->create_tray_icon();
    app.shell->notify(kStillRunningTitle, kStillRunningBody);
    return true;
}

}  // namespace vantrel::app
