// The command box's line: split into words, run by the executor with every right and no send
// limit, and every line it reported handed back as {"level", "text"}.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "json/json_fwd.h"
#include "radio/remote_settings.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {
struct Radio;
}
namespace vantrel::zozi {
struct Zozi;
}

namespace vantrel::cli {

// "No radio connected" and the splitter's "unclosed ' quote" fail the call; an executor
// failure is one last {"level": "error"} line of a successful answer.
// `remote_written` hears of a remote node's settings after the line wrote to it.
runtime::Task<Result<Json>> run_command_line(
    std::shared_ptr<zozi::Zozi> mesh, std::shared_ptr<radio::Radio> radio, std::string line,
    bool dry_run, std::function<void(const radio::RemoteSettings&)> remote_written = nullptr);

}  // namespace vantrel::cli
