// The interface commands of the position sources on the position state "p": position_status,
// position_push, position_error, position_set; and gps_ports on the discovery "d". (The
// survey's commands hold position_stop_all, which ends a running survey first.)
#pragma once

#include <string>

#include "app/dispatcher.h"
#include "position/position.h"

namespace vantrel::position {
// The page's sentence about why the computer has no position: a text of at most 500 bytes.
struct SourceErrorText {
    std::string text;
};
}  // namespace vantrel::position

namespace vantrel::app {
// "radio", "computer" or "usb".
template <>
struct ArgReader<position::PositionSource> {
    static Result<position::PositionSource> read(const Json& v);
};
// {"source", "time", "lat", "lon"} and the optional "alt", "accuracy", "sats", "kind"; a time,
// altitude, accuracy or kind no reading can have is refused.
template <>
struct ArgReader<position::Fix> {
    static Result<position::Fix> read(const Json& v);
};
template <>
struct ArgReader<position::SourceErrorText> {
    static Result<position::SourceErrorText> read(const Json& v);
};
}  // namespace vantrel::app

namespace vantrel::position {

void register_position_commands(app::CommandTable& table);

}  // namespace vantrel::position
