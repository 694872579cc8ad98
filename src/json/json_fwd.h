// The program's JSON value tree: nlohmann's `json`, whose objects keep their keys in ascending
// byte order (the key order of every object the program sends to the interface).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vantrel {

using Json = nlohmann::json;

}  // namespace vantrel
