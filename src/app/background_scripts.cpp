/*
 * Forwards each call to the BackgroundScripts in the managed states, looked up afresh every time.
 * With none registered, the query answers false and the other calls do nothing.
 */
#include "app/background_scripts.h"

namespace vantrel::app {

bool background_scripts_running(App& app) {
    auto scripts = app.states.get<BackgroundScripts>();
    return scripts && scripts->background_scripts_running();
}

void stop_all_scripts(App& app) {
    if (auto scripts = app.states.get<BackgroundScripts>()) scripts->stop_all_scripts();
}

void scripts_storage_unlocked(App& app) {
    if (auto scripts = app.states.get<BackgroundScripts>()) scripts->storage_unlocked();
}

void scripts_storage_wiped(App& app) {
    if (auto scripts = app.states.get<BackgroundScripts>()) scripts->storage_wiped();
}

}  // namespace vantrel::app
