// Two interface commands for the person at the keyboard: a short plain-text report to paste
// into a request for help, and saving a text the page holds into a file it names.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "discovery/discovery.h"
#include "radio/radio.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::radio {

// The report: name and version, the operating system, then the radio's model, firmware,
// build, LoRa settings, connection and node count when one is connected, and last the number
// of listed devices. Never a node name, channel, key, position or owner. `discovery` may be
// null (no devices).
runtime::Task<std::string> support_info(std::shared_ptr<Radio> radio,
                                        std::shared_ptr<discovery::Discovery> discovery);

// Replaces the file at `path` with exactly `text`, through a temporary sibling renamed over
// it, so a failed write never leaves the file cut short. A failure is the system's message
// followed by " (os error N)"; no folder is created.
Status write_text_file(const std::filesystem::path& path, const std::string& text);

// write_text_file on the blocking pool; "background task failed" when that job breaks off.
runtime::Task<Status> save_text(std::string path, std::string text);

// support_info on the state key "radio" (the Discovery looked up by type); save_text with
// "path" and "text", written on the blocking pool.
void register_support_commands(app::CommandTable& table);

}  // namespace vantrel::radio
