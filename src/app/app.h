// The application handle that commands and handlers receive: the shell's services, the managed
// states and the way to start asynchronous work.
#pragma once

#include <functional>
#include <memory>

#include "app/shell.h"
#include "app/state_registry.h"
#include "runtime/task.h"

namespace vantrel::app {

struct App {
    std::shared_ptr<Shell> shell;
    StateRegistry states;
    // Where asynchronous commands run: the shared runtime's executor.
    runtime::Executor executor;
};

// Scripts that keep running with the window closed. The script engine registers an
// implementation as a managed state; until then nothing runs in the background.
class BackgroundScripts {
  public:
    virtual ~BackgroundScripts() = default;
    virtual bool background_scripts_running() = 0;
    virtual void stop_all_scripts() = 0;
};

bool background_scripts_running(App& app);
void stop_all_scripts(App& app);

}  // namespace vantrel::app
