// Channel sharing: the channel link of the connected radio or of a remote node read before,
// with its QR code, and the reading of a pasted channel link.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "json/json_fwd.h"
#include "radio/radio.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::backup {

// {"url", "svg"} as JSON text, in that order. `index`: only the channels of that index, each
// sent as the link's primary channel; none: the primary and every secondary channel.
runtime::Task<Result<JsonText>> share_channels(std::shared_ptr<radio::Radio> radio,
                                               std::optional<std::uint32_t> dest,
                                               std::optional<std::int32_t> index);

// {"add", "channels", "lora"} as JSON text, in that order.
Result<JsonText> parse_channel_url(std::string_view url);

// share_channels (the radio on the state key "radio") and parse_channel_url.
void register_channel_sharing_commands(app::CommandTable& table);

}  // namespace vantrel::backup
