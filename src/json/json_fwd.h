// The program's JSON value tree: nlohmann's `json`, whose objects keep their keys in ascending
// byte order (the key order of every object the program sends to the interface).
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace vantrel {

using Json = nlohmann::json;

// A JSON value already written as compact text by the one writer. It is passed on unchanged, so
// the member order it was written in survives (a value tree would sort the keys).
struct JsonText {
    std::string text;
};

// What an event or a reply carries: a value tree, or text written beforehand.
using JsonPayload = std::variant<Json, JsonText>;

}  // namespace vantrel
