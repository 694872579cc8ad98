// The radio and node checks as the interface asks for them: the connected session, the open
// history store, the facts, the findings, and their JSON text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "radio/radio.h"
#include "runtime/task.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::diagnostics {

// "No radio connected" without a session; without an open store the facts come from the
// radio's picture alone.
runtime::Task<Result<std::string>> radio_checks(std::shared_ptr<zozi::Zozi> zozi,
                                                std::shared_ptr<radio::Radio> radio);
// "No radio connected", then "This radio's history isn't open (locked, or not connected)".
runtime::Task<Result<std::string>> node_checks(std::shared_ptr<zozi::Zozi> zozi,
                                               std::shared_ptr<radio::Radio> radio,
                                               std::uint32_t node);

}  // namespace vantrel::diagnostics
