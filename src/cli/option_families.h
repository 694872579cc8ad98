// The option families of the executor that transmit for the user (--sendtext, the node
// requests) and those that show what the radio holds (--get, the node table, the links, the
// settings export, the confirmation after settings changes).
#pragma once

#include "cli/executor.h"
#include "proto/codec.h"
#include "json/json_fwd.h"

namespace vantrel::cli {

// Sends one admin message to the remote node (--dest) or the own radio, no answer wanted.
runtime::Task<Status> send_admin(const CliContext& context, const CliState& state,
                                 proto::AdminMessage message);

// --sendtext with --private and --ack.
runtime::Task<Status> sendtext_family(const CliContext& context, const OptionMap& options,
                                      CliState& state);
// --traceroute, --request-telemetry, --request-position.
runtime::Task<Status> node_requests_family(const CliContext& context, const OptionMap& options,
                                           CliState& state);

// "Route traced towards destination:" and the hops with their SNR, then the way back when the
// record has one.
std::string traceroute_text(const Json& record);

// --get: one "name: value" line per occurrence, from the settings the configuration step holds.
Status get_lines(const CliContext& context, const OptionMap& options, const CliState& state);
// --nodes: the node table, most recently heard first.
void node_table_lines(const CliContext& context, const CliState& state);
// --qr and --qr-all, then --contact-qr.
Status link_lines(const CliContext& context, const OptionMap& options, const CliState& state);

// --export-config with --export-format.
runtime::Task<Status> export_family(const CliContext& context, const OptionMap& options,
                                    CliState& state);

// After --support: asks the connected radio for its owner once settings were written to it,
// and warns when it does not answer within 10 seconds.
runtime::Task<Status> confirm_changes(const CliContext& context, const OptionMap& options,
                                      CliState& state);

}  // namespace vantrel::cli
