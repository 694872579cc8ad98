/*
 * Parses a connection test plan from JSON and registers the commands that start and stop the test.
 * The parser first maps both accepted shapes onto one row of value pointers, then converts the
 * slots with the same code. Both commands use the flags from conn_test_flags(), which is how a
 * stop reaches the running test.
 */
#include "diagnostics/commands/conn_test_commands.h"

#include <array>

#include "diagnostics/commands/text_reply.h"
#include "json/json_arguments.h"
#include "json/json_fwd.h"

namespace vantrel::app {

Result<diagnostics::ConnTestPlan> ArgReader<diagnostics::ConnTestPlan>::read(const Json& v) {
    // The order here is also the order of the array form, and the first kRequired keys are
    // mandatory: {"node": 5} fails on `packets`, while an absent channel only leaves its slot
    // null.
    constexpr const char* kKeys[] = {"node", "packets", "traceroute", "channel"};
    constexpr std::size_t kRequired = 2;
    std::array<const Json*, std::size(kKeys)> values{};
    if (v.is_object()) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto it = v.find(kKeys[i]);
            if (it != v.end())
                values[i] = &*it;
            else if (i < kRequired)
                return fail(std::string("missing field `") + kKeys[i] + "`");
        }
    } else if (v.is_array()) {
        if (v.size() < kRequired || v.size() > values.size())
            return fail("invalid length " + std::to_string(v.size()) +
                        ", expected struct Plan with 2 to 4 elements");
        // [5, 3] fills node and packets; the last two slots stay null, just as for absent keys.
        for (std::size_t i = 0; i < v.size(); ++i) values[i] = &v[i];
    } else {
        return json::argument_type_error(v, "struct Plan");
    }
    diagnostics::ConnTestPlan plan;
    plan.node = VANTREL_TRY_VALUE(read_member_as<std::uint32_t>(*values[0], kKeys[0]));
    plan.packets = VANTREL_TRY_VALUE(read_member_as<std::uint32_t>(*values[1], kKeys[1]));
    if (values[2]) plan.traceroute = VANTREL_TRY_VALUE(read_member_as<bool>(*values[2], kKeys[2]));
    if (values[3] && !values[3]->is_null())
        plan.channel = VANTREL_TRY_VALUE(read_member_as<std::uint32_t>(*values[3], kKeys[3]));
    return plan;
}

}  // namespace vantrel::app

namespace vantrel::diagnostics {

using app::Arg;
using app::State;

void register_conn_test_commands(app::CommandTable& table) {
    table.async(
        "connection_test",
        [](std::shared_ptr<zozi::Zozi> zozi, std::shared_ptr<radio::Radio> radio,
           ConnTestPlan plan) {
            return text_reply(
                connection_test(std::move(zozi), std::move(radio), plan, conn_test_flags()));
        },
        State<zozi::Zozi>{"zozi"}, State<radio::Radio>{"radio"}, Arg<ConnTestPlan>{"plan"});
    // Synchronous because it only sets a flag; it doesn't wait for the test to end.
    table.sync("connection_test_cancel", [] { connection_test_cancel(conn_test_flags()); });
}

}  // namespace vantrel::diagnostics
