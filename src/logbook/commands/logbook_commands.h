// The interface commands of the logbook (state "lb") and of the serial monitor (state "m"),
// and the states themselves as the setup step builds them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/dispatcher.h"
#include "logbook/logbook.h"
#include "logbook/serial_monitor.h"
#include "radio/radio.h"

namespace vantrel::logbook {

// The "lines" of logbook_add: [source, text] pairs of texts.
struct LogbookLines {
    std::vector<std::pair<std::string, std::string>> pairs;
};

// logbook_status, logbook_set, logbook_add, logbook_read and logbook_delete.
void register_logbook_commands(app::CommandTable& table);
// serial_monitor_start, serial_monitor_stop and serial_monitor_write.
void register_serial_monitor_commands(app::CommandTable& table);

// The Logbook over the registered History's storage, registered, with its periodic task
// started on the app's executor.
std::shared_ptr<Logbook> manage_logbook_state(app::App& app);
std::shared_ptr<SerialMonitor> manage_serial_monitor_state(app::App& app);

// The radio's console lines go to the registered Logbook (none: they go nowhere).
void attach_logbook_hook(radio::RadioEnv& env, app::App& app);

}  // namespace vantrel::logbook

namespace vantrel::app {

template <>
struct ArgReader<logbook::LogbookLines> {
    static Result<logbook::LogbookLines> read(const Json& v);
};

}  // namespace vantrel::app
