// The scripts that keep running with the window closed, as the shell and the storage commands
// reach them through the managed states.
#pragma once

#include "app/app.h"

namespace vantrel::app {

// The scripts as the shell and the storage commands see them: those that keep running with the
// window closed, stopping them all, and the stored scripts following the storage. The script
// engine registers an implementation as a managed state; until then nothing runs.
class BackgroundScripts {
  public:
    virtual ~BackgroundScripts() = default;
    virtual bool background_scripts_running() = 0;
    virtual void stop_all_scripts() = 0;
    // The storage was unlocked: the stored scripts can be read (and resumed) now. Blocks.
    virtual void storage_unlocked() {}
    // The storage was wiped: what was read from it is forgotten.
    virtual void storage_wiped() {}
};

bool background_scripts_running(App& app);
void stop_all_scripts(App& app);
void scripts_storage_unlocked(App& app);
void scripts_storage_wiped(App& app);

}  // namespace vantrel::app
