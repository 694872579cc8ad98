// One line of text split into words the way a shell would for the command box and scripts:
// white space separates, single and double quotes group, a backslash escapes, and a "#" that
// starts a word begins a comment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantrel::cli {

// The words, or "unclosed ' quote" / "unclosed \" quote".
Result<std::vector<std::string>> split_script_words(std::string_view line);

}  // namespace vantrel::cli
