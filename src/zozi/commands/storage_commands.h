// The interface commands over the History's storage (zozi/storage.h).
#pragma once

#include <functional>

#include "app/dispatcher.h"
#include "zozi/storage.h"

namespace vantrel::zozi {

// Builds, when a wipe starts, what it calls to stop the running survey and the position sources
// (they live in other subsystems, so setup provides it).
using LocationStopper = std::function<std::function<void()>(app::App&)>;

// The storage, conversation and wipe commands on the state key "zozi" (and "radio").
void register_storage_commands(app::CommandTable& table, LocationStopper location_stopper);

}  // namespace vantrel::zozi

namespace vantrel::app {
template <>
struct ArgReader<zozi::WipeRequest> {
    static Result<zozi::WipeRequest> read(const Json& v);
};
}  // namespace vantrel::app
