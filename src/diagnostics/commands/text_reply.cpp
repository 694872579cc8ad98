/*
 * Awaits a task's text and wraps it as JsonText, or passes its error on.
 */
#include "diagnostics/commands/text_reply.h"

namespace vantrel::diagnostics {

runtime::Task<Result<JsonText>> text_reply(runtime::Task<Result<std::string>> task) {
    VANTREL_CO_TRY_ASSIGN(text, co_await std::move(task));
    co_return JsonText{std::move(text)};
}

}  // namespace vantrel::diagnostics
