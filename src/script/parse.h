// A script's text to a ScriptProgram: lines, words, indentation, blocks, `if` chains and the
// statements, stopping at the first fault with its line number.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "script/language.h"
#include "util/result.h"

namespace vantrel::script {

// Bounds on a script from outside: its size, each line's length, and how deep blocks nest
// inside `if`, `else if` and `else` lines (an `else if` chain of any length is one level).
inline constexpr std::size_t kMaxScriptBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::size_t kMaxBlockDepth = 64;

// The program, or the first fault as "Line {line}: {message}".
Result<ScriptProgram> parse_script(std::string_view source);

// The fault a source past the bounds gives: over 1 MiB (at the line where it passes the bound),
// or a line over 4,096 bytes. The first check of `parse_script`, and what saving such a source
// refuses with, whatever its shape.
Status script_size_fault(std::string_view source);

// A fault at a line, the parser's or a statement's at run time: "Line {}: {}".
Error script_line_error(LineNo line, std::string_view message);
Error script_line_error_from_cause(LineNo line, const Error& cause);

}  // namespace vantrel::script
