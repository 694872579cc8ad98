// The setup step: the one place that builds the application handle, its managed states and its
// command table. The desktop window and the development host both call it once, before the page
// is served.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "app/dispatcher.h"
#include "app/shell.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::setup {

struct Application {
    std::shared_ptr<app::App> app;
    std::shared_ptr<const app::CommandTable> commands;
};

// Registered (in `prepare`) by a host that serves the command pipe: the window, and the dev host
// given a runtime folder of its own. Other hosts (the tools, the tests) leave the pipe alone,
// so they never take it from a Vantrel started after them.
struct ServeCommandPipe {};

// Builds the handle around `shell` and `executor`, then runs every setup step in order. A failed
// step ends the setup with its error; the caller treats that as a failed start. `prepare` runs on
// the new handle before the steps: test hosts register stand-ins there (such as made-up device
// sources for the discovery).
Result<Application> setup_app(std::shared_ptr<app::Shell> shell, runtime::Executor executor,
                              const std::function<void(app::App&)>& prepare = {});

// The normal end of the program (quit from the window or the tray, SIGTERM or SIGINT, the
// development host's end): stops the radio connection and waits for its end, which closes and
// saves the history, then saves any history still open. Blocks; call it from a thread outside
// the runtime before the process exits. A command still running off the lane is not waited for
// (the off-lane pool is abandoned first, its waiting requests answered as dropped): answers how
// many still run, which a host that then returns from main must not wait for either.
std::size_t end_application(const Application& application);

}  // namespace vantrel::setup
