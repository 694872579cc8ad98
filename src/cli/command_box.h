// The command box's line: split into words, run by the executor with every right and no send
// limit, and every line it reported handed back as {"level", "text"}.
#pragma once

#include <memory>
#include <string>

#include "json/json_fwd.h"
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
runtime::Task<Result<Json>> run_command_line(std::shared_ptr<zozi::Zozi> mesh,
                                             std::shared_ptr<radio::Radio> radio, std::string line,
                                             bool dry_run);

}  // namespace vantrel::cli
