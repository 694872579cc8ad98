// The families that put user traffic on the air: --sendtext and the node requests. Each checks
// first, then either says what it would do (dry run) or waits for the send limit and sends.
#pragma once

#include <string>

#include "cli/executor.h"
#include "json/json_fwd.h"

namespace vantrel::cli {

// "Route traced towards destination:" and the hops with their SNR, then the way back when the
// record has one.
std::string traceroute_text(const Json& record);

// --sendtext with --private and --ack.
runtime::Task<Status> sendtext_family(const CliContext& context, const OptionMap& options,
                                      CliState& state);
// --traceroute, --request-telemetry, --request-position.
runtime::Task<Status> node_requests_family(const CliContext& context, const OptionMap& options,
                                           CliState& state);

}  // namespace vantrel::cli
