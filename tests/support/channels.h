// Channel records for pictures and settings in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/codec.h"

namespace vantrel::testing {

// The channel in slot `index` with `role`; with a name, it has settings carrying that name.
inline proto::Channel channel(std::int32_t index, std::int32_t role,
                              std::optional<std::string> name) {
    proto::Channel c;
    c.index = index;
    c.role = role;
    if (name) c.settings.emplace().name = *name;
    return c;
}

}  // namespace vantrel::testing
