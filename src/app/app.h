// The application handle that commands and handlers receive: the shell's services, the managed
// states and the way to start asynchronous work.
#pragma once

#include <functional>
#include <memory>

#include "app/shell.h"
#include "app/state_registry.h"
#include "runtime/task.h"
#include "runtime/worker_pool.h"

namespace vantrel::app {

struct App {
    std::shared_ptr<Shell> shell;
    StateRegistry states;
    // Where asynchronous commands run: the shared runtime's executor.
    runtime::Executor executor;
    // Where off-lane commands run (Mode::off_lane): threads of their own, so that neither the
    // command lane nor the runtime's threads wait for a slow file, survey or history. The
    // hosts get it from setup_app; without it such a command runs on the delivering thread.
    std::shared_ptr<runtime::WorkerPool> off_lane;
};

}  // namespace vantrel::app
