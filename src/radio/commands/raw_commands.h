// The raw radio commands: an AdminMessage or a whole ToRadio written as JSON, handed to the
// connected radio as it stands (no rate limit, no waiter, no id filled in); and one hand-made
// mesh packet, checked and sent like any other request.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "json/json_fwd.h"
#include "proto/codec.h"
#include "radio/radio.h"
#include "radio/raw_packet.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {

// "Bad admin message: ..." and "Empty admin message" come before the radio is looked at.
runtime::Task<Status> send_admin(std::shared_ptr<Radio> radio, Json msg);
// "Bad message: ..." comes before the radio is looked at.
runtime::Task<Status> send_to_radio(std::shared_ptr<Radio> radio, Json msg);

// send_admin and send_to_radio, on the state key "radio" and the argument "msg";
// send_raw_packet on "radio" and the argument "packet".
void register_raw_commands(app::CommandTable& table);

}  // namespace vantrel::radio
