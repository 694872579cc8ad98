// Writing a change set to the connected radio or, through it, to a remote node: one settings
// transaction (begin edit, the admin messages, commit), and the configuration request that
// brings the connected radio's new settings back afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "changes/change.h"
#include "changes/destination.h"
#include "proto/codec.h"
#include "radio/radio.h"
#include "radio/session.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::changes {

using namespace std::chrono_literals;

struct ApplyTiming {
    // After each admin message of a transaction, a fixed wait not tied to any answer.
    std::chrono::milliseconds pause = 150ms;
    // From a write to the connected radio to the request for its configuration.
    std::chrono::milliseconds refresh_after = 2s;
};
inline constexpr ApplyTiming kApplyTiming{};

// The destination's settings as they stand, read once the write lock is held.
using SettingsSource = std::function<runtime::Task<Result<RadioSettings>>()>;
// The change set built from those settings (a channel slot chosen, a file merged).
using ChangeBuilder = std::function<Result<ChangeSet>(const RadioSettings&)>;

// The connected radio's settings in the session's picture, or fixed ones (a remote node's).
SettingsSource session_settings_source(std::shared_ptr<radio::Session> session);
SettingsSource fixed_settings_source(RadioSettings settings);
// A remote node's settings as the session knows them (its last read on this connection with the
// writes it acknowledged since), else those of `otherwise`.
SettingsSource remote_settings_source(std::shared_ptr<radio::Session> session, std::uint32_t node,
                                      SettingsSource otherwise);

// Takes the radio's write lock, reads the destination's settings from `current`, builds the
// change set with `build`, converts it against those settings and sends begin edit, each
// message with the pause after it, and commit, each to `dest` (the connected radio when none)
// without waiting for a reply. Gives the number of messages between begin and commit; nothing
// is sent for a build or conversion error or an empty result. The first failing request ends
// the transaction uncommitted.
// Transactions on one session run one at a time, and each is built from what the one before
// it left: once a commit to the connected radio has gone out, the picture holds what was
// written (and keeps holding it until a configuration answer asked for afterwards has come,
// `radio::UnconfirmedWrites`); a remote node's acknowledged writes go into what the session
// knows of it. The configuration request follows 2 s later without the lock. Once a
// transaction has begun it runs to its end, also when its caller is cancelled.
runtime::Task<Result<std::uint32_t>> write_changes(std::optional<std::uint32_t> dest,
                                                   std::shared_ptr<radio::Session> session,
                                                   ChangeBuilder build, SettingsSource current);

// The same for a change set given whole, merged into the settings as they stand at the lock.
runtime::Task<Result<std::uint32_t>> apply_change_set(std::optional<std::uint32_t> dest,
                                                      std::shared_ptr<radio::Session> session,
                                                      ChangeSet changes, SettingsSource current);

// What a remote node's settings are after a write it acknowledged, as the session knows them.
using RemoteWritten = std::function<void(const radio::RemoteSettings&)>;

// The apply_changes command: the destination rule, the destination's settings, the
// transaction, and for the connected radio the configuration request 2 s later; after a write
// to a remote node, `written` gets the node's settings as they now stand.
runtime::Task<Result<std::uint32_t>> apply_changes(std::shared_ptr<radio::Radio> radio,
                                                   std::optional<std::uint32_t> dest,
                                                   ChangeSet changes,
                                                   RemoteWritten written = nullptr);

// Waits, then puts one configuration request on the session's link queue (dropped when the
// link has gone).
runtime::Task<void> config_refresh_task(std::shared_ptr<radio::Session> session);

// " to !0000abcd" for a node, nothing for none.
std::string dest_suffix_text(std::optional<std::uint32_t> node);

// The payloads of the command-line executor's node-list options.
proto::AdminMessage remove_node_payload(std::uint32_t node);
proto::AdminMessage set_favorite_node_payload(std::uint32_t node);
proto::AdminMessage remove_favorite_node_payload(std::uint32_t node);
proto::AdminMessage set_ignored_node_payload(std::uint32_t node);
proto::AdminMessage remove_ignored_node_payload(std::uint32_t node);
proto::AdminMessage reset_nodedb_payload(std::uint32_t node);

}  // namespace vantrel::changes
