// The interface commands of the logbook (state "lb") and of the serial monitor (state "m").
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

}  // namespace vantrel::logbook

namespace vantrel::app {

template <>
struct ArgReader<logbook::LogbookLines> {
    static Result<logbook::LogbookLines> read(const Json& v);
};

}  // namespace vantrel::app
