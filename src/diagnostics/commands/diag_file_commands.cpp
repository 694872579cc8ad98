/*
 * Binds the two diagnostic file commands to the coroutines that do the work. Each handler receives
 * the shared state and the parsed arguments and moves them on into the task it returns.
 */
#include "diagnostics/commands/diag_file_commands.h"

#include "diagnostics/commands/text_reply.h"
#include "diagnostics/diag_compare.h"
#include "diagnostics/diag_export.h"
#include "json/json_fwd.h"

namespace vantrel::diagnostics {

using app::Arg;
using app::State;

void register_diag_file_commands(app::CommandTable& table) {
    table.async(
        "diag_export",
        [](std::shared_ptr<zozi::Zozi> zozi, std::shared_ptr<radio::Radio> radio,
           std::uint32_t node, std::uint32_t days, std::string path) {
            return diag_export(std::move(zozi), std::move(radio), node, days, std::move(path));
        },
        State<zozi::Zozi>{"zozi"}, State<radio::Radio>{"radio"}, Arg<std::uint32_t>{"node"},
        Arg<std::uint32_t>{"days"}, Arg<std::string>{"path"});
    // The comparison arrives as finished text, so it goes through text_reply; the task of
    // diag_export is returned as it is, without that wrapping.
    table.async(
        "diag_compare",
        [](std::shared_ptr<zozi::Zozi> zozi, std::shared_ptr<radio::Radio> radio,
           std::string path) {
            return text_reply(diag_compare(std::move(zozi), std::move(radio), std::move(path)));
        },
        State<zozi::Zozi>{"zozi"}, State<radio::Radio>{"radio"}, Arg<std::string>{"path"});
}

}  // namespace vantrel::diagnostics
