// The logbook and the serial monitor as managed states, and the radio's console lines into the
// logbook.
#pragma once

#include <memory>

#include "app/app.h"
#include "logbook/logbook.h"
#include "logbook/serial_monitor.h"
#include "radio/radio.h"

namespace vantrel::setup {

// The Logbook over the registered History's storage, registered, with its periodic task
// started on the app's executor.
std::shared_ptr<logbook::Logbook> manage_logbook_state(app::App& app);
std::shared_ptr<logbook::SerialMonitor> manage_serial_monitor_state(app::App& app);

// The radio's console lines go to the registered Logbook (none: they go nowhere).
void attach_logbook_hook(radio::RadioEnv& env, app::App& app);

}  // namespace vantrel::setup
