// The reply of a diagnostics command whose text is written beforehand (findings, a test's
// result, a comparison): it goes out as it stands, so its member order survives.
#pragma once

#include <string>

#include "json/json_fwd.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::diagnostics {

runtime::Task<Result<JsonText>> text_reply(runtime::Task<Result<std::string>> task);

}  // namespace vantrel::diagnostics
