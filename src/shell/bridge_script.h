// The script the shell installs in the page's top frame before any page script runs: the
// command and event bridge, and alert/confirm as native message boxes answered later.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::shell {

// `key` is the per-run key every request carries (hex digits only).
std::string bridge_script(std::string_view key);

}  // namespace vantrel::shell
