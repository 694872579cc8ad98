// Two interface commands for the person at the keyboard: the support report, and saving a
// text the page holds into a file it names.
#pragma once

#include <string>

#include "app/dispatcher.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {

// vault::save_users_file on the blocking pool; "background task failed" when that job breaks
// off.
runtime::Task<Status> save_text(std::string path, std::string text);

// support_info on the state key "radio" (the Discovery looked up by type); save_text with
// "path" and "text", written on the blocking pool.
void register_support_commands(app::CommandTable& table);

}  // namespace vantrel::radio
