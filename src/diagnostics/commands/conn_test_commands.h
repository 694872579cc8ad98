// The interface commands of the connection test: connection_test runs one, and
// connection_test_cancel asks the running one to stop.
#pragma once

#include "app/dispatcher.h"
#include "diagnostics/conn_test.h"

namespace vantrel::app {

// An object with "node" and "packets", optional "traceroute" (true when absent) and "channel"
// (a number or null); or an array of the same values in that order, the last two optional.
template <>
struct ArgReader<diagnostics::ConnTestPlan> {
    static Result<diagnostics::ConnTestPlan> read(const Json& v);
};

}  // namespace vantrel::app

namespace vantrel::diagnostics {

void register_conn_test_commands(app::CommandTable& table);

}  // namespace vantrel::diagnostics
