// The interface commands of the radio connection.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "radio/radio.h"

namespace vantrel::radio {

// connect, disconnect, radio_snapshot, radio_set_no_nodes and the raw commands, on the state
// key "radio".
void register_radio_commands(app::CommandTable& table);

}  // namespace vantrel::radio
