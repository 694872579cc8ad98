// The texts of the change and device-action readers, in the form of the other JSON readers:
// "invalid type: {value}, expected {what}", "unknown variant `{name}`, expected one of ...".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "json/json_arguments.h"
#include "json/json_fwd.h"
#include "util/result.h"

namespace vantrel::changes {

using json::argument_type_error;
// `name` as json::unknown_variant_error shows it, then the names, each in backquotes.
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace vantrel::changes
