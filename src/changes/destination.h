// The destination of a settings command (the connected radio, or a remote node through it) and
// what the program knows of that destination's settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "proto/codec.h"
#include "radio/radio.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::changes {

// Empty lists and no owner: a radio of which nothing is known.
struct RadioSettings {
    std::vector<proto::Config> config;
    std::vector<proto::ModuleConfig> module_config;
    std::vector<proto::Channel> channels;
    std::optional<proto::User> owner;
    // Where the destination says it is (the connected radio's own node entry); none for a
    // remote node.
    std::optional<proto::Position> position = std::nullopt;

    friend bool operator==(const RadioSettings&, const RadioSettings&) = default;
};

// The effective destination: none for the connected radio (no "dest", or "dest" equal to its
// own node number), the node for a remote one (a "dest" that differs from the own node number
// or is given before the radio has reported it).
std::optional<std::uint32_t> effective_destination(std::optional<std::uint32_t> dest,
                                                   std::optional<std::uint32_t> own_node);

// A copy of the session's picture once no settings write is in progress (a write holds the
// lock until the radio's new settings are in the picture), so it holds the last write.
runtime::Task<radio::RadioInfo> settled_radio_info(std::shared_ptr<radio::Session> session);

// The connected radio's settings in a copy of the session's picture, taken at once (by a
// writer that holds the write lock).
runtime::Task<Result<RadioSettings>> session_settings(std::shared_ptr<radio::Session> session);

// A copy of the destination's settings: the settled picture for the connected radio, the
// last remote read for a remote node (with the writes it acknowledged since on this
// connection). "No radio connected" without a connection, whatever the
// destination; "Load that node's settings first" for a remote node never read.
runtime::Task<Result<RadioSettings>> radio_settings_for(std::shared_ptr<radio::Radio> radio,
                                                        std::optional<std::uint32_t> dest);

}  // namespace vantrel::changes
