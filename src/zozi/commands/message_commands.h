// The page's commands for sending texts and reactions and for reading delivery records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "radio/session.h"
#include "runtime/task.h"
#include "store/records.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

// send_message, send_reaction, delivery, delivery_history.
void register_message_commands(app::CommandTable& table);

// {"delivery", "verdict"} of one packet; null without an open store or a record.
Result<JsonText> delivery_answer(Zozi& mesh, std::uint32_t packet_id);

// One row per node that got direct messages in the last `days` (1 to 90), newest first.
Result<JsonText> delivery_history(Zozi& mesh, std::uint32_t days);

}  // namespace vantrel::zozi
