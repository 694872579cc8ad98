/*
 * Connects the logbook to the stored history, starts its task, and feeds it the radio's console
 * lines. The History has to be registered before the logbook is built, because it is looked up
 * just once.
 */
#include "setup/logbook_state.h"

#include "runtime/runtime.h"
#include "zozi/zozi.h"

namespace vantrel::setup {

namespace {

constexpr char kRadioSource[] = "radio";

}  // namespace

std::shared_ptr<logbook::Logbook> manage_logbook_state(app::App& app) {
    std::shared_ptr<zozi::History> history = app.states.get<zozi::History>();
    // Without a History the logbook is still built, and its requests for storage fail with this
    // message.
    logbook::StorageSource storage = [history]() -> Result<std::shared_ptr<vault::Storage>> {
        if (!history) return fail("Storage isn't available");
        return zozi::storage_handle(*history);
    };
    auto logbook = std::make_shared<logbook::Logbook>(std::move(storage),
                                                      runtime::shared_runtime().clock_ptr());
    logbook::spawn_logbook_task(logbook, app.executor);
    app.states.manage(logbook);
    return logbook;
}

std::shared_ptr<logbook::SerialMonitor> manage_serial_monitor_state(app::App& app) {
    auto monitor = std::make_shared<logbook::SerialMonitor>(runtime::shared_runtime().clock_ptr());
    app.states.manage(monitor);
    return monitor;
}

void attach_logbook_hook(radio::RadioEnv& env, app::App& app) {
    app::App* registry = &app;
    // The Logbook is looked up for each line, so it may be registered after the hook is attached.
    // The app is held by plain pointer and must outlive the hook.
    env.log_line = [registry](const std::string& line) {
        if (auto lb = registry->states.get<logbook::Logbook>())
            logbook::logbook_append(*lb, kRadioSource, line);
    };
}

}  // namespace vantrel::setup
