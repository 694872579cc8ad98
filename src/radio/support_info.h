// A short plain-text report for the person at the keyboard to paste into a request for help.
#pragma once

#include <memory>
#include <string>

#include "discovery/discovery.h"
#include "radio/radio.h"
#include "runtime/task.h"

namespace vantrel::radio {

// The report: name and version, the operating system, then the radio's model, firmware,
// build, LoRa settings, connection and node count when one is connected, and last the number
// of listed devices. Never a node name, channel, key, position or owner. `discovery` may be
// null (no devices).
runtime::Task<std::string> support_info(std::shared_ptr<Radio> radio,
                                        std::shared_ptr<discovery::Discovery> discovery);

}  // namespace vantrel::radio
