/*
 * Turns a device action into a single admin message and sends it over the connected session. The
 * builder does no I/O and takes the time as an argument. The sender gets the session and settles
 * the destination first, then builds the message and hands it on, returning early if connecting or
 * sending fails.
 */
#include "changes/actions.h"

#include <limits>

#include "changes/destination.h"
#include "radio/admin_request.h"

namespace vantrel::changes {

namespace {

// The delay that reboot and shutdown carry as their payload; the other actions carry none.
inline constexpr std::int32_t kActionDelaySeconds = 5;

// Negative times are caught before the cast, which would wrap them: -1000 ms would become
// 4294967295. The division drops the fraction, so 1999 ms gives 1.
std::uint32_t unix_seconds(std::int64_t unix_ms) {
    if (unix_ms < 0) return 0;
    const std::int64_t seconds = unix_ms / 1000;
    if (seconds > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(seconds);
}

}  // namespace

proto::AdminMessage device_action_message(DeviceAction action, std::int64_t unix_ms) {
    using A = proto::AdminMessage;
    A m;
    auto& v = m.payload_variant;
    switch (action) {
        case DeviceAction::reboot:
            v.emplace<A::reboot_seconds>(kActionDelaySeconds);
            break;
        case DeviceAction::shutdown:
            v.emplace<A::shutdown_seconds>(kActionDelaySeconds);
            break;
        case DeviceAction::factoryResetConfig:
            v.emplace<A::factory_reset_config>(1);
            break;
        case DeviceAction::factoryResetDevice:
            v.emplace<A::factory_reset_device>(1);
            break;
        case DeviceAction::resetNodeDb:
            v.emplace<A::nodedb_reset>(true);
            break;
        case DeviceAction::setTime:
            v.emplace<A::set_time_only>(unix_seconds(unix_ms));
            break;
        case DeviceAction::enterDfu:
            v.emplace<A::enter_dfu_mode_request>(true);
            break;
    }
    return m;
}

runtime::Task<Status> run_device_action(std::shared_ptr<radio::Radio> radio,
                                        std::optional<std::uint32_t> dest, DeviceAction action) {
    auto connecting = radio::connected_session(radio);
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
    auto asking = radio::session_own_node_num(session);
    const auto own = co_await std::move(asking);
    const auto target = effective_destination(dest, own);
    // The clock is read after the waits for the session and the node number, so setTime doesn't
    // carry a time that connecting has made stale.
    proto::AdminMessage message = device_action_message(action, radio->env.clock->unix_ms());
    auto sending =
        radio::admin_request(session, target, std::move(message), radio::AdminWait::nothing);
    VANTREL_CO_TRY(co_await std::move(sending));
    co_return Status{};
}

}  // namespace vantrel::changes
