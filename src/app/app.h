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

}  // namespace vantrel::app
