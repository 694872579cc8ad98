// The connection test's report: what the traceroute and the test packets showed, in plain
// language, as findings.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/conn_test.h"
#include "diagnostics/findings.h"
#include "zozi/zozi.h"

namespace vantrel::diagnostics {

using NodeNamer = std::function<std::string(std::uint32_t)>;

// The node names joined by " → ".
std::string route_names(const NodeNamer& name, std::span<const std::uint32_t> route);

// In this order, each when it applies: "trace", "routeChanged", "packets", "channelCompare",
// "cancelled".
std::vector<Finding> conn_test_findings(const ConnTestResult& result, const NodeNamer& name);
// The same, naming nodes by their stored long names (ids where none is stored).
std::vector<Finding> conn_test_report(zozi::Zozi& mesh, const ConnTestResult& result);

}  // namespace vantrel::diagnostics
