// The interface commands over the History's storage (zozi/storage.h).
#pragma once

#include "app/dispatcher.h"
#include "zozi/storage.h"

namespace vantrel::zozi {

// The storage, conversation and wipe commands on the state key "zozi" (and "radio").
void register_storage_commands(app::CommandTable& table);

}  // namespace vantrel::zozi

namespace vantrel::app {
template <>
struct ArgReader<zozi::WipeRequest> {
    static Result<zozi::WipeRequest> read(const Json& v);
};
}  // namespace vantrel::app
